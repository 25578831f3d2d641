// Message records, delay stamps and peers' one-line texts.
#include "Messaging/JabberMessage.h"
#include "TestXml.h"

#include <gtest/gtest.h>

using namespace zeph;

// Table of stamps with a flag choosing the legacy form; an invalid expected time means the parser
// must refuse the text.
TEST(DelayStamp, StrictFormsOnly)
{
    const QDateTime utc(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::UTC);
    const struct {
        const char* text;
        bool legacy;
        // Worked offsets: 01:59:58 on 1 March at +02:00 is 23:59:58 on 29 February UTC, and
        // 21:29:58 at -02:30 adds 2:30 to reach the same instant.
        QDateTime want;  // invalid: refused
    } cases[] = {
        {"20240229T23:59:58", true, utc},
        {"2024-02-29T23:59:58Z", false, utc},
        {"2024-02-29T23:59:58.250Z", false, utc.addMSecs(250)},
        {"2024-02-29T23:59:58.123456789Z", false, utc.addMSecs(123)},
        {"2024-03-01T01:59:58+02:00", false, utc},
        {"2024-02-29T21:29:58-02:30", false, utc},
        {"2024-02-29T23:59:58", false, {}},        // no zone
        {"2024-02-29T23:59:58.Z", false, {}},      // empty fraction
        {"2024-02-29T23:59:58+2:00", false, {}},
        {"2024-02-29T23:59:58+15:00", false, {}},
        {"2024-02-29T23:59:58Zjunk", false, {}},
        {"2023-02-29T12:00:00Z", false, {}},       // no such day
        {"2024-13-01T12:00:00Z", false, {}},
        {"2024-01-01T24:00:00Z", false, {}},
        {"2024-01-01T12:60:00Z", false, {}},
        {"2024-01-01T12:00:60Z", false, {}},
        {"1969-12-31T23:59:59Z", false, {}},
        {"２024-01-01T12:00:00Z", false, {}},      // only ASCII digits
        {"20240229T23:59:58", false, {}},          // each element its own form
        {"2024-02-29T23:59:58Z", true, {}},
        {"20240229T23:59:58Z", true, {}},
        {"20240229 23:59:58", true, {}},
        {"", true, {}},
    };
    // The result is tested for presence first and dereferenced only when a time is expected.
    for (const auto& c : cases) {
        const auto got = ParseDelayStamp(QString::fromUtf8(c.text), c.legacy);
        if (c.want.isValid()) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, c.want) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

// ReadMessageDelay writes the chosen time and returns its kind. With no stamp, or one that cannot
// be read, the arrival time now is written.
TEST(DelayStamp, AMessageTakesTheNewFormFirstAndArrivalTimeForBadStamps)
{
    // now is 1 June 2030, so the 2031 stamp lies in the future and is expected to count as
    // unreadable.
    const QDateTime now(QDate(2030, 6, 1), QTime(12, 0, 0), Qt::LocalTime);
    const struct {
        const char* children;
        TDelayKind kind;
        QDateTime time;
    } cases[] = {
        {"", TDelayKind::None, now},
        {"<x xmlns='jabber:x:delay' stamp='20300101T10:00:00'/>", TDelayKind::Stamped,
         QDateTime(QDate(2030, 1, 1), QTime(10, 0), Qt::UTC).toLocalTime()},
        {"<delay xmlns='urn:xmpp:delay' stamp='2030-01-02T10:00:00Z'/>"
         "<x xmlns='jabber:x:delay' stamp='20300101T10:00:00'/>",
         TDelayKind::Stamped, QDateTime(QDate(2030, 1, 2), QTime(10, 0), Qt::UTC).toLocalTime()},
        {"<delay xmlns='urn:xmpp:delay' stamp='yesterday'/>", TDelayKind::Unreadable, now},
        {"<delay xmlns='urn:xmpp:delay' stamp='2031-01-01T00:00:00Z'/>", TDelayKind::Unreadable, now},
        {"<delay xmlns='other' stamp='2030-01-02T10:00:00Z'/>", TDelayKind::None, now},
        // Inside forwarded content the stamp is not this message's.
        {"<forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' stamp='2030-01-02T10:00:00Z'/>"
         "</forwarded>",
         TDelayKind::None, now},
    };
    for (const auto& c : cases) {
        // The case's children are wrapped in a message element so that each table entry stays
        // short.
        const TXMLTagPtr m = ParseXml(u"<message>"_qs + QString::fromUtf8(c.children) + u"</message>"_qs);
        QDateTime time;
        EXPECT_EQ(ReadMessageDelay(*m, time, now), c.kind) << c.children;
        EXPECT_EQ(time, c.time) << c.children;
    }
}

// Expected: runs of CR, LF and Unicode line or paragraph separators become one space, so
// "two\r\nlines\n\nhere" gives "two lines here". Controls and direction marks are removed, ends
// are trimmed, and a lone surrogate is dropped, leaving its two neighbouring spaces.
TEST(OneLineText, DropsBreaksControlsAndOverridesAndIsCapped)
{
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {u"plain name"_qs, u"plain name"_qs},
        {u"two\r\nlines\n\nhere"_qs, u"two lines here"_qs},
        {u"next\u0085line\u2028sep\u2029par"_qs, u"next line sep par"_qs},
        {u"bell\u0007\u001b[31mred"_qs, u"bell[31mred"_qs},
        {u"c1\u0080\u009fend"_qs, u"c1end"_qs},
        {u"evil\u202egnp.exe"_qs, u"evilgnp.exe"_qs},
        {u"\u2066iso\u2069late\u202a"_qs, u"isolate"_qs},
        {u"\n  padded \t"_qs, u"padded"_qs},
        {u"emoji \U0001F600 kept"_qs, u"emoji \U0001F600 kept"_qs},
        {u"lone \xD800 surrogate"_qs, u"lone  surrogate"_qs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OneLineText(c.in), c.out) << c.in;
    // A thousand plain characters are cut to exactly kOneLineLimit code units.
    EXPECT_EQ(OneLineText(QString(1000, u'x')).size(), kOneLineLimit);
    // A pair is never cut in half at the limit.
    const QString pairs = QString(kOneLineLimit - 1, u'a') + u"\U0001F600\U0001F600"_qs;
    const QString capped = OneLineText(pairs);
    EXPECT_FALSE(capped.back().isHighSurrogate());
}

// Each case checks the event-element object and the free functions RequestsMessageEvent and
// IsTypingNotice against the same expected flags, so they must agree.
TEST(MessageEvents, RequestsTypingAndBodyFromTheEventElement)
{
    const struct {
        const char16_t* xml;
        bool delivered, displayed, typing, body;
    } cases[] = {
        {u"<message><body>hi</body><x xmlns='jabber:x:event'><delivered/><displayed/></x></message>", true, true,
         false, true},
        // An "id" makes it a notice: it asks for nothing.
        {u"<message><x xmlns='jabber:x:event'><delivered/><id>5</id></x></message>", false, false, false, false},
        {u"<message><x xmlns='jabber:x:event'><composing/><id>5</id></x></message>", false, false, true, false},
        {u"<message><body/><x xmlns='jabber:x:event'><composing/></x></message>", false, false, false, true},
        // Only the namespace counts, and names are exact.
        {u"<message><x xmlns='jabber:x:other'><delivered/></x><x><delivered/></x></message>", false, false, false,
         false},
        {u"<message><x xmlns='jabber:x:event'><Delivered/><delivered2/></x></message>", false, false, false, false},
        // Typing looks at the first element in the namespace, requests at its first "x".
        {u"<message><y xmlns='jabber:x:event'><composing/><id/></y><x xmlns='jabber:x:event'><displayed/></x>"
         "<x xmlns='jabber:x:event'><delivered/></x><body>b</body></message>",
         false, true, true, true},
        {u"<message><y xmlns='jabber:x:event'><delivered/></y></message>", false, false, false, false},
        {u"<message><body xmlns='jabber:x:event'><composing/><id/></body></message>", false, false, true, true},
    };
    for (const auto& c : cases) {
        const TXMLTagPtr m = ParseXml(QString::fromUtf16(c.xml));
        ASSERT_TRUE(m) << QString::fromUtf16(c.xml).toStdString();
        // One TMessageEvents is built per message; Requests, Typing and Body all read from that
        // same object.
        const TMessageEvents events(*m);
        SCOPED_TRACE(QString::fromUtf16(c.xml).toStdString());
        EXPECT_EQ(events.Requests(u"delivered"_qs), c.delivered);
        EXPECT_EQ(events.Requests(u"displayed"_qs), c.displayed);
        EXPECT_EQ(RequestsMessageEvent(*m, u"delivered"_qs), c.delivered);
        EXPECT_EQ(events.Typing(), c.typing);
        EXPECT_EQ(IsTypingNotice(*m), c.typing);
        EXPECT_EQ(events.Body(), c.body);
        // A name outside the known ones is looked for as given.
        EXPECT_FALSE(events.Requests(u"unknown"_qs));
    }
}

TEST(JabberMessage, FromAnElement)
{
    // Element with an empty type, a "/ME" prefix in capitals, a trailing newline and spaces, an
    // rtf child and a data form.
    const TXMLTagPtr m = ParseXml(
        u"<message from='bob@example.com/r' to='me@example.com' id='7' type=''>"
        "<subject>Hi</subject><thread>t1</thread><body>/ME  waves\n  </body><rtf>{\\rtf1}</rtf>"
        "<x xmlns='jabber:x:data' type='form'/></message>"_qs);
    const TJabberMessage record(*m);
    // An empty type attribute is expected to read as "normal".
    EXPECT_EQ(record.MsgType, u"normal"_qs);
    EXPECT_TRUE(record.Action);
    // Only the prefix and one following space are removed from "/ME  waves\n  ", leaving a leading
    // space and the trailing whitespace.
    EXPECT_EQ(record.Body, u" waves\n  "_qs) << "kept as received";
    EXPECT_EQ(record.Subject, u"Hi"_qs);
    EXPECT_EQ(record.Thread, u"t1"_qs);
    EXPECT_EQ(record.RTF, QByteArray("{\\rtf1}"));
    EXPECT_TRUE(record.IsXData);
    EXPECT_EQ(record.FromAddress, u"bob@example.com/r"_qs);
    EXPECT_EQ(record.ID, u"7"_qs);
    ASSERT_TRUE(record.Element());
    EXPECT_EQ(record.Element()->AsXML(), m->AsXML());
}

TEST(JabberMessage, GetTagWritesTheLowerCasePrefixBackAndAlwaysAnRtfChild)
{
    // The arguments are, judging by the written XML below, address, subject, body and type.
    TJabberMessage out(u"bob@example.com"_qs, QString(), u"/Me waves"_qs, QString());
    EXPECT_TRUE(out.Action);
    EXPECT_EQ(out.Body, u"waves"_qs);
    TXMLTagPtr tag = out.GetTag();
    // The action is written back with a lower-case "/me " prefix. An rtf child in the body:rtf
    // namespace is written even when there is no RTF text.
    EXPECT_EQ(tag->AsXML(), u"<message to=\"bob@example.com\"><body>/me waves</body><rtf xmlns=\"body:rtf\"/></message>"_qs);
    // Written once, the element is kept and returned as written.
    out.SetBody(u"changed"_qs);
    EXPECT_EQ(out.GetTag()->AsXML(), tag->AsXML());

    // U+0001 cannot appear in XML, so it is expected to be written as U+FFFD. Attributes come out
    // in the order id, to, type.
    TJabberMessage chat(u"bob@example.com"_qs, u"S"_qs, u"a\u0001b"_qs, u"chat"_qs);
    chat.Thread = u"th"_qs;
    chat.ID = u"z1"_qs;
    chat.SetRTF("{r}");
    // A pasted control character cannot end the stream: XML cannot carry it.
    EXPECT_EQ(chat.GetTag()->AsXML(), u"<message id=\"z1\" to=\"bob@example.com\" type=\"chat\"><thread>th</thread>"
                                      "<subject>S</subject><body>a\uFFFDb</body><rtf xmlns=\"body:rtf\">{r}</rtf>"
                                      "</message>"_qs);
}
