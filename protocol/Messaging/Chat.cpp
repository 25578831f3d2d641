#include "Messaging/Chat.h"

#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Messaging/ChatController.h"
#include "Session/Session.h"
#include "Settings/ConfigXml.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcChatList, "zeph.messaging.chatlist")

namespace zeph {

namespace {

// Remembered senders; a flood of new addresses starts the memory afresh.
constexpr int kMaxSenders = 1024;

}  // namespace

TJabberChatList::TJabberChatList(TJabberSession& session) : session_(session) {}

TJabberChatList::~TJabberChatList()
{
    session_.UnregisterHandler(routeHandler_);
    session_.UnregisterHandler(postHandler_);
    index_.clear();
    ++indexRevision_;
    chats_.clear();
}

void TJabberChatList::SetSession()
{
    session_.UnregisterHandler(std::exchange(routeHandler_, -1));
    session_.UnregisterHandler(std::exchange(postHandler_, -1));
    // One listener routes to every chat: it looks the exact sender up
    // instead of matching a text prefix per chat, so "bob@example.com" never
    // takes "bob@example.com.evil.org", and resources holding quotes, "*" or
    // "]" need no escaping. It takes chats and errors only: whether a normal
    // message continues a chat is for "msg_treatment" to say (MsgList). A
    // message without such a chat passes on.
    routeHandler_ = session_.Dispatcher().RegisterHandler(
        QStringLiteral("/packet/message[@from]"),
        TSignalMethod{[this](const QString& event, TXMLTag* message) {
                          TChatController* chat = message == routedPacket_ ? routedChat_ : nullptr;
                          routedPacket_ = nullptr;
                          if (chat)
                              chat->OnMessage(event, message);
                      },
                      QStringLiteral("TChatController"), QStringLiteral("OnMessage")},
        [this](const TXMLTag& message) { return routable(message); });
    postHandler_ = session_.RegisterHandler(QStringLiteral("/post/message[@type!=\"error\"]"),
                                            ZEPH_METHOD(this, OnMessage));
}

QString TJabberChatList::key(const QString& bare, const QString& resource)
{
    return resource.isEmpty() ? bare : bare + u'/' + resource;
}

const TJabberChatList::TSenderInfo& TJabberChatList::senderInfo(const QString& raw)
{
    const auto it = senders_.constFind(raw);
    if (it != senders_.cend())
        return it.value();
    if (senders_.size() >= kMaxSenders)
        senders_.clear();
    TSenderInfo info{TJabberID(raw), QString(), QString()};
    if (info.Id.Valid && !info.Id.Domain.isEmpty()) {
        info.Bare = info.Id.BareForm();
        info.Full = info.Id.FullForm();
    }
    return senders_.insert(raw, std::move(info)).value();
}

TJabberID TJabberChatList::Sender(const QString& raw) { return senderInfo(raw).Id; }

bool TJabberChatList::SenderBlocked(const TJabberID& sender)
{
    return senderBlocked(sender, sender.BareForm());
}

bool TJabberChatList::senderBlocked(const TJabberID& sender, const QString& bare)
{
    const QString text = ConfigGetString(QStringLiteral("blockers"), QString());
    if (!blockersRead_ || text != blockersText_) {
        const QStringList lines = session_.BlockedAddresses();
        blockers_ = QSet<QString>(lines.begin(), lines.end());
        blockersText_ = text;
        blockersRead_ = true;
    }
    if (!blockers_.isEmpty() && blockers_.contains(bare))
        return true;
    TPrefController& prefs = session_.Prefs();
    if (prefs.Revision() != prefsRevision_) {
        blockNonRoster_ = prefs.GetBool(QStringLiteral("block_nonroster"));
        prefsRevision_ = prefs.Revision();
    }
    return blockNonRoster_ && !session_.Roster().Find(bare) && !session_.Roster().Find(sender.FullForm());
}

TChatController* TJabberChatList::exact(const QString& key) const { return index_.value(key, nullptr); }

bool TJabberChatList::occupant(const TJabberID& sender, const QString& bare) const
{
    return !sender.Resource.isEmpty() && session_.IsJoinedRoom(bare);
}

TChatController* TJabberChatList::route(const TSenderInfo& sender) const
{
    if (sender.Bare.isEmpty())
        return nullptr;
    if (sender.RouteIndex == indexRevision_ && sender.RouteRooms == session_.JoinedRoomsRevision())
        return sender.Route;
    TChatController* chat = nullptr;
    if (!sender.Id.Resource.isEmpty())
        chat = exact(sender.Full);
    // An occupant of a joined room is only ever that occupant.
    if (!chat && !occupant(sender.Id, sender.Bare))
        chat = exact(sender.Bare);
    sender.Route = chat;
    sender.RouteIndex = indexRevision_;
    sender.RouteRooms = session_.JoinedRoomsRevision();
    return chat;
}

bool TJabberChatList::routable(const TXMLTag& message)
{
    routedPacket_ = nullptr;
    if (index_.isEmpty())
        return false;
    const TAttr* type = message.Attributes().Find(u"type");
    if (!type || (type->Value != u"chat" && type->Value != u"error"))
        return false;
    const TAttr* from = message.Attributes().Find(u"from");
    if (!from)
        return false;
    const TSenderInfo& sender = senderInfo(from->Value);
    TChatController* chat = route(sender);
    if (!chat || senderBlocked(sender.Id, sender.Bare))
        return false;
    routedPacket_ = &message;
    routedChat_ = chat;
    return true;
}

TChatController* TJabberChatList::FindChat(const QString& rawBare, const QString& rawResource) const
{
    // Keys are prepared addresses; so are the callers' as a rule.
    const TJabberID id(key(rawBare, rawResource));
    const QString bare = id.Valid ? id.BareForm() : rawBare;
    const QString resource = id.Valid ? id.Resource : rawResource;
    TChatController* found = nullptr;
    if (!resource.isEmpty())
        found = exact(key(bare, resource));
    if (!resource.isEmpty() && session_.IsJoinedRoom(bare))
        return found;
    if (!found)
        found = exact(bare);
    if (!found) {
        for (const TJabberPres* pres : session_.PPDB().Resources(bare)) {
            if ((found = exact(key(bare, pres->FromAddress.Resource))))
                break;
        }
    }
    if (found && !resource.isEmpty() && !found->Resource.isEmpty() && found->Resource != resource)
        return nullptr;
    return found;
}

TChatController* TJabberChatList::AddChat(const QString& bare, const QString& resource)
{
    const TJabberID id(key(bare, resource));
    if (!id.Valid || id.Domain.isEmpty() || id.BareForm() != TJabberID(bare).BareForm()) {
        qCWarning(lcChatList) << "no chat for the unusable address" << bare << resource;
        return nullptr;
    }
    if (TChatController* existing = exact(id.FullForm()))
        return existing;
    chats_.push_back(std::make_unique<TChatController>(session_, *this));
    TChatController* chat = chats_.back().get();
    chat->SetJID(id.FullForm());
    return chat;
}

void TJabberChatList::rekey(TChatController* chat, const QString& oldKey)
{
    if (!oldKey.isEmpty() && index_.value(oldKey) == chat)
        index_.remove(oldKey);
    ++indexRevision_;
    const QString newKey = chat->Address();
    // Two chats for one address would both show every message; the newer
    // binding wins and the older chat keeps its window, unrouted.
    if (index_.contains(newKey) && index_.value(newKey) != chat)
        qCWarning(lcChatList) << "a second chat was bound to" << newKey;
    index_.insert(newKey, chat);
}

void TJabberChatList::unindex(TChatController* chat)
{
    const QString address = chat->Address();
    if (index_.value(address) == chat)
        index_.remove(address);
    ++indexRevision_;
}

void TJabberChatList::destroy(TChatController* chat)
{
    unindex(chat);
    const auto it = std::find_if(chats_.begin(), chats_.end(), [&](const auto& c) { return c.get() == chat; });
    if (it != chats_.end())
        chats_.erase(it);
}

bool TJabberChatList::reserveQueued(qsizetype bytes)
{
    if (queuedTotal_ < kMaxQueuedTotal && bytes <= kMaxQueuedBytes - queuedBytes_) {
        ++queuedTotal_;
        queuedBytes_ += bytes;
        return true;
    }
    if (!totalNoticed_) {
        totalNoticed_ = true;
        qCWarning(lcChatList) << "more than" << kMaxQueuedTotal << "messages or" << kMaxQueuedBytes
                              << "bytes wait in all - further ones go to the log only";
        TXMLTagPtr notice = TXMLTag::Create(QStringLiteral("queue-full"));
        notice->SetAttribute(QStringLiteral("limit"), QString::number(kMaxQueuedTotal));
        session_.RaiseEvent(QStringLiteral("/session/gui/queue-full"), notice.get());
    }
    return false;
}

void TJabberChatList::releaseQueued(int count, qsizetype bytes)
{
    queuedTotal_ = std::max(0, queuedTotal_ - count);
    queuedBytes_ = std::max<qsizetype>(0, queuedBytes_ - bytes);
    // Said again only once something has left the queues: an empty chat
    // going makes no room.
    if (count > 0 && queuedTotal_ < kMaxQueuedTotal)
        totalNoticed_ = false;
}

void TJabberChatList::OnMessage(const QString&, TXMLTag* message)
{
    if (!message || !message->HasChild(QStringLiteral("body")))
        return;
    const QString type = message->GetAttribute(u"type");
    // Rooms have their own routing; roster items sent by a contact are an
    // event of their own kind, not a conversation.
    if (type == u"groupchat" || SharedExpressions().MsgRosterItemsExpr.Matches(*message))
        return;
    const TJabberID sender = Sender(message->GetAttribute(u"from"));
    if (!sender.Valid || sender.Domain.isEmpty())
        return;
    const QString bare = sender.BareForm();
    const int treatment = session_.Prefs().GetInt(QStringLiteral("msg_treatment"));
    const bool exists = exact(sender.FullForm()) || (!occupant(sender, bare) && exact(bare));
    if (!(type == u"chat" || (treatment != 0 && (treatment != 2 || exists))))
        return;
    if (exists || SenderBlocked(sender))
        return;
    TChatController* chat = AddChat(bare, sender.Resource);
    if (!chat)
        return;
    chat->OnMessage(QStringLiteral("xml"), message);
    // A window may have taken the chat and let it go again while it was
    // announced: then it is gone already.
    if (std::none_of(chats_.begin(), chats_.end(), [chat](const auto& c) { return c.get() == chat; }))
        return;
    // With every queue full the message only reached the log: a chat that
    // holds nothing and nobody holds would only pile up.
    if (chat->RefCount() == 0 && chat->Queue().empty() && !chat->HasWindow())
        destroy(chat);
}

}  // namespace zeph
