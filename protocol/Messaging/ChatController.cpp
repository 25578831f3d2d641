#include "Messaging/ChatController.h"

#include "Messaging/Chat.h"
#include "Messaging/JabberMessage.h"
#include "Messaging/MsgList.h"
#include "Session/Session.h"
#include "XML/JabberID.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcChat, "zeph.messaging.chat")

namespace zeph {

TChatController::TChatController(TJabberSession& session, TJabberChatList& list) : session_(session), list_(list) {}

TChatController::~TChatController() { list_.releaseQueued(int(queue_.size()), queuedBytes_); }

void TChatController::AddRef()
{
    // Held again before a release put off by a message under way took
    // effect (a window handing the chat on): it stays, and is found again.
    if (refs_++ == 0 && released_) {
        released_ = false;
        list_.rekey(this, QString());
    }
}

void TChatController::Release()
{
    if (refs_ <= 0) {
        qCCritical(lcChat) << "chat with" << Address() << "released more often than referenced";
        return;
    }
    if (--refs_ > 0)
        return;
    callback_ = nullptr;
    window_ = nullptr;
    // A message being handed over finishes first; the chat goes after it.
    if (busy_ > 0) {
        released_ = true;
        // What arrives meanwhile must not land in a chat that is going.
        list_.unindex(this);
        return;
    }
    list_.destroy(this);
}

bool TChatController::SetJID(const QString& address)
{
    const TJabberID id(address);
    if (!id.Valid || id.Domain.isEmpty()) {
        qCWarning(lcChat) << "cannot bind a chat to the unusable address" << address;
        return false;
    }
    const QString oldKey = Address();
    JID = id.BareForm();
    Resource = id.Resource;
    list_.rekey(this, oldKey);
    return true;
}

QString TChatController::Address() const
{
    return JID.isEmpty() ? QString() : TJabberChatList::key(JID, Resource);
}

void TChatController::SetWindow(QObject* window, TWindowCallback callback)
{
    window_ = window;
    callback_ = std::move(callback);
}

void TChatController::ClearWindow()
{
    window_ = nullptr;
    callback_ = nullptr;
}

std::vector<TXMLTagPtr> TChatController::TakeQueue()
{
    std::vector<TXMLTagPtr> taken;
    taken.swap(queue_);
    list_.releaseQueued(int(taken.size()), std::exchange(queuedBytes_, 0));
    overflowNoticed_ = false;
    return taken;
}

void TChatController::OnMessage(const QString&, TXMLTag* message)
{
    if (!message)
        return;
    const TMessageEvents events(*message);
    const bool typing = events.Typing();
    if ((typing && !HasWindow()) || (!typing && !events.Body()))
        return;
    ++busy_;
    const TAttr* type = message->Attributes().Find(u"type");
    if (!(type && type->Value == QStringLiteral("error")) && events.Requests(QStringLiteral("delivered")))
        SendMessageEvent(session_, *message, QStringLiteral("delivered"));
    if (callback_) {
        // The window may close (and release the chat) while it takes the message.
        TWindowCallback callback = callback_;
        callback(*message);
    } else if (!released_) {
        enqueue(*message);
    }
    if (--busy_ == 0 && released_)
        list_.destroy(this);
}

void TChatController::enqueue(TXMLTag& message)
{
    const bool room = int(queue_.size()) < TJabberChatList::kMaxQueuedPerChat;
    const qsizetype bytes = room ? MessageWeight(message) : 0;
    if (!room || !list_.reserveQueued(bytes)) {
        overflow(message);
        return;
    }
    queuedBytes_ += bytes;
    // A received packet is shared, not copied; an element inside another
    // one cannot be shared and is copied.
    queue_.push_back(message.Parent() ? TXMLTag::Create(message) : message.AddRef());
    // A listener may take the queue and let it go; the copy of an inner
    // element would go with it while later listeners still read it. A
    // packet itself is held by its raiser until the delivery ends.
    TXMLTag* queued = queue_.back().get();
    const TXMLTagPtr held = queued != &message ? queued->AddRef() : TXMLTagPtr();
    session_.RaiseEvent(queue_.size() == 1 ? QStringLiteral("/session/gui/chat")
                                           : QStringLiteral("/session/gui/update-chat"),
                        queued);
}

void TChatController::overflow(TXMLTag& message)
{
    TJabberMessage record(message);
    record.Nick = JID;
    LogMessage(session_, record);
    if (overflowNoticed_ || int(queue_.size()) < TJabberChatList::kMaxQueuedPerChat)
        return;
    overflowNoticed_ = true;
    qCWarning(lcChat) << "more than" << TJabberChatList::kMaxQueuedPerChat << "messages wait from" << JID
                      << "- further ones go to the log only";
    TXMLTagPtr notice = TXMLTag::Create(QStringLiteral("queue-full"));
    notice->SetAttribute(QStringLiteral("jid"), JID);
    notice->SetAttribute(QStringLiteral("limit"), QString::number(TJabberChatList::kMaxQueuedPerChat));
    session_.RaiseEvent(QStringLiteral("/session/gui/queue-full"), notice.get());
}

}  // namespace zeph
