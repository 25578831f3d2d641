// Invitations to rooms ("muc#user" "invite", taken at "/pre" by the
// responders' invitation factory) and the refusals rooms pass back. An
// invitation from a room of the user's own conference service, by nobody
// blocked, is joined at once; any other waits as an event until the user
// accepts it. Until the room window exists, this object keeps the rooms it
// joins.
#pragma once

#include "XML/XMLTag.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace zeph {

class TJabberSession;
class TMultiUserChatRoomCore;

class TMultiUserChatInvitations {
public:
    explicit TMultiUserChatInvitations(TJabberSession& session);
    ~TMultiUserChatInvitations();
    TMultiUserChatInvitations(const TMultiUserChatInvitations&) = delete;
    TMultiUserChatInvitations& operator=(const TMultiUserChatInvitations&) = delete;

    // The handler behind the invitation factory: a message with a muc#user
    // "x" holding "invite" (and no "offer", which is the workgroup's) or
    // "decline".
    void OnInvitation(TXMLTag& message);
    // Joins the room of an invitation the user accepted, after discovery
    // shows it to be a room.
    void Accept(const TXMLTag& invitation);

    // Opens a room for the user (the room window, once there is one): room,
    // nick, and whether the room must exist already. Unset: a core kept here.
    std::function<void(const QString& room, const QString& nick, bool mustExist)> OpenRoom;
    // The rooms joined here, by prepared bare address.
    const std::map<QString, std::unique_ptr<TMultiUserChatRoomCore>>& Rooms() const { return rooms_; }
    TMultiUserChatRoomCore* Room(const QString& room) const;

private:
    void join(const QString& room, bool mustExist);
    void declined(const QString& room, const TXMLTag& decline);
    void onEvent(const QString& event, TXMLTag* element);

    TJabberSession& session_;
    std::map<QString, std::unique_ptr<TMultiUserChatRoomCore>> rooms_;
    int acceptHandler_ = -1;
};

// The event a shown invitation raises when the user opens it.
inline const QString kAcceptInvitationEvent = QStringLiteral("/session/gui/accept-invitation");

}  // namespace zeph
