// One multi-user chat room: joining (after learning from service discovery
// whether it wants a password), its occupants, what its presences and
// messages mean, configuring a room the user created, talking, inviting and
// leaving. Events go out through MultiUserChatEvents(), naming this core.
#pragma once

#include "GroupChat/MultiUserChatMember.h"
#include "XML/XMLTag.h"

#include <QPointer>
#include <QString>

#include <map>
#include <memory>

namespace zeph {

class TJabberIQ;
class TJabberMessage;
class TJabberSession;

class TMultiUserChatRoomCore {
public:
    // Occupants beyond this are ignored (with a warning).
    static constexpr int kMaxMembers = 10000;

    enum class TState {
        Idle,            // no registrations
        WaitingForInfo,  // the room's discovery information is on its way
        Joined,          // the join presence is out
        Left,
    };

    explicit TMultiUserChatRoomCore(TJabberSession& session);
    // Leaves the room when still in it.
    ~TMultiUserChatRoomCore();
    TMultiUserChatRoomCore(const TMultiUserChatRoomCore&) = delete;
    TMultiUserChatRoomCore& operator=(const TMultiUserChatRoomCore&) = delete;

    // Joins `roomJid` (a bare room address) as `nick`. An address or nick
    // that cannot be prepared raises OnRoomNotFound or OnNickConflict.
    void Join(const QString& roomJid, const QString& nick, const QString& password = QString());
    void Leave();
    // A "groupchat" message with the plain text and its HTML copy.
    void SendMessage(const QString& text, const QString& html);
    void Invite(const QString& jid, const QString& reason = QString());
    // Unlocks a room the user has just created: with `submitDirectly` an
    // empty form is submitted at once, else the form is asked for first.
    void ConfigureNewRoom(bool submitDirectly);

    // The address of a new room of the user's: the account name, a random
    // number nobody can guess, "@" and the conference service.
    static QString NewRoomAddress(TJabberSession& session);
    // "conference." and the "conference_domain" preference, or the account's
    // server when that is empty.
    static QString ConferenceService(TJabberSession& session);

    TState State() const { return state_; }
    // The own presence came back: the room has let the user in.
    bool InRoom() const { return inRoom_; }
    int MemberCount() const { return int(members_.size()); }
    // By prepared occupant address (room "/" nick); nil when unknown.
    const TMultiUserChatMember* FindMember(const QString& occupantJid) const;
    // In occupant address order.
    const std::map<QString, std::unique_ptr<TMultiUserChatMember>>& Members() const { return members_; }
    // The user's own occupant address.
    QString OwnOccupant() const { return RoomJid + u'/' + Nick; }
    TJabberSession& Session() const { return session_; }
    // Shows a line without sender in the room (through OnMessage).
    void ShowNotice(const QString& text) { notice(text); }
    // Expires (or holds false) once this core is freed: events check it
    // between their listeners, as any of them may free the room.
    std::weak_ptr<const bool> LifeToken() const { return alive_; }

    // The live core of that room on that session, joined or on its way;
    // nil when there is none.
    static TMultiUserChatRoomCore* Find(const TJabberSession& session, const QString& room);

    QString RoomJid;  // prepared bare address
    QString Nick;     // prepared
    QString Password;
    bool SubmitDirectly = false;
    bool WaitingForInfo = false;
    // Join only a room that discovery shows to exist (an invitation the user
    // accepted): anything else raises OnRoomNotFound and sends nothing.
    bool RequireExistingRoom = false;

private:
    enum Registration { rgMessages, rgErrors, rgPresence, rgEntityInfo, rgSession, rgCount };

    void registerHandlers();
    void unregisterHandlers();
    void startJoin();
    void sendJoinPresence();
    // Back to idle: no registrations, no members, off the session's list.
    void reset(TState state);

    // Guards: the exact room or one of its occupants, compared prepared.
    bool fromRoom(const TXMLTag& packet, bool occupantsToo) const;
    // The prepared occupant address of a sender, empty for the room itself
    // or a stranger.
    QString occupantOf(const QString& from) const;

    void onMessage(const QString& event, TXMLTag* packet);
    void onPresence(const QString& event, TXMLTag* packet);
    void onEntityInfo(const QString& event, TXMLTag* element);
    void onSession(const QString& event, TXMLTag* element);

    void presenceError(const TXMLTag& presence, const QString& occupant);
    void presenceAvailable(const TXMLTag& presence, const QString& occupant, const TXMLTag* user);
    void presenceUnavailable(const TXMLTag& presence, const QString& occupant, const TXMLTag* user);
    void ownRemoval(const QList<int>& codes);
    void roomMessage(const TXMLTag& packet);
    // A line without sender, fed through the room-message path.
    // False when a handler freed this core.
    bool notice(const QString& text);
    bool passwordProtected() const;

    void configure(bool submit);
    void configureAnswer(bool submitted, bool second, const QString& event, TXMLTag* packet);

    // Raises through the dispatcher; false when a handler freed this core.
    template <class Call>
    bool raise(Call&& call);

    TJabberSession& session_;
    int handlers_[rgCount] = {-1, -1, -1, -1, -1};
    TState state_ = TState::Idle;
    bool inRoom_ = false;
    bool starting_ = false;
    std::map<QString, std::unique_ptr<TMultiUserChatMember>> members_;
    bool fullNoticed_ = false;
    QPointer<TJabberIQ> configIq_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zeph
