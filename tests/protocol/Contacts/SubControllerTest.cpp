// Subscription requests and refusals between the client and slixmpp
// contacts, through Prosody.
#include "Contacts/SubController.h"

#include "ContactsHarness.h"
#include "SettingsFixture.h"
#include "TrustedServer.h"

using namespace zeph;
using namespace zephtest;

namespace {

// One Prosody server is started once for all cases, with no preset accounts. Each case adds its
// own accounts.
TProsodyServer& prosody()
{
    static TProsodyServer server;
    static const bool started = StartTrusted(server);
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

class Subscriptions : public SettingsFixture {
protected:
    // A fresh pair of accounts for each case.
    std::pair<QString, QString> accounts()
    {
        ++pair_;
        const QString user = u"user%1"_qs.arg(pair_);
        const QString peer = u"peer%1"_qs.arg(pair_);
        EXPECT_TRUE(prosody().AddUser(user, u"pw"_qs));
        EXPECT_TRUE(prosody().AddUser(peer, u"pw"_qs));
        return {user, peer};
    }
    static int pair_;
};

int Subscriptions::pair_ = 0;

}  // namespace

// Each row sets s10n_auto_accept, lets the peer ask for the user's presence, and checks the
// outcome. It checks whether the request reaches the window, what presences the peer gets back,
// how the peer then holds the user, and in which group the peer sits on the user's side.
TEST_F(Subscriptions, AutoAcceptModesAgainstAPeer)
{
    const struct {
        int mode;
        bool userSeesPeer;      // the user subscribed to the peer before
        bool asked;             // the request reaches the window
        QString peerGets;       // what the peer receives from the user, in order
        QString peerHolds;      // the user's item in the peer's roster afterwards
        QString userGroup;      // group of the peer's item at the user's
    } cases[] = {
        {0, false, true, QString(), u"none subscribe"_qs, QString()},
        {1, false, true, QString(), u"none subscribe"_qs, QString()},
        {1, true, false, u"subscribed"_qs, u"both -"_qs, QString()},
        // Accepted at once; the request back follows the new item.
        {2, false, false, u"subscribed subscribe"_qs, u"both -"_qs, u"Friends"_qs},
        {3, false, false, u"unsubscribed"_qs, u"none -"_qs, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto [user, peerUser] = accounts();
        ContactPeer peer;
        // The peer accepts requests, which lets the return request in mode 2 complete, so the peer
        // holds the user with 'both'.
        ASSERT_TRUE(peer.Start(prosody(), peerUser, u"pw"_qs, {u"--authorize"_qs, u"yes"_qs})) << peer.Log();
        ContactClient client(programFile(u"defaults.xml"_qs));
        client.session->Prefs().SetInt(u"s10n_auto_accept"_qs, c.mode);
        // The controller exists before login, so it sees the request when it arrives.
        TSubController controller(*client.session);
        ASSERT_TRUE(client.Login(prosody(), user, u"pw"_qs));
        TJabberRoster& roster = client.session->Roster();
        if (c.userSeesPeer) {
            roster.AddItem(peer.Jid, QString(), QString(), true);
            ASSERT_TRUE(WaitFor([&] {
                const TJabberRosterItem* i = roster.Find(peer.Jid);
                return i && i->Subscription == u"to"_qs;
            }));
        }

        peer.Send(u"subscribe "_qs + user + u"@localhost"_qs);
        if (c.asked) {
            ASSERT_TRUE(WaitFor([&] { return !client.requests.isEmpty(); }));
            // Servers pass requests on from the bare address.
            EXPECT_EQ(client.requests, QStringList{peer.Jid});
        } else {
            // The expected presence types are waited for one after another, in the order given by
            // peerGets.
            for (const QString& type : c.peerGets.split(u' ', Qt::SkipEmptyParts))
                EXPECT_FALSE(peer.WaitLine(u"PRESENCE "_qs + user + u"@localhost "_qs + type + u' ').isNull())
                    << type << "\n" << peer.Lines().join(u'\n') << "\n" << client.sent;
        }
        // After the pause, the request window must be empty exactly in the cases handled
        // automatically.
        Settle(300);
        EXPECT_EQ(client.requests.isEmpty(), !c.asked);
        QString held;
        // Takes the second and third space-separated fields of the peer's roster line for the
        // user, such as "both -".
        for (const QString& item : peer.Roster())
            if (item.startsWith(user + u"@localhost "_qs))
                held = item.section(u' ', 1, 2);
        EXPECT_EQ(held, c.peerHolds);
        const TJabberRosterItem* item = roster.Find(peer.Jid);
        EXPECT_EQ(item ? item->Groups.value(0) : QString(), c.userGroup);
        // unsubscribed goes out exactly once in mode 3 and never in the other modes.
        EXPECT_EQ(peer.CountLines(u"PRESENCE "_qs + user + u"@localhost unsubscribed "_qs), c.mode == 3 ? 1 : 0);
    }
}

TEST_F(Subscriptions, RequestsFromBlockedAddressesAreDropped)
{
    const auto [user, peerUser] = accounts();
    ContactPeer peer;
    ASSERT_TRUE(peer.Start(prosody(), peerUser, u"pw"_qs));
    ContactClient client(programFile(u"defaults.xml"_qs));
    TSubController controller(*client.session);
    ASSERT_TRUE(client.Login(prosody(), user, u"pw"_qs));
    client.session->BlockAddress(TJabberID(peer.Jid));
    client.session->Prefs().SetInt(u"s10n_auto_accept"_qs, 2);
    // Sent straight, as a server without a block list would pass it.
    TXMLTagPtr packet = ParseXml(u"<presence type='subscribe' from='%1/peer'/>"_qs.arg(peer.Jid));
    client.session->RaiseEvent(u"/filter"_qs, packet.get());
    Settle(300);
    EXPECT_TRUE(client.requests.isEmpty());
    EXPECT_FALSE(client.sent.contains(u"subscribed"_qs));
}

// A refusal with no request pending shows nothing. A refusal of the request sent by AddItem calls
// OnNotGranted with the message, and the contact is removed locally and from the peer's roster on
// the server.
TEST_F(Subscriptions, RefusalShowsOnlyForAPendingRequest)
{
    const auto [user, peerUser] = accounts();
    ContactPeer peer;
    ASSERT_TRUE(peer.Start(prosody(), peerUser, u"pw"_qs, {u"--authorize"_qs, u"no"_qs}));
    ContactClient client(programFile(u"defaults.xml"_qs));
    TSubController controller(*client.session);
    QStringList shown;
    controller.OnNotGranted = [&](const QString& text) { shown << text; };
    ASSERT_TRUE(client.Login(prosody(), user, u"pw"_qs));

    // Not asked: a refusal out of the blue shows nothing.
    peer.Send(u"unsubscribed "_qs + user + u"@localhost"_qs);
    Settle(500);
    EXPECT_TRUE(shown.isEmpty());

    TJabberRoster& roster = client.session->Roster();
    roster.AddItem(peer.Jid, QString(), u"Friends"_qs, true);
    ASSERT_TRUE(WaitFor([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringList{u"The contact: %1 did not grant your subscription request.\r\nThis user may not exist."_qs.arg(peer.Jid)});
    // And the contact leaves the roster, on the server too.
    ASSERT_TRUE(WaitFor([&] { return !roster.Find(peer.Jid); }));
    for (const QString& item : peer.Roster())
        EXPECT_FALSE(item.startsWith(user)) << item;
}

TEST(SubscriptionSenders, NothingGoesOutWithoutAStream)
{
    QTemporaryDir dir;
    // The session is never connected, so the three senders must not open a stream of their own.
    TJabberSession session(dir.filePath(u"defaults.xml"_qs));
    SendSubscribe(session, u"a@example.com"_qs);
    SendSubscribed(session, u"a@example.com"_qs);
    SendUnsubscribed(session, u"a@example.com"_qs);
    EXPECT_FALSE(session.HasStream());
}
