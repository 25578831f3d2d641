// The room core against packets played by the test: joins, presences,
// messages, configuration, addresses, and the packet builders.
#include "GroupChat/MUCPackets.h"
#include "GroupChat/MultiUserChatInvitations.h"
#include "GroupChat/MultiUserChatRoomCore.h"
#include "Messaging/ChatController.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"
#include "MessagingFixture.h"
#include "RoomRecorder.h"

using namespace zeph;

namespace {

// The room address most tests join; the spoofing test builds look-alike addresses around this
// exact spelling, and one check writes it with different capitals.
const QString kRoom = u"lobby@conference.example.com"_qs;
// Namespace written into each discovery answer by answerDisco; discoRequest spells the same
// namespace literally in its XPath.
const QString kDiscoNs = u"http://jabber.org/protocol/disco#info"_qs;

// Each test gets the MessagingFixture session, the English room texts and one room core in `core`;
// `rec` gathers events as "kind args" lines, which the tests compare with expected lists.
class RoomFixture : public MessagingFixture {
protected:
    // The base SetUp must run first because the core is built on its session; the texts are loaded
    // before any test compares lines built with RoomText.
    void SetUp() override
    {
        MessagingFixture::SetUp();
        LoadEnglishRoomTexts();
        core = std::make_unique<TMultiUserChatRoomCore>(*session);
    }
    // The core is destroyed before the base TearDown, so the room never outlives the session it
    // was built on.
    void TearDown() override
    {
        core.reset();
        MessagingFixture::TearDown();
    }

    // The last request for the discovery information of `address`.
    const TXMLTag* discoRequest(const std::vector<TXMLTagPtr>& sent, const QString& address)
    {
        // `found` is overwritten on each match, so the last matching request wins: if a room was
        // asked twice, the later id is the one answered.
        const TXMLTag* found = nullptr;
        for (const TXMLTagPtr& e : sent)
            if (e->Name == u"iq" && e->GetAttribute(u"to") == address &&
                e->SelectFirst(u"/iq/query[@xmlns=\"http://jabber.org/protocol/disco#info\"]"_qs))
                found = e.get();
        return found;
    }

    // Answers the room's discovery request with these features (empty:
    // item-not-found, a room that does not exist yet).
    void answerDisco(const QString& room, const QStringList& features, const QString& category = u"conference"_qs)
    {
        // Only the null check uses the pointer found here, because it points into a temporary
        // list; `sent` below is a local copy that keeps `request` valid while its id is read.
        WaitFor([&] { return discoRequest(sentElements(), room) != nullptr; }, 5000);
        const std::vector<TXMLTagPtr> sent = sentElements();
        const TXMLTag* request = discoRequest(sent, room);
        ASSERT_TRUE(request) << "no discovery request for " << room;
        // The answer reuses the request's id so the core can pair the result with its own query.
        const QString id = request->GetAttribute(u"id");
        // An empty feature list is answered with item-not-found; the join cases show the core
        // still sends its presence then, as for a room that will be created.
        if (features.isEmpty()) {
            inject(u"<iq type='error' id='%1' from='%2'><error type='cancel'><item-not-found "
                   "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_qs.arg(id, room));
            return;
        }
        // The identity category defaults to "conference"; the invitation test passes "account" to
        // describe a person instead of a room.
        QString xml = u"<iq type='result' id='%1' from='%2'><query xmlns='%3'><identity category='%4' type='text'/>"_qs
                          .arg(id, room, kDiscoNs, category);
        // Each feature becomes one var element, e.g. {muc, muc_unsecured} writes two feature
        // elements in that order.
        for (const QString& f : features)
            xml += u"<feature var='%1'/>"_qs.arg(f);
        inject(xml + u"</query></iq>"_qs);
    }

    // Joins `room` as "alice" and lets the room say the user is in.
    void enter(TMultiUserChatRoomCore& room, const QString& address = kRoom, const QString& role = u"participant"_qs)
    {
        room.Join(address, u"alice"_qs);
        // A room asked about before is known already.
        if (room.State() == TMultiUserChatRoomCore::TState::WaitingForInfo)
            answerDisco(address, {u"http://jabber.org/protocol/muc"_qs});
        // The state is Joined as soon as the discovery answer is in, but InRoom only holds after
        // the room echoes the user's own presence.
        ASSERT_EQ(room.State(), TMultiUserChatRoomCore::TState::Joined);
        // Status 110 marks this presence as the user's own, which ends the wait for the room to
        // confirm the join.
        presence(address + u"/alice"_qs, role, {110});
        ASSERT_TRUE(room.InRoom());
        // The join packets are dropped so a test's later checks of sent packets see only its own.
        flushSent();
    }

    void presence(const QString& from, const QString& role, const QList<int>& codes = {},
                  const QString& type = QString(), const QString& extra = QString())
    {
        QString status;
        for (int c : codes)
            status += u"<status code='%1'/>"_qs.arg(c);
        inject(u"<presence from='%1'%2><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<item affiliation='none' role='%3'%4/>%5</x></presence>"_qs
                   .arg(from, type.isEmpty() ? QString() : u" type='%1'"_qs.arg(type), role, extra, status));
    }

    // Returns the first matching packet, unlike discoRequest, which returns the last.
    const TXMLTag* sentTo(const std::vector<TXMLTagPtr>& sent, const QString& name, const QString& to)
    {
        for (const TXMLTagPtr& e : sent)
            if (e->Name == name && e->GetAttribute(u"to") == to)
                return e.get();
        return nullptr;
    }

    // Held by pointer so a listener can destroy the room in the middle of an event and a test can
    // build a new one afterwards.
    std::unique_ptr<TMultiUserChatRoomCore> core;
    RoomRecorder rec;
};

// ---- packet builders -------------------------------------------------------------

TEST(MUCPacketsTest, BuildersWriteTheProtocolsElements)
{
    // Each case pairs a built tag with its exact expected serialization.
    struct Case {
        TXMLTagPtr Built;
        QString Xml;
    };
    // The cases cover escaping: "&" in a nick becomes "&amp;" in the to address, the ">" of "]]>"
    // in a body is escaped, the rtf element carries markup as escaped text, an empty reason still
    // writes <reason/>, and a decline built with no reason writes a fixed English one.
    const Case cases[] = {
        {TMUCEnter{kRoom, u"al&ice"_qs}.Build(),
         u"<presence to=\"lobby@conference.example.com/al&amp;ice\"><x xmlns=\"http://jabber.org/protocol/muc\"/></presence>"_qs},
        {TMUCExit{kRoom, u"alice"_qs}.Build(),
         u"<presence to=\"lobby@conference.example.com/alice\" type=\"unavailable\"/>"_qs},
        {TMUCGroupMessage{kRoom, u"<b>hi</b>"_qs, u"hi ]]>"_qs}.Build(),
         u"<message to=\"lobby@conference.example.com\" type=\"groupchat\"><body>hi ]]&gt;</body>"
         "<rtf xmlns=\"body:rtf\">&lt;b&gt;hi&lt;/b&gt;</rtf></message>"_qs},
        {TInviteUser{kRoom, u"bob@example.com"_qs, QString()}.Build(),
         u"<message to=\"lobby@conference.example.com\"><x xmlns=\"http://jabber.org/protocol/muc#user\">"
         "<invite to=\"bob@example.com\"><reason/></invite></x></message>"_qs},
        {TMUCDeclineInviteEx{kRoom, u"bob@example.com"_qs}.Build(),
         u"<message to=\"lobby@conference.example.com\"><x xmlns=\"http://jabber.org/protocol/muc#user\">"
         "<decline to=\"bob@example.com\"><reason>I am busy right now</reason></decline></x></message>"_qs},
    };
    // The comparison is on whole AsXML strings, so attribute order, quoting and escaping must all
    // match.
    for (const Case& c : cases)
        EXPECT_EQ(c.Built->AsXML(), c.Xml);
}

TEST(RoomTextsTest, PatternsTakeTheirArgumentsVerbatim)
{
    // "%s" markers are filled in order and the arguments are not read again, so "%s%1" lands
    // literally in the result.
    EXPECT_EQ(FormatRoomText(u"%s is now %s."_qs, {u"%s%1"_qs, u"moderator"_qs}), u"%s%1 is now moderator."_qs);
    // A marker with no argument left becomes empty text, and an argument with no marker is
    // ignored.
    EXPECT_EQ(FormatRoomText(u"%s left"_qs, {}), u" left"_qs);
    EXPECT_EQ(FormatRoomText(u"no place"_qs, {u"x"_qs}), u"no place"_qs);
}

TEST(RoomTextsTest, AllTextsComeFromTheLanguageFile)
{
    LoadEnglishRoomTexts();
    // Every key that RoomTextKeys lists must have a non-empty English text; an unknown key yields
    // an empty QString.
    for (const QString& key : RoomTextKeys())
        EXPECT_FALSE(RoomText(key).isEmpty()) << key;
    EXPECT_EQ(RoomText(u"NoSuchKey"_qs), QString());
}

// ---- joining ------------------------------------------------------------------------

TEST_F(RoomFixture, JoinWaitsForDiscoveryAndChecksThePassword)
{
    // The features listed in the discovery answer, the password passed to Join, and whether the
    // join presence is expected to go out.
    struct Case {
        QStringList Features;  // empty: the room does not exist yet
        QString Password;
        bool Sends;
    };
    // Every spelling here of the password feature (muc_passwordprotected, muc-password,
    // muc_password, upper case) blocks a join that has no password; a room that does not exist yet
    // is still joined, and a given password is sent exactly as written.
    const Case cases[] = {
        {{u"http://jabber.org/protocol/muc"_qs, u"muc_unsecured"_qs}, QString(), true},
        {{}, QString(), true},
        {{u"muc_passwordprotected"_qs}, QString(), false},
        {{u"muc-password"_qs}, QString(), false},
        {{u"muc_password"_qs}, QString(), false},
        {{u"MUC-PASSWORDPROTECTED"_qs}, QString(), false},
        {{u"muc_passwordprotected"_qs}, u"s3cret<&>"_qs, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // Each case has its own address (room0, room1, ...) so discovery requests and joined-room
        // entries left by earlier cases never match.
        const QString room = u"room%1@conference.example.com"_qs.arg(n++);
        rec.lines.clear();
        flushSent();
        // A separate core for each case, destroyed at the end of the iteration.
        TMultiUserChatRoomCore join(*session);
        join.Join(room, u"alice"_qs, c.Password);
        // Nothing goes to the room before its features are known.
        EXPECT_EQ(join.State(), TMultiUserChatRoomCore::TState::WaitingForInfo);
        ASSERT_NO_FATAL_FAILURE(answerDisco(room, c.Features));
        const std::vector<TXMLTagPtr> sent = settledSent();
        const TXMLTag* p = sentTo(sent, u"presence"_qs, room + u"/alice"_qs);
        EXPECT_EQ(p != nullptr, c.Sends);
        if (c.Sends) {
            ASSERT_TRUE(p);
            EXPECT_EQ(p->SelectText(u"/presence/x[@xmlns=\"http://jabber.org/protocol/muc\"]/password"_qs), c.Password);
            // The join presence asks the room for 20 stanzas of history.
            EXPECT_EQ(p->SelectText(u"/presence/x/history@maxstanzas"_qs), u"20"_qs);
            EXPECT_TRUE(session->IsJoinedRoom(room));
            EXPECT_TRUE(rec.lines.isEmpty()) << rec.lines.join(u" | ");
        } else {
            // A refused join is reported with the password kind and the Status401 text, returns
            // the core to Idle and leaves nothing recorded in the session.
            EXPECT_EQ(rec.lines, QStringList{u"password "_qs + RoomText(u"Status401"_qs)});
            EXPECT_EQ(join.State(), TMultiUserChatRoomCore::TState::Idle);
            EXPECT_FALSE(session->IsJoinedRoom(room));
        }
    }
}

// While the core waits for its own room's information, an entity-info event about another address
// (given by its "from") must not release the join presence.
TEST_F(RoomFixture, ADiscoveryOfAnotherEntityDoesNotStartTheJoin)
{
    core->Join(kRoom, u"alice"_qs);
    TXMLTagPtr other = ParseXml(u"<entity from='someone@example.com'/>"_qs);
    session->RaiseEvent(u"/session/entity/info"_qs, other.get());
    EXPECT_FALSE(sentTo(settledSent(), u"presence"_qs, kRoom + u"/alice"_qs));
    ASSERT_NO_FATAL_FAILURE(answerDisco(kRoom, {u"http://jabber.org/protocol/muc"_qs}));
    EXPECT_TRUE(sentTo(settledSent(), u"presence"_qs, kRoom + u"/alice"_qs));
}

// A room address with a resource and a bare service domain are both reported as notfound/404, and
// a nick of blanks as nickconflict/409; no packet at all goes out, not even a discovery request.
TEST_F(RoomFixture, UnusableAddressesAndNicksAreRefusedBeforeAnythingIsSent)
{
    core->Join(u"lobby@conference.example.com/res"_qs, u"alice"_qs);
    core->Join(u"conference.example.com"_qs, u"alice"_qs);
    core->Join(kRoom, u"  "_qs);
    EXPECT_EQ(rec.lines, (QStringList{u"notfound "_qs + RoomText(u"Status404"_qs),
                                      u"notfound "_qs + RoomText(u"Status404"_qs),
                                      u"nickconflict "_qs + RoomText(u"Status409"_qs)}));
    EXPECT_TRUE(settledSent().empty());
}

TEST_F(RoomFixture, JoinErrorsWithAndWithoutLegacyCodes)
{
    // The error the room returns to the join presence, extra room features, and the expected event
    // line.
    struct Case {
        QString Error;
        QStringList Features;
        QString Line;  // empty: no event
    };
    const QString ns = u"xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'"_qs;
    // The conflict condition and the legacy code 409 both give nickconflict; not-authorized is
    // reported as a password error only when the room advertised password protection; forbidden
    // uses the error text with its newline turned into a space, or the Status403 text when there
    // is none; resource-constraint gives no event at all.
    const Case cases[] = {
        {u"<error type='cancel'><conflict %1/></error>"_qs.arg(ns), {}, u"nickconflict "_qs + RoomText(u"Status409"_qs)},
        {u"<error code='409' type='cancel'/>"_qs, {}, u"nickconflict "_qs + RoomText(u"Status409"_qs)},
        {u"<error type='auth'><not-authorized %1/></error>"_qs.arg(ns), {u"muc_passwordprotected"_qs},
         u"password "_qs + RoomText(u"Status401"_qs)},
        {u"<error type='auth'><not-authorized %1/></error>"_qs.arg(ns), {u"muc_unsecured"_qs}, QString()},
        {u"<error type='auth'><forbidden %1/><text %1>You are banned</text></error>"_qs.arg(ns), {},
         u"forbidden You are banned"_qs},
        {u"<error type='auth'><forbidden %1/><text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Go\naway</text></error>"_qs.arg(ns), {},
         u"forbidden Go away"_qs},
        {u"<error type='auth'><forbidden %1/></error>"_qs.arg(ns), {}, u"forbidden "_qs + RoomText(u"Status403"_qs)},
        {u"<error type='cancel'><item-not-found %1/></error>"_qs.arg(ns), {}, u"notfound "_qs + RoomText(u"Status404"_qs)},
        {u"<error type='cancel'><not-allowed %1/></error>"_qs.arg(ns), {}, u"notallowed "_qs + RoomText(u"Status405"_qs)},
        {u"<error type='auth'><registration-required %1/></error>"_qs.arg(ns), {},
         u"membersonly "_qs + RoomText(u"Status407"_qs)},
        {u"<error type='wait'><resource-constraint %1/></error>"_qs.arg(ns), {}, QString()},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const QString room = u"err%1@conference.example.com"_qs.arg(n++);
        rec.lines.clear();
        TMultiUserChatRoomCore join(*session);
        // A password is passed so that the password-protected case sends its presence and receives
        // the error, rather than being refused at discovery.
        join.Join(room, u"alice"_qs, u"pw"_qs);
        ASSERT_NO_FATAL_FAILURE(answerDisco(room, QStringList{u"http://jabber.org/protocol/muc"_qs} + c.Features));
        // The error comes back on the occupant address the join presence was sent to.
        inject(u"<presence from='%1/alice' type='error'>%2</presence>"_qs.arg(room, c.Error));
        EXPECT_EQ(rec.lines, c.Line.isEmpty() ? QStringList() : QStringList{c.Line});
        // A refused join leaves nothing behind.
        EXPECT_EQ(join.State(), TMultiUserChatRoomCore::TState::Idle);
        EXPECT_FALSE(session->IsJoinedRoom(room));
        flushSent();
    }
}

// ---- occupants ---------------------------------------------------------------------------

TEST_F(RoomFixture, OccupantsComeChangeAndGo)
{
    // No self-presence yet, so bob's presence arrives before the user's own and forms the initial
    // roster.
    core->Join(kRoom, u"alice"_qs);
    ASSERT_NO_FATAL_FAILURE(answerDisco(kRoom, {u"http://jabber.org/protocol/muc"_qs}));
    // Occupants present before the user came are no news.
    presence(kRoom + u"/bob"_qs, u"moderator"_qs, {}, QString(), u" jid='bob@example.com/x'"_qs);
    // The user's own presence (110) ends the initial roster; carol, who comes after it, is
    // announced with an "entered" message.
    presence(kRoom + u"/alice"_qs, u"participant"_qs, {110});
    presence(kRoom + u"/carol"_qs, u"participant"_qs);
    presence(kRoom + u"/carol"_qs, u"participant"_qs);  // a second presence only updates
    // A show of "away" appears in the presence line, and the status text is kept as the member's
    // Status, checked below.
    inject(u"<presence from='%1/carol'><show>away</show><status>lunch</status>"
           "<x xmlns='http://jabber.org/protocol/muc#user'><item role='participant'/></x></presence>"_qs.arg(kRoom));
    EXPECT_EQ(rec.lines, (QStringList{
                             u"presence bob moderator Available"_qs,
                             u"presence alice participant Available"_qs,
                             u"message - carol has entered the room."_qs,
                             u"presence carol participant Available"_qs,
                             u"presence carol participant Available"_qs,
                             u"presence carol participant away"_qs,
                         }));
    // bob, alice and carol: the second presence from carol did not add a second member.
    ASSERT_EQ(core->MemberCount(), 3);
    // RealJid comes from the item's jid attribute.
    EXPECT_EQ(core->FindMember(kRoom + u"/bob"_qs)->RealJid, u"bob@example.com/x"_qs);
    EXPECT_EQ(core->FindMember(kRoom + u"/carol"_qs)->Status, u"lunch"_qs);

    struct Case {
        QString Presence;  // from carol or dave (who joins first)
        QStringList Lines;
    };
    const QString user = u"http://jabber.org/protocol/muc#user"_qs;
    // Codes 303 (nick change), 307 (kick) and 301 (ban) each give a room message with the status
    // text, an event of their own kind, then "left carol"; a plain unavailable gives "has left the
    // room".
    const Case cases[] = {
        {u"<presence type='unavailable'><x xmlns='%1'><item role='none' nick='caz'/><status code='303'/></x></presence>"_qs,
         {u"message - "_qs + RoomText(u"Status303"_qs), u"nickchanged "_qs + RoomText(u"Status303"_qs), u"left carol"_qs}},
        {u"<presence type='unavailable'><x xmlns='%1'><item role='none'/><status code='307'/></x></presence>"_qs,
         {u"message - "_qs + RoomText(u"Status307"_qs), u"kicked "_qs + RoomText(u"Status307"_qs), u"left carol"_qs}},
        {u"<presence type='unavailable'><x xmlns='%1'><item affiliation='outcast' role='none'/><status code='301'/></x></presence>"_qs,
         {u"message - "_qs + RoomText(u"Status301"_qs), u"banned "_qs + RoomText(u"Status301"_qs), u"left carol"_qs}},
        {u"<presence type='unavailable'><x xmlns='%1'><item role='none'/></x></presence>"_qs,
         {u"message - carol has left the room."_qs, u"left carol"_qs}},
        // A role of "none" on an available presence: gone without a word.
        {u"<presence><x xmlns='%1'><item role='none'/></x></presence>"_qs, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Presence.toStdString());
        // carol is brought back before each case because the previous case removed her; the lines
        // of her return are then cleared.
        presence(kRoom + u"/carol"_qs, u"participant"_qs);
        rec.lines.clear();
        // The %1 in each case becomes the muc#user namespace, and the sender is set afterwards as
        // an attribute.
        TXMLTagPtr p = ParseXml(c.Presence.arg(user));
        p->SetAttribute(u"from"_qs, kRoom + u"/carol"_qs);
        inject(p->AsXML());
        EXPECT_EQ(rec.lines, c.Lines);
        // Every case, including the silent one, removes carol from the roster.
        EXPECT_FALSE(core->FindMember(kRoom + u"/carol"_qs));
    }
}

TEST_F(RoomFixture, TheUsersOwnVoiceAndRole)
{
    struct Case {
        QString First;
        QString Then;
        QStringList Lines;
    };
    // A change of the user's own role yields one room message, with the text keyed as listed; an
    // unchanged role yields none.
    const Case cases[] = {
        {u"visitor"_qs, u"participant"_qs, {u"message - "_qs + RoomText(u"NoSpeechRight"_qs)}},
        {u"participant"_qs, u"visitor"_qs, {u"message - "_qs + RoomText(u"GetSpeechRight"_qs)}},
        {u"participant"_qs, u"moderator"_qs, {u"message - alice is now moderator."_qs}},
        {u"participant"_qs, u"participant"_qs, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // A room of its own per case, so each starts from a fresh first role.
        const QString room = u"voice%1@conference.example.com"_qs.arg(n++);
        TMultiUserChatRoomCore join(*session);
        ASSERT_NO_FATAL_FAILURE(enter(join, room, c.First));
        rec.lines.clear();
        presence(room + u"/alice"_qs, c.Then, {110});
        // Only the message lines are compared, so presence lines for alice do not count.
        EXPECT_EQ(rec.With(u"message"_qs), c.Lines);
    }
    // Entering as a visitor or a moderator is said once.
    rec.lines.clear();
    // Entering directly with one of these roles gives one message, with the CannotSpeek or
    // NotModerator text as listed.
    TMultiUserChatRoomCore visitor(*session);
    ASSERT_NO_FATAL_FAILURE(enter(visitor, u"v@conference.example.com"_qs, u"visitor"_qs));
    TMultiUserChatRoomCore moderator(*session);
    ASSERT_NO_FATAL_FAILURE(enter(moderator, u"m@conference.example.com"_qs, u"moderator"_qs));
    EXPECT_EQ(rec.With(u"message"_qs),
              (QStringList{u"message - "_qs + RoomText(u"CannotSpeek"_qs), u"message - "_qs + RoomText(u"NotModerator"_qs)}));
}

TEST_F(RoomFixture, TheUsersOwnRemovalEndsTheJoinButTheLeaveEchoDoesNot)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    rec.lines.clear();
    // The echo of a leave (or any unavailable without reason) changes nothing.
    presence(kRoom + u"/alice"_qs, u"none"_qs, {110}, u"unavailable"_qs);
    // The own unavailable presence with only code 110 records nothing and keeps the room joined.
    EXPECT_TRUE(rec.lines.isEmpty());
    EXPECT_EQ(core->State(), TMultiUserChatRoomCore::TState::Joined);

    // 301 is reported as a ban; 307, 321, 322 and 332 all report as a kick with the Status307
    // text.
    const struct {
        int Code;
        QString Line;
    } cases[] = {
        {301, u"banned "_qs + RoomText(u"Status301"_qs)},  {307, u"kicked "_qs + RoomText(u"Status307"_qs)},
        {321, u"kicked "_qs + RoomText(u"Status307"_qs)},  {322, u"kicked "_qs + RoomText(u"Status307"_qs)},
        {332, u"kicked "_qs + RoomText(u"Status307"_qs)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        TMultiUserChatRoomCore room(*session);
        ASSERT_NO_FATAL_FAILURE(enter(room, u"out@conference.example.com"_qs));
        rec.lines.clear();
        // The reason code together with 110 marks the removal as the user's own.
        presence(u"out@conference.example.com/alice"_qs, u"none"_qs, {c.Code, 110}, u"unavailable"_qs);
        ASSERT_EQ(rec.lines.size(), 2);
        // Two lines are recorded, and only the second, the removal event, is checked.
        EXPECT_EQ(rec.lines[1], c.Line);
        EXPECT_EQ(room.State(), TMultiUserChatRoomCore::TState::Idle);
        EXPECT_EQ(room.MemberCount(), 0);
        EXPECT_FALSE(session->IsJoinedRoom(u"out@conference.example.com"_qs));
        // Idle: the room's further packets reach nobody.
        rec.lines.clear();
        // Once Idle, the core reports nothing for the room's later packets.
        inject(u"<message from='out@conference.example.com/bob' type='groupchat'><body>hi</body></message>"_qs);
        EXPECT_TRUE(rec.lines.isEmpty());
    }
}

TEST_F(RoomFixture, TheRoomMayAssignOrChangeTheUsersNick)
{
    core->Join(kRoom, u"Alice"_qs);
    ASSERT_NO_FATAL_FAILURE(answerDisco(kRoom, {u"http://jabber.org/protocol/muc"_qs}));
    // With 110 and 210 together, the room hands out "alice-2" instead of the asked "Alice"; the
    // core's Nick and the session's joined-room entry both follow it.
    presence(kRoom + u"/alice-2"_qs, u"participant"_qs, {110, 210});
    EXPECT_EQ(core->Nick, u"alice-2"_qs);
    EXPECT_EQ(session->JoinedRooms().value(kRoom), u"alice-2"_qs);
    inject(u"<message from='%1/alice-2' type='groupchat'><body>mine</body></message>"_qs.arg(kRoom));
    // A message from the assigned nick is marked as the user's own.
    EXPECT_EQ(rec.lines.last(), u"message alice-2 own mine"_qs);
    // An own unavailable with 303 and a new nick renames the user, and the room stays Joined,
    // unlike a removal with 307.
    presence(kRoom + u"/alice-2"_qs, u"participant"_qs, {110, 303}, u"unavailable"_qs, u" nick='al'"_qs);
    EXPECT_EQ(core->Nick, u"al"_qs);
    EXPECT_EQ(core->State(), TMultiUserChatRoomCore::TState::Joined);
}

TEST_F(RoomFixture, AtMostTenThousandMembers)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    // Five presences more than the cap; alice is already a member before them.
    for (int i = 0; i < TMultiUserChatRoomCore::kMaxMembers + 5; ++i)
        presence(kRoom + u"/u%1"_qs.arg(i), u"participant"_qs);
    EXPECT_EQ(core->MemberCount(), TMultiUserChatRoomCore::kMaxMembers);
    // u10003 comes after the cap of ten thousand that the test name gives, so it must have been
    // dropped.
    EXPECT_FALSE(core->FindMember(kRoom + u"/u10003"_qs));
}

// ---- messages ---------------------------------------------------------------------------

TEST_F(RoomFixture, RoomMessages)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    presence(kRoom + u"/bob"_qs, u"participant"_qs);
    rec.lines.clear();
    struct Case {
        QString Xml;
        QStringList Lines;
    };
    // Own messages are marked "own", "/me " is stripped, a delayed message from a nick not in the
    // roster still takes its nick from the address, the bare room speaks as "-", a data form, an
    // empty subject or an empty message give nothing, and a subject's newline becomes a space.
    const Case cases[] = {
        {u"<message from='%1/alice' type='groupchat'><body>mine</body></message>"_qs, {u"message alice own mine"_qs}},
        {u"<message from='%1/bob' type='groupchat'><body>/me waves</body></message>"_qs, {u"message bob waves"_qs}},
        // History of somebody who has left: the nick of the address.
        {u"<message from='%1/gone' type='groupchat'><body>old</body><delay xmlns='urn:xmpp:delay' "
         "stamp='2020-01-01T00:00:00Z'/></message>"_qs,
         {u"message gone old"_qs}},
        {u"<message from='%1' type='groupchat'><body>room says</body></message>"_qs, {u"message - room says"_qs}},
        {u"<message from='%1/bob' type='groupchat'><body>form</body><x xmlns='jabber:x:data' type='form'/></message>"_qs, {}},
        {u"<message from='%1/bob' type='groupchat'><subject>Plans\nfor today</subject></message>"_qs,
         {u"message - Subject: Plans for today"_qs}},
        {u"<message from='%1' type='groupchat'><subject/></message>"_qs, {}},
        {u"<message from='%1/bob' type='groupchat'/>"_qs, {}},
        {u"<message from='%1' type='error'><body>x</body><error type='modify'><not-acceptable "
         "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/><text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>You are not "
         "allowed</text></error></message>"_qs,
         {u"message - ERROR: You are not allowed"_qs}},
        {u"<message from='%1' type='error'><error code='406'>plain</error></message>"_qs, {u"message - ERROR: plain"_qs}},
        {u"<message from='%1' type='error'><body>x</body></message>"_qs,
         {u"message - ERROR: Your message to the room bounced."_qs}},
        // Errors count only from the room itself.
        {u"<message from='%1/bob' type='error'><body>x</body></message>"_qs, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Xml.toStdString());
        rec.lines.clear();
        // %1 is the room address in every case.
        inject(c.Xml.arg(kRoom));
        EXPECT_EQ(rec.lines, c.Lines);
    }
}

TEST_F(RoomFixture, SendMessageAndInviteAddressTheRoom)
{
    // Before joining, SendMessage sends nothing, and the join packets are flushed by enter, so
    // only the two packets below remain.
    core->SendMessage(u"early"_qs, QString());  // not joined: nothing
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    core->SendMessage(u"hi"_qs, u"<b>hi</b>"_qs);
    // The invitee's address is written in lower case in the invite; the unusable "@@" sends
    // nothing.
    core->Invite(u"Bob@Example.com"_qs, u"come"_qs);
    core->Invite(u"@@"_qs, QString());
    const std::vector<TXMLTagPtr> sent = settledSent();
    ASSERT_EQ(sent.size(), 2u);
    // SendMessage takes the plain body first, while the builder takes the rich text before the
    // plain body.
    EXPECT_EQ(sent[0]->AsXML(), (TMUCGroupMessage{kRoom, u"<b>hi</b>"_qs, u"hi"_qs}.Build()->AsXML()));
    EXPECT_EQ(sent[1]->AsXML(), (TInviteUser{kRoom, u"bob@example.com"_qs, u"come"_qs}.Build()->AsXML()));
}

TEST_F(RoomFixture, OnlyTheRoomItselfAndItsOccupantsAreHeard)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    rec.lines.clear();
    // Each address only looks like the room: a longer domain, extra letters, or the room address
    // as another user's resource.
    const QString spoofs[] = {
        u"lobby@conference.example.com.evil"_qs,  u"lobby@conference.example.com.evil/bob"_qs,
        u"lobby@conference.example.comx/bob"_qs,  u"lobbyx@conference.example.com/bob"_qs,
        u"xlobby@conference.example.com/bob"_qs,  u"mallory@example.com/lobby@conference.example.com"_qs,
    };
    // Every address sends a groupchat message, an error message, a moderator presence and an own
    // removal (110 and 307); none of them may be recorded or change the room.
    for (const QString& from : spoofs) {
        inject(u"<message from='%1' type='groupchat'><body>spoof</body></message>"_qs.arg(from));
        inject(u"<message from='%1' type='error'><body>spoof</body></message>"_qs.arg(from));
        presence(from, u"moderator"_qs);
        presence(from, u"none"_qs, {110, 307}, u"unavailable"_qs);
    }
    EXPECT_TRUE(rec.lines.isEmpty()) << rec.lines.join(u" | ");
    EXPECT_EQ(core->State(), TMultiUserChatRoomCore::TState::Joined);
    // Only the user remains in the roster.
    EXPECT_EQ(core->MemberCount(), 1);
    // The same room written differently is the room.
    inject(u"<message from='Lobby@Conference.Example.com/bob' type='groupchat'><body>real</body></message>"_qs);
    EXPECT_EQ(rec.lines, QStringList{u"message bob real"_qs});
    // A "groupchat" message from somebody who is no room reaches no room
    // and opens no chat.
    rec.lines.clear();
    // A groupchat message from a non-room address reaches no room, and the checks below show it
    // opens no chat and raises no chat event.
    inject(u"<message from='mallory@example.com/x' type='groupchat'><body>fake room</body></message>"_qs);
    EXPECT_TRUE(rec.lines.isEmpty());
    EXPECT_EQ(session->ChatList().Count(), 0);
    EXPECT_FALSE(events.contains(u"/session/gui/chat"_qs));
}

TEST_F(RoomFixture, EventsNameTheirRoom)
{
    TMultiUserChatRoomCore other(*session);
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    ASSERT_NO_FATAL_FAILURE(enter(other, u"other@conference.example.com"_qs));
    // A recorder built with `&other` hears only that room's events.
    RoomRecorder onlyOther(&other);
    // With `rooms` set, each line ends in " @" and the room's address.
    rec.rooms = true;
    rec.lines.clear();
    inject(u"<message from='%1/bob' type='groupchat'><body>in lobby</body></message>"_qs.arg(kRoom));
    inject(u"<message from='other@conference.example.com/bob' type='groupchat'><body>in other</body></message>"_qs);
    EXPECT_EQ(rec.lines, (QStringList{u"message bob in lobby @"_qs + kRoom,
                                      u"message bob in other @other@conference.example.com"_qs}));
    EXPECT_EQ(onlyOther.lines, QStringList{u"message bob in other"_qs});
}

TEST_F(RoomFixture, AListenerMayFreeItsRoomFromAnEvent)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    TMultiUserChatEventListener closer;
    // Each handler destroys the room that is dispatching the event; the test expects the core to
    // be gone and the run to go on.
    closer.OnKicked = [this](TMultiUserChatRoomCore&, const QString&) { core.reset(); };
    closer.OnMessage = [this](TMultiUserChatRoomCore&, const TJabberMessage& m) {
        if (m.Body == u"close"_qs)
            core.reset();
    };
    MultiUserChatEvents().AttachListener(&closer);
    inject(u"<message from='%1/bob' type='groupchat'><body>close</body></message>"_qs.arg(kRoom));
    EXPECT_FALSE(core);
    // A new core replaces the freed one and joins again through enter.
    core = std::make_unique<TMultiUserChatRoomCore>(*session);
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    // 307 with 110 reaches OnKicked, which frees the room.
    presence(kRoom + u"/alice"_qs, u"none"_qs, {307, 110}, u"unavailable"_qs);
    EXPECT_FALSE(core);
    // The listener is a local, so it is detached before the test returns.
    MultiUserChatEvents().DetachListener(&closer);
}

TEST_F(RoomFixture, ListenersAfterOneThatFreesOrLeavesTheRoomAreSafe)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    presence(kRoom + u"/carol"_qs, u"participant"_qs);
    TMultiUserChatEventListener first;
    first.OnMessage = [this](TMultiUserChatRoomCore&, const TJabberMessage& m) {
        if (m.Body == u"close"_qs)
            core.reset();
    };
    // The first listener leaves the room when carol's presence comes in, during that very
    // dispatch.
    first.OnMemberPresence = [](TMultiUserChatRoomCore& room, const TMultiUserChatMember& m) {
        if (m.Nick == u"carol"_qs)
            room.Leave();
    };
    MultiUserChatEvents().AttachListener(&first);
    // Attached after `first`, so it hears each event after the room was left or freed.
    RoomRecorder later;  // attached after the one that acts
    // A room left from an event: the others still hear of the occupant as it was.
    inject(u"<presence from='%1/carol'><show>away</show><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<item affiliation='none' role='participant'/></x></presence>"_qs.arg(kRoom));
    EXPECT_EQ(later.lines, QStringList{u"presence carol participant away"_qs});
    EXPECT_EQ(core->MemberCount(), 0);
    // A room freed from an event: nobody hears of it any more.
    later.lines.clear();
    // The same core joins again after Leave.
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    inject(u"<message from='%1/bob' type='groupchat'><body>close</body></message>"_qs.arg(kRoom));
    EXPECT_FALSE(core);
    EXPECT_EQ(later.With(u"message"_qs), QStringList());
    MultiUserChatEvents().DetachListener(&first);
}

// ---- configuration -----------------------------------------------------------------------

TEST_F(RoomFixture, ANewRoomIsConfiguredByEitherPath)
{
    // Direct sets SubmitDirectly; Answers gives the reply to each request in turn; Requests lists
    // the iq types expected; Ready says whether one "ready" event follows.
    struct Case {
        bool Direct;
        QStringList Answers;  // "result"/"error" for each request in turn
        QStringList Requests;
        bool Ready;
    };
    // The default path fetches the form and then submits it; a failed fetch or submit ends without
    // ready; the direct path submits at once and, if that is refused, falls back to fetch and
    // submit.
    const Case cases[] = {
        {false, {u"result"_qs, u"result"_qs}, {u"get"_qs, u"set"_qs}, true},
        {false, {u"error"_qs}, {u"get"_qs}, false},
        // A refused submission leaves the room locked: not ready.
        {false, {u"result"_qs, u"error"_qs}, {u"get"_qs, u"set"_qs}, false},
        {true, {u"result"_qs}, {u"set"_qs}, true},
        {true, {u"error"_qs, u"result"_qs, u"result"_qs}, {u"set"_qs, u"get"_qs, u"set"_qs}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const QString room = u"new%1@conference.example.com"_qs.arg(n++);
        TMultiUserChatRoomCore created(*session);
        created.SubmitDirectly = c.Direct;
        created.Join(room, u"alice"_qs);
        // An empty feature list: the room does not exist yet.
        ASSERT_NO_FATAL_FAILURE(answerDisco(room, {}));
        flushSent();
        rec.lines.clear();
        // 110 with 201 marks the user's own presence in a newly created room, which starts the
        // configuration.
        presence(room + u"/alice"_qs, u"moderator"_qs, {110, 201});
        QStringList requests;
        for (const QString& answer : c.Answers) {
            // One request at a time: each answer below releases the next.
            const std::vector<TXMLTagPtr> sent = waitSent(1);
            ASSERT_EQ(sent.size(), 1u);
            const TXMLTag& iq = *sent[0];
            ASSERT_EQ(iq.GetAttribute(u"to"), room);
            ASSERT_TRUE(iq.SelectFirst(u"/iq/query[@xmlns=\"http://jabber.org/protocol/muc#owner\"]"_qs));
            requests << iq.GetAttribute(u"type");
            if (iq.GetAttribute(u"type") == u"set") {
                // Every submission carries a data form of type "submit".
                EXPECT_EQ(iq.SelectText(u"/iq/query/x[@xmlns=\"jabber:x:data\"]@type"_qs), u"submit"_qs);
            }
            // Cleared before answering, so the next wait sees only the request that this answer
            // releases.
            clearSent();
            inject(u"<iq type='%1' id='%2' from='%3'><query xmlns='http://jabber.org/protocol/muc#owner'/></iq>"_qs.arg(
                answer, iq.GetAttribute(u"id"), room));
        }
        EXPECT_EQ(requests, c.Requests);
        // After the last answer the core sends nothing more.
        EXPECT_TRUE(settledSent().empty());
        EXPECT_EQ(rec.With(u"ready"_qs).size(), c.Ready ? 1 : 0);
    }
}

// ---- the session's side -----------------------------------------------------------------------

TEST_F(RoomFixture, OwnPresenceFollowsToJoinedRoomsUnlessInvisible)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    session->LoggedIn = true;
    // The own presence is copied to the user's occupant address in each joined room, with its show
    // and status.
    session->SendOwnPresence(u"away"_qs, u"lunch"_qs, 1);
    std::vector<TXMLTagPtr> sent = settledSent();
    const TXMLTag* toRoom = sentTo(sent, u"presence"_qs, kRoom + u"/alice"_qs);
    ASSERT_TRUE(toRoom);
    EXPECT_EQ(toRoom->ChildText(u"show"_qs), u"away"_qs);
    EXPECT_EQ(toRoom->ChildText(u"status"_qs), u"lunch"_qs);
    clearSent();
    // In invisible mode no copy goes to the room.
    session->InvisibleMode = true;
    session->SendOwnPresence(u"dnd"_qs, QString(), 1);
    EXPECT_FALSE(sentTo(settledSent(), u"presence"_qs, kRoom + u"/alice"_qs));
    session->InvisibleMode = false;
    // Left: no more copies.
    core->Leave();
    sent = settledSent();
    const TXMLTag* exit = sentTo(sent, u"presence"_qs, kRoom + u"/alice"_qs);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->GetAttribute(u"type"), u"unavailable"_qs);
    clearSent();
    session->SendOwnPresence(QString(), QString(), 1);
    EXPECT_FALSE(sentTo(settledSent(), u"presence"_qs, kRoom + u"/alice"_qs));
}

TEST_F(RoomFixture, APrivateMessageStaysWithTheOccupant)
{
    // A GUI factory with a recording delegate, so opening the private chat is recorded in
    // `ui.calls`.
    RecordingDelegate ui;
    TGUIFactory gui(*session);
    gui.SetSession();
    gui.SetDelegate(&ui);
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    // A chat with the bare room exists (somebody wrote from it before).
    TChatController* roomChat = session->ChatList().AddChat(kRoom, QString());
    ASSERT_TRUE(roomChat);
    // The reference taken here is given back by Release at the end of the test.
    roomChat->AddRef();
    // A "chat" message from an occupant that carries a muc#user element goes to a chat keyed by
    // the room and the nick.
    inject(u"<message from='%1/bob' type='chat'><body>psst</body><x xmlns='http://jabber.org/protocol/muc#user'/></message>"_qs
               .arg(kRoom));
    EXPECT_TRUE(roomChat->Queue().empty());
    TChatController* chat = session->ChatList().FindChat(kRoom, u"bob"_qs);
    ASSERT_TRUE(chat);
    EXPECT_NE(chat, roomChat);
    EXPECT_EQ(chat->Resource, u"bob"_qs);
    EXPECT_EQ(ui.calls, QStringList{u"open "_qs + kRoom + u"/bob bob"_qs});
    // The private text must not appear as a room message.
    EXPECT_TRUE(rec.lines.isEmpty() || !rec.lines.last().contains(u"psst"_qs));
    roomChat->Release();
}

TEST_F(RoomFixture, DisconnectionReturnsTheRoomToIdle)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    presence(kRoom + u"/bob"_qs, u"participant"_qs);
    ASSERT_EQ(core->MemberCount(), 2);
    // After the stream is gone, the room is Idle, its roster is empty and the session lists no
    // joined rooms.
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    EXPECT_EQ(core->State(), TMultiUserChatRoomCore::TState::Idle);
    EXPECT_EQ(core->MemberCount(), 0);
    EXPECT_TRUE(session->JoinedRooms().isEmpty());
}

// ---- invitations --------------------------------------------------------------------------------

class InvitationFixture : public RoomFixture {
protected:
    // Invitations, the notifier, the GUI factory (which takes the notifier) and the responders
    // (which hold the session, notifier, GUI and clock) are built in that order, and each
    // invitation message is handed to `invitations`.
    void SetUp() override
    {
        RoomFixture::SetUp();
        invitations = std::make_unique<TMultiUserChatInvitations>(*session);
        notify = std::make_unique<TNotifyController>(*session);
        gui = std::make_unique<TGUIFactory>(*session, notify.get());
        gui->SetSession();
        responders = std::make_unique<TResponders>(TResponderContext{*session, notify.get(), gui.get(), &idle},
                                                   [this](TXMLTag& m) { invitations->OnInvitation(m); });
    }
    // Torn down in reverse, the responders first, because they hold the others and their callback
    // uses `invitations`.
    void TearDown() override
    {
        responders.reset();
        gui.reset();
        notify.reset();
        invitations.reset();
        RoomFixture::TearDown();
    }

    // A mediated invitation with a reason and a body; `extra` goes inside the x element after the
    // invite, e.g. "<offer/>".
    void invite(const QString& from, const QString& inviter, const QString& extra = QString())
    {
        inject(u"<message from='%1' to='me@example.com'><x xmlns='http://jabber.org/protocol/muc#user'>"
               "<invite from='%2'><reason>join us</reason></invite>%3</x><body>invited</body></message>"_qs.arg(
                   from, inviter, extra));
    }

    // The clock is passed to the responders by pointer, so it must outlive them.
    TIdleClock idle;
    std::unique_ptr<TMultiUserChatInvitations> invitations;
    std::unique_ptr<TNotifyController> notify;
    std::unique_ptr<TGUIFactory> gui;
    std::unique_ptr<TResponders> responders;
};

TEST_F(InvitationFixture, OnlyTheRoomOnTheOwnServicePullsTheUserIn)
{
    // From is the sender of the invitation, Inviter the invite's from, Line the expected event
    // line, Joins whether a room is kept, and Event whether the GUI and notify events are raised.
    struct Case {
        QString From;
        QString Inviter;
        QString Line;  // empty: nothing at all
        bool Joins;
        bool Event;
    };
    const QString room = u"team@conference.example.com"_qs;
    // Only a bare room on the user's own conference service joins by itself, even with an occupant
    // as inviter; an occupant address, another service, a person or a blocked inviter become a
    // question for the user; a blocked room or the bare service domain give nothing.
    const Case cases[] = {
        {room, u"bob@example.com/x"_qs, u"invitation "_qs + room + u" join"_qs, true, false},
        {room, room + u"/bob"_qs, u"invitation "_qs + room + u" join"_qs, true, false},
        {room + u"/bob"_qs, u"bob@example.com"_qs, u"invitation "_qs + room + u" ask"_qs, false, true},
        {u"team@conference.elsewhere.org"_qs, u"bob@example.com"_qs,
         u"invitation team@conference.elsewhere.org ask"_qs, false, true},
        {u"bob@example.com"_qs, u"bob@example.com"_qs, u"invitation bob@example.com ask"_qs, false, true},
        {room, u"blocked@example.com"_qs, u"invitation "_qs + room + u" ask"_qs, false, true},
        {u"blockedroom@conference.example.com"_qs, u"bob@example.com"_qs, QString(), false, false},
        {u"conference.example.com"_qs, u"bob@example.com"_qs, QString(), false, false},
    };
    // The blockers list holds one person and one room, separated by CRLF.
    ConfigSetString(u"blockers"_qs, u"blocked@example.com\r\nblockedroom@conference.example.com"_qs);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.From.toStdString() + " " + c.Inviter.toStdString());
        rec.lines.clear();
        events.clear();
        // A fresh handler for each case, so Rooms() counts only this case's join.
        invitations.reset();
        invitations = std::make_unique<TMultiUserChatInvitations>(*session);
        flushSent();
        invite(c.From, c.Inviter);
        EXPECT_EQ(rec.lines, c.Line.isEmpty() ? QStringList() : QStringList{c.Line});
        const std::vector<TXMLTagPtr> sent = settledSent();
        ASSERT_EQ(invitations->Rooms().size(), c.Joins ? 1u : 0u);
        if (c.Joins) {
            // An automatic join waits for discovery, so no presence may have gone out yet, as the
            // loop below checks.
            EXPECT_EQ(invitations->Rooms().begin()->second->State(), TMultiUserChatRoomCore::TState::WaitingForInfo);
        }
        // Never a presence straight away, and never to anything but a room.
        for (const TXMLTagPtr& e : sent)
            EXPECT_NE(e->Name, u"presence"_qs) << e->AsXML();
        EXPECT_EQ(events.contains(u"/session/gui/msgevent"_qs), c.Event);
        EXPECT_EQ(events.contains(u"/session/notify"_qs), c.Event);
    }
    // A workgroup invitation ("offer") is not this handler's.
    rec.lines.clear();
    // An invitation that carries an offer element is left to some other handler, so nothing is
    // recorded.
    invite(room, u"bob@example.com"_qs, u"<offer/>"_qs);
    EXPECT_TRUE(rec.lines.isEmpty());
}

TEST_F(InvitationFixture, AnAcceptedInvitationJoinsOnlyARoom)
{
    invite(u"team@conference.elsewhere.org"_qs, u"bob@example.com"_qs);
    invite(u"bob@example.com/res"_qs, u"bob@example.com"_qs);
    // Both invitations became questions, queued as two events.
    ASSERT_EQ(gui->Events().size(), 2u);
    flushSent();
    // Accepting the first joins the room, with "me" as the nick in the presence address.
    gui->OpenEvent(0);
    ASSERT_NO_FATAL_FAILURE(answerDisco(u"team@conference.elsewhere.org"_qs, {u"http://jabber.org/protocol/muc"_qs}));
    const TXMLTag* p = sentTo(settledSent(), u"presence"_qs, u"team@conference.elsewhere.org/me"_qs);
    EXPECT_TRUE(p);
    flushSent();
    // A person's address is no room: discovery says so and nothing is sent to it.
    gui->OpenEvent(0);
    // The answer describes an account, not a conference, so the core reports notfound and sends no
    // presence.
    ASSERT_NO_FATAL_FAILURE(answerDisco(u"bob@example.com"_qs, {u"urn:xmpp:ping"_qs}, u"account"_qs));
    for (const TXMLTagPtr& e : settledSent())
        EXPECT_NE(e->Name, u"presence"_qs) << e->AsXML();
    EXPECT_TRUE(rec.lines.contains(u"notfound "_qs + RoomText(u"Status404"_qs)));
}

TEST_F(InvitationFixture, ARefusalIsShownInTheRoom)
{
    ASSERT_NO_FATAL_FAILURE(enter(*core));
    rec.lines.clear();
    // Only a decline that comes from the room's bare address is shown, as "<from> has declined the
    // invitation: <reason>".
    inject(u"<message from='%1'><x xmlns='http://jabber.org/protocol/muc#user'><decline from='bob@example.com'>"
           "<reason>busy</reason></decline></x></message>"_qs.arg(kRoom));
    // From elsewhere it means nothing.
    inject(u"<message from='other@conference.example.com'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<decline from='eve@example.com'/></x></message>"_qs);
    // Nor from an occupant, who speaks for nobody else.
    inject(u"<message from='%1/mallory' type='chat'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<decline from='boss@example.com'><reason>fired</reason></decline></x></message>"_qs.arg(kRoom));
    EXPECT_EQ(rec.lines, QStringList{u"message - bob@example.com has declined the invitation: busy"_qs});
}

TEST_F(InvitationFixture, ABouncedInvitationOrRefusalIsAnErrorNotAnInvitation)
{
    // An error-typed message from the room that carries the bounced invite or decline along with a
    // not-allowed error.
    const QString bounce = u"<message from='%1' type='error'><x xmlns='http://jabber.org/protocol/muc#user'>%2</x>"
                           "<error type='cancel'><not-allowed xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
                           "<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>Not allowed</text></error></message>"_qs;
    const QString bounces[] = {u"<invite to='bob@example.com'><reason/></invite>"_qs,
                               u"<decline to='bob@example.com'><reason>I am busy right now</reason></decline>"_qs};
    for (const QString& x : bounces) {
        SCOPED_TRACE(x.toStdString());
        // In the room: the room shows its error.
        ASSERT_NO_FATAL_FAILURE(enter(*core));
        rec.lines.clear();
        inject(bounce.arg(kRoom, x));
        EXPECT_EQ(rec.lines, QStringList{u"message - ERROR: Not allowed"_qs});
        // Out of it: an error event, and no join.
        core->Leave();
        flushSent();
        rec.lines.clear();
        events.clear();
        // Outside the room, the bounce becomes an error event in the GUI, not a new invitation,
        // and starts no join.
        inject(bounce.arg(kRoom, x));
        EXPECT_TRUE(rec.lines.isEmpty()) << rec.lines.join(u" | ");
        EXPECT_TRUE(invitations->Rooms().empty());
        for (const TXMLTagPtr& e : settledSent())
            EXPECT_NE(e->Name, u"presence"_qs) << e->AsXML();
        ASSERT_FALSE(gui->Events().empty());
        EXPECT_TRUE(gui->Events().back()->IsError);
        EXPECT_NE(gui->Events().back()->EventType, TJabberEvent::etInvite);
    }
}

}  // namespace
