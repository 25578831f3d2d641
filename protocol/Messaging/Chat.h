// The session's chats: one controller per conversation partner, keyed by the
// partner's prepared address, and the routing that hands each incoming
// message to its chat or opens a new one.
#pragma once

#include "XML/JabberID.h"
#include "XML/TextHelpers.h"
#include "XML/XMLTag.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <unordered_map>
#include <vector>

namespace zeph {

class TChatController;
class TJabberSession;

class TJabberChatList {
public:
    // Messages waiting for a window, per chat and in all; past these they
    // only reach the log.
    static constexpr int kMaxQueuedPerChat = 1000;
    static constexpr int kMaxQueuedTotal = 10000;
    // ... and in memory, in all: a few big messages from many senders must
    // not fill it either.
    static constexpr qsizetype kMaxQueuedBytes = 64 * 1024 * 1024;

    explicit TJabberChatList(TJabberSession& session);
    ~TJabberChatList();
    TJabberChatList(const TJabberChatList&) = delete;
    TJabberChatList& operator=(const TJabberChatList&) = delete;

    // Registers the routing: at "/packet", chat and error messages from the
    // address of an existing chat; at "/post", the chat list handler for
    // messages nobody took ("/post/message[@type!="error"]").
    void SetSession();

    // The chat of a partner: with a resource the chat bound to it, else the
    // chat of the bare address, else one bound to any of the partner's
    // online resources, best first. Nil when a resource was given and the
    // chat found is bound to another one.
    TChatController* FindChat(const QString& bare, const QString& resource) const;
    // The chat for this address, made when there is none yet. Nil for an
    // address that cannot be prepared or has no domain.
    TChatController* AddChat(const QString& bare, const QString& resource);
    int Count() const { return int(index_.size()); }
    int QueuedTotal() const { return queuedTotal_; }
    qsizetype QueuedBytes() const { return queuedBytes_; }

    // The prepared form of a sender's address, remembered for the next
    // message from there.
    TJabberID Sender(const QString& raw);
    // As the session's AddressBlocked: on the block list, or outside the
    // roster with "block_nonroster"; the list and the option are read again
    // only when they changed.
    bool SenderBlocked(const TJabberID& sender);

    // The chat list handler: opens a chat for a message with a body that
    // must be one ("chat", or "msg_treatment" says so) when there is none.
    void OnMessage(const QString& event, TXMLTag* message);

private:
    bool senderBlocked(const TJabberID& sender, const QString& bare);
    friend class TChatController;
    struct TSenderInfo {
        TJabberID Id;
        QString Bare;  // prepared, empty when the address is unusable
        QString Full;
        // The route found last, good while neither the chats' addresses nor
        // the joined rooms changed.
        mutable TChatController* Route = nullptr;
        mutable quint64 RouteIndex = ~quint64(0);
        mutable quint64 RouteRooms = ~quint64(0);
    };

    static QString key(const QString& bare, const QString& resource);
    TChatController* exact(const QString& key) const;
    // A sender that is an occupant of a room the user is in: its chat is
    // bound to the occupant address alone, never to the bare room.
    bool occupant(const TJabberID& sender, const QString& bare) const;
    // Valid until the next call.
    const TSenderInfo& senderInfo(const QString& raw);
    // The chat that takes a message from the sender at "/packet": the one
    // bound to the full address, else the one bound to the bare address.
    TChatController* route(const TSenderInfo& sender) const;
    bool routable(const TXMLTag& message);
    void rekey(TChatController* chat, const QString& oldKey);
    // Out of the routing, not yet freed.
    void unindex(TChatController* chat);
    void destroy(TChatController* chat);
    // Counting what waits in all queues, and saying once when it is full.
    bool reserveQueued(qsizetype bytes);
    void releaseQueued(int count, qsizetype bytes);

    TJabberSession& session_;
    int routeHandler_ = -1;
    int postHandler_ = -1;
    std::vector<std::unique_ptr<TChatController>> chats_;
    QHash<QString, TChatController*> index_;
    quint64 indexRevision_ = 0;
    QHash<QString, TSenderInfo> senders_;
    // The route the guard found, for the call that follows it at once.
    const TXMLTag* routedPacket_ = nullptr;
    TChatController* routedChat_ = nullptr;
    // What SenderBlocked read last.
    QString blockersText_;
    QSet<QString> blockers_;
    bool blockersRead_ = false;
    quint64 prefsRevision_ = ~quint64(0);
    bool blockNonRoster_ = false;
    int queuedTotal_ = 0;
    qsizetype queuedBytes_ = 0;
    bool totalNoticed_ = false;
};

}  // namespace zeph
