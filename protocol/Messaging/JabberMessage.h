// The message record with which windows and logs handle single messages, and
// what every message handler shares: delay stamps, one-line texts from
// peers, and the log record.
#pragma once

#include "XML/XMLTag.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace zeph {

class TJabberSession;

// A delay stamp in UTC: "CCYYMMDDThh:mm:ss" when `legacy` ("jabber:x:delay"),
// else an XML date-time "CCYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)"
// ("urn:xmpp:delay"). Nothing for a malformed text or a field out of range.
std::optional<QDateTime> ParseDelayStamp(QStringView text, bool legacy);

enum class TDelayKind {
    None,        // no delay element
    Stamped,     // a usable stamp: `time` holds it
    Unreadable,  // a delay element whose stamp is malformed, out of range or in the future
};

// The delay of a message: "urn:xmpp:delay" before "jabber:x:delay", direct
// children only (forwarded content is not the sender's to date). `time`
// becomes the stamp in local time, or the arrival time `now`.
TDelayKind ReadMessageDelay(const TXMLTag& message, QDateTime& time, const QDateTime& now = QDateTime());
bool HasDelay(const TXMLTag& message);

// A peer's text for one line (a caption, a name, a notice): line breaks
// become blanks; C0 and C1 controls and bidirectional overrides go; at most
// 256 characters.
QString OneLineText(const QString& text);
constexpr int kOneLineLimit = 256;

// About what a message takes in memory while it waits: its texts (UTF-16)
// and a little for each node.
qsizetype MessageWeight(const TXMLTag& message);

// All the text of an element as received: every text node, untrimmed.
QString FullText(const TXMLTag& element);

// Whether the message asks for an event notice ("delivered", "displayed")
// in "jabber:x:event": the element is there and the x carries no "id" (an
// "id" makes it a notice itself).
bool RequestsMessageEvent(const TXMLTag& message, const QString& event);
// Whether it is a typing notice: an event element with "composing" and "id".
bool IsTypingNotice(const TXMLTag& message);

// Both of the above, and whether there is a body, from one look at the
// message's children and one at the event element's, for the path every
// message takes.
class TMessageEvents {
public:
    explicit TMessageEvents(const TXMLTag& message);
    bool Requests(const QString& event) const;
    bool Typing() const;
    bool Body() const { return body_; }

private:
    const TXMLTag* first_ = nullptr;  // the first child in "jabber:x:event"
    const TXMLTag* x_ = nullptr;      // the first "x" child in it
    quint8 firstBits_ = 0;            // the known events each of them holds
    quint8 xBits_ = 0;
    bool body_ = false;
};

class TJabberMessage {
public:
    // Empty: type "normal", time now.
    TJabberMessage();
    // From a received (or earlier written) "message" element.
    explicit TJabberMessage(const TXMLTag& element);
    // To send.
    TJabberMessage(const QString& to, const QString& subject, const QString& body, const QString& type);

    // The element to send: a copy of Element when it is set; otherwise a new
    // "message", of which a copy is then kept as Element.
    TXMLTagPtr GetTag();
    const TXMLTag* Element() const { return element_.get(); }

    // Re-detects a leading "/me " (in any letter case).
    void SetBody(const QString& body);
    // Empty becomes "normal".
    void SetMsgType(const QString& type);
    void SetSubject(const QString& subject) { Subject = subject; }
    void SetThread(const QString& thread) { Thread = thread; }
    void SetRTF(const QByteArray& rtf) { RTF = rtf; }

    QString ToAddress;
    QString FromAddress;
    QString Subject;
    QString Thread;
    QString Body;
    QString MsgType = QStringLiteral("normal");
    QString ID;
    bool Action = false;
    QString Nick;
    bool Outgoing = false;
    QDateTime Time;
    bool Delayed = false;
    bool IsXData = false;
    QByteArray RTF;

private:
    TXMLTagPtr element_;
};

// Whether the sender may learn about the user's activity (idle time, that a
// message was delivered or read): the own account, or a contact whose
// subscription is "from" or "both". A stanza without sender comes from the
// own account.
bool MaySeeActivity(TJabberSession& session, const QString& from);

// Sends the notice `event` ("delivered", "displayed") for a message that
// asked for it, when a stream exists and the sender may see activity.
void SendMessageEvent(TJabberSession& session, const TXMLTag& message, const QString& event);

// Raises "/log" with a "logger" element describing the message, for the log
// writers. Nothing is built while nobody listens there.
void LogMessage(TJabberSession& session, const TJabberMessage& message);

}  // namespace zeph
