#include "Messaging/JabberEvent.h"

#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/JabberMessage.h"
#include "Session/Session.h"
#include "XML/XPLite.h"

#include <QCoreApplication>

namespace zeph {

namespace {

const QString kStanzasNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");

QString tr(const char* text) { return QCoreApplication::translate("TJabberEvent", text); }

// The human text of a stanza error: its "text" child, else the legacy text
// inside "error", else the name of its condition.
QString errorText(const TXMLTag& error)
{
    for (const TXMLTag* child : error.ChildElements())
        if (child->Name == u"text")
            return child->Text();
    const QString legacy = error.Text();
    if (!legacy.isEmpty())
        return legacy;
    for (const TXMLTag* child : error.ChildElements())
        if (child->GetAttribute(u"xmlns") == kStanzasNs)
            return child->Name;
    return QString();
}

}  // namespace

TJabberEvent::TJabberEvent() = default;

TJabberEvent::~TJabberEvent()
{
    if (chat_)
        chat_->Release();
}

void TJabberEvent::Build(TJabberSession& session, const TXMLTag& message)
{
    const QString type = message.GetAttribute(u"type");
    if (type == u"groupchat")
        return;
    element_ = TXMLTag::Create(message);
    From = message.GetAttribute(u"from");
    ID = message.GetAttribute(u"id");
    if (type == u"error") {
        IsError = true;
        const TXMLTag* error = message.FirstChild(QStringLiteral("error"));
        const QString text = error ? OneLineText(errorText(*error)) : QString();
        Caption = QStringLiteral("ERROR: ") + (error ? text : QStringLiteral("Unknown Error"));
        Lines << QStringLiteral("ERROR: ") + text + QStringLiteral(", Code=") + StanzaErrorCode(message)
              << QStringLiteral("Original Message was:");
    }
    Delayed = ReadMessageDelay(message, Time) == TDelayKind::Stamped;

    const TSharedExpressions& expr = SharedExpressions();
    // A bounced message is an error whatever it carried: a returned
    // invitation invites nobody. A room-user element without "invite" (the
    // empty one of a room's private message, a refusal) is no invitation.
    const TXMLTag* roomUser = IsError ? nullptr : expr.MsgRoomUserExpr.Select(message, true).Items(0);
    const TXMLTag* invite = roomUser ? roomUser->FirstChild(QStringLiteral("invite")) : nullptr;
    if (invite) {
        EventType = etInvite;
        // A room (a bare address) names the inviter it passes on; from
        // anybody else the claim is unchecked, and the sender is the inviter.
        const TJabberID sender = session.ChatList().Sender(From);
        const QString inviter = invite->GetAttribute(u"from");
        if (sender.Valid && !sender.Node.isEmpty() && sender.Resource.isEmpty() && !inviter.isEmpty())
            From = inviter;
        Caption = OneLineText(message.GetAttribute(u"from"));
        Lines << invite->ChildText(QStringLiteral("reason"));
    } else if (const TXMLTag* conference = IsError ? nullptr : expr.MsgConferenceExpr.Select(message, true).Items(0)) {
        EventType = etInvite;
        Caption = OneLineText(conference->GetAttribute(u"jid"));
    } else if (!IsError && expr.MsgInviteExpr.Matches(message)) {
        EventType = etInvite;
        Caption = OneLineText(message.GetAttribute(u"from"));
    } else if (const TXMLTag* roster = IsError ? nullptr : expr.MsgRosterItemsExpr.Select(message, true).Items(0)) {
        EventType = etRosterItems;
        Caption = OneLineText(message.ChildText(QStringLiteral("body")));
        for (const TXMLTag* item : roster->ChildrenNamed(QStringLiteral("item"))) {
            if (Items.size() >= kMaxItems)
                break;
            auto parsed = std::make_shared<TJabberRosterItem>();
            if (parsed->Parse(*item))
                Items.insert(parsed->JID.BareForm(), parsed);
        }
    } else if (type != u"chat") {
        EventType = etMessage;
        // An error keeps its error as the caption.
        if (!IsError)
            Caption = OneLineText(message.ChildText(QStringLiteral("subject")));
        const TXMLTag* body = message.FirstChild(QStringLiteral("body"));
        Lines << (body ? FullText(*body) : QString());
        for (const TXMLTag* oob : expr.MsgOutOfBandExpr.Select(message, false)) {
            Lines << tr("This message contains a URL: ") << oob->ChildText(QStringLiteral("url"));
            if (oob->HasChild(QStringLiteral("desc")))
                Lines << oob->ChildText(QStringLiteral("desc"));
        }
    } else {
        EventType = etChat;
        Caption = OneLineText(message.ChildText(QStringLiteral("subject")));
        Lines << tr("New chat conversation") << tr("Double click to open chat window");
        const TJabberID sender = session.ChatList().Sender(From);
        if (sender.Valid) {
            chat_ = session.ChatList().FindChat(sender.BareForm(), sender.Resource);
            if (chat_)
                chat_->AddRef();
        }
        // The message itself waits in the chat's queue.
        element_.reset();
    }
}

}  // namespace zeph
