#include "GroupChat/MultiUserChatInvitations.h"

#include "GroupChat/MUCPackets.h"
#include "GroupChat/MultiUserChatEvents.h"
#include "GroupChat/MultiUserChatRoomCore.h"
#include "GroupChat/RoomTexts.h"
#include "Messaging/JabberMessage.h"
#include "Session/Session.h"
#include "XML/JabberID.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcInvite, "zeph.groupchat.invitations")

namespace zeph {

namespace {

const TXMLTag* userData(const TXMLTag& message)
{
    for (const TXMLTag* x : message.ChildrenNamed(QStringLiteral("x")))
        if (x->GetAttribute(u"xmlns") == kMucUserNs)
            return x;
    return nullptr;
}

// The room an invitation or refusal names: the bare form of its sender,
// which must be a room-like address (a node on a domain).
QString roomOf(const TXMLTag& message, TJabberID* sender = nullptr)
{
    const TJabberID from(message.GetAttribute(u"from"));
    if (sender)
        *sender = from;
    if (!from.Valid || from.Node.isEmpty() || from.Domain.isEmpty())
        return QString();
    return from.BareForm();
}

}  // namespace

TMultiUserChatInvitations::TMultiUserChatInvitations(TJabberSession& session) : session_(session)
{
    acceptHandler_ = session_.RegisterHandler(kAcceptInvitationEvent, ZEPH_METHOD(this, onEvent));
}

TMultiUserChatInvitations::~TMultiUserChatInvitations()
{
    session_.UnregisterHandler(acceptHandler_);
    rooms_.clear();
}

TMultiUserChatRoomCore* TMultiUserChatInvitations::Room(const QString& room) const
{
    const auto it = rooms_.find(room);
    return it == rooms_.end() ? nullptr : it->second.get();
}

void TMultiUserChatInvitations::onEvent(const QString& event, TXMLTag* element)
{
    if (element && event.compare(kAcceptInvitationEvent, Qt::CaseInsensitive) == 0)
        Accept(*element);
}

void TMultiUserChatInvitations::OnInvitation(TXMLTag& message)
{
    const TXMLTag* x = userData(message);
    // A bounce of the user's own invitation or refusal carries it back: it
    // is an error for the room, not an invitation.
    if (!x || x->HasChild(QStringLiteral("offer")) ||
        message.GetAttribute(u"type").compare(u"error", Qt::CaseInsensitive) == 0)
        return;
    TJabberID sender;
    const QString room = roomOf(message, &sender);
    if (room.isEmpty()) {
        qCWarning(lcInvite) << "an invitation from" << message.GetAttribute(u"from") << "names no room";
        return;
    }
    const QStringList blocked = session_.BlockedAddresses();
    if (blocked.contains(room)) {
        qCInfo(lcInvite) << "ignoring an invitation from the blocked room" << room;
        return;
    }
    if (const TXMLTag* decline = x->FirstChild(QStringLiteral("decline"))) {
        // Only the room passes refusals on; an occupant would put words in
        // somebody else's mouth.
        if (!sender.Resource.isEmpty()) {
            qCWarning(lcInvite) << "ignoring a refusal from the occupant" << sender.FullForm();
            return;
        }
        declined(room, *decline);
        return;
    }
    const TXMLTag* invite = x->FirstChild(QStringLiteral("invite"));
    if (!invite)
        return;
    const TJabberID inviter(invite->GetAttribute(u"from"));
    const bool inviterBlocked = inviter.Valid && blocked.contains(inviter.BareForm());
    // Only the room itself, on the user's own service, may pull the user in;
    // anything else (an occupant, another service, a person) is a question.
    const bool trusted = sender.Resource.isEmpty() &&
                         sender.Domain == TMultiUserChatRoomCore::ConferenceService(session_) && !inviterBlocked;
    const bool already = TMultiUserChatRoomCore::Find(session_, room) != nullptr;
    const bool joining = trusted && !already;
    MultiUserChatEvents().RaiseInvitation(room, message, joining);
    if (joining)
        join(room, false);
    else if (!trusted)
        session_.RaiseEvent(QStringLiteral("/session/gui/msgevent"), &message);
}

void TMultiUserChatInvitations::Accept(const TXMLTag& invitation)
{
    const QString room = roomOf(invitation);
    if (room.isEmpty() || session_.BlockedAddresses().contains(room))
        return;
    if (TMultiUserChatRoomCore::Find(session_, room))
        return;
    join(room, true);
}

void TMultiUserChatInvitations::join(const QString& room, bool mustExist)
{
    const QString nick = session_.Username();
    if (OpenRoom) {
        OpenRoom(room, nick, mustExist);
        return;
    }
    std::unique_ptr<TMultiUserChatRoomCore>& core = rooms_[room];
    if (!core)
        core = std::make_unique<TMultiUserChatRoomCore>(session_);
    core->RequireExistingRoom = mustExist;
    core->Join(room, nick);
}

void TMultiUserChatInvitations::declined(const QString& room, const TXMLTag& decline)
{
    TMultiUserChatRoomCore* core = TMultiUserChatRoomCore::Find(session_, room);
    if (!core)
        return;
    // In semi-anonymous rooms the refusal may name nobody.
    const TJabberID invitee(decline.GetAttribute(u"from"));
    const QString who = invitee.Valid ? invitee.BareForm() : QString();
    const QString reason = OneLineText(decline.ChildText(QStringLiteral("reason")).trimmed());
    core->ShowNotice(FormatRoomText(RoomText(QStringLiteral("InviteDeclined")), {OneLineText(who), reason}));
}

}  // namespace zeph
