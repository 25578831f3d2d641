// The roster: items, groups and their counts, pushes and their senders (fed
// straight into the packet chain), then against Prosody and slixmpp, and
// against a server played by the test for what Prosody does not do.
#include "Contacts/Roster.h"

#include "Contacts/Presence.h"
#include "ContactsHarness.h"
#include "ScriptedServer.h"
#include "Session/JabberIQ.h"
#include "SettingsFixture.h"
#include "TrustedServer.h"

#include <QRegularExpression>

using namespace zeph;
using namespace zephtest;

namespace {

class RosterUnit : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        session = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        TJabberProfile* p = session->Prefs().CreateProfile(u"me"_qs);
        p->Username = u"me"_qs;
        p->Server = u"example.com"_qs;
        session->UseProfile(0);
        session->RegisterRosterHandler(QString(), TRosterMethod{[this](const QString& event, TXMLTag*, TJabberRosterItem* i) {
                                           events << (i ? event + u' ' + i->JID.FullForm() : event);
                                       },
                                       {}, {}});
    }

    void TearDown() override
    {
        // Destroys the session before the base fixture tears down, the reverse of the order in
        // SetUp.
        session.reset();
        SettingsFixture::TearDown();
    }

    void receive(const QString& xml)
    {
        // Parses the text and raises it on "/filter", so the packet chain handles it as if it had
        // arrived from the server. The TXMLTagPtr keeps the packet alive until the event call
        // returns.
        TXMLTagPtr packet = ParseXml(xml);
        session->RaiseEvent(u"/filter"_qs, packet.get());
    }

    // A push without "from", as servers send it.
    void push(const QString& items, const QString& from = QString())
    {
        // Only a null `from` leaves the attribute out. An empty but non-null string would still
        // produce from=''.
        const QString sender = from.isNull() ? QString() : u" from='%1'"_qs.arg(from);
        receive(u"<iq type='set' id='push1'%1><query xmlns='jabber:iq:roster'>%2</query></iq>"_qs.arg(sender, items));
    }

    // Bare presences that carry only a sender, enough to move a contact online or offline for the
    // group counts.
    void online(const QString& from) { receive(u"<presence from='%1'/>"_qs.arg(from)); }
    void offline(const QString& from) { receive(u"<presence from='%1' type='unavailable'/>"_qs.arg(from)); }

    TJabberRoster& roster() { return session->Roster(); }
    // A missing group gives -1, so a failed lookup fails the count assertion instead of
    // dereferencing null.
    int online(TJabberGroup* g) { return g ? g->OnlineCount : -1; }

    std::unique_ptr<TJabberSession> session;
    QStringList events;
};

}  // namespace

// Parse lower-cases the address and stores subscription 'none' as empty. It keeps ask, drops blank
// group names and repeats, and yields {Bar, Friends} from Friends, blank, Bar, Friends.
// DisplayName trims the name, but BuildQuery sends it untrimmed, without subscription or ask, and
// with the edited groups.
TEST(RosterItem, ParsesTheServersForm)
{
    TJabberRosterItem item;
    ASSERT_TRUE(item.Parse(*ParseXml(u"<item jid='Romeo@Example.NET' name='  Romeo ' subscription='none' ask='subscribe'>"
                                     "<group>Friends</group><group>  </group><group>Bar</group><group>Friends</group></item>"_qs)));
    EXPECT_EQ(item.JID.FullForm(), u"romeo@example.net"_qs);
    EXPECT_EQ(item.Subscription, QString());
    EXPECT_EQ(item.Ask, u"subscribe"_qs);
    EXPECT_EQ(item.Groups, (QStringList{u"Bar"_qs, u"Friends"_qs}));
    EXPECT_EQ(item.DisplayName(), u"Romeo"_qs);
    item.AddGroup(u"New"_qs);
    item.DelGroup(u"Bar"_qs);
    EXPECT_EQ(item.CurrentGroups(), (QStringList{u"Friends"_qs, u"New"_qs}));
    EXPECT_EQ(item.BuildQuery()->AsXML(),
              u"<query xmlns=\"jabber:iq:roster\"><item jid=\"romeo@example.net\" name=\"  Romeo \">"
              "<group>Friends</group><group>New</group></item></query>"_qs);
    // Parsing again drops the working copy; an unusable address changes nothing.
    ASSERT_TRUE(item.Parse(*ParseXml(u"<item jid='romeo@example.net' subscription='both'/>"_qs)));
    // Reparsing clears the pending group edits. With no name attribute, DisplayName falls back to
    // the node, "romeo".
    EXPECT_FALSE(item.EditGroups.has_value());
    EXPECT_EQ(item.DisplayName(), u"romeo"_qs);
    // An address containing a space makes Parse return false, and the item keeps the subscription
    // 'both' from the previous parse.
    EXPECT_FALSE(item.Parse(*ParseXml(u"<item jid='bad jid@example.net'/>"_qs)));
    EXPECT_EQ(item.Subscription, u"both"_qs);
}

// A push counts only if it has no sender, comes from the own bare account (in any letter case), or
// comes from the own server domain. The own full JID with a resource, other accounts, other
// servers and malformed addresses are all rejected.
TEST_F(RosterUnit, PushSendersFromTheOwnAccountOnly)
{
    const struct {
        const char* from;  // nullptr: no "from"
        bool accepted;
    } cases[] = {
        {nullptr, true},
        {"me@example.com", true},
        {"Me@EXAMPLE.com", true},
        {"example.com", true},
        {"me@example.com/phone", false},
        {"contact@example.com", false},
        {"contact@example.com/x", false},
        {"example.org", false},
        {"me@example.org", false},
        {"a b@example.com", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case pushes its own contact (c1, c2, …). A contact accepted in an earlier case
        // therefore cannot make a later, rejected case look accepted.
        const QString jid = u"c%1@example.com"_qs.arg(++n);
        push(u"<item jid='%1' subscription='both'/>"_qs.arg(jid), c.from ? QString::fromLatin1(c.from) : QString());
        EXPECT_EQ(roster().Find(jid) != nullptr, c.accepted) << (c.from ? c.from : "(none)");
    }
}

// Only 'both' and 'to' items are filed into groups. A contact counts once per group however many
// resources are online, and presence from addresses outside the roster is ignored.
TEST_F(RosterUnit, GroupsCountTheirOnlineMembers)
{
    push(u"<item jid='a@example.com' subscription='both'><group>Friends</group><group>Work</group></item>"
         "<item jid='b@example.com' subscription='to'><group>Friends</group></item>"
         "<item jid='c@example.com' subscription='both'/>"
         "<item jid='d@example.com' subscription='from'><group>Friends</group></item>"_qs);
    TJabberGroup* friends = roster().FindGroup(u"Friends"_qs);
    TJabberGroup* work = roster().FindGroup(u"Work"_qs);
    ASSERT_TRUE(friends && work);
    // Friends holds a and b. d, with 'from' only, is in the roster but filed in no group.
    EXPECT_EQ(friends->MemberCount(), 2);  // d sees us, we do not see d
    EXPECT_EQ(roster().Unfiled().MemberCount(), 1);
    EXPECT_TRUE(roster().Find(u"d@example.com"_qs));

    online(u"a@example.com/1"_qs);
    online(u"a@example.com/2"_qs);
    online(u"c@example.com/1"_qs);
    online(u"d@example.com/1"_qs);
    online(u"stranger@example.com/1"_qs);
    // a's two resources count as one. d is online but not a member of Friends, and stranger is not
    // in the roster at all.
    EXPECT_EQ(online(friends), 1);
    EXPECT_EQ(online(work), 1);
    EXPECT_EQ(roster().Unfiled().OnlineCount, 1);
    EXPECT_TRUE(roster().Find(u"a@example.com"_qs)->IsOnline());
    EXPECT_FALSE(roster().Find(u"b@example.com"_qs)->IsOnline());

    // Unavailable for a member without presence changes nothing.
    offline(u"b@example.com/1"_qs);
    EXPECT_EQ(online(friends), 1);
    // a still has resource 2 online, so Friends stays at 1 until that resource leaves as well.
    offline(u"a@example.com/1"_qs);
    EXPECT_EQ(online(friends), 1);
    offline(u"a@example.com/2"_qs);
    EXPECT_EQ(online(friends), 0);
    EXPECT_EQ(online(work), 0);

    // A contact coming online before its item arrives is counted when it does.
    online(u"e@example.com/1"_qs);
    push(u"<item jid='e@example.com' subscription='both'><group>Work</group></item>"_qs);
    EXPECT_EQ(online(work), 1);
    // Moving groups takes the count along; losing the subscription leaves all groups.
    push(u"<item jid='e@example.com' subscription='both'><group>Friends</group></item>"_qs);
    EXPECT_EQ(online(work), 0);
    EXPECT_EQ(online(friends), 1);
    // Falling to 'from' removes e from every group, and its online count goes with it.
    push(u"<item jid='e@example.com' subscription='from'><group>Friends</group></item>"_qs);
    EXPECT_EQ(online(friends), 0);
    EXPECT_FALSE(friends->HasMember(u"e@example.com"_qs));
    // c falls to 'none' and leaves Unfiled, so both the member count and the online count there
    // drop to 0.
    push(u"<item jid='c@example.com' subscription='none'/>"_qs);
    EXPECT_EQ(roster().Unfiled().MemberCount(), 0);
    EXPECT_EQ(roster().Unfiled().OnlineCount, 0);
}

// With roster_show_unsub set, a 'from' item and an item with no subscription are filed too. n has
// no groups, so it lands in Unfiled.
TEST_F(RosterUnit, UnsubscribedContactsShownWhenAsked)
{
    session->Prefs().SetBool(u"roster_show_unsub"_qs, true);
    push(u"<item jid='d@example.com' subscription='from'><group>Friends</group></item>"
         "<item jid='n@example.com'/>"_qs);
    EXPECT_TRUE(roster().FindGroup(u"Friends"_qs)->HasMember(u"d@example.com"_qs));
    EXPECT_TRUE(roster().Unfiled().HasMember(u"n@example.com"_qs));
}

// With nested groups and "/" as separator, one group name creates every ancestor. Children are
// keyed by the last segment, and online counts add up the tree. mid counts a through leaf plus b
// directly, so it reaches 2.
TEST_F(RosterUnit, NestedGroupsMakeTheirPathsAndCountUpwards)
{
    session->Prefs().SetBool(u"nested_groups"_qs, true);
    session->Prefs().SetString(u"group_seperator"_qs, u"/"_qs);
    push(u"<item jid='a@example.com' subscription='both'><group>Company/Sales/North</group></item>"
         "<item jid='b@example.com' subscription='both'><group>Company/Sales</group></item>"_qs);
    TJabberGroup* top = roster().FindGroup(u"Company"_qs);
    TJabberGroup* mid = roster().FindGroup(u"Company/Sales"_qs);
    TJabberGroup* leaf = roster().FindGroup(u"Company/Sales/North"_qs);
    ASSERT_TRUE(top && mid && leaf);
    EXPECT_EQ(leaf->Parent, mid);
    EXPECT_EQ(mid->Parent, top);
    EXPECT_EQ(top->Parent, nullptr);
    EXPECT_EQ(top->Children.at(u"Sales"_qs), mid);
    EXPECT_EQ(mid->Children.at(u"North"_qs), leaf);
    EXPECT_EQ(leaf->DisplayName(), u"North"_qs);
    online(u"a@example.com/x"_qs);
    EXPECT_EQ(online(leaf), 1);
    EXPECT_EQ(online(mid), 1);
    EXPECT_EQ(online(top), 1);
    online(u"b@example.com/x"_qs);
    EXPECT_EQ(online(mid), 2);
    EXPECT_EQ(online(top), 2);
    offline(u"a@example.com/x"_qs);
    EXPECT_EQ(online(leaf), 0);
    EXPECT_EQ(online(top), 1);

    // A name of thousands of levels is cut to a bounded depth.
    QString deep;
    // The name "x/" repeated 5000 times still yields a group under its full name, but its parent
    // chain is cut to a depth between 2 and 32.
    for (int i = 0; i < 5000; ++i)
        deep += u"x/"_qs;
    push(u"<item jid='deep@example.com' subscription='both'><group>%1</group></item>"_qs.arg(deep));
    int depth = 0;
    for (TJabberGroup* g = roster().FindGroup(deep); g; g = g->Parent)
        ++depth;
    EXPECT_GE(depth, 2);
    EXPECT_LE(depth, 32);
}

// A remove push raises exactly one item event, deletes the item and takes its online count out of
// G. The now empty group G still exists, since it is dereferenced afterwards.
TEST_F(RosterUnit, RemovePushAnnouncesOnceThenDeletes)
{
    push(u"<item jid='a@example.com' subscription='both'><group>G</group></item>"_qs);
    online(u"a@example.com/r"_qs);
    ASSERT_EQ(roster().FindGroup(u"G"_qs)->OnlineCount, 1);
    events.clear();
    push(u"<item jid='a@example.com' subscription='remove'/>"_qs);
    EXPECT_EQ(events, QStringList{u"/roster/item a@example.com"_qs});
    EXPECT_FALSE(roster().Find(u"a@example.com"_qs));
    EXPECT_EQ(roster().FindGroup(u"G"_qs)->OnlineCount, 0);
    EXPECT_EQ(roster().Count(), 0);
    // Results and gets are no pushes; a push of unusable items keeps the good ones.
    receive(u"<iq type='result' id='x'><query xmlns='jabber:iq:roster'><item jid='r@example.com'/></query></iq>"_qs);
    receive(u"<iq type='get' id='y'><query xmlns='jabber:iq:roster'><item jid='g@example.com'/></query></iq>"_qs);
    push(u"<item/><item jid=''/><item jid='@'/><item jid='ok@example.com' subscription='both'/><item jid='x@y@z'/>"_qs);
    EXPECT_EQ(roster().Count(), 1);
    EXPECT_TRUE(roster().Find(u"ok@example.com"_qs));
    // Clear empties the items, the named groups and Unfiled alike.
    roster().Clear();
    EXPECT_EQ(roster().Count(), 0);
    EXPECT_TRUE(roster().Groups().empty());
    EXPECT_EQ(roster().Unfiled().MemberCount(), 0);
}

// ---- against Prosody -----------------------------------------------------------------

namespace {

// The function-local statics start one Prosody server, with five accounts, the first time it is
// called. Later calls reuse it, and every call records a failure if the start failed, so each test
// reports a broken server.
TProsodyServer& prosody()
{
    static TProsodyServer server;
    static const bool started = StartTrusted(server, {},
                                             {{u"alice"_qs, u"pw"_qs}, {u"bob"_qs, u"pw"_qs}, {u"carol"_qs, u"pw"_qs},
                                              {u"dave"_qs, u"pw"_qs}, {u"mallory"_qs, u"pw"_qs}});
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

class RosterProsody : public SettingsFixture {
protected:
    // A new client built from the program defaults on each call.
    std::unique_ptr<ContactClient> client()
    {
        return std::make_unique<ContactClient>(programFile(u"defaults.xml"_qs));
    }
};

}  // namespace

// alice's stored roster is seeded with bob in Friends and with dave. bob and carol run as peers,
// and carol accepts subscription requests.
TEST_F(RosterProsody, FetchAddAndPushesWithTheirAnswers)
{
    TProsodyServer& server = prosody();
    ASSERT_TRUE(WriteRoster(server, u"alice"_qs, {u"bob@localhost both Friends"_qs, u"dave@localhost from"_qs}));
    ASSERT_TRUE(WriteRoster(server, u"bob"_qs, {u"alice@localhost both"_qs}));
    ContactPeer bob;
    ASSERT_TRUE(bob.Start(server, u"bob"_qs, u"pw"_qs)) << bob.Log().toStdString();
    ContactPeer carol;
    ASSERT_TRUE(carol.Start(server, u"carol"_qs, u"pw"_qs, {u"--authorize"_qs, u"yes"_qs}));

    auto alice = client();
    ASSERT_TRUE(alice->Login(server, u"alice"_qs, u"pw"_qs)) << alice->sessionEvents.join(u' ');
    TJabberRoster& roster = alice->session->Roster();
    // The fetch is framed by /roster/start and /roster/end, and the own account's item is
    // announced last, just before the end.
    EXPECT_EQ(alice->rosterEvents.first(), u"/roster/start"_qs);
    EXPECT_TRUE(alice->rosterEvents.contains(u"/roster/item bob@localhost"_qs));
    // The own account comes last, not in a group.
    EXPECT_EQ(alice->rosterEvents.mid(alice->rosterEvents.size() - 2),
              (QStringList{u"/roster/item alice@localhost"_qs, u"/roster/end"_qs}));
    EXPECT_EQ(roster.Find(u"alice@localhost"_qs)->Subscription, u"both"_qs);
    // The own account has subscription 'both' but is not filed in Unfiled. This keeps Friends at
    // one member, bob.
    EXPECT_FALSE(roster.Unfiled().HasMember(u"alice@localhost"_qs));
    EXPECT_EQ(roster.FindGroup(u"Friends"_qs)->MemberCount(), 1);
    // bob is online and answers the probe of the first presence.
    ASSERT_TRUE(WaitFor([&] { return roster.FindGroup(u"Friends"_qs)->OnlineCount == 1; }));

    // Adding carol: the item, her acceptance, the pushes each answered.
    roster.AddItem(u"carol@localhost"_qs, u"Carol"_qs, u"Work"_qs, true);
    // carol's subscription reaches 'to' only after she accepts the request that AddItem sends.
    ASSERT_TRUE(WaitFor([&] {
        const TJabberRosterItem* c = roster.Find(u"carol@localhost"_qs);
        return c && c->Subscription == u"to"_qs;
    })) << alice->received;
    EXPECT_EQ(roster.Find(u"carol@localhost"_qs)->Groups, QStringList{u"Work"_qs});
    EXPECT_EQ(roster.Find(u"carol@localhost"_qs)->DisplayName(), u"Carol"_qs);
    EXPECT_FALSE(carol.WaitLine(u"PRESENCE alice@localhost subscribe "_qs).isNull());
    // Prosody writes the attributes in no fixed order.
    static const QRegularExpression iqTag(QStringLiteral("<iq [^>]*>"));
    static const QRegularExpression setType(QStringLiteral("\\stype=[\"']set[\"']"));
    static const QRegularExpression idAttribute(QStringLiteral("\\sid=[\"']([^\"']+)[\"']"));
    int pushes = 0;
    // For example, a received <iq id='ab' type='set'> counts as one push, and the client must have
    // sent <iq id="ab" type="result"/>.
    for (auto m = iqTag.globalMatch(alice->received); m.hasNext();) {
        const QString tag = m.next().captured(0);
        if (!setType.match(tag).hasMatch())
            continue;
        const QString id = idAttribute.match(tag).captured(1);
        ++pushes;
        EXPECT_TRUE(alice->sent.contains(u"<iq id=\"%1\" type=\"result\"/>"_qs.arg(id))) << id;
    }
    EXPECT_GE(pushes, 2);
    EXPECT_TRUE(carol.Roster().contains(u"alice@localhost from - -"_qs));

    // Moving carol to another group goes through the server and comes back.
    roster.AddItem(u"carol@localhost"_qs, QString(), u"Family"_qs, false);
    // AddItem on an existing item with an empty name adds Family next to Work, so the item ends
    // with two groups once the server pushes it back.
    ASSERT_TRUE(WaitFor([&] { return roster.Find(u"carol@localhost"_qs)->Groups.size() == 2; }));
    ASSERT_TRUE(roster.FindGroup(u"Family"_qs));

    // Removing her.
    alice->rosterEvents.clear();
    // Remove goes through the server. The item disappears only when the remove push comes back,
    // and that push raises one item event.
    roster.Find(u"carol@localhost"_qs)->Remove();
    ASSERT_TRUE(WaitFor([&] { return !roster.Find(u"carol@localhost"_qs); }));
    EXPECT_EQ(alice->rosterEvents.count(u"/roster/item carol@localhost"_qs), 1);
}

// mallory sends a roster set straight to dave's full address. It arrives with mallory's full JID
// as sender and must change nothing.
TEST_F(RosterProsody, ForgedPushFromAContactIsIgnored)
{
    TProsodyServer& server = prosody();
    ContactPeer mallory;
    ASSERT_TRUE(mallory.Start(server, u"mallory"_qs, u"pw"_qs));
    auto dave = client();
    ASSERT_TRUE(dave->Login(server, u"dave"_qs, u"pw"_qs));
    const int before = dave->session->Roster().Count();
    // Prosody passes it on to the full address, with mallory as the sender.
    mallory.Send(u"raw <iq type='set' id='forged1' to='dave@localhost/zeph'><query xmlns='jabber:iq:roster'>"
                 "<item jid='mallory@localhost' subscription='both' name='Trust me'><group>Friends</group></item>"
                 "</query></iq>"_qs);
    ASSERT_TRUE(WaitFor([&] { return dave->received.contains(u"forged1"_qs); }));
    // The pause gives the client time to act on the forged push before the checks that nothing
    // changed.
    Settle(300);
    EXPECT_TRUE(dave->received.contains(u"from=\"mallory@localhost/peer\""_qs) ||
                dave->received.contains(u"from='mallory@localhost/peer'"_qs));
    EXPECT_EQ(dave->session->Roster().Count(), before);
    EXPECT_FALSE(dave->session->Roster().Find(u"mallory@localhost"_qs));
    // No result and no error go back for forged1: the client answers it with nothing at all.
    EXPECT_FALSE(dave->sent.contains(u"forged1"_qs));
}

// Stores two bookmarks in private storage, one valid and one with a space in its address. After a
// fetch, only the valid one is reported, with its address lower-cased, autojoin 'true' written as
// "-1" and its nick kept.
TEST_F(RosterProsody, BookmarksFromPrivateStorageElseLocal)
{
    TProsodyServer& server = prosody();
    auto alice = client();
    ASSERT_TRUE(alice->Login(server, u"alice"_qs, u"pw"_qs));
    bool stored = false;
    // The callback marks the store as done only for a result reply; an error or a null packet
    // leaves `stored` false.
    TJabberIQ* iq = TJabberIQ::Create(*alice->session, 10, [&](const QString&, TXMLTag* p) {
        stored = p && p->GetAttribute(u"type") == u"result";
    });
    iq->RequestType = u"set"_qs;
    iq->QueryNamespace = u"jabber:iq:private"_qs;
    TXMLTag* storage = iq->QueryElement()->AddChildNS(u"storage"_qs, u"storage:bookmarks"_qs);
    TXMLTag* room = storage->AddChild(u"conference"_qs);
    room->SetAttribute(u"jid"_qs, u"Lobby@conference.localhost"_qs);
    room->SetAttribute(u"name"_qs, u"The Lobby"_qs);
    room->SetAttribute(u"autojoin"_qs, u"true"_qs);
    room->AddTextChild(u"nick"_qs, u"Al"_qs);
    storage->AddChild(u"conference"_qs)->SetAttribute(u"jid"_qs, u"bad room@conference.localhost"_qs);
    iq->Submit();
    ASSERT_TRUE(WaitFor([&] { return stored; }));

    QStringList bookmarks;
    alice->session->RegisterRosterHandler(u"/roster/bookmark"_qs,
                                          TRosterMethod{[&](const QString&, TXMLTag* e, TJabberRosterItem*) {
                                                            bookmarks << e->AsXML();
                                                        },
                                                        {}, {}});
    // The fetch is run again after the handler is registered, so the stored bookmarks pass through
    // it.
    alice->session->Roster().Fetch();
    ASSERT_TRUE(WaitFor([&] { return !bookmarks.isEmpty(); }));
    EXPECT_EQ(bookmarks, QStringList{u"<conference autojoin=\"-1\" jid=\"lobby@conference.localhost\" name=\"The Lobby\">"
                                     "<nick>Al</nick></conference>"_qs});
    EXPECT_TRUE(alice->session->Roster().BookmarksOnServer());
    // Server-side bookmarks also create a Bookmarks group in the roster.
    EXPECT_TRUE(alice->session->Roster().FindGroup(u"Bookmarks"_qs));
    alice->Logout();

    // A server without private storage: the local section is used.
    TProsodyServer bare;
    TProsodyOptions options;
    // With the private module disabled, the bookmarks come from the local section in Prefs.
    options.ExtraConfigLines << u"modules_disabled = { \"s2s\", \"private\" }"_qs;
    ASSERT_TRUE(StartTrusted(bare, options, {{u"erin"_qs, u"pw"_qs}})) << bare.LastError().toStdString();
    auto erin = client();
    TXMLTag* local = erin->session->Prefs().Bookmarks();
    ASSERT_TRUE(local);
    TXMLTag* kept = local->AddChild(u"conference"_qs);
    kept->SetAttribute(u"jid"_qs, u"team@conference.localhost"_qs);
    kept->SetAttribute(u"autojoin"_qs, u"0"_qs);
    bookmarks.clear();
    // The handler is registered before Login, because the fetch run at login is what reports the
    // local bookmark. That bookmark comes out unchanged except for an empty name attribute.
    erin->session->RegisterRosterHandler(u"/roster/bookmark"_qs,
                                         TRosterMethod{[&](const QString&, TXMLTag* e, TJabberRosterItem*) {
                                                           bookmarks << e->AsXML();
                                                       },
                                                       {}, {}});
    ASSERT_TRUE(erin->Login(bare, u"erin"_qs, u"pw"_qs));
    ASSERT_TRUE(WaitFor([&] { return !bookmarks.isEmpty(); }));
    EXPECT_EQ(bookmarks, QStringList{u"<conference autojoin=\"0\" jid=\"team@conference.localhost\" name=\"\"/>"_qs});
    EXPECT_FALSE(erin->session->Roster().BookmarksOnServer());
}

// ---- against a server played by the test ----------------------------------------------

namespace {

// An auth agent that only records that a login began and refuses registration. The fixture then
// completes authentication by hand with AuthResult.
class NoLogin : public TJabberAuth {
public:
    void BeginLogin() override { begun = true; }
    void AbortLogin() override {}
    bool BeginRegistration() override { return false; }
    void AbortRegistration() override {}
    bool begun = false;
};

// The scripted server answers each connection with a stream header only. The client connects, its
// login is declared successful by hand, the session request is answered, and the client waits
// until it is authenticated. Each test then plays the server's roster replies.
class RosterScripted : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        server = std::make_unique<ScriptedServer>([](QTcpSocket* s) {
            s->write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                     "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost'>");
        });
        client = std::make_unique<ContactClient>(programFile(u"defaults.xml"_qs));
        TJabberSession& s = *client->session;
        auto agent = std::make_unique<NoLogin>();
        NoLogin* login = agent.get();
        s.UseAuthAgent(std::move(agent));
        TJabberProfile* p = s.Prefs().CreateProfile(u"scripted"_qs);
        p->Username = u"me"_qs;
        p->Server = u"localhost"_qs;
        p->Host = u"127.0.0.1"_qs;
        p->Port = server->port();
        p->Resource = u"zeph"_qs;
        s.UseProfile(0);
        s.Connect();
        ASSERT_TRUE(WaitFor([&] { return login->begun; }));
        // The old login path: the session is established at once.
        s.AuthResult(true, nullptr, false);
        const QString id = request(u"urn:ietf:params:xml:ns:xmpp-session"_qs);
        ASSERT_FALSE(id.isEmpty());
        answer(u"<iq type='result' id='%1'/>"_qs.arg(id));
        ASSERT_TRUE(WaitFor([&] { return client->sessionEvents.contains(u"/session/authenticated"_qs); }));
        // A one-second fetch timeout keeps the timeout and retry cases short.
        s.Roster().FetchTimeoutSeconds = 1;
    }

    void TearDown() override
    {
        client.reset();
        server.reset();
        SettingsFixture::TearDown();
    }

    // The id of the next request in `ns` the client sent.
    QString request(const QString& ns)
    {
        static const QRegularExpression iq(QStringLiteral("<iq [^>]*id=\"([^\"]+)\"[^>]*><\\w+ xmlns=\"([^\"]+)\""));
        QString id;
        WaitFor([&] {
            for (auto m = iq.globalMatch(QString::fromUtf8(server->fromClient), int(seen_)); m.hasNext();) {
                const auto match = m.next();
                seen_ = match.capturedEnd();
                if (match.captured(2) == ns) {
                    id = match.captured(1);
                    return true;
                }
            }
            return false;
        });
        return id;
    }
    // Writes raw XML to the connection the scripted server holds.
    void answer(const QString& xml) { server->client()->write(xml.toUtf8()); }

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<ContactClient> client;
    // The read offset into the client's output, shared by all request() calls within one test.
    qsizetype seen_ = 0;
};

}  // namespace

// The first fetch goes unanswered, so after the timeout a second one is sent with a new id. Only
// the reply to that second fetch is applied.
TEST_F(RosterScripted, FetchTimesOutAndIsAskedAgain)
{
    TJabberRoster& roster = client->session->Roster();
    roster.Fetch();
    const QString first = request(u"jabber:iq:roster"_qs);
    ASSERT_FALSE(first.isEmpty());
    // No answer: asked again once the time is up.
    const QString second = request(u"jabber:iq:roster"_qs);
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(first, second);
    answer(u"<iq type='result' id='%1'><query xmlns='jabber:iq:roster'><item jid='a@localhost' subscription='both'/>"
           "</query></iq>"_qs.arg(second));
    ASSERT_TRUE(WaitFor([&] { return client->rosterEvents.contains(u"/roster/end"_qs); }));
    EXPECT_TRUE(roster.Find(u"a@localhost"_qs));
    // The late answer to the first is nobody's.
    answer(u"<iq type='result' id='%1'><query xmlns='jabber:iq:roster'><item jid='late@localhost'/></query></iq>"_qs.arg(first));
    Settle(300);
    EXPECT_FALSE(roster.Find(u"late@localhost"_qs));
    EXPECT_EQ(client->rosterEvents.count(u"/roster/end"_qs), 1);
}

// A bare item-not-found makes the client ask again three times, four requests in all, and then
// report an empty roster with nothing between start and end.
TEST_F(RosterScripted, NotFoundIsAskedAgainThreeTimesThenTheRosterIsEmpty)
{
    client->session->Roster().Fetch();
    for (int i = 0; i < 4; ++i) {
        const QString id = request(u"jabber:iq:roster"_qs);
        ASSERT_FALSE(id.isEmpty()) << "request " << i;
        // The condition alone, as servers without legacy codes answer.
        answer(u"<iq type='error' id='%1'><error type='cancel'><item-not-found "
               "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_qs.arg(id));
    }
    ASSERT_TRUE(WaitFor([&] { return client->rosterEvents.contains(u"/roster/end"_qs); }));
    EXPECT_EQ(client->rosterEvents, (QStringList{u"/roster/start"_qs, u"/roster/end"_qs}));
    // The 1.5 s pause is longer than the one-second timeout, showing that no fifth request
    // follows.
    Settle(1500);
    EXPECT_EQ(server->fromClient.count("jabber:iq:roster"), 4);
}

// Kept items are first, last and the own account. Skipped are an item without jid, an empty jid,
// an address with a space, a 1100-character node, a resource of invisible characters and an
// element not named item. last's empty group is dropped, so G has two members. The stream stays
// open throughout.
TEST_F(RosterScripted, MalformedItemsAreSkippedAndTheRestIsKept)
{
    TJabberRoster& roster = client->session->Roster();
    roster.Fetch();
    const QString id = request(u"jabber:iq:roster"_qs);
    const QString longNode(1100, u'n');
    answer(u"<iq type='result' id='%1'><query xmlns='jabber:iq:roster'>"
           "<item jid='first@localhost' subscription='both'><group>G</group></item>"
           "<item subscription='both'/><item jid='' /><item jid='a b@localhost'/><item jid='%2@localhost'/>"
           "<item jid='x@localhost/\u00A0\u200F'/><notanitem jid='n@localhost'/>"
           "<item jid='last@localhost' subscription='to'><group></group><group>G</group></item>"
           "</query></iq>"_qs.arg(id, longNode));
    ASSERT_TRUE(WaitFor([&] { return client->rosterEvents.contains(u"/roster/end"_qs); }));
    EXPECT_EQ(roster.Count(), 3);  // first, last and the own account
    EXPECT_EQ(roster.FindGroup(u"G"_qs)->MemberCount(), 2);
    EXPECT_TRUE(client->session->HasStream());
}

// An error carrying only code 503 ends the fetch at once with an empty roster, and no second
// request is sent.
TEST_F(RosterScripted, OtherErrorsGiveAnEmptyRosterAtOnce)
{
    client->session->Roster().Fetch();
    const QString id = request(u"jabber:iq:roster"_qs);
    answer(u"<iq type='error' id='%1'><error code='503'/></iq>"_qs.arg(id));
    ASSERT_TRUE(WaitFor([&] { return client->rosterEvents.contains(u"/roster/end"_qs); }));
    EXPECT_EQ(client->rosterEvents, (QStringList{u"/roster/start"_qs, u"/roster/end"_qs}));
    EXPECT_EQ(server->fromClient.count("jabber:iq:roster"), 1);
}

// Groups come from the server: a contact in thousands of them (or the same
// one repeated) must cost linear time and bounded work per presence.
TEST_F(RosterUnit, GroupsOfOneContactAreBounded)
{
    // Repeated group names collapse to one, and at most kMaxGroups groups are kept per item. For
    // example, the first case sends 3000 group elements naming g0 to g2 and keeps 3.
    const struct {
        const char* what;
        int distinct;
        int repeats;
        int kept;
    } cases[] = {
        {"a few, repeated", 3, 1000, 3},
        {"as many as taken", TJabberRosterItem::kMaxGroups, 1, TJabberRosterItem::kMaxGroups},
        {"far too many", 20 * TJabberRosterItem::kMaxGroups, 1, TJabberRosterItem::kMaxGroups},
    };
    // Every contact is placed in g0, so after case n, g0 must hold exactly n members.
    int n = 0;
    for (const auto& c : cases) {
        QString groups;
        for (int r = 0; r < c.repeats; ++r)
            for (int i = 0; i < c.distinct; ++i)
                groups += u"<group>g%1</group>"_qs.arg(i);
        const QString jid = u"c%1@example.com"_qs.arg(++n);
        push(u"<item jid='%1' subscription='both'>%2</item>"_qs.arg(jid, groups));
        const TJabberRosterItem* item = roster().Find(jid);
        ASSERT_TRUE(item) << c.what;
        EXPECT_EQ(item->Groups.size(), c.kept) << c.what;
        // The same push again moves nothing.
        push(u"<item jid='%1' subscription='both'>%2</item>"_qs.arg(jid, groups));
        // Pushing the same groups a second time adds no duplicate membership, so g0 still holds n
        // members.
        EXPECT_EQ(roster().FindGroup(u"g0"_qs)->MemberCount(), n) << c.what;
    }
}
