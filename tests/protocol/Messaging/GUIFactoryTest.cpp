// Events for messages shown outside a chat, the requests to the user
// interface, and the notifications.
#include "MessagingFixture.h"

#include "Messaging/ChatController.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/JabberEvent.h"
#include "Messaging/JabberMessage.h"
#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"

using namespace zeph;

namespace {

class Events : public MessagingFixture {
protected:
    void SetUp() override
    {
        MessagingFixture::SetUp();
        notify = std::make_unique<TNotifyController>(*session);
        notify->SetSession();
        notify->SetMainWindow(77);
        // The factory is handed a raw pointer to the notification controller, so TearDown resets
        // the factory before the controller.
        gui = std::make_unique<TGUIFactory>(*session, notify.get());
        gui->SetSession();
        gui->SetDelegate(&ui);
        unhandled = std::make_unique<TUnhandledResponder>(*session);
        // Each notify element becomes one string of handle, type and message joined by spaces. In
        // these tests type 3 goes with chat notices, 4 with messages, 6 with invitations, and 1
        // and 2 with online and offline.
        session->RegisterHandler(u"/session/notify"_qs, [this](const QString&, TXMLTag* e) {
            notices << e->GetAttribute(u"NotifyHandle") + u' ' + e->GetAttribute(u"NotifyType") + u' ' +
                           e->GetAttribute(u"NotifyMsg");
        });
    }
    void TearDown() override
    {
        // These are released in the reverse order of SetUp and before the base fixture runs, so
        // nothing built on the session outlives it.
        unhandled.reset();
        gui.reset();
        notify.reset();
        MessagingFixture::TearDown();
    }

    // Builds an event record straight from parsed XML. ParseXml's result is dereferenced without a
    // check, so every table entry must be well-formed.
    std::unique_ptr<TJabberEvent> build(const QString& xml)
    {
        auto record = std::make_unique<TJabberEvent>();
        record->Build(*session, *ParseXml(xml));
        return record;
    }

    RecordingDelegate ui;
    std::unique_ptr<TNotifyController> notify;
    std::unique_ptr<TGUIFactory> gui;
    std::unique_ptr<TUnhandledResponder> unhandled;
    QStringList notices;
};

}  // namespace

// Each case gives a message and the expected type, sender, caption and lines. Error records are
// checked only for the "ERROR: " caption prefix, because their full caption depends on the error
// child.
TEST_F(Events, Classification)
{
    const struct {
        const char* xml;
        int type;
        const char* from;
        const char* caption;
        QStringList lines;
    } cases[] = {
        {"<message from='room@conf.example.com' id='1'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite from='bob@example.com/r'><reason>join us</reason></invite></x><body>b</body></message>",
         TJabberEvent::etInvite, "bob@example.com/r", "room@conf.example.com", {u"join us"_qs}},
        {"<message from='bob@example.com/r'><x xmlns='jabber:x:conference' jid='r2@conf.example.com'/></message>",
         TJabberEvent::etInvite, "bob@example.com/r", "r2@conf.example.com", {}},
        {"<message from='bob@example.com/r'><x xmlns='jabber:x:invite'/></message>", TJabberEvent::etInvite,
         "bob@example.com/r", "bob@example.com/r", {}},
        {"<message from='bob@example.com/r'><body>take these</body><x xmlns='jabber:x:roster'>"
         "<item jid='a@example.com' name='A'/><item jid='a@b@c'/></x></message>",
         TJabberEvent::etRosterItems, "bob@example.com/r", "take these", {}},
        {"<message from='bob@example.com/r' type='headline'><subject>News\u202e</subject><body>line1\nline2</body>"
         "<x xmlns='jabber:x:oob'><url>http://x/</url><desc>d</desc></x></message>",
         TJabberEvent::etMessage, "bob@example.com/r", "News",
         {u"line1\nline2"_qs, u"This message contains a URL: "_qs, u"http://x/"_qs, u"d"_qs}},
        {"<message from='bob@example.com/r' type='error'><body>lost</body><error code='404' type='cancel'>"
         "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>",
         TJabberEvent::etMessage, "bob@example.com/r", "",
         {u"ERROR: item-not-found, Code=404"_qs, u"Original Message was:"_qs, u"lost"_qs}},
        {"<message from='bob@example.com/r' type='error'><body>lost</body></message>", TJabberEvent::etMessage,
         "bob@example.com/r", "", {u"ERROR: , Code="_qs, u"Original Message was:"_qs, u"lost"_qs}},
        {"<message from='room@conf.example.com/x' type='groupchat'><body>all</body></message>", TJabberEvent::etNone,
         "", "", {}},
        // Only a room vouches for an inviter; anyone else is the inviter.
        {"<message from='mallory@evil.example/x'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite from='boss@example.com'><reason>urgent</reason></invite></x><body>b</body></message>",
         TJabberEvent::etInvite, "mallory@evil.example/x", "mallory@evil.example/x", {u"urgent"_qs}},
        // A room's private message carries an empty room-user element: no invitation.
        {"<message from='room@conf.example.com/bob'><x xmlns='http://jabber.org/protocol/muc#user'/>"
         "<body>psst</body></message>",
         TJabberEvent::etMessage, "room@conf.example.com/bob", "", {u"psst"_qs}},
        // An invitation that bounced is an error.
        {"<message from='room@conf.example.com' type='error'><x xmlns='http://jabber.org/protocol/muc#user'>"
         "<invite to='bob@example.com'/></x><error code='405' type='cancel'/></message>",
         TJabberEvent::etMessage, "room@conf.example.com", "", {u"ERROR: , Code=405"_qs, u"Original Message was:"_qs, QString()}},
    };
    // Each expectation streams the case's XML, so a failure names the message that broke.
    for (const auto& c : cases) {
        const auto record = build(QString::fromUtf8(c.xml));
        EXPECT_EQ(record->EventType, c.type) << c.xml;
        EXPECT_EQ(record->From, QString::fromUtf8(c.from)) << c.xml;
        // The two error cases with an error child would give a caption such as "ERROR:
        // item-not-found"; the one without it is checked exactly below.
        if (record->IsError)
            EXPECT_TRUE(record->Caption.startsWith(u"ERROR: ")) << c.xml;
        else
            EXPECT_EQ(record->Caption, QString::fromUtf8(c.caption)) << c.xml;
        EXPECT_EQ(record->Lines, c.lines) << c.xml;
    }
    // Of the two roster items, the one with address a@b@c is not kept, leaving a single key.
    const auto roster = build(QString::fromUtf8(cases[3].xml));
    EXPECT_EQ(roster->Items.keys(), QStringList{u"a@example.com"_qs});
    // With no error child there is no condition name and no code, so the caption falls back to
    // "ERROR: Unknown Error" while the first line reads "ERROR: , Code=".
    const auto error = build(QString::fromUtf8(cases[6].xml));
    EXPECT_EQ(error->Caption, u"ERROR: Unknown Error"_qs);
    // The notice names who really sent it.
    inject(QString::fromUtf8(cases[8].xml));
    // The injected invitation from mallory claims boss as inviter. The notice names mallory's bare
    // address, without the "/x" resource.
    EXPECT_TRUE(notices.contains(u"77 6 Invite from mallory@evil.example"_qs)) << notices.join(u" | ").toStdString();
}

TEST_F(Events, DelayedEventsKeepTheirStamp)
{
    // The stamp is given in UTC, and the record is expected to hold it converted to local time,
    // with Delayed set.
    const auto record = build(u"<message from='bob@example.com/r'><body>b</body>"
                              "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>"_qs);
    EXPECT_TRUE(record->Delayed);
    EXPECT_EQ(record->Time, QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC).toLocalTime());
}

TEST_F(Events, ChatsOpenUnlessHeldBackAndHeldBackChatsStayAlive)
{
    // Carol has no roster entry, so the expected window name is the part of the address before
    // "@".
    inject(u"<message from='bob@example.com/r' type='chat' id='c1'><body>hi</body></message>"_qs);
    EXPECT_EQ(ui.calls, QStringList{u"open bob@example.com/r bob"_qs});

    // Busy: a new chat becomes an event that keeps the chat alive.
    session->Prefs().SetBool(u"queue_dnd_chats"_qs, true);
    // Both the preference and the "dnd" show are set. With them, a new chat is queued as an event
    // instead of reaching the delegate.
    session->Show = u"dnd"_qs;
    ui.calls.clear();
    inject(u"<message from='carol@example.com/r' type='chat' id='c2'><body>hi</body></message>"_qs);
    EXPECT_TRUE(ui.calls.isEmpty());
    TChatController* chat = session->ChatList().FindChat(u"carol@example.com"_qs, u"r"_qs);
    ASSERT_TRUE(chat);
    // The queued event is the chat's only holder here, so the count is exactly 1.
    EXPECT_EQ(chat->RefCount(), 1);
    ASSERT_EQ(gui->Events().size(), 1u);
    EXPECT_EQ(gui->Events().front()->EventType, TJabberEvent::etChat);
    EXPECT_FALSE(gui->Events().front()->Element()) << "the message waits in the chat";
    EXPECT_EQ(notices.last(), u"77 3 Chat with carol@example.com"_qs);

    // Opening the event opens the window; the event lets the chat go.
    gui->OpenEvent(0);
    EXPECT_EQ(ui.calls, QStringList{u"open carol@example.com/r carol"_qs});
    EXPECT_TRUE(gui->Events().empty());

    // Offline messages (any delay form) are held back when so chosen.
    session->Show.clear();
    session->Prefs().SetBool(u"queue_offline"_qs, true);
    ui.calls.clear();
    inject(u"<message from='dan@example.com/r' type='chat' id='c3'><body>hi</body>"
           "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>"_qs);
    EXPECT_TRUE(ui.calls.isEmpty());
    ASSERT_EQ(gui->Events().size(), 1u);
    TChatController* dan = session->ChatList().FindChat(u"dan@example.com"_qs, u"r"_qs);
    ASSERT_TRUE(dan);
    // Dropping the only event releases the chat's last reference, so the chat list no longer finds
    // it.
    gui->DropEvent(0);
    EXPECT_FALSE(session->ChatList().FindChat(u"dan@example.com"_qs, u"r"_qs)) << "nobody holds it any more";
}

TEST_F(Events, MessagesBecomeNotifiedEventsWithDisplayedNoticesAndLog)
{
    addContact(u"bob@example.com"_qs, u"both"_qs, u"Bobby B"_qs);
    // The roster push may make the session write; settling and then clearing leaves only what the
    // next message causes.
    settledSent();
    clearSent();
    QStringList logged;
    // The log element carries nick, direction and body; the expected nick is the roster name
    // "Bobby B", not the address.
    session->RegisterHandler(u"/log/logger"_qs, [&](const QString&, TXMLTag* e) {
        logged << e->GetAttribute(u"nick") + u' ' + e->GetAttribute(u"dir") + u' ' + e->SelectText(u"/logger/body"_qs);
    });
    notices.clear();
    inject(u"<message from='bob@example.com/r' id='n1'><body>note</body>"
           "<x xmlns='jabber:x:event'><displayed/></x></message>"_qs);
    EXPECT_EQ(notices, QStringList{u"77 4 Msg from bob@example.com"_qs});
    EXPECT_EQ(logged, QStringList{u"Bobby B in note"_qs});
    // The only write expected is a displayed event sent back to the sender's full address. The 300
    // ms wait lets it arrive before counting.
    const auto sent = settledSent(300);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->GetAttribute(u"to"), u"bob@example.com/r"_qs);
    EXPECT_TRUE(sent[0]->SelectFirst(u"/message/x[@xmlns=\"jabber:x:event\"]/displayed"_qs));

    inject(u"<message from='bob@example.com/r' id='n2'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<invite from='carol@example.com'/></x><body>b</body></message>"_qs);
    // Bob is no room: whom he claims to pass on is not believed.
    EXPECT_EQ(notices.last(), u"77 6 Invite from bob@example.com"_qs);
    // Both invitations reuse id n2, and the second still raises a notice. Coming from a room, it
    // names carol as the inviter.
    inject(u"<message from='room@conference.example.com' id='n2'><x xmlns='http://jabber.org/protocol/muc#user'>"
           "<invite from='carol@example.com'/></x><body>b</body></message>"_qs);
    EXPECT_EQ(notices.last(), u"77 6 Invite from carol@example.com"_qs);

    // Extended addresses open the chat besides.
    ui.calls.clear();
    // The empty addresses element is enough to open the chat window as well as notify.
    inject(u"<message from='bob@example.com/r' id='n3'><body>b</body>"
           "<addresses xmlns='http://jabber.org/protocol/address'/></message>"_qs);
    EXPECT_EQ(ui.calls, QStringList{u"open bob@example.com/r bob"_qs});
}

TEST_F(Events, RequestsToTheUserInterface)
{
    session->RaiseEvent(u"/session/gui/reg-not-supported"_qs, nullptr);
    session->RaiseEvent(u"/session/gui/prefs-write-error"_qs, nullptr);
    addContact(u"bob@example.com"_qs, u"both"_qs);
    const TXMLTagPtr presError = ParseXml(u"<presence from='bob@example.com' type='error'/>"_qs);
    const TXMLTagPtr strangerError = ParseXml(u"<presence from='nobody@example.com' type='error'/>"_qs);
    // The first raise expects no delegate call while the preference is off. After it is on, only
    // bob, a roster contact, yields an "invalid" call; the stranger yields none.
    session->RaiseEvent(u"/session/gui/pres-error"_qs, presError.get());  // "roster_pres_errors" is off
    session->Prefs().SetBool(u"roster_pres_errors"_qs, true);
    session->RaiseEvent(u"/session/gui/pres-error"_qs, presError.get());
    session->RaiseEvent(u"/session/gui/pres-error"_qs, strangerError.get());
    EXPECT_EQ(ui.calls, (QStringList{u"error Your authentication mechanism does not support registration."_qs,
                                     u"error There was an error attempting to save your options. Another process "
                                     "may be accessing your options file. Some options may be lost. "_qs,
                                     u"invalid bob@example.com"_qs}));
}

TEST_F(Events, TheBlockedListFollowsBlockAndUnblock)
{
    // Blocking the same address twice leaves one entry, and unblocking an address never blocked
    // changes nothing.
    session->BlockAddress(TJabberID(u"bob@example.com"_qs));
    session->BlockAddress(TJabberID(u"bob@example.com"_qs));
    session->UnblockAddress(TJabberID(u"nobody@example.com"_qs));
    EXPECT_EQ(gui->Blocked(), QStringList{u"bob@example.com"_qs});
    session->UnblockAddress(TJabberID(u"bob@example.com"_qs));
    EXPECT_TRUE(gui->Blocked().isEmpty());
}

TEST_F(Events, PresenceNotificationsNameContactsAndSkipTheBlocked)
{
    // The contact name holds a direction override. The expected notice reads "Bob evil", so the
    // override is dropped from the text.
    addContact(u"bob@example.com"_qs, u"both"_qs, u"Bob \u202eevil"_qs);
    addContact(u"eve@example.com"_qs, u"both"_qs);
    session->BlockAddress(TJabberID(u"eve@example.com"_qs));
    notices.clear();
    online(u"bob@example.com/r"_qs);
    online(u"bob@example.com/s"_qs);  // already online: no second notice
    online(u"eve@example.com/r"_qs);
    online(u"stranger@example.com/r"_qs);
    inject(u"<presence from='bob@example.com/r' type='unavailable'/>"_qs);
    inject(u"<presence from='bob@example.com/s' type='unavailable'/>"_qs);
    // Expected: one online notice for bob despite two resources, none for blocked eve, the local
    // part for the unlisted stranger, and a single offline notice, only after both of bob's
    // resources have gone.
    EXPECT_EQ(notices, (QStringList{u"77 1 Bob evil is now online."_qs, u"77 1 stranger is now online."_qs,
                                    u"77 2 Bob evil is now offline."_qs}));
}

TEST_F(Events, AQueueThatFilledUpIsToldOnce)
{
    // The loop runs from 0 to kMaxQueuedPerChat + 5 inclusive, which is kMaxQueuedPerChat + 6
    // messages and so past the per-chat limit.
    for (int i = 0; i <= TJabberChatList::kMaxQueuedPerChat + 5; ++i)
        inject(QStringLiteral("<message from='ivy@example.com/r' type='chat' id='%1'><body>x</body></message>").arg(i));
    // The filter counts notices containing type 12; exactly one is allowed however far past the
    // limit the queue goes.
    EXPECT_EQ(notices.filter(u" 12 "_qs).size(), 1) << notices.join(u'\n');
}

TEST_F(Events, EventsKeptUnseenAreBoundedInBytes)
{
    // Each message weighs about 1 MiB; together far more than the bound.
    const QString body(512 * 1024, u'x');
    // A QString of 512 Ki characters is 1 MiB in UTF-16, so a bound of 8 MiB would give 8 + 16 =
    // 24 messages.
    const int count = int(TGUIFactory::kMaxEventBytes / (1024 * 1024)) + 16;
    for (int i = 0; i < count; ++i)
        inject(u"<message from='bob@example.com/r' id='big%1'><body>%2</body></message>"_qs.arg(i).arg(body));
    const auto& events = gui->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_LT(int(events.size()), count);
    qsizetype kept = 0;
    for (const auto& e : events)
        kept += e->Element() ? MessageWeight(*e->Element()) : 0;
    EXPECT_LE(kept, TGUIFactory::kMaxEventBytes);
    // The oldest go first.
    EXPECT_EQ(events.back()->ID, u"big%1"_qs.arg(count - 1));
}
