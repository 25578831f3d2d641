// Messages and services against a real Prosody (with "disco", "private" and
// "offline") and slixmpp correspondents.
#include "PeerHarness.h"

#include "Messaging/JabberMessage.h"
#include "TrustedServer.h"

using namespace zeph;

namespace {

// Starts one Prosody server for the whole suite and, for each test, three new accounts whose names
// carry a per-test round number, so no roster, offline store or private storage carries over from
// an earlier test. Only the user and the friend list each other in their rosters, with
// subscription "both"; the stranger is in neither roster. Each test logs in a MessagingClient,
// starts slixmpp peers that send commands or raw stanzas, and then waits for session state, GUI
// events, notices or the peers' output lines. If the server cannot start, the stored error makes
// every SetUp assertion fail instead of letting the test reach a null server. TearDown stops the
// peers, then destroys the client, which logs out, and only then closes the configuration.
class WithPeers : public SettingsFixture {
protected:
    static void SetUpTestSuite()
    {
        server = new zephtest::TProsodyServer;
        zephtest::TProsodyOptions options;
        // Besides disco, the offline store holds messages sent to the logged-out user in
        // OfflineMessagesCarryOnlyTheNewStampAndCanWait, and private storage holds what
        // ServerStoredPreferencesComeAfterEachLogin writes.
        options.ExtraModules = QStringList{u"disco"_qs, u"private"_qs, u"offline"_qs, u"lastactivity"_qs};
        if (!StartTrusted(*server, options)) {
            // The error is read before the server is deleted, and the pointer is set to null so
            // that SetUp and TearDown see that no server exists.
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
        // An ASSERT here ends this test only; each later test in the suite fails the same way and
        // shows the stored error.
        ASSERT_TRUE(server) << failure.toStdString();
        // Round 3, for example, gives zeph3, friend3 and stranger3, which are accounts no earlier
        // test used.
        ++round;
        me = QStringLiteral("zeph%1").arg(round);
        friendName = QStringLiteral("friend%1").arg(round);
        strangerName = QStringLiteral("stranger%1").arg(round);
        const QString domain = u'@' + server->Domain();
        for (const QString& user : {me, friendName, strangerName})
            ASSERT_TRUE(server->AddUser(user, u"pw"_qs));
        // Rosters are written straight into the server's store before either account first logs
        // in. The stranger is left out of both rosters, and the tests rely on that.
        ASSERT_TRUE(WriteRosterItems(*server, me, {friendName + domain + u" both"_qs}));
        ASSERT_TRUE(WriteRosterItems(*server, friendName, {me + domain + u" both"_qs}));
        client = std::make_unique<MessagingClient>(programFile(u"user.xml"_qs));
    }

    void TearDown() override
    {
        // Peers are stopped first; client.reset() then logs out through ~MessagingClient before
        // the configuration is closed.
        friendPeer.Stop();
        strangerPeer.Stop();
        client.reset();
        CloseConfig();
        SettingsFixture::TearDown();
    }

    bool login() { return client->Login(*server, me); }
    bool startFriend() { return friendPeer.Start(*server, friendName); }
    bool startStranger() { return strangerPeer.Start(*server, strangerName); }
    QString myFull() const { return client->FullAddress(); }
    QString myBare() const { return me + u'@' + server->Domain(); }
    TJabberSession& session() { return *client->session; }
    // Waits for the friend's presence to reach the client.
    bool friendOnline()
    {
        // Looks the presence up by bare address and empty resource. The wait ends once any
        // presence from the friend is stored.
        return WaitFor([&] { return session().PPDB().FindPres(TJabberID(friendPeer.Jid).BareForm(), QString()); });
    }

    // These are shared by every test in the suite; round only grows, so names stay unique for the
    // life of the server.
    static zephtest::TProsodyServer* server;
    static QString failure;
    static int round;
    QString me, friendName, strangerName;
    std::unique_ptr<MessagingClient> client;
    MessagePeer friendPeer;
    MessagePeer strangerPeer;
};

zephtest::TProsodyServer* WithPeers::server = nullptr;
QString WithPeers::failure;
int WithPeers::round = 0;

}  // namespace

TEST_F(WithPeers, EveryMessageTypeLandsWhereItShould)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(startFriend()) << friendPeer.Log().toStdString();
    ASSERT_TRUE(friendOnline());
    const QString to = myFull();
    const QString bare = TJabberID(friendPeer.Jid).BareForm();
    // Seven stanzas. The threaded chat and both delayed messages are expected in the friend's chat
    // queue; normal, untyped and headline messages are expected as GUI events; the groupchat
    // message from a non-room is expected to open nothing.
    friendPeer.Send(u"thread "_qs + to + u" chat t-1 first chat"_qs);
    friendPeer.Send(u"message "_qs + to + u" normal a note"_qs);
    friendPeer.Send(u"message "_qs + to + u" none untyped note"_qs);
    friendPeer.Send(u"message "_qs + to + u" headline news"_qs);
    friendPeer.Send(u"message "_qs + to + u" groupchat not a room"_qs);
    friendPeer.Send(u"delayed "_qs + to + u" legacy 2021-03-04T05:06:07+00:00 old form"_qs);
    friendPeer.Send(u"delayed "_qs + to + u" new 2021-03-04T05:06:08.500+00:00 new form"_qs);
    // Waits for exactly three queued chat messages, so that a stray extra one makes the wait fail
    // rather than pass.
    ASSERT_TRUE(WaitFor([&] {
        TChatController* chat = session().ChatList().FindChat(bare, u"peer"_qs);
        return chat && chat->Queue().size() == 3 && client->gui->Events().size() >= 3;
    })) << client->received.toStdString();

    TChatController* chat = session().ChatList().FindChat(bare, u"peer"_qs);
    // The first delegate call is the chat window opening for the friend's bare address with the
    // peer's resource.
    EXPECT_EQ(client->ui.calls.first(), u"open "_qs + bare + u"/peer "_qs + friendName);
    const TJabberMessage first(*chat->Queue()[0]);
    EXPECT_EQ(first.Body, u"first chat"_qs);
    EXPECT_EQ(first.Thread, u"t-1"_qs);
    const TJabberMessage old(*chat->Queue()[1]);
    EXPECT_TRUE(old.Delayed);
    // The legacy stamp has whole seconds only and is read as UTC; the client keeps it in local
    // time, so the comparison converts too.
    EXPECT_EQ(old.Time, QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC).toLocalTime());
    const TJabberMessage fresh(*chat->Queue()[2]);
    // The newer form keeps the fractional part: 08.500 becomes 8 s and 500 ms.
    EXPECT_EQ(fresh.Time, QDateTime(QDate(2021, 3, 4), QTime(5, 6, 8, 500), Qt::UTC).toLocalTime());

    QStringList kinds;
    for (const auto& e : client->gui->Events())
        kinds << QString::number(e->EventType) + u' ' + e->Lines.value(0);
    // Events keep the order they were sent in. Each is given as its event type followed by its
    // first line.
    EXPECT_EQ(kinds, (QStringList{u"1 a note"_qs, u"1 untyped note"_qs, u"1 news"_qs}));
    // Three events give only two "Msg from" notices, because the headline is the one without a
    // notice.
    EXPECT_EQ(client->notices.filter(u"4 Msg from "_qs).size(), 2) << "no notice for the headline";
    EXPECT_EQ(session().ChatList().Count(), 1) << "the room message opened nothing";
}

TEST_F(WithPeers, NoticesGoBackToTheFriendOnly)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(startFriend());
    ASSERT_TRUE(startStranger());
    ASSERT_TRUE(friendOnline());
    // The message asks for both delivered and displayed events. The friend sends e1 as chat and e2
    // as normal; the stranger sends e3 as normal.
    const QString ask = u"raw <message to='%1' id='%2' type='%3'><body>b</body><x xmlns='jabber:x:event'>"
                        "<delivered/><displayed/></x></message>"_qs;
    friendPeer.Send(ask.arg(myFull(), u"e1"_qs, u"chat"_qs));
    friendPeer.Send(ask.arg(myFull(), u"e2"_qs, u"normal"_qs));
    strangerPeer.Send(ask.arg(myFull(), u"e3"_qs, u"normal"_qs));
    // For e1, the chat message, only "delivered" comes back; the normal e2 gets both "delivered"
    // and "displayed", in that order.
    EXPECT_EQ(friendPeer.WaitLine(u"EVENT"_qs), u"EVENT "_qs + myFull() + u" delivered e1"_qs);
    EXPECT_EQ(friendPeer.WaitLine(u"EVENT"_qs), u"EVENT "_qs + myFull() + u" delivered e2"_qs);
    EXPECT_EQ(friendPeer.WaitLine(u"EVENT"_qs), u"EVENT "_qs + myFull() + u" displayed e2"_qs);
    // The two normal messages, the friend's and the stranger's, become events.
    ASSERT_TRUE(WaitFor([&] { return client->gui->Events().size() == 2; }));
    // A null line after 1500 ms means the stranger received no event report at all.
    EXPECT_TRUE(strangerPeer.WaitLine(u"EVENT"_qs, 1500).isNull()) << "a stranger learns nothing";
}

TEST_F(WithPeers, OfflineMessagesCarryOnlyTheNewStampAndCanWait)
{
    ASSERT_TRUE(startFriend());
    // Both messages go to the bare address while the user is logged out, so the server's offline
    // store keeps them.
    friendPeer.Send(u"message "_qs + myBare() + u" chat while you were out"_qs);
    friendPeer.Send(u"message "_qs + myBare() + u" normal a note too"_qs);
    // Gives the server time to store both before the login.
    Settle(500);
    // Set before login so that the offline chat message is held as an event instead of opening a
    // window.
    session().Prefs().SetBool(u"queue_offline"_qs, true);
    ASSERT_TRUE(login());
    ASSERT_TRUE(WaitFor([&] { return client->gui->Events().size() == 2; })) << client->received.toStdString();
    // On the wire, offline messages carry only the urn:xmpp:delay stamp and never the legacy one.
    EXPECT_TRUE(client->received.contains(u"urn:xmpp:delay"));
    EXPECT_FALSE(client->received.contains(u"jabber:x:delay"));
    const TJabberEvent& held = *client->gui->Events().front();
    EXPECT_EQ(held.EventType, TJabberEvent::etChat) << "held back, not opened";
    EXPECT_TRUE(held.Delayed);
    // The stamp is when the server stored the message, so it falls within the last two minutes and
    // is not in the future.
    EXPECT_LE(held.Time, QDateTime::currentDateTime());
    EXPECT_GT(held.Time, QDateTime::currentDateTime().addSecs(-120));
    // No delegate call means no chat window was opened.
    EXPECT_TRUE(client->ui.calls.isEmpty());
    // The held event is still bound to a chat whose queue has the one message.
    EXPECT_EQ(held.Chat()->Queue().size(), 1u);
    EXPECT_TRUE(client->gui->Events().back()->Delayed);
}

TEST_F(WithPeers, EveryResponderAnswersSlixmpp)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(startFriend());
    ASSERT_TRUE(startStranger());
    const QString to = myFull();

    const QString disco = friendPeer.Ask(u"disco "_qs + to, u"DISCO"_qs);
    ASSERT_FALSE(disco.isNull()) << friendPeer.Lines().join(u'\n').toStdString();
    // The peer reports the disco answer as a comma-separated feature list, a space, then
    // category/type/name.
    const QStringList features = disco.section(u' ', 0, 0).split(u',');
    EXPECT_TRUE(features.contains(u"urn:xmpp:time"_qs));
    EXPECT_TRUE(features.contains(u"jabber:iq:version"_qs));
    EXPECT_EQ(disco.section(u' ', 1), u"user/client/"_qs + me);
    // An unknown node comes back as item-not-found with the legacy code 404.
    EXPECT_EQ(friendPeer.Ask(u"disco "_qs + to + u" nonsense"_qs, u"DISCO-ERROR"_qs), u"item-not-found 404"_qs);

    // The version answer is name, version and OS, separated by '|'.
    EXPECT_EQ(friendPeer.Ask(u"version "_qs + to, u"VERSION"_qs),
              u"Corvane|"_qs + ReadFileVersion() + u'|' + OSDistributionName());

    const QString last = friendPeer.Ask(u"last "_qs + to, u"LAST"_qs);
    ASSERT_FALSE(last.isNull());
    // Below 600 s, because this is the client's own idle time since the session began.
    EXPECT_LT(last.toInt(), 600);
    // The server lets a stranger's query reach the full address; the client refuses.
    EXPECT_EQ(strangerPeer.Ask(u"last "_qs + to, u"LAST-ERROR"_qs), u"service-unavailable 503"_qs);

    const QString time = friendPeer.Ask(u"time "_qs + to, u"TIME"_qs);
    EXPECT_TRUE(time.contains(u"utc>") && time.contains(u"tzo>")) << time;
    EXPECT_TRUE(time.contains(u"urn:xmpp:time")) << time;
    const QString legacyTime = friendPeer.Ask(u"iqtime "_qs + to, u"IQTIME"_qs);
    EXPECT_TRUE(legacyTime.contains(u"jabber:iq:time") && legacyTime.contains(u"display")) << legacyTime;

    // A get in a namespace no responder knows must come back as a 501 error.
    const QString unknown = friendPeer.Ask(u"iq <iq type='get' to='"_qs + to + u"' id='u1'><query xmlns='urn:nope'/></iq>"_qs,
                                           u"IQ u1"_qs);
    EXPECT_TRUE(unknown.startsWith(u"error")) << unknown;
    EXPECT_TRUE(unknown.contains(u"feature-not-implemented")) << unknown;
    EXPECT_TRUE(unknown.contains(u"code=\"501\"")) << unknown;

    // Confirmation: asked, then accepted; asked again, then refused.
    friendPeer.Send(u"confirm "_qs + to + u" c-1 https://files.example.com/a GET"_qs);
    // Each confirmation question adds one answer callback to ui.answers. Calling it with true or
    // false answers the question.
    ASSERT_TRUE(WaitFor([&] { return client->ui.answers.size() == 1; }));
    EXPECT_EQ(client->ui.calls.last(),
              u"ask "_qs + friendPeer.Jid + u" GET https://files.example.com/a c-1"_qs);
    client->ui.answers[0](true);
    EXPECT_EQ(friendPeer.WaitLine(u"CONFIRM"_qs), u"CONFIRM accepted"_qs);
    friendPeer.Send(u"confirm "_qs + to + u" c-2 https://files.example.com/b POST"_qs);
    ASSERT_TRUE(WaitFor([&] { return client->ui.answers.size() == 2; }));
    client->ui.answers[1](false);
    EXPECT_EQ(friendPeer.WaitLine(u"CONFIRM"_qs), u"CONFIRM denied not-authorized 401"_qs);

    // At least five, not an exact count, because query notices are limited per sender and kind,
    // and the stranger's query may or may not add one.
    EXPECT_GE(client->notices.filter(u"11 "_qs).size(), 5) << client->notices.join(u'\n').toStdString();
}

TEST_F(WithPeers, ForgedAndWrappedSendersAreNotBelieved)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(startFriend());
    ASSERT_TRUE(startStranger());
    const QString friendBare = TJabberID(friendPeer.Jid).BareForm();
    // The server puts the real sender in.
    strangerPeer.Send(u"raw <message from='"_qs + friendPeer.Jid + u"' to='"_qs + myFull() +
                      u"' type='chat' id='forged'><body>from your friend</body></message>"_qs);
    // A carbon copy from a stranger passes the server unchanged.
    strangerPeer.Send(u"raw <message to='"_qs + myFull() + u"' type='chat' id='wrap'><received "
                      "xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'><message from='"_qs +
                      friendPeer.Jid + u"' to='"_qs + myBare() +
                      u"' type='chat'><body>wrapped</body></message></forwarded></received></message>"_qs);
    // Once this plain message arrives, the two earlier stanzas have been processed, since the same
    // peer sent all three in order.
    strangerPeer.Send(u"message "_qs + myFull() + u" chat last one"_qs);
    // The stranger's chat holds two messages: the forged one, which the server re-addressed as
    // from the stranger, and "last one". The wrapped carbon copy is not among them.
    ASSERT_TRUE(WaitFor([&] {
        TChatController* c = session().ChatList().FindChat(TJabberID(strangerPeer.Jid).BareForm(), u"peer"_qs);
        return c && c->Queue().size() == 2;
    })) << client->received.toStdString();
    EXPECT_TRUE(client->received.contains(u"urn:xmpp:carbons:2")) << "the wrapper arrived";
    // An empty resource means no chat for the friend's bare address at all.
    EXPECT_FALSE(session().ChatList().FindChat(friendBare, QString()));
    // No delegate call, such as opening a window or asking a question, may name the friend.
    for (const QString& call : client->ui.calls)
        EXPECT_FALSE(call.contains(friendBare)) << call;
}

TEST_F(WithPeers, PeerTextReachesCaptionsOnOneLine)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(startFriend());
    // The subject holds a right-to-left override (U+202E) and a next-line character (U+0085).
    friendPeer.Send(u"raw <message to='"_qs + myFull() +
                    u"' id='s1'><subject>pay\u202eVEI\u0085now</subject><body>line one\u0085line two</body>"
                    "</message>"_qs);
    ASSERT_TRUE(WaitFor([&] { return client->gui->Events().size() == 1; }));
    const TJabberEvent& e = *client->gui->Events().front();
    // The caption drops the override and turns the next-line character into a space, which gives
    // "payVEI now".
    EXPECT_EQ(e.Caption, u"payVEI now"_qs);
    EXPECT_EQ(e.Lines.value(0), u"line one\u0085line two"_qs) << "bodies stay as they came";
}

TEST_F(WithPeers, AControlCharacterGoingOutDoesNotEndTheStream)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(startFriend());
    // U+0001 is not allowed in XML 1.0.
    for (const QString& body : {u"pasted \u0001 control"_qs, u"still here"_qs}) {
        TJabberMessage out(friendPeer.Jid, QString(), body, u"chat"_qs);
        session().SendElement(out.GetTag());
    }
    // The control character leaves the client as U+FFFD, so the server has nothing to reject.
    EXPECT_EQ(friendPeer.WaitLine(u"MESSAGE"_qs), u"MESSAGE "_qs + myFull() + u" chat pasted \uFFFD control"_qs);
    EXPECT_EQ(friendPeer.WaitLine(u"MESSAGE"_qs), u"MESSAGE "_qs + myFull() + u" chat still here"_qs);
    // Gives the server time to close the stream if it were going to.
    Settle(300);
    // The stream must still be open after both sends.
    EXPECT_TRUE(session().HasStream());
}

TEST_F(WithPeers, DiscoveringAPeerAndForgettingItWhenItLeaves)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(startFriend());
    ASSERT_TRUE(friendOnline());
    QStringList infos;
    // Registered before GetEntity so that an info event sent at once is not missed. A null element
    // is recorded as a null address.
    session().RegisterHandler(u"/session/entity/info"_qs,
                              [&](const QString&, TXMLTag* e) { infos << (e ? e->GetAttribute(u"from") : QString()); });
    TJabberEntity* peer = session().EntityCache().GetEntity(friendPeer.Jid, session());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(WaitFor([&] { return !infos.isEmpty(); }));
    // Exactly one info event, from the friend's full address, so the discovery ran once.
    EXPECT_EQ(infos, QStringList{friendPeer.Jid});
    peer = session().EntityCache().Find(friendPeer.Jid);
    ASSERT_TRUE(peer);
    // The slixmpp peer announces http-auth, and its identity category is client.
    EXPECT_TRUE(peer->HasFeature(u"http://jabber.org/protocol/http-auth"_qs));
    EXPECT_EQ(peer->Category, u"client"_qs);

    friendPeer.Stop();
    // When the peer leaves, the cache entry for its full address has to go.
    ASSERT_TRUE(WaitFor([&] { return !session().EntityCache().Find(friendPeer.Jid); }));
}

TEST_F(WithPeers, ServerStoredPreferencesComeAfterEachLogin)
{
    ASSERT_TRUE(login());
    ASSERT_TRUE(WaitFor([&] { return !client->serverPrefs.isEmpty(); }));
    // On first login the private storage is still empty and comes back as a bare storage element.
    EXPECT_EQ(client->serverPrefs, QStringList{u"<storage xmlns=\"storage:imprefs\"/>"_qs}) << "nothing stored yet";
    ASSERT_TRUE(session().Prefs().ServerLayer());

    // Stored by another client of the user; seen at the next login.
    QStringList outcomes;
    // The callback records the event name and the type of the returned element, or only the name
    // and a space when no element comes back.
    TJabberIQ* store = TJabberIQ::Create(session(), 15, [&](const QString& event, TXMLTag* p) {
        outcomes << event + u' ' + (p ? p->GetAttribute(u"type") : QString());
    });
    store->RequestType = u"set"_qs;
    store->QueryNamespace = u"jabber:iq:private"_qs;
    // Builds storage/prefs/roster_font with value Serif under the jabber:iq:private query.
    store->QueryElement()
        ->AddChildNS(u"storage"_qs, u"storage:imprefs"_qs)
        ->AddChild(u"prefs"_qs)
        ->AddChild(u"roster_font"_qs)
        ->SetAttribute(u"value"_qs, u"Serif"_qs);
    store->Submit();
    ASSERT_TRUE(WaitFor([&] { return !outcomes.isEmpty(); }));
    // "xml result" means the server accepted the write.
    EXPECT_EQ(outcomes, QStringList{u"xml result"_qs});
    client->Logout();
    // Cleared so that the wait below can only end on the prefs fetched at the new login.
    client->serverPrefs.clear();
    ASSERT_TRUE(login());
    ASSERT_TRUE(WaitFor([&] { return !client->serverPrefs.isEmpty(); }));
    EXPECT_TRUE(client->serverPrefs[0].contains(u"roster_font"));
    // The stored value reaches the server layer of the preferences, not just the event.
    EXPECT_EQ(session().Prefs().ServerLayer()->GetValue(u"roster_font"_qs), u"Serif"_qs);
}
