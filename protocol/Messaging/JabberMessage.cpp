/*
 * Reads delay stamps, cleans peer text down to one line, estimates what a waiting message costs in
 * memory, and holds the TJabberMessage record that is built from a received element or for
 * sending. TMessageEvents makes one pass over a message's children to answer both the
 * notice-request and typing questions. GetTag builds the element to send and keeps a copy of it,
 * so later field changes do not reach later calls. SendMessageEvent and LogMessage use the
 * session: the first sends only when MaySeeActivity allows it, and the second does nothing unless
 * "/log" has listeners.
 */
#include "Messaging/JabberMessage.h"

#include "Contacts/Roster.h"
#include "Events/Signals.h"
#include "XML/JabberID.h"
#include "Session/Session.h"
#include "XML/TextHelpers.h"
#include "XML/XPLite.h"

#include <QTimeZone>

namespace zeph {

namespace {

const QString kDelayNs = QStringLiteral("urn:xmpp:delay");
const QString kLegacyDelayNs = QStringLiteral("jabber:x:delay");
const QString kEventNs = QStringLiteral("jabber:x:event");
// The trailing blank is part of the prefix, so a body of just "/me" is not an action; SetBody
// strips kMe.size() characters.
const QString kMe = QStringLiteral("/me ");

// Exactly `count` ASCII digits at `at`.
bool digits(QStringView s, qsizetype at, int count, int& value)
{
    // Fails before reading anything when fewer than `count` characters remain, e.g. size 17, at
    // 16, count 2.
    if (at + count > s.size())
        return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = s[at + i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        // Accumulates decimally: "07" gives 0, then 7.
        value = value * 10 + (c - u'0');
    }
    return true;
}

std::optional<QDateTime> makeUtc(int year, int month, int day, int hour, int minute, int second, int ms)
{
    // Stamps before the epoch name no delivery this program could have had.
    if (year < 1970)
        return std::nullopt;
    // QDate rejects impossible days such as the 30th of February; the time fields are bounded by
    // hand, so a leap second of 60 is refused.
    const QDate date(year, month, day);
    if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second, ms), Qt::UTC);
}

// Every message passes here: no copy of the attribute's text.
bool hasNamespace(const TXMLTag& element, const QString& ns)
{
    // Looks up the attribute without copying it. An element with no xmlns attribute matches only
    // when the namespace asked for is empty.
    const TAttr* a = element.Attributes().Find(u"xmlns");
    return a ? SameText(a->Value, ns) : ns.isEmpty();
}

const TXMLTag* directChild(const TXMLTag& parent, const QString& name, const QString& ns)
{
    // Only direct element children are scanned, in document order; the first one matching both
    // name and namespace wins.
    for (int i = 0; i < parent.NodeCount(); ++i) {
        const TXMLNode* n = parent.Nodes(i);
        if (n->IsElement() && n->Name == name && hasNamespace(*static_cast<const TXMLTag*>(n), ns))
            return static_cast<const TXMLTag*>(n);
    }
    return nullptr;
}

bool isLineBreak(char32_t c)
{
    return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isDropped(char32_t c)
{
    // Drops C0 controls, DEL and C1, the bidi embeddings and overrides (202A–202E) and the
    // isolates (2066–2069). Tab and line breaks never get here, because OneLineText tests them
    // first.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::optional<QDateTime> ParseDelayStamp(QStringView text, bool legacy)
{
    int year, month, day, hour, minute, second;
    if (legacy) {
        // The legacy form is exactly 17 characters: the date digits at 0–7, 'T' at 8, and colons
        // at 11 and 14.
        if (text.size() != 17 || text[8] != u'T' || text[11] != u':' || text[14] != u':' ||
            !digits(text, 0, 4, year) || !digits(text, 4, 2, month) || !digits(text, 6, 2, day) ||
            !digits(text, 9, 2, hour) || !digits(text, 12, 2, minute) || !digits(text, 15, 2, second))
            return std::nullopt;
        return makeUtc(year, month, day, hour, minute, second, 0);
    }
    // 19 fixed characters plus at least "Z" gives the minimum of 20; the cap of 64 bounds how long
    // a fraction may run.
    if (text.size() < 20 || text.size() > 64 || text[4] != u'-' || text[7] != u'-' || text[10] != u'T' ||
        text[13] != u':' || text[16] != u':' || !digits(text, 0, 4, year) || !digits(text, 5, 2, month) ||
        !digits(text, 8, 2, day) || !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) ||
        !digits(text, 17, 2, second))
        return std::nullopt;
    qsizetype at = 19;
    int ms = 0;
    // A dot needs at least one digit after it. Only the first three digits count: ".5" gives 500
    // ms and ".1234" gives 123 ms, with the rest skipped.
    if (text[at] == u'.') {
        const qsizetype start = ++at;
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
            ++at;
        if (at == start)
            return std::nullopt;
        int scale = 100;
        for (qsizetype i = start; i < at && i < start + 3; ++i, scale /= 10)
            ms += (text[i].unicode() - u'0') * scale;
    }
    int offset = 0;
    if (at < text.size() && text[at] == u'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
        int oh, om;
        // The offset must end the text exactly, with hours at most 14.
        if (at + 6 != text.size() || text[at + 3] != u':' || !digits(text, at + 1, 2, oh) ||
            !digits(text, at + 4, 2, om) || oh > 14 || om > 59)
            return std::nullopt;
        // Signed seconds: "+02:30" gives 9000 and "-01:00" gives -3600.
        offset = (oh * 60 + om) * 60 * (text[at] == u'-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    // Trailing characters after "Z" are rejected here.
    if (at != text.size())
        return std::nullopt;
    const std::optional<QDateTime> local = makeUtc(year, month, day, hour, minute, second, ms);
    if (!local)
        return std::nullopt;
    // The wall time minus its offset is UTC: 12:00 at +02:00 becomes 10:00Z. The year check in
    // makeUtc applies before this shift.
    return local->addSecs(-offset);
}

TDelayKind ReadMessageDelay(const TXMLTag& message, QDateTime& time, const QDateTime& now)
{
    // A valid `now` replaces the clock as the arrival time.
    const QDateTime arrival = now.isValid() ? now : QDateTime::currentDateTime();
    // Set first, so `time` holds the arrival time on every return that is not Stamped.
    time = arrival;
    const TXMLTag* delay = directChild(message, QStringLiteral("delay"), kDelayNs);
    // The format follows whichever element was found: the legacy one is tried only when no
    // "urn:xmpp:delay" child exists.
    const bool legacy = delay == nullptr;
    if (!delay)
        delay = directChild(message, QStringLiteral("x"), kLegacyDelayNs);
    if (!delay)
        return TDelayKind::None;
    const std::optional<QDateTime> stamp = ParseDelayStamp(TrimCtl(delay->GetAttribute(u"stamp")), legacy);
    // A stamp later than arrival (compared in UTC) counts as unreadable, and `time` stays the
    // arrival time.
    if (!stamp || *stamp > arrival.toUTC())
        return TDelayKind::Unreadable;
    time = stamp->toLocalTime();
    return TDelayKind::Stamped;
}

bool HasDelay(const TXMLTag& message)
{
    return directChild(message, QStringLiteral("delay"), kDelayNs) ||
           directChild(message, QStringLiteral("x"), kLegacyDelayNs);
}

QString OneLineText(const QString& text)
{
    QString out;
    out.reserve(qMin<qsizetype>(text.size(), kOneLineLimit));
    bool breakPending = false;
    int kept = 0;
    const auto append = [&](char32_t c) {
        if (QChar::requiresSurrogates(c)) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(char16_t(c));
        }
        ++kept;
    };
    // `kept` counts code points, so a surrogate pair uses one of the 256 places.
    for (qsizetype i = 0; i < text.size() && kept < kOneLineLimit;) {
        char32_t c = text[i].unicode();
        qsizetype width = 1;
        // A valid pair is joined. A lone surrogate keeps width 1 and is dropped below.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            width = 2;
        }
        i += width;
        // A run of breaks (CR LF, blank lines) stands for one word gap.
        if (isLineBreak(c) || c == u'\t') {
            breakPending = true;
            continue;
        }
        if (isDropped(c) || (width == 1 && QChar::isSurrogate(c)))
            continue;
        // A gap is written only between kept characters and never next to an existing blank, so
        // leading breaks add nothing.
        if (breakPending && !out.isEmpty() && !out.endsWith(u' ')) {
            append(u' ');
            // The blank itself uses a place; if it fills the limit, the loop ends before the next
            // character.
            if (kept >= kOneLineLimit)
                break;
        }
        breakPending = false;
        append(c);
    }
    return TrimCtl(out);
}

// About what an element takes in memory: its texts (UTF-16) and a little
// for each node.
qsizetype MessageWeight(const TXMLTag& element)
{
    // 64 per element plus 2 bytes per UTF-16 unit of the name and RawXML, 32 plus text per
    // attribute, and children recursively. A "body" with no attributes, empty RawXML and a
    // 10-character text node weighs 64+8+32+20 = 124.
    qsizetype bytes = 64 + 2 * (element.Name.size() + element.RawXML().size());
    for (const TAttr& a : element.Attributes())
        bytes += 32 + 2 * (a.Name.size() + a.Value.size());
    for (int i = 0; i < element.NodeCount(); ++i) {
        const TXMLNode* n = element.Nodes(i);
        if (n->IsElement())
            bytes += MessageWeight(*static_cast<const TXMLTag*>(n));
        else if (n->NodeKind == TXMLNode::kTextNode)
            bytes += 32 + 2 * static_cast<const TXMLCData*>(n)->Text().size();
    }
    return bytes;
}

QString FullText(const TXMLTag& element)
{
    // Only the element's own text nodes are joined, so text inside child elements is left out.
    QString text;
    for (int i = 0; i < element.NodeCount(); ++i) {
        const TXMLNode* n = element.Nodes(i);
        if (n->NodeKind == TXMLNode::kTextNode)
            text += static_cast<const TXMLCData*>(n)->Text();
    }
    return text;
}

namespace {

// The children an event element may carry, each known by one bit.
enum : quint8 { kComposing = 1, kEventId = 2, kDelivered = 4, kDisplayed = 8, kOffline = 16 };

// Maps a child name to its bit by SameText; names not in the table give 0.
quint8 knownEvent(QStringView name)
{
    static const struct {
        QStringView name;
        quint8 bit;
    } known[] = {{u"composing", kComposing}, {u"id", kEventId}, {u"delivered", kDelivered},
                 {u"displayed", kDisplayed}, {u"offline", kOffline}};
    for (const auto& k : known)
        if (SameText(name, k.name))
            return k.bit;
    return 0;
}

quint8 eventChildren(const TXMLTag& x)
{
    // ORs the bits of element children only; text nodes add nothing.
    quint8 bits = 0;
    for (int i = 0; i < x.NodeCount(); ++i)
        if (const TXMLNode* n = x.Nodes(i); n->IsElement())
            bits |= knownEvent(n->Name);
    return bits;
}

}  // namespace

TMessageEvents::TMessageEvents(const TXMLTag& message)
{
    for (int i = 0; i < message.NodeCount(); ++i) {
        const TXMLNode* n = message.Nodes(i);
        if (!n->IsElement())
            continue;
        const auto* child = static_cast<const TXMLTag*>(n);
        // Set by any element child named "body", in any namespace.
        body_ = body_ || SameText(child->Name, u"body");
        // Once an "x" in the event namespace is found, the remaining children are only checked for
        // "body".
        if (x_ || !hasNamespace(*child, kEventNs))
            continue;
        // `first_` is the first event-namespace child of any name, which may differ from `x_`.
        if (!first_) {
            first_ = child;
            firstBits_ = eventChildren(*child);
        }
        if (SameText(child->Name, u"x")) {
            x_ = child;
            // The bits are reused when the "x" is also the first child, sparing a second scan.
            xBits_ = child == first_ ? firstBits_ : eventChildren(*child);
        }
    }
}

bool TMessageEvents::Requests(const QString& event) const
{
    // An "id" makes the element a notice itself.
    if (!x_ || (xBits_ & kEventId))
        return false;
    const quint8 bit = knownEvent(event);
    // Names outside the table fall back to a direct child lookup on the "x".
    return bit ? (xBits_ & bit) != 0 : x_->HasChild(event);
}

// Typing looks at the first event-namespace child, not `x_`, and needs both "composing" and "id".
bool TMessageEvents::Typing() const { return first_ && (firstBits_ & (kComposing | kEventId)) == (kComposing | kEventId); }

bool RequestsMessageEvent(const TXMLTag& message, const QString& event)
{
    return TMessageEvents(message).Requests(event);
}

bool IsTypingNotice(const TXMLTag& message) { return TMessageEvents(message).Typing(); }

// ---- TJabberMessage --------------------------------------------------------------

TJabberMessage::TJabberMessage() : Time(QDateTime::currentDateTime()) {}

// Keeps a copy of the element, so GetTag returns it unchanged.
TJabberMessage::TJabberMessage(const TXMLTag& element) : element_(TXMLTag::Create(element))
{
    ID = element.GetAttribute(u"id");
    ToAddress = element.GetAttribute(u"to");
    FromAddress = element.GetAttribute(u"from");
    SetMsgType(element.GetAttribute(u"type"));
    if (const TXMLTag* body = element.FirstChild(QStringLiteral("body")))
        SetBody(FullText(*body));
    IsXData = SharedExpressions().MsgDataFormExpr.Matches(element);
    if (const TXMLTag* rtf = element.FirstChild(QStringLiteral("rtf")))
        RTF = FullText(*rtf).toLatin1();
    Subject = element.ChildText(QStringLiteral("subject"));
    Thread = element.ChildText(QStringLiteral("thread"));
    Delayed = ReadMessageDelay(element, Time) == TDelayKind::Stamped;
}

TJabberMessage::TJabberMessage(const QString& to, const QString& subject, const QString& body, const QString& type)
    : ToAddress(to), Subject(subject), Time(QDateTime::currentDateTime())
{
    SetBody(body);
    SetMsgType(type);
    Outgoing = true;
}

void TJabberMessage::SetBody(const QString& body)
{
    // Case-insensitive: "/ME hi" sets Action and leaves Body as "hi".
    Action = body.startsWith(kMe, Qt::CaseInsensitive);
    Body = Action ? body.mid(kMe.size()) : body;
}

void TJabberMessage::SetMsgType(const QString& type) { MsgType = type.isEmpty() ? QStringLiteral("normal") : type; }

TXMLTagPtr TJabberMessage::GetTag()
{
    // A copy is handed out, so the caller may change it without touching the kept element.
    if (element_)
        return TXMLTag::Create(*element_);
    TXMLTagPtr m = TXMLTag::Create(QStringLiteral("message"));
    m->SetAttribute(QStringLiteral("to"), ToAddress);
    if (!ID.isEmpty())
        m->SetAttribute(QStringLiteral("id"), ID);
    // "normal" is the default type and is left out of the element.
    if (MsgType != u"normal")
        m->SetAttribute(QStringLiteral("type"), MsgType);
    if (!Thread.isEmpty())
        m->AddTextChild(QStringLiteral("thread"), Thread);
    if (!Subject.isEmpty())
        m->AddTextChild(QStringLiteral("subject"), Subject);
    // The "/me " stripped by SetBody is put back in front of the body.
    m->AddTextChild(QStringLiteral("body"), Action ? kMe + Body : Body);
    // The "rtf" child is always added, empty when there is no RTF.
    TXMLTag* rtf = m->AddChildNS(QStringLiteral("rtf"), QStringLiteral("body:rtf"));
    if (!RTF.isEmpty())
        rtf->AddText(QString::fromLatin1(RTF));
    // Kept copy: later calls return this element, even if fields have changed since.
    element_ = TXMLTag::Create(*m);
    return m;
}

bool MaySeeActivity(TJabberSession& session, const QString& from)
{
    // A stanza without a sender counts as the own account.
    if (from.isEmpty())
        return true;
    const TJabberID sender(from);
    if (!sender.Valid)
        return false;
    // Compares bare forms, so any resource of the own account qualifies.
    if (sender.BareForm() == TJabberID(session.OwnBareAddress()).BareForm())
        return true;
    const TJabberRosterItem* item = session.Roster().Find(sender.BareForm());
    // Contacts missing from the roster, or subscribed only "to" or "none", are refused.
    return item && (item->Subscription == u"from" || item->Subscription == u"both");
}

void SendMessageEvent(TJabberSession& session, const TXMLTag& message, const QString& event)
{
    const QString from = message.GetAttribute(u"from");
    // With no stream, no sender, or no permission, nothing is sent.
    if (!session.HasStream() || from.isEmpty() || !MaySeeActivity(session, from))
        return;
    // As MakeMessageEvent, without a "from": the server puts in ours.
    TXMLTagPtr notice = TXMLTag::Create(QStringLiteral("message"));
    notice->SetAttribute(QStringLiteral("to"), message.GetAttribute(u"from"));
    TXMLTag* x = notice->AddChildNS(QStringLiteral("x"), kEventNs);
    // The notice names the original message's id and carries the event as an empty child.
    x->AddTextChild(QStringLiteral("id"), message.GetAttribute(u"id"));
    x->AddChild(event);
    session.SendElement(std::move(notice));
}

void LogMessage(TJabberSession& session, const TJabberMessage& message)
{
    const TPacketSignal* log = session.Dispatcher().PacketSignal(QStringLiteral("/log"));
    // With no "/log" signal or no listener on it, no logger element is built.
    if (!log || log->Count() == 0)
        return;
    TXMLTagPtr logger = TXMLTag::Create(QStringLiteral("logger"));
    logger->SetAttribute(QStringLiteral("dir"), message.Outgoing ? QStringLiteral("out") : QStringLiteral("in"));
    logger->SetAttribute(QStringLiteral("nick"), message.Nick);
    logger->SetAttribute(QStringLiteral("id"), message.ID);
    logger->SetAttribute(QStringLiteral("type"), message.MsgType);
    logger->SetAttribute(QStringLiteral("to"), message.ToAddress);
    logger->SetAttribute(QStringLiteral("from"), message.FromAddress);
    logger->AddTextChild(QStringLiteral("body"), message.Action ? kMe + message.Body : message.Body);
    logger->AddTextChild(QStringLiteral("thread"), message.Thread);
    logger->AddTextChild(QStringLiteral("subject"), message.Subject);
    // The time is written as a stamp in the legacy delay namespace.
    logger->AddChildNS(QStringLiteral("x"), kLegacyDelayNs)
        ->SetAttribute(QStringLiteral("stamp"), FormatJabberTime(message.Time));
    session.RaiseEvent(QStringLiteral("/log"), logger.get());
}

}  // namespace zeph
