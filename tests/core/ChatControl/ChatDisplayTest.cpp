/*
 * Checks how message fields become conversation-view HTML. A plain body is escaped, ":)" becomes
 * the emoticon picture, a bare web address becomes a link and a newline becomes <br>. An HTML part
 * takes over from the body once sanitized, unless nothing is left of it. Incoming pictures not yet
 * in the program's image folder show a placeholder. MakeChatMessage builds the record with sender
 * type and time text.
 */
#include "ChatControl/ChatDisplay.h"

#include "ChatControl/ChatFolders.h"
#include "ChatControl/Emotions.h"
#include "ChatControl/HtmlSanitizer.h"
#include "ChatFixture.h"

#include <gtest/gtest.h>

using namespace zeph;

namespace {

class Display : public chattest::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        // Loads a single emoticon, ":)" to smile.png in the emoticons folder. smile() builds the
        // exact tag expected, with the picture as a local file URL.
        emotions.LoadText(u":)=smile.png"_qs, EmotionsFolder());
    }
    QString smile() const { return u"<img src=\""_qs + LocalFileUrl(EmotionsFolder() + u"smile.png"_qs) + u"\">"_qs; }
    TEmotionManager emotions;
};

}  // namespace

TEST_F(Display, PlainBodiesAreText)
{
    TDisplayFields fields;
    fields.Body = u"<b>not bold</b> :) see www.example.com\nline two"_qs;
    EXPECT_EQ(DisplayHtml(fields, &emotions),
              u"&lt;b&gt;not bold&lt;/b&gt; "_qs + smile() +
                  u" see <a href=\"http://www.example.com\" target=\"_blank\">www.example.com</a><br>line two"_qs);
}

// Thousands of lines or emoticons are no nesting: they stay line breaks and
// pictures, also through the view's own sanitizing, and never turn into the
// escaped markup of the message.
TEST_F(Display, LongPlainBodiesKeepTheirLinesAndPictures)
{
    // Every body repeats its unit far more than 2100 times. The loop asks for at least 2100 copies
    // in the output, no escaped markup, and output that a second sanitizing pass leaves unchanged.
    const struct {
        QString body;
        QString unit;
    } cases[] = {
        {u"line\n"_qs.repeated(6000), u"<br>"_qs},
        {u":)"_qs.repeated(4100), smile()},
        {u"x\n:)"_qs.repeated(2100), smile()},
        // Links are elements that count; those past the limit stay text.
        {u"www.a.com "_qs.repeated(4500), u"<a href=\"http://www.a.com\""_qs},
        {u"www.a.com\n"_qs.repeated(4500), u"<br>"_qs},
    };
    for (const auto& c : cases) {
        TDisplayFields fields;
        fields.Body = c.body;
        const QString shown = DisplayHtml(fields, &emotions);
        EXPECT_FALSE(shown.contains(u"&lt;"_qs)) << shown.left(80).toStdString();
        EXPECT_GE(shown.count(c.unit), 2100) << c.body.left(10).toStdString();
        // Sanitizing the shown HTML again must give the same string, so the view's own pass keeps
        // every break, picture and link.
        EXPECT_EQ(SanitizeHtml(shown).toStdString(), shown.toStdString()) << c.body.left(10).toStdString();
    }
}

TEST_F(Display, HtmlPartWinsAndIsSanitized)
{
    TDisplayFields fields;
    fields.Body = u"plain"_qs;
    fields.Html = u"<div style=\"color:#FF0000\" onclick=\"x()\"><b>rich</b> :)</div><script>x()</script>"_qs;
    // The onclick attribute and the script element are dropped; the style attribute and bold text
    // stay, and ":)" inside the HTML part still becomes the picture.
    EXPECT_EQ(DisplayHtml(fields, &emotions), u"<div style=\"color:#FF0000\"><b>rich</b> "_qs + smile() + u"</div>"_qs);
    // An HTML part with nothing left to show gives way to the body.
    fields.Html = u"<script>x()</script><iframe></iframe>"_qs;
    EXPECT_EQ(DisplayHtml(fields, &emotions), u"plain"_qs);
}

TEST_F(Display, PicturesOnTheirWayShowThePlaceholderForIncomingOnly)
{
    TDisplayFields fields;
    // The src points outside the program's image folder. An incoming message gets the
    // sendingBmp.gif placeholder with the id kept; an outgoing one shows nothing.
    fields.Html = u"<img src=\"C:\\x\\AB12.jpg\" id=\"AB12.jpg\">"_qs;
    const QString placeholder =
        u"<img src=\""_qs + LocalFileUrl(ProgramImagePath(u"sendingBmp.gif"_qs)) + u"\" id=\"AB12.jpg\">"_qs;
    EXPECT_EQ(DisplayHtml(fields, nullptr), placeholder);
    fields.Outgoing = true;
    EXPECT_EQ(DisplayHtml(fields, nullptr), QString());
    // Once the src lies in the program's image folder, the picture is shown as a file URL.
    fields.Html = u"<img src=\""_qs + ProgramImagePath(u"AB12.jpg"_qs) + u"\" id=\"AB12.jpg\">"_qs;
    EXPECT_EQ(DisplayHtml(fields, nullptr),
              u"<img src=\""_qs + LocalFileUrl(ProgramImagePath(u"AB12.jpg"_qs)) + u"\" id=\"AB12.jpg\">"_qs);
    fields.Outgoing = false;
    fields.Placeholders = false;  // visitor conversations
    EXPECT_EQ(DisplayHtml(fields, nullptr), u"<img src=\""_qs + LocalFileUrl(ProgramImagePath(u"AB12.jpg"_qs)) +
                                                u"\" id=\"AB12.jpg\">"_qs);
}

TEST_F(Display, MessageRecord)
{
    TDisplayFields fields;
    fields.Body = u"hi"_qs;
    fields.Sender = u"Bob"_qs;
    // The time has hour 14, minute 3 and second 9. The check only needs the minute and second
    // digits in the record's text, so the hour format is left open.
    fields.Time = QDateTime(QDate(2024, 5, 6), QTime(14, 3, 9));
    auto incoming = MakeChatMessage(fields, nullptr);
    EXPECT_EQ(incoming->Sender, u"Bob"_qs);
    EXPECT_EQ(incoming->SenderType, kSenderOther);
    EXPECT_EQ(incoming->Body, u"hi"_qs);
    EXPECT_TRUE(incoming->Time.contains(u"03"_qs) && incoming->Time.contains(u"09"_qs)) << incoming->Time.toStdString();
    fields.Outgoing = true;
    EXPECT_EQ(MakeChatMessage(fields, nullptr)->SenderType, kSenderSelf);
    // An explicit visitor sender type wins even though Outgoing is still true.
    fields.SenderType = kSenderVisitor;
    EXPECT_EQ(MakeChatMessage(fields, nullptr)->SenderType, kSenderVisitor);
}
