// How rooms tell the windows what happens: listeners with one optional
// handler per event, registered with one process-wide dispatcher. Every
// event names its room; a listener bound to a room hears only that room.
#pragma once

#include "GroupChat/MultiUserChatMember.h"
#include "Messaging/JabberMessage.h"
#include "XML/XMLTag.h"

#include <QString>

#include <functional>
#include <vector>

namespace zeph {

class TMultiUserChatRoomCore;

class TMultiUserChatEventListener {
public:
    using TTextHandler = std::function<void(TMultiUserChatRoomCore& room, const QString& text)>;
    using TMemberHandler = std::function<void(TMultiUserChatRoomCore& room, const TMultiUserChatMember& member)>;

    TMultiUserChatEventListener() = default;
    // Hears only the events of `room`.
    explicit TMultiUserChatEventListener(TMultiUserChatRoomCore* room) : Room(room) {}
    virtual ~TMultiUserChatEventListener() = default;

    // Nil: every room's events.
    TMultiUserChatRoomCore* Room = nullptr;

    TTextHandler OnBanned;
    TTextHandler OnNickChanged;
    TTextHandler OnKicked;
    TTextHandler OnPasswordRequired;
    TTextHandler OnForbidden;
    TTextHandler OnRoomNotFound;
    TTextHandler OnNotAllowed;
    TTextHandler OnMembersOnly;
    TTextHandler OnNickConflict;
    std::function<void(TMultiUserChatRoomCore& room, const TJabberMessage& message)> OnMessage;
    // An invitation to `room` (a prepared bare address); `joining` tells
    // whether Zeph joins it at once or waits for the user to accept.
    std::function<void(const QString& room, const TXMLTag& message, bool joining)> OnInvitation;
    std::function<void(TMultiUserChatRoomCore& room)> OnRoomReady;
    TMemberHandler OnMemberPresence;
    // The member is freed right after the event.
    TMemberHandler OnMemberLeft;
};

class TMultiUserChatEventDispatcher {
public:
    // Both ignore nil and listeners already (or no longer) attached. A
    // listener detached during an event is not called again in it.
    void AttachListener(TMultiUserChatEventListener* listener);
    void DetachListener(TMultiUserChatEventListener* listener);
    int Count() const { return int(listeners_.size()); }

    using TText = TMultiUserChatEventListener::TTextHandler TMultiUserChatEventListener::*;
    void RaiseText(TText event, TMultiUserChatRoomCore& room, const QString& text);
    void RaiseBanned(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseNickChanged(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseKicked(TMultiUserChatRoomCore& room, const QString& text);
    void RaisePasswordRequired(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseForbidden(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseRoomNotFound(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseNotAllowed(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseMembersOnly(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseNickConflict(TMultiUserChatRoomCore& room, const QString& text);
    void RaiseMessage(TMultiUserChatRoomCore& room, const TJabberMessage& message);
    void RaiseInvitation(const QString& room, const TXMLTag& message, bool joining);
    void RaiseRoomReady(TMultiUserChatRoomCore& room);
    void RaiseMemberPresence(TMultiUserChatRoomCore& room, const TMultiUserChatMember& member);
    void RaiseMemberLeft(TMultiUserChatRoomCore& room, const TMultiUserChatMember& member);

private:
    // Calls `call` for every listener attached when the event started and
    // still attached, bound to no room or to `room`.
    void each(const TMultiUserChatRoomCore* room,
              const std::function<void(TMultiUserChatEventListener&)>& call);
    bool attached(const TMultiUserChatEventListener* listener) const;

    std::vector<TMultiUserChatEventListener*> listeners_;
};

// The program's dispatcher.
TMultiUserChatEventDispatcher& MultiUserChatEvents();

}  // namespace zeph
