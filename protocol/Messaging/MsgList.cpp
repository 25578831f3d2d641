/*
 * Sorts incoming normal, headline and untyped messages, and error messages no other handler took,
 * between chats and events for the user. SetSession registers OnMessage with the session for three
 * message patterns and keeps the ids in handlers_, so a second SetSession or the destructor can
 * drop them. OnMessage drops blocked senders, passes typing notices and bodies to a chat as the
 * "msg_treatment" preference says, and hands everything else to queueEvent. queueEvent sends a
 * requested "delivered" event and raises the GUI events.
 */
#include "Messaging/MsgList.h"

#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/JabberMessage.h"
#include "Session/Session.h"
#include "XML/TextHelpers.h"
#include "XML/XPLite.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMsgList, "zeph.messaging.msglist")

namespace zeph {

TJabberMsgList::TJabberMsgList(TJabberSession& session) : session_(session) {}

TJabberMsgList::~TJabberMsgList()
{
    // Slots that SetSession never filled still hold -1 and are passed as they are.
    for (int id : handlers_)
        session_.UnregisterHandler(id);
}

void TJabberMsgList::SetSession()
{
    const QString patterns[3] = {QStringLiteral("/post/message[@type=\"headline\"]"),
                                 QStringLiteral("/post/message[@type=\"normal\"]"),
                                 QStringLiteral("/post/message[!type]")};
    for (int i = 0; i < 3; ++i) {
        // The old registration is dropped first, so running SetSession again does not call
        // OnMessage twice for one message.
        session_.UnregisterHandler(handlers_[i]);
        handlers_[i] = session_.RegisterHandler(patterns[i], ZEPH_METHOD(this, OnMessage));
    }
}

void TJabberMsgList::OnMessage(const QString& event, TXMLTag* message)
{
    if (!message)
        return;
    TJabberChatList& chats = session_.ChatList();
    // A sender counts only as a valid id with a domain; an empty or unparsable "from" leaves
    // hasSender false and skips the block check.
    const TJabberID sender = chats.Sender(message->GetAttribute(u"from"));
    const bool hasSender = sender.Valid && !sender.Domain.isEmpty();
    if (hasSender && chats.SenderBlocked(sender))
        return;
    // Error messages from the catch-all skip chat routing and become events directly.
    if (event == u"/unhandled") {
        queueEvent(*message);
        return;
    }
    const TSharedExpressions& expr = SharedExpressions();
    const TXMLTag* body = message->FirstChild(QStringLiteral("body"));
    // A body whose full text is blank, such as "<body> </body>", counts as no body.
    const bool hasBody = body && !IsBlank(FullText(*body));
    const auto findChat = [&]() -> TChatController* {
        if (!hasSender)
            return nullptr;
        // An occupant of a joined room is that occupant only: the bare room's
        // chat (or another occupant's) is somebody else's.
        if (!sender.Resource.isEmpty() && session_.IsJoinedRoom(sender.BareForm()))
            return chats.FindChat(sender.BareForm(), sender.Resource);
        // Otherwise a chat on the bare address wins over one on the sender's resource.
        TChatController* chat = chats.FindChat(sender.BareForm(), QString());
        return chat ? chat : chats.FindChat(sender.BareForm(), sender.Resource);
    };

    // A body-less typing notice reaches only a chat that already exists; with no such chat it is
    // dropped.
    if (!hasBody && IsTypingNotice(*message)) {
        if (TChatController* chat = findChat())
            chat->OnMessage(event, message);
        return;
    }
    // Without a body, only out-of-band data keeps the message alive.
    if (!hasBody && !expr.MsgOutOfBandExpr.Matches(*message))
        return;
    if (expr.MsgRosterItemsExpr.Matches(*message)) {
        // The rewritten type is not "headline", so queueEvent raises it as
        // "/session/gui/msgevent".
        message->SetAttribute(QStringLiteral("type"), QStringLiteral("jabber:x:roster"));
        queueEvent(*message);
        return;
    }
    const int treatment = session_.Prefs().GetInt(QStringLiteral("msg_treatment"));
    // A chat shows bodies only: out-of-band data alone stays an event.
    if (treatment != 0 && hasBody) {
        if (TChatController* chat = findChat()) {
            chat->OnMessage(event, message);
            return;
        }
        // With treatment 1 and no open chat, the chat list gets the message; any other nonzero
        // treatment falls through to an event.
        if (treatment == 1 && hasSender) {
            chats.OnMessage(event, message);
            return;
        }
    }
    queueEvent(*message);
}

void TJabberMsgList::queueEvent(TXMLTag& message)
{
    // A message of type "error" never gets a "delivered" event, even when it requests one.
    if (RequestsMessageEvent(message, QStringLiteral("delivered")) && message.GetAttribute(u"type") != u"error")
        SendMessageEvent(session_, message, QStringLiteral("delivered"));
    if (SharedExpressions().MsgAddressesExpr.Matches(message))
        session_.RaiseEvent(QStringLiteral("/session/gui/msgaddress"), &message);
    // Only type "headline" goes to the headline event; roster items, untyped and normal messages
    // go to msgevent.
    session_.RaiseEvent(message.GetAttribute(u"type") == u"headline" ? QStringLiteral("/session/gui/headline")
                                                                      : QStringLiteral("/session/gui/msgevent"),
                        &message);
}

}  // namespace zeph
