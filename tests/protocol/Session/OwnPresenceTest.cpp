// The user's own presence and the block list: on their own, then against
// Prosody with a slixmpp contact watching.
#include "Contacts/Roster.h"
#include "ContactsHarness.h"
#include "Session/JabberIQ.h"
#include "SettingsFixture.h"
#include "TrustedServer.h"

using namespace zeph;
using namespace zephtest;

namespace {

// Each test gets a session that never connects, so blocking and presence calls act only on local
// state and config. Every "/session..." event is logged as its name, a space, then the element's
// "jid" attribute, or nothing after the space when no element comes.
class BlockList : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        session = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        session->RegisterHandler(u"/session"_qs, [this](const QString& event, TXMLTag* e) {
            events << event + u' ' + (e ? e->GetAttribute(u"jid") : QString());
        });
        // Closing the shared config and opening one named after a counter that grows per test
        // ("blocktest1", then "blocktest2") gives each test a config name that no earlier test in
        // the run used.
        CloseConfig();
        OpenConfig(u"blocktest"_qs + QString::number(++run_));
    }
    void TearDown() override
    {
        CloseConfig();
        session.reset();
        SettingsFixture::TearDown();
    }
    // Feeds a roster push through "/filter" as if the server had sent it, so the roster holds the
    // given items without any stream.
    void push(const QString& items)
    {
        TXMLTagPtr packet =
            ParseXml(u"<iq type='set' id='p'><query xmlns='jabber:iq:roster'>%1</query></iq>"_qs.arg(items));
        session->RaiseEvent(u"/filter"_qs, packet.get());
    }

    std::unique_ptr<TJabberSession> session;
    QStringList events;
    // Shared by all tests in the process, so the config names never repeat within a run.
    static int run_;
};

int BlockList::run_ = 0;

}  // namespace

TEST_F(BlockList, BlockedByTheListOrAsAStranger)
{
    push(u"<item jid='friend@example.com' subscription='both'/><item jid='gateway.example.com/res'/>"_qs);
    session->BlockAddress(TJabberID(u"Spammer@Example.com/res"_qs));
    const struct {
        const char* address;
        bool strangersToo;
        bool blocked;
    } cases[] = {
        {"spammer@example.com", false, true},
        {"SPAMMER@example.com/other", false, true},
        {"friend@example.com/phone", false, false},
        {"stranger@example.com", false, false},
        {"stranger@example.com", true, true},
        {"friend@example.com/phone", true, false},
        {"spammer@example.com", true, true},
        // Only the full form of this one is in the roster.
        {"gateway.example.com/res", true, false},
        {"gateway.example.com/other", true, true},
    };
    for (const auto& c : cases) {
        // The preference is set on each pass, so each case stands alone and the order of the table
        // does not matter.
        session->Prefs().SetBool(u"block_nonroster"_qs, c.strangersToo);
        EXPECT_EQ(session->AddressBlocked(QString::fromLatin1(c.address)), c.blocked)
            << c.address << " strangers blocked: " << c.strangersToo;
    }
}

TEST_F(BlockList, ChangesAreAnnouncedAndStoredOnce)
{
    const TJabberID spammer(u"spammer@example.com"_qs);
    // This names the same bare address with other case and a resource. It is announced again, but
    // the stored list keeps one lowercase entry; the address with a space is neither announced nor
    // stored.
    session->BlockAddress(spammer);
    session->BlockAddress(TJabberID(u"Spammer@example.com/x"_qs));
    session->BlockAddress(TJabberID(u"other@example.com"_qs));
    session->BlockAddress(TJabberID(u"bad address@example.com"_qs));
    EXPECT_EQ(events, (QStringList{u"/session/block spammer@example.com"_qs, u"/session/block spammer@example.com"_qs,
                                   u"/session/block other@example.com"_qs}));
    // Stored as one string, with entries joined by CR LF in the order they were first blocked.
    EXPECT_EQ(ConfigGetString(u"blockers"_qs, QString()), u"spammer@example.com\r\nother@example.com"_qs);
    // Kept on disk at once.
    const QString file = CurrentConfig()->FileName();
    // Read straight from the file while the config is still open, which shows the write did not
    // wait for closing.
    EXPECT_TRUE(QString::fromUtf8(readFile(file)).contains(u"spammer@example.com"_qs));

    events.clear();
    // Unblocking is announced each time, even when the address is no longer on the list.
    session->UnblockAddress(spammer);
    session->UnblockAddress(spammer);
    EXPECT_EQ(events, (QStringList{u"/session/unblock spammer@example.com"_qs, u"/session/unblock spammer@example.com"_qs}));
    EXPECT_EQ(session->BlockedAddresses(), QStringList{u"other@example.com"_qs});
    // Hand-edited lists with blank lines and other line ends still read.
    ConfigSetString(u"blockers"_qs, u"\n  a@example.com \r\n\r\nb@example.com\rc@example.com\n"_qs);
    EXPECT_EQ(session->BlockedAddresses(), (QStringList{u"a@example.com"_qs, u"b@example.com"_qs, u"c@example.com"_qs}));
}

// With no stream the three values are only stored. The text checked is what the handler would log
// for a "/session/presence" event that carries no element.
TEST_F(BlockList, WithoutAStreamOnlyTheValuesAreKept)
{
    session->SendOwnPresence(u"away"_qs, u"lunch"_qs, 4);
    EXPECT_EQ(session->Show, u"away"_qs);
    EXPECT_EQ(session->Status, u"lunch"_qs);
    EXPECT_EQ(session->Priority, 4);
    EXPECT_FALSE(events.contains(u"/session/presence "_qs));
    // The visible-to list keeps each address once and ignores removing an address it lacks: adding
    // a twice and b, then removing a and x, leaves only b.
    session->AddVisibleTo(u"a@example.com"_qs);
    session->AddVisibleTo(u"a@example.com"_qs);
    session->AddVisibleTo(u"b@example.com"_qs);
    session->RemoveVisibleTo(u"a@example.com"_qs);
    session->RemoveVisibleTo(u"x@example.com"_qs);
    EXPECT_EQ(session->VisibleTo(), QStringList{u"b@example.com"_qs});
}

// ---- against Prosody -----------------------------------------------------------------------

namespace {

// The server is a function-level static, started on the first call only. The start result is kept,
// so every later test that needs the server fails with its last error rather than starting it
// again.
TProsodyServer& prosody()
{
    static TProsodyServer server;
    static const bool started = StartTrusted(server);
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

// Each test pairs a fresh user with a watching contact on the shared server, so the tests do not
// see each other's presences.
class OwnPresence : public SettingsFixture {
protected:
    // `user` and its watching contact `user`peer, subscribed both ways.
    void pair(const QString& user)
    {
        ASSERT_TRUE(AddMutualContacts(prosody(), user, user + u"peer"_qs));
        ASSERT_TRUE(peer.Start(prosody(), user + u"peer"_qs, u"pw"_qs)) << peer.Log();
    }

    void TearDown() override
    {
        peer.Stop();
        CloseConfig();
        SettingsFixture::TearDown();
    }

    // The prefix of the line the contact logs for a presence from the user's "zeph" resource. The
    // rest of the line is the type or show, then the status, as in "available - Available".
    QString seen(const QString& user) { return u"PRESENCE "_qs + user + u"@localhost/zeph "_qs; }

    ContactPeer peer;
};

}  // namespace

TEST_F(OwnPresence, InvisibleLoginFallsBackToVisibleWhenRefused)
{
    pair(u"ann"_qs);
    ContactClient client(programFile(u"defaults.xml"_qs));
    client.session->InvisibleMode = true;
    ASSERT_TRUE(client.Login(prosody(), u"ann"_qs, u"pw"_qs));
    // One broadcast presence of type "invisible", refused, then a visible one.
    ASSERT_TRUE(WaitFor([&] { return !client.session->InvisibleMode; })) << client.received;
    EXPECT_EQ(client.CountSent(u"type=\"invisible\""_qs), 1);
    const QString line = peer.WaitLine(seen(u"ann"_qs));
    EXPECT_EQ(line, seen(u"ann"_qs) + u"available - Available"_qs);
    EXPECT_EQ(client.session->Status, u"Available"_qs);
    EXPECT_EQ(client.session->Priority, 1);

    // Going invisible later with nobody on the visible-to list sends nothing.
    client.session->InvisibleMode = true;
    // With InvisibleMode set again and the visible-to list empty, SendOwnPresence sends nothing.
    // The count of "<presence" in the sent log must be the same before and after a 300 ms wait.
    const int before = client.CountSent(u"<presence"_qs);
    client.session->SendOwnPresence(u"away"_qs, u"hidden"_qs, 1);
    Settle(300);
    EXPECT_EQ(client.CountSent(u"<presence"_qs), before);
    // With the peer on it: a presence to the peer only.
    client.session->AddVisibleTo(peer.Jid);
    client.session->SendOwnPresence(u"dnd"_qs, u"only you"_qs, 1);
    // slixmpp names an available presence by its show.
    EXPECT_EQ(peer.WaitLine(seen(u"ann"_qs)), seen(u"ann"_qs) + u"dnd dnd only you"_qs);
    EXPECT_TRUE(client.sent.contains(u"to=\"%1\""_qs.arg(peer.Jid)));
}

TEST_F(OwnPresence, PriorityAndPictureGoOut)
{
    pair(u"ben"_qs);
    ContactClient client(programFile(u"defaults.xml"_qs));
    ASSERT_TRUE(client.Login(prosody(), u"ben"_qs, u"pw"_qs, false));
    // The avatar hash is set before sending, so the presence carries it twice: as a vcard-temp
    // update photo and as a jabber:x:avatar hash.
    client.session->CurrentProfile->AvatarHash = u"0123456789abcdef0123456789abcdef01234567"_qs;
    QStringList before;
    // Listeners of "/session/before_presence" get the outgoing element before it is written. The
    // nick added here goes out in the stanza, after the avatar children.
    client.session->RegisterHandler(u"/session/before_presence"_qs, [&](const QString&, TXMLTag* e) {
        e->AddTextChild(u"nick"_qs, u"Benny"_qs);
        before << e->AsXML();
    });
    // With an empty show and priority -1, the stanza carries priority 0, and the contact logs it
    // as plain available with status "here".
    client.session->SendOwnPresence(QString(), u"here"_qs, -1);
    ASSERT_TRUE(WaitFor([&] { return client.sent.contains(u"<status>here</status>"_qs); }));
    EXPECT_TRUE(client.sent.contains(u"<priority>0</priority>"_qs)) << client.sent;
    ASSERT_EQ(before.size(), 1);
    EXPECT_TRUE(before[0].contains(u"<x xmlns=\"vcard-temp:x:update\"><photo>0123456789abcdef0123456789abcdef01234567"
                                   "</photo></x><x xmlns=\"jabber:x:avatar\"><hash>0123456789abcdef0123456789abcdef01234567"
                                   "</hash></x><nick>Benny</nick>"_qs))
        << before[0];
    // What listeners added went out with it.
    EXPECT_TRUE(client.sent.contains(u"</x><nick>Benny</nick></presence>"_qs)) << client.sent;
    // The first presence clears FirstPresencePending and raises "/session/presence".
    EXPECT_FALSE(client.session->FirstPresencePending);
    EXPECT_TRUE(client.sessionEvents.contains(u"/session/presence"_qs));
    EXPECT_EQ(peer.WaitLine(seen(u"ben"_qs)), seen(u"ben"_qs) + u"available - here"_qs);
}

TEST_F(OwnPresence, BlockingStopsTheContactOnTheServerAndLastsAcrossLogins)
{
    pair(u"cat"_qs);
    {
        ContactClient client(programFile(u"defaults.xml"_qs));
        ASSERT_TRUE(client.Login(prosody(), u"cat"_qs, u"pw"_qs));
        // Waiting until the contact has seen the user online makes the later "unavailable" line a
        // result of the block.
        ASSERT_FALSE(peer.WaitLine(seen(u"cat"_qs) + u"available"_qs).isNull());
        // With a stream up, blocking also goes to the server, which sends the contact an
        // "unavailable" and drops the contact's messages. Locally, the block covers the contact's
        // full address with any resource.
        client.session->BlockAddress(TJabberID(peer.Jid));
        EXPECT_TRUE(client.session->AddressBlocked(peer.Jid + u"/peer"_qs));
        // The server tells the contact we left and keeps its messages away.
        EXPECT_FALSE(peer.WaitLine(seen(u"cat"_qs) + u"unavailable"_qs).isNull());
        peer.Send(u"raw <message to='cat@localhost' type='chat'><body>buy now</body></message>"_qs);
        // Half a second for the message to arrive if the server let it through.
        Settle(500);
        EXPECT_FALSE(client.received.contains(u"buy now"_qs));
        client.Logout();
    }

    // The server forgets (another client unblocked); the local list does not.
    {
        // A second client on the same account clears the server's block list with an "unblock"
        // that names no items.
        ContactClient other(programFile(u"defaults.xml"_qs));
        ASSERT_TRUE(other.Login(prosody(), u"cat"_qs, u"pw"_qs, false));
        bool done = false;
        // The callback sets done for any outcome, so the wait ends on an answer, an error or a
        // timeout alike.
        TJabberIQ* iq = TJabberIQ::Create(*other.session, 10, [&](const QString&, TXMLTag*) { done = true; });
        iq->RequestType = u"set"_qs;
        iq->QueryNamespace = u"urn:xmpp:blocking"_qs;
        iq->QueryElement()->Name = u"unblock"_qs;
        iq->Submit();
        ASSERT_TRUE(WaitFor([&] { return done; }));
        other.Logout();
    }
    // Counted before the next login, so any "available" the contact logs after this comes from
    // that login.
    const int seenBefore = peer.CountLines(seen(u"cat"_qs) + u"available"_qs);
    ContactClient again(programFile(u"defaults.xml"_qs));
    ASSERT_TRUE(again.Login(prosody(), u"cat"_qs, u"pw"_qs));
    EXPECT_TRUE(again.session->AddressBlocked(peer.Jid));
    // At login, the locally stored address goes to the server in a block element ahead of the
    // first presence, so the contact never sees the user online.
    const qsizetype block = again.sent.indexOf(u"<block xmlns=\"urn:xmpp:blocking\"><item jid=\"%1\"/></block>"_qs.arg(peer.Jid));
    ASSERT_GE(block, 0) << again.sent;
    EXPECT_LT(block, again.sent.indexOf(u"<presence"_qs));
    Settle(500);
    EXPECT_EQ(peer.CountLines(seen(u"cat"_qs) + u"available"_qs), seenBefore);

    // Unblocked: the contact sees us again.
    again.session->UnblockAddress(TJabberID(peer.Jid));
    EXPECT_FALSE(again.session->AddressBlocked(peer.Jid));
    ASSERT_TRUE(WaitFor([&] { return peer.CountLines(seen(u"cat"_qs) + u"available"_qs) > seenBefore; }))
        << again.received;
}
