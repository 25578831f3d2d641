/*
 * Delivers room events to windows through one process-wide dispatcher. The dispatcher holds
 * listener pointers but does not own them. Most Raise methods go through each, which walks a copy
 * of the list, skips listeners that were detached meanwhile or are bound to another room, and
 * stops once the room's life token shows the room has been freed. RaiseInvitation has no room core
 * to check, so it filters bound listeners by room address instead. A listener attached during an
 * event is missed by that event, because it is not in the copy.
 */
#include "GroupChat/MultiUserChatEvents.h"

#include "GroupChat/MultiUserChatRoomCore.h"

#include <algorithm>

namespace zeph {

// A function-local static: one dispatcher, built on the first call.
TMultiUserChatEventDispatcher& MultiUserChatEvents()
{
    static TMultiUserChatEventDispatcher dispatcher;
    return dispatcher;
}

bool TMultiUserChatEventDispatcher::attached(const TMultiUserChatEventListener* listener) const
{
    return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void TMultiUserChatEventDispatcher::AttachListener(TMultiUserChatEventListener* listener)
{
    // A second attach of the same listener is ignored, so a listener is called at most once per
    // event.
    if (listener && !attached(listener))
        listeners_.push_back(listener);
}

void TMultiUserChatEventDispatcher::DetachListener(TMultiUserChatEventListener* listener)
{
    // The remove-erase idiom drops every copy of the pointer; detaching a listener that is not
    // attached changes nothing.
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void TMultiUserChatEventDispatcher::each(const TMultiUserChatRoomCore* room,
                                         const std::function<void(TMultiUserChatEventListener&)>& call)
{
    // A handler may close a window, which detaches its listener (or
    // another's): the list is copied and each entry looked up again.
    // A handler may also free the room: then the event has nobody left to
    // name, and later listeners would get a dangling room.
    const std::vector<TMultiUserChatEventListener*> snapshot = listeners_;
    // The token is taken before any handler runs. A weak_ptr lets the dispatcher observe the token
    // without keeping it alive.
    const std::weak_ptr<const bool> life = room ? room->LifeToken() : std::weak_ptr<const bool>();
    for (TMultiUserChatEventListener* listener : snapshot) {
        // The check runs before each listener, including the first. The loop ends when the token
        // has expired or holds false.
        if (room) {
            const std::shared_ptr<const bool> alive = life.lock();
            if (!alive || !*alive)
                return;
        }
        // Each entry is looked up again in the live list, so a listener detached by an earlier
        // handler is skipped.
        if (!attached(listener))
            continue;
        // A listener with no room hears every room; a bound one hears only its own.
        if (listener->Room && listener->Room != room)
            continue;
        call(*listener);
    }
}

void TMultiUserChatEventDispatcher::RaiseText(TText event, TMultiUserChatRoomCore& room, const QString& text)
{
    each(&room, [&](TMultiUserChatEventListener& l) {
        // The member pointer picks the handler; for example, RaiseKicked passes &OnKicked. An
        // empty handler is skipped.
        if (const auto& handler = l.*event)
            handler(room, text);
    });
}

void TMultiUserChatEventDispatcher::RaiseBanned(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnBanned, room, text);
}
void TMultiUserChatEventDispatcher::RaiseNickChanged(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnNickChanged, room, text);
}
void TMultiUserChatEventDispatcher::RaiseKicked(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnKicked, room, text);
}
void TMultiUserChatEventDispatcher::RaisePasswordRequired(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnPasswordRequired, room, text);
}
void TMultiUserChatEventDispatcher::RaiseForbidden(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnForbidden, room, text);
}
void TMultiUserChatEventDispatcher::RaiseRoomNotFound(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnRoomNotFound, room, text);
}
void TMultiUserChatEventDispatcher::RaiseNotAllowed(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnNotAllowed, room, text);
}
void TMultiUserChatEventDispatcher::RaiseMembersOnly(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnMembersOnly, room, text);
}
void TMultiUserChatEventDispatcher::RaiseNickConflict(TMultiUserChatRoomCore& room, const QString& text)
{
    RaiseText(&TMultiUserChatEventListener::OnNickConflict, room, text);
}

void TMultiUserChatEventDispatcher::RaiseMessage(TMultiUserChatRoomCore& room, const TJabberMessage& message)
{
    each(&room, [&](TMultiUserChatEventListener& l) {
        if (l.OnMessage)
            l.OnMessage(room, message);
    });
}

void TMultiUserChatEventDispatcher::RaiseInvitation(const QString& room, const TXMLTag& message, bool joining)
{
    // No core exists yet: a listener bound to a room hears the invitations
    // to that room's address.
    const std::vector<TMultiUserChatEventListener*> snapshot = listeners_;
    // There is no life-token check here because no room core exists yet.
    for (TMultiUserChatEventListener* listener : snapshot) {
        if (!attached(listener) || !listener->OnInvitation)
            continue;
        // The bound room's RoomJid must equal the invitation's address string exactly.
        if (listener->Room && listener->Room->RoomJid != room)
            continue;
        listener->OnInvitation(room, message, joining);
    }
}

void TMultiUserChatEventDispatcher::RaiseRoomReady(TMultiUserChatRoomCore& room)
{
    each(&room, [&](TMultiUserChatEventListener& l) {
        if (l.OnRoomReady)
            l.OnRoomReady(room);
    });
}

void TMultiUserChatEventDispatcher::RaiseMemberPresence(TMultiUserChatRoomCore& room,
                                                        const TMultiUserChatMember& member)
{
    // The room's member goes when a handler leaves the room: the others hear
    // of it as it was.
    const TMultiUserChatMember copy = member;
    each(&room, [&](TMultiUserChatEventListener& l) {
        if (l.OnMemberPresence)
            l.OnMemberPresence(room, copy);
    });
}

void TMultiUserChatEventDispatcher::RaiseMemberLeft(TMultiUserChatRoomCore& room, const TMultiUserChatMember& member)
{
    // Unlike RaiseMemberPresence, this passes the caller's own member object to the handlers
    // without copying it.
    each(&room, [&](TMultiUserChatEventListener& l) {
        if (l.OnMemberLeft)
            l.OnMemberLeft(room, member);
    });
}

}  // namespace zeph
