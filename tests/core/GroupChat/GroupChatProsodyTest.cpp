// Rooms on a real Prosody (with its "muc" component) with slixmpp occupants:
// creating, joining and its refusals, occupants, messages, invitations both
// ways, a private message, disconnection.
#include "PeerHarness.h"
#include "RoomRecorder.h"

#include "GroupChat/MUCPackets.h"
#include "GroupChat/MultiUserChatInvitations.h"
#include "TrustedServer.h"

using namespace zeph;

namespace {

class RoomsOnProsody : public SettingsFixture {
protected:
    // The server starts once for the whole suite. If it fails, its error stays in failure and
    // server becomes null, so each test's SetUp fails with that message.
    static void SetUpTestSuite()
    {
        server = new zephtest::TProsodyServer;
        zephtest::TProsodyOptions options;
        options.Muc = true;
        options.ExtraModules = QStringList{u"disco"_qs};
        if (!StartTrusted(*server, options)) {
            failure = server->LastError();
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        SettingsFixture::SetUp();
        ASSERT_TRUE(server) << failure.toStdString();
        LoadEnglishRoomTexts();
        // round grows with each test, so users and rooms get fresh names (alice1, then alice2, and
        // so on) on a server that lives across tests.
        ++round;
        me = u"alice%1"_qs.arg(round);
        bobName = u"bob%1"_qs.arg(round);
        carolName = u"carol%1"_qs.arg(round);
        for (const QString& user : {me, bobName, carolName})
            ASSERT_TRUE(server->AddUser(user, u"pw"_qs));
        client = std::make_unique<MessagingClient>(programFile(u"user.xml"_qs));
        // The invitations object is built on the client's session, and the responders pass each
        // incoming invitation message to it.
        invitations = std::make_unique<TMultiUserChatInvitations>(*client->session);
        client->responders = std::make_unique<TResponders>(
            TResponderContext{*client->session, client->notify.get(), client->gui.get(), &client->idle},
            [this](TXMLTag& m) { invitations->OnInvitation(m); });
        ASSERT_TRUE(client->Login(*server, me));
        // bob is a slixmpp peer running slix_muc_peer.py. It is driven by text commands, and Log
        // shows its output when starting fails.
        ASSERT_TRUE(bob.Start(*server, bobName, u"peer"_qs, u"slix_muc_peer.py"_qs)) << bob.Log().toStdString();
    }

    void TearDown() override
    {
        // The peers stop first. rooms and invitations are then destroyed before client, since both
        // were built from *client->session.
        bob.Stop();
        carol.Stop();
        rooms.clear();
        invitations.reset();
        client.reset();
        CloseConfig();
        SettingsFixture::TearDown();
    }

    // For example, room("talk") in round 3 gives "talk3@" followed by the MUC domain.
    QString room(const QString& name) const { return name + QString::number(round) + u'@' + server->MucDomain(); }

    // A room bob owns, with these form fields.
    void bobCreates(const QString& address, const QString& fields = QString())
    {
        // Ask sends a command to bob and returns a null string when the expected reply line
        // doesn't come.
        ASSERT_FALSE(bob.Ask(u"create %1 bob %2"_qs.arg(address, fields), u"CREATED"_qs).isNull()) << bob.Log();
    }

    TMultiUserChatRoomCore& newRoom()
    {
        // Each room lives behind a unique_ptr, so the reference returned stays valid as more rooms
        // are added.
        rooms.push_back(std::make_unique<TMultiUserChatRoomCore>(*client->session));
        return *rooms.back();
    }

    // Joins and waits until the room has let the user in.
    void join(TMultiUserChatRoomCore& core, const QString& address, const QString& password = QString())
    {
        core.Join(address, u"alice"_qs, password);
        ASSERT_TRUE(WaitFor([&] { return core.InRoom(); }, 15000)) << rec.lines.join(u" | ");
    }

    bool seen(const QString& line, int timeoutMs = 15000)
    {
        // QStringList::contains needs an exact whole line, so seen waits for one recorded line
        // equal to the argument.
        return WaitFor([&] { return rec.lines.contains(line); }, timeoutMs);
    }

    static zephtest::TProsodyServer* server;
    static QString failure;
    static int round;
    QString me, bobName, carolName;
    std::unique_ptr<MessagingClient> client;
    std::unique_ptr<TMultiUserChatInvitations> invitations;
    std::vector<std::unique_ptr<TMultiUserChatRoomCore>> rooms;
    RoomRecorder rec;
    MessagePeer bob;
    MessagePeer carol;
};

// The static members are shared by every test in the suite.
zephtest::TProsodyServer* RoomsOnProsody::server = nullptr;
QString RoomsOnProsody::failure;
int RoomsOnProsody::round = 0;

TEST_F(RoomsOnProsody, ARoomTheUserCreatesIsConfiguredByEitherPath)
{
    // The same test runs once for each value of SubmitDirectly, both paths of configuring a
    // freshly created room.
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        TMultiUserChatRoomCore& core = newRoom();
        core.SubmitDirectly = direct;
        // The generated address starts with the user's name and ends at the MUC domain; 738 checks
        // that two in a row differ.
        const QString address = TMultiUserChatRoomCore::NewRoomAddress(*client->session);
        EXPECT_TRUE(address.startsWith(me)) << address;
        EXPECT_TRUE(address.endsWith(u'@' + server->MucDomain())) << address;
        rec.lines.clear();
        join(core, address);
        ASSERT_TRUE(seen(u"ready"_qs)) << rec.lines.join(u" | ");
        EXPECT_TRUE(rec.lines.contains(u"message - "_qs + RoomText(u"NotModerator"_qs)));
        // Unlocked: somebody else may come in.
        ASSERT_FALSE(bob.Ask(u"join %1 bob"_qs.arg(address), u"JOINED"_qs).isNull());
        EXPECT_TRUE(seen(u"message - bob has entered the room."_qs));
    }
    // Two rooms made in a row have different names.
    EXPECT_NE(rooms[0]->RoomJid, rooms[1]->RoomJid);
}

TEST_F(RoomsOnProsody, JoinsAndTheirRefusals)
{
    const QString secret = room(u"secret"_qs), members = room(u"members"_qs), banned = room(u"banned"_qs),
                  taken = room(u"taken"_qs);
    ASSERT_NO_FATAL_FAILURE(bobCreates(secret, u"passwordprotectedroom=1 roomsecret=sesame"_qs));
    ASSERT_NO_FATAL_FAILURE(bobCreates(members, u"membersonly=1"_qs));
    ASSERT_NO_FATAL_FAILURE(bobCreates(banned));
    ASSERT_NO_FATAL_FAILURE(bobCreates(taken));
    // bob makes alice an outcast of the banned room before she tries to enter.
    ASSERT_FALSE(bob.Ask(u"affiliation %1 %2@%3 outcast"_qs.arg(banned, me, server->Domain()), u"AFFILIATION"_qs).isNull());
    // Somebody else has the nick already.
    ASSERT_TRUE(carol.Start(*server, carolName, u"peer"_qs, u"slix_muc_peer.py"_qs));
    // carol joins the taken room under the nick "alice", the nick the cases below try to use.
    ASSERT_FALSE(carol.Ask(u"join %1 alice"_qs.arg(taken), u"JOINED"_qs).isNull());

    struct Case {
        QString Room;
        QString Password;
        QString Line;
    };
    const Case cases[] = {
        {secret, QString(), u"password "_qs + RoomText(u"Status401"_qs)},
        {secret, u"wrong"_qs, u"password "_qs + RoomText(u"Status401"_qs)},
        {members, QString(), u"membersonly "_qs + RoomText(u"Status407"_qs)},
        {banned, QString(), u"forbidden"_qs},
        {taken, QString(), u"nickconflict "_qs + RoomText(u"Status409"_qs)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Room.toStdString() + " " + c.Password.toStdString());
        rec.lines.clear();
        TMultiUserChatRoomCore& core = newRoom();
        core.Join(c.Room, u"alice"_qs, c.Password);
        // The first recorded line must start with the refusal keyword, then the room text for that
        // status code.
        ASSERT_TRUE(WaitFor([&] { return !rec.lines.isEmpty(); })) << c.Room;
        EXPECT_TRUE(rec.lines.first().startsWith(c.Line)) << rec.lines.first();
        // After a refusal the core goes back to Idle and is not in the room.
        EXPECT_EQ(core.State(), TMultiUserChatRoomCore::TState::Idle);
        EXPECT_FALSE(core.InRoom());
    }
    // With the right password the room lets the user in.
    TMultiUserChatRoomCore& core = newRoom();
    join(core, secret, u"sesame"_qs);
    EXPECT_FALSE(bob.WaitLine(u"PRESENCE "_qs + secret + u"/alice available"_qs).isNull());
}

TEST_F(RoomsOnProsody, OccupantsMessagesAndTheUsersVoice)
{
    const QString talk = room(u"talk"_qs);
    // moderatedroom=0 lets occupants speak without being given voice.
    ASSERT_NO_FATAL_FAILURE(bobCreates(talk, u"moderatedroom=0"_qs));
    bob.Send(u"subject %1 Plans for today"_qs.arg(talk));
    TMultiUserChatRoomCore& core = newRoom();
    join(core, talk);
    EXPECT_TRUE(seen(u"message - Subject: Plans for today"_qs)) << rec.lines.join(u" | ");
    EXPECT_TRUE(rec.lines.contains(u"presence bob moderator Available"_qs));
    // bob was in the room before alice, so he shows up only as a presence line. Only carol, who
    // comes later, gets an "entered" message.
    EXPECT_FALSE(rec.lines.contains(u"message - bob has entered the room."_qs));

    ASSERT_TRUE(carol.Start(*server, carolName, u"peer"_qs, u"slix_muc_peer.py"_qs));
    ASSERT_FALSE(carol.Ask(u"join %1 carol"_qs.arg(talk), u"JOINED"_qs).isNull());
    EXPECT_TRUE(seen(u"message - carol has entered the room."_qs));

    bob.Send(u"say %1 hello <all> & you"_qs.arg(talk));
    EXPECT_TRUE(seen(u"message bob hello <all> & you"_qs));
    // SendMessage takes the plain text and an HTML form. The echo is recorded with "own", and
    // carol receives the plain text.
    core.SendMessage(u"hi from zeph"_qs, u"<b>hi</b> from zeph"_qs);
    EXPECT_TRUE(seen(u"message alice own hi from zeph"_qs));
    EXPECT_FALSE(carol.WaitLine(u"GROUPCHAT "_qs + talk + u"/alice hi from zeph"_qs).isNull());

    // Voice taken and given back, with the texts for each.
    ASSERT_FALSE(bob.Ask(u"role %1 alice visitor"_qs.arg(talk), u"ROLE"_qs).isNull());
    // Each role change from bob gives a room text line, so the recorder shows one after visitor
    // and one after participant.
    EXPECT_TRUE(seen(u"message - "_qs + RoomText(u"GetSpeechRight"_qs)));
    ASSERT_FALSE(bob.Ask(u"role %1 alice participant"_qs.arg(talk), u"ROLE"_qs).isNull());
    EXPECT_TRUE(seen(u"message - "_qs + RoomText(u"NoSpeechRight"_qs)));

    // Carol renames herself, then is kicked, comes back and is banned.
    carol.Send(u"nick %1 caz"_qs.arg(talk));
    EXPECT_TRUE(seen(u"nickchanged "_qs + RoomText(u"Status303"_qs)));
    EXPECT_TRUE(seen(u"presence caz participant Available"_qs));
    ASSERT_FALSE(bob.Ask(u"role %1 caz none"_qs.arg(talk), u"ROLE"_qs).isNull());
    EXPECT_TRUE(seen(u"kicked "_qs + RoomText(u"Status307"_qs)));
    EXPECT_TRUE(seen(u"left caz"_qs));
    ASSERT_FALSE(carol.Ask(u"join %1 carol"_qs.arg(talk), u"JOINED"_qs).isNull());
    ASSERT_FALSE(bob.Ask(u"affiliation %1 %2@%3 outcast"_qs.arg(talk, carolName, server->Domain()), u"AFFILIATION"_qs)
                     .isNull());
    EXPECT_TRUE(seen(u"banned "_qs + RoomText(u"Status301"_qs)));
    // After the ban, carol, back under her old nick, is no longer among the members.
    EXPECT_FALSE(core.FindMember(talk + u"/carol"_qs));

    // A private message opens a chat with the occupant, named by the nick.
    bob.Send(u"pm %1/alice psst"_qs.arg(talk));
    ASSERT_TRUE(WaitFor([&] { return !client->ui.calls.isEmpty(); })) << client->received.toStdString();
    // A private message from an occupant makes the UI open a chat with the room/nick address,
    // named by the nick.
    EXPECT_EQ(client->ui.calls.first(), u"open "_qs + talk + u"/bob bob"_qs);

    // Own presence follows to the room.
    client->session->SendOwnPresence(u"away"_qs, u"brb"_qs, 1);
    // The own presence sent on the session reaches the room, as bob sees alice away with status
    // text.
    EXPECT_FALSE(bob.WaitLine(u"PRESENCE "_qs + talk + u"/alice available - participant away"_qs).isNull());

    // Kicked: out, and the core is idle.
    ASSERT_FALSE(bob.Ask(u"role %1 alice none"_qs.arg(talk), u"ROLE"_qs).isNull());
    ASSERT_TRUE(seen(u"kicked "_qs + RoomText(u"Status307"_qs)));
    // Once kicked, the core turns Idle, drops its members, and the session no longer counts the
    // room as joined.
    EXPECT_TRUE(WaitFor([&] { return core.State() == TMultiUserChatRoomCore::TState::Idle; }));
    EXPECT_EQ(core.MemberCount(), 0);
    EXPECT_FALSE(client->session->IsJoinedRoom(talk));
}

TEST_F(RoomsOnProsody, AnErrorFromTheRoomIsShown)
{
    const QString quiet = room(u"quiet"_qs);
    // In a moderated room a newcomer is a visitor, so the message sent at 848 draws an error that
    // the recorder shows.
    ASSERT_NO_FATAL_FAILURE(bobCreates(quiet, u"moderatedroom=1"_qs));
    TMultiUserChatRoomCore& core = newRoom();
    join(core, quiet);
    ASSERT_TRUE(WaitFor([&] { return core.FindMember(quiet + u"/alice"_qs); }));
    EXPECT_EQ(core.FindMember(quiet + u"/alice"_qs)->Role, u"visitor"_qs);
    EXPECT_TRUE(rec.lines.contains(u"message - "_qs + RoomText(u"CannotSpeek"_qs)));
    core.SendMessage(u"may I?"_qs, QString());
    ASSERT_TRUE(WaitFor([&] { return !rec.With(u"message - ERROR: "_qs).isEmpty(); })) << rec.lines.join(u" | ");
}

TEST_F(RoomsOnProsody, InvitationsAndRefusalsBothWays)
{
    const QString party = room(u"party"_qs);
    ASSERT_NO_FATAL_FAILURE(bobCreates(party));
    // From bob, through the room on the own service: joined at once.
    bob.Send(u"invite %1 %2@%3 come along"_qs.arg(party, me, server->Domain()));
    EXPECT_TRUE(seen(u"invitation "_qs + party + u" join"_qs)) << rec.lines.join(u" | ");
    EXPECT_FALSE(bob.WaitLine(u"PRESENCE "_qs + party + u"/"_qs + me + u" available"_qs).isNull());
    // invitations->Room gives the core it made when it accepted the invitation.
    TMultiUserChatRoomCore* core = invitations->Room(party);
    ASSERT_TRUE(core);
    ASSERT_TRUE(WaitFor([&] { return core->InRoom(); }));

    // From the user to carol, who declines.
    ASSERT_TRUE(carol.Start(*server, carolName, u"peer"_qs, u"slix_muc_peer.py"_qs));
    const QString carolJid = carolName + u'@' + server->Domain();
    // The invitation to carol goes through the room; carol's INVITE line ends with the reason
    // given.
    core->Invite(carolJid, u"join us"_qs);
    const QString invite = carol.WaitLine(u"INVITE "_qs + party);
    ASSERT_FALSE(invite.isNull());
    EXPECT_TRUE(invite.endsWith(u"join us"_qs)) << invite;
    carol.Send(u"decline %1 %2@%3 too busy"_qs.arg(party, me, server->Domain()));
    EXPECT_TRUE(seen(u"message - "_qs + carolJid + u" has declined the invitation: too busy"_qs)) << rec.lines.join(u" | ");

    // The user declines one of bob's.
    client->session->SendElement(TMUCDeclineInviteEx{party, bobName + u'@' + server->Domain()}.Build());
    EXPECT_FALSE(bob.WaitLine(u"DECLINE "_qs + party).isNull());
}

TEST_F(RoomsOnProsody, TwoRoomsAtOnceAndDisconnection)
{
    const QString one = room(u"one"_qs), two = room(u"two"_qs);
    ASSERT_NO_FATAL_FAILURE(bobCreates(one));
    ASSERT_NO_FATAL_FAILURE(bobCreates(two));
    TMultiUserChatRoomCore& first = newRoom();
    TMultiUserChatRoomCore& second = newRoom();
    join(first, one);
    join(second, two);
    // This recorder follows only the second room, so bob's message to the first room must not show
    // up in it.
    RoomRecorder onlySecond(&second);
    bob.Send(u"say %1 to one"_qs.arg(one));
    bob.Send(u"say %1 to two"_qs.arg(two));
    ASSERT_TRUE(seen(u"message bob to two"_qs));
    EXPECT_EQ(onlySecond.With(u"message"_qs), QStringList{u"message bob to two"_qs});
    EXPECT_EQ(client->session->JoinedRooms().size(), 2);

    // Logout resets both cores at once: they are checked with no wait, and bob then sees alice
    // unavailable.
    client->Logout();
    EXPECT_EQ(first.State(), TMultiUserChatRoomCore::TState::Idle);
    EXPECT_EQ(second.State(), TMultiUserChatRoomCore::TState::Idle);
    EXPECT_EQ(first.MemberCount() + second.MemberCount(), 0);
    EXPECT_TRUE(client->session->JoinedRooms().isEmpty());
    EXPECT_FALSE(bob.WaitLine(u"PRESENCE "_qs + one + u"/alice unavailable"_qs).isNull());
}

}  // namespace
