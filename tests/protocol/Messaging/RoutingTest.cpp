// Where incoming messages land: chats (open or waiting), new chats, the event
// queue, nowhere. Against the session's real packet levels.
#include "MessagingFixture.h"

#include "Messaging/JabberMessage.h"
#include "Messaging/MsgList.h"
#include "Messaging/Responders.h"
#include "XML/JabberID.h"

#include <QRegularExpression>

using namespace zeph;

namespace {

enum class Chat { None, Waiting, Window };
enum class Block { Off, Listed, NonRosterOutside, NonRosterInside };
enum class Lands { Window, Waiting, NewChat, Event, Headline, Nowhere };

const char* name(Lands l)
{
    switch (l) {
    case Lands::Window: return "window";
    case Lands::Waiting: return "waiting chat";
    case Lands::NewChat: return "new chat";
    case Lands::Event: return "event";
    case Lands::Headline: return "headline";
    default: return "nowhere";
    }
}

// What the user of the program should see, from the description of the
// options, not from the routing's steps.
Lands expected(const QString& type, int treatment, Chat chat, Block block)
{
    // Blocked senders and every groupchat message go nowhere, whatever the chat state or
    // treatment; NonRosterInside falls through because the sender was added as a contact.
    if (block == Block::Listed || block == Block::NonRosterOutside || type == u"groupchat")
        return Lands::Nowhere;
    const Lands existing = chat == Chat::Window ? Lands::Window : Lands::Waiting;
    // An error goes into an existing chat if there is one, else it becomes an event; it never
    // opens a new chat.
    if (type == u"error")
        return chat == Chat::None ? Lands::Event : existing;
    if (type == u"chat")
        return chat == Chat::None ? Lands::NewChat : existing;
    // normal, untyped and headline: "msg_treatment" decides
    const Lands event = type == u"headline" ? Lands::Headline : Lands::Event;
    // Treatment 0 makes every normal, untyped or headline message an event or headline, even when
    // a chat with a window exists.
    if (treatment == 0)
        return event;
    // For treatments 1 and 2 an existing chat takes the message; without one, 1 opens a new chat
    // and 2 raises an event. Example: "normal", treatment 2, Chat::None gives Event; "headline",
    // treatment 1, Chat::Window gives Window.
    if (chat != Chat::None)
        return existing;
    return treatment == 1 ? Lands::NewChat : event;
}

class Routing : public MessagingFixture {
protected:
    void SetUp() override
    {
        MessagingFixture::SetUp();
        // The responder is built on the session after the base setup, and TearDown resets it
        // before the base tears down, so it never outlives the session.
        unhandled = std::make_unique<TUnhandledResponder>(*session);
        // Every event under "/session/gui/" is recorded; mid(13) strips that 13-character prefix,
        // so a "chat" event for message m1 becomes "chat m1". A null element leaves the id empty,
        // giving e.g. "queue-full ".
        session->RegisterHandler(QStringLiteral("/session/gui/"), [this](const QString& event, TXMLTag* e) {
            gui << event.mid(13) + u' ' + (e ? e->GetAttribute(u"id") : QString());
        });
    }
    void TearDown() override
    {
        unhandled.reset();
        MessagingFixture::TearDown();
    }

    QString message(const QString& from, const QString& type, const QString& id, const QString& body = u"hi"_qs)
    {
        // The sender goes inside double quotes and is HTML-escaped, so resources holding a quote
        // stay well formed. An empty type omits the attribute to make an untyped message; id and
        // body are inserted unescaped.
        return QStringLiteral("<message from=\"%1\"%2 id='%3'><body>%4</body></message>")
            .arg(from.toHtmlEscaped(), type.isEmpty() ? QString() : QStringLiteral(" type='%1'").arg(type), id,
                 body);
    }

    std::unique_ptr<TUnhandledResponder> unhandled;
    QStringList gui;  // "chat m1", "msgevent m2", ...
};

}  // namespace

// Crosses 6 types, 3 treatments, 3 chat states and 4 block modes: 216 cases. Each case gets its
// own sender, so no chat, contact or block entry leaks into the next. Failures are collected and
// reported together.
TEST_F(Routing, EveryTypeTreatmentChatAndBlockLandsWhereTheOptionsSay)
{
    const QStringList types{u"chat"_qs, u"normal"_qs, QString(), u"headline"_qs, u"error"_qs, u"groupchat"_qs};
    int n = 0;
    QStringList wrong;
    for (const QString& type : types)
        for (int treatment : {0, 1, 2})
            for (Chat chat : {Chat::None, Chat::Waiting, Chat::Window})
                for (Block block : {Block::Off, Block::Listed, Block::NonRosterOutside, Block::NonRosterInside}) {
                    ++n;
                    const QString bare = QStringLiteral("c%1@example.com").arg(n);
                    const QString id = QStringLiteral("m%1").arg(n);
                    // Both preferences are set on every pass because the previous case left its
                    // own values behind.
                    session->Prefs().SetInt(u"msg_treatment"_qs, treatment);
                    session->Prefs().SetBool(u"block_nonroster"_qs,
                                             block == Block::NonRosterOutside || block == Block::NonRosterInside);
                    // Adding the sender as a "both" contact puts it inside the roster, so
                    // non-roster blocking must not touch it.
                    if (block == Block::NonRosterInside)
                        addContact(bare, u"both"_qs);
                    if (block == Block::Listed)
                        session->BlockAddress(TJabberID(bare));
                    TChatController* existing = nullptr;
                    int shown = 0;
                    if (chat != Chat::None) {
                        // The chat is bound to the bare address with no resource, while the
                        // message comes from bare + "/r", so routing must match it by bare
                        // address.
                        existing = session->ChatList().AddChat(bare, QString());
                        ASSERT_TRUE(existing);
                        // The window callback only counts deliveries; a chat without a window
                        // keeps the message in its queue instead.
                        if (chat == Chat::Window)
                            existing->SetWindow(nullptr, [&shown](TXMLTag&) { ++shown; });
                    }
                    const int chatsBefore = session->ChatList().Count();
                    gui.clear();
                    inject(message(bare + u"/r"_qs, type, id));

                    // The outcome is read in a fixed order: window delivery, then growth of the
                    // existing queue, then a new chat holding one message and announced with "chat
                    // <id>", then an event or headline. Anything else counts as Nowhere.
                    Lands got = Lands::Nowhere;
                    TChatController* now = session->ChatList().FindChat(bare, u"r"_qs);
                    if (shown == 1)
                        got = Lands::Window;
                    else if (existing && existing->Queue().size() == 1)
                        got = Lands::Waiting;
                    else if (!existing && now && now->Queue().size() == 1 && gui.contains(u"chat "_qs + id))
                        got = Lands::NewChat;
                    else if (gui.contains(u"msgevent "_qs + id))
                        got = Lands::Event;
                    else if (gui.contains(u"headline "_qs + id))
                        got = Lands::Headline;
                    const Lands want = expected(type, treatment, chat, block);
                    // Exactly one place: no second chat, no event beside a chat.
                    const bool single = session->ChatList().Count() - chatsBefore == (got == Lands::NewChat ? 1 : 0) &&
                                        (got == Lands::Nowhere || got == Lands::Window ? gui.isEmpty()
                                                                                        : gui.size() == 1);
                    // The report holds the case's four inputs as numbers plus the recorded gui
                    // events, so a failing case can be reproduced.
                    if (got != want || !single)
                        wrong << QStringLiteral("type '%1' treatment %2 chat %3 block %4: %5, expected %6 (%7)")
                                     .arg(type)
                                     .arg(treatment)
                                     .arg(int(chat))
                                     .arg(int(block))
                                     .arg(QString::fromLatin1(name(got)), QString::fromLatin1(name(want)),
                                          gui.join(u", "));
                    // The window callback captures `shown` by reference; clearing it keeps it from
                    // running after this pass ends.
                    if (existing)
                        existing->ClearWindow();
                }
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u'\n').toStdString();
}

TEST_F(Routing, AChatTakesOnlyItsOwnAddress)
{
    TChatController* bob = session->ChatList().AddChat(u"bob@example.com"_qs, QString());
    // This resource holds a quote, an asterisk and a bracket, characters that matter to XML and to
    // patterns; matching must treat them literally.
    TChatController* odd = session->ChatList().AddChat(u"carol@example.com"_qs, u"a\"b*]"_qs);
    TChatController* star = session->ChatList().AddChat(u"dave@example.com"_qs, u"a*"_qs);
    ASSERT_TRUE(bob && odd && star);
    // The address is the bare form, a slash, and the resource as given.
    EXPECT_EQ(odd->Address(), u"carol@example.com/a\"b*]"_qs);

    const struct {
        QString from;
        TChatController* chat;  // the chat that must get it, or none
    } cases[] = {
        {u"bob@example.com/phone"_qs, bob},
        {u"BOB@Example.COM/phone"_qs, bob},             // not prepared by the sender's server
        {u"bob@example.com"_qs, bob},
        {u"bob@example.com.evil.org/x"_qs, nullptr},    // a longer domain is somebody else
        {u"bob@example.co"_qs, nullptr},
        {u"carol@example.com/a\"b*]"_qs, odd},
        {u"carol@example.com/a\"b"_qs, nullptr},        // another resource of carol
        {u"dave@example.com/ab"_qs, nullptr},           // "*" is no wildcard
        {u"dave@example.com/a*"_qs, star},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString id = QStringLiteral("s%1").arg(++n);
        // Queue sizes are taken before each message, so "got" means this message reached that
        // chat.
        std::map<TChatController*, size_t> before;
        for (TChatController* chat : {bob, odd, star})
            before[chat] = chat->Queue().size();
        inject(message(c.from, u"chat"_qs, id));
        for (TChatController* chat : {bob, odd, star}) {
            // Each of the three chats must grow only when it is the expected one, so a message
            // never reaches two chats or a wrong one.
            const bool got = chat->Queue().size() > before[chat];
            EXPECT_EQ(got, chat == c.chat) << c.from << " reached " << chat->Address();
        }
        // When no existing chat matches, a new chat is opened for the exact full address of the
        // sender, not for a near match.
        if (!c.chat) {
            // A chat of its own, for the address it really came from.
            const TJabberID sender(c.from);
            TChatController* own = session->ChatList().FindChat(sender.BareForm(), sender.Resource);
            ASSERT_TRUE(own) << c.from;
            EXPECT_EQ(own->Address(), sender.FullForm());
        }
    }
}

TEST_F(Routing, TheRouteOfASenderFollowsChatsAndRoomsAsTheyChange)
{
    // One sender, asked again after every change that moves its messages.
    const QString from = u"erin@example.com/desk"_qs;
    TChatController* bare = session->ChatList().AddChat(u"erin@example.com"_qs, QString());
    ASSERT_TRUE(bare);
    // The extra reference keeps the bare chat alive for the whole test; it is dropped at the end.
    bare->AddRef();
    int n = 0;
    // Each call sends a new "chat" message with ids r1, r2, ... from the same full address and
    // reports whether the given chat's queue grew.
    const auto lands = [&](TChatController* chat) {
        const size_t before = chat->Queue().size();
        inject(message(from, u"chat"_qs, u"r%1"_qs.arg(++n)));
        return chat->Queue().size() > before;
    };
    EXPECT_TRUE(lands(bare));
    // A chat bound to the "desk" resource matches the sender more closely than the bare chat.
    TChatController* full = session->ChatList().AddChat(u"erin@example.com"_qs, u"desk"_qs);
    ASSERT_TRUE(full);
    full->AddRef();
    EXPECT_TRUE(lands(full)) << "a chat bound to the full address takes over";
    // After this release the full chat no longer takes the sender's messages and the bare chat
    // does again.
    full->Release();
    EXPECT_TRUE(lands(bare)) << "and gives back when it goes";
    // The bare address turns out to be a room the user is in: the sender is
    // an occupant now, never the room's chat.
    session->AddJoinedRoom(u"erin@example.com"_qs, u"me"_qs);
    EXPECT_FALSE(lands(bare));
    // The occupant's chat is found by the room address and the nick as resource.
    TChatController* occupant = session->ChatList().FindChat(u"erin@example.com"_qs, u"desk"_qs);
    ASSERT_TRUE(occupant) << "the occupant got a chat of its own";
    EXPECT_NE(occupant, bare);
    EXPECT_TRUE(lands(occupant));
    bare->Release();
}

TEST_F(Routing, NoChatForAMissingOrUnusableSenderOrARoom)
{
    TChatController* room = session->ChatList().AddChat(u"room@conference.example.com"_qs, QString());
    const int before = session->ChatList().Count();
    // A message with no "from" attribute at all.
    inject(u"<message type='chat' id='x1'><body>from nobody</body></message>"_qs);
    // Two "@" signs make the address unparsable.
    inject(u"<message from='a@b@c' type='chat' id='x2'><body>bad</body></message>"_qs);
    inject(u"<message from='' type='chat' id='x3'><body>empty</body></message>"_qs);
    // No server name holds white space.
    inject(u"<message from=' ' type='chat' id='x5'><body>blank</body></message>"_qs);
    inject(u"<message from='bob@exa mple.com/r' type='chat' id='x6'><body>spaced</body></message>"_qs);
    // A groupchat message from the room must not enter the room's own chat queue either.
    inject(u"<message from='room@conference.example.com/nick' type='groupchat' id='x4'><body>all</body></message>"_qs);
    EXPECT_EQ(session->ChatList().Count(), before);
    EXPECT_TRUE(room->Queue().empty());
    // AddChat refuses an empty bare address and a bare "@", returning null.
    EXPECT_FALSE(session->ChatList().AddChat(QString(), QString()));
    EXPECT_FALSE(session->ChatList().AddChat(u"@"_qs, u"r"_qs));
    // SetJID with an empty address fails and leaves the old address in place.
    EXPECT_FALSE(room->SetJID(QString()));
    EXPECT_EQ(room->Address(), u"room@conference.example.com"_qs);
}

TEST_F(Routing, AnOccupantsNormalMessagesAndTypingNeverReachTheBareRoomsChat)
{
    const QString room = u"room@conference.example.com"_qs;
    session->AddJoinedRoom(room, u"me"_qs);
    TChatController* roomChat = session->ChatList().AddChat(room, QString());
    ASSERT_TRUE(roomChat);
    roomChat->AddRef();
    QStringList shown;
    roomChat->SetWindow(nullptr, [&](TXMLTag& m) { shown << m.GetAttribute(u"id"); });
    // Treatments 1 and 2 would normally route messages into an existing chat; even so, nothing
    // from an occupant may reach the room's chat. Each round sends an untyped message, a "normal"
    // one and a body-less typing notice, with ids such as o1, o1n and o1t.
    for (int treatment : {1, 2}) {
        SCOPED_TRACE(treatment);
        session->Prefs().SetInt(u"msg_treatment"_qs, treatment);
        const QString id = u"o%1"_qs.arg(treatment);
        inject(message(room + u"/bob"_qs, QString(), id));
        inject(message(room + u"/bob"_qs, u"normal"_qs, id + u'n'));
        inject(u"<message from='%1/bob' id='%2t'><x xmlns='jabber:x:event'><composing/><id>x</id></x></message>"_qs
                   .arg(room, id));
    }
    EXPECT_TRUE(shown.isEmpty()) << shown.join(u", ");
    // The occupant's own chat takes them (treatment 1 opened it).
    TChatController* bob = session->ChatList().FindChat(room, u"bob"_qs);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->Address(), room + u"/bob"_qs);
    roomChat->Release();
}

TEST_F(Routing, ForwardedContentIsTheOuterSendersOnly)
{
    TChatController* bob = session->ChatList().AddChat(u"bob@example.com"_qs, QString());
    // A stranger wraps a message "from bob" (XEP-0280/0297): nothing of it is bob's.
    const QString wrapped =
        u"<message from='mallory@evil.org/x' to='me@example.com/desk' type='chat' id='f1'>"
        "<received xmlns='urn:xmpp:carbons:2'><forwarded xmlns='urn:xmpp:forward:0'>"
        "<delay xmlns='urn:xmpp:delay' stamp='2001-01-01T00:00:00Z'/>"
        "<message from='bob@example.com/home' to='me@example.com' type='chat' id='inner'>"
        "<body>send money</body></message></forwarded></received>%1</message>"_qs;
    // The argument is empty, so the outer message carries no body of its own.
    inject(wrapped.arg(QString()));
    EXPECT_TRUE(bob->Queue().empty());
    EXPECT_FALSE(session->ChatList().FindChat(u"mallory@evil.org"_qs, u"x"_qs)) << "no body of its own: no chat";
    EXPECT_TRUE(gui.isEmpty()) << gui.join(u", ");

    // With a body of its own it is a message from the stranger, stamped now.
    inject(wrapped.arg(u"<body>hello</body>"_qs));
    EXPECT_TRUE(bob->Queue().empty());
    TChatController* mallory = session->ChatList().FindChat(u"mallory@evil.org"_qs, u"x"_qs);
    ASSERT_TRUE(mallory);
    ASSERT_EQ(mallory->Queue().size(), 1u);
    // The record is parsed from the element left in mallory's queue.
    const TJabberMessage record(*mallory->Queue().front());
    EXPECT_EQ(record.Body, u"hello"_qs);
    EXPECT_EQ(record.FromAddress, u"mallory@evil.org/x"_qs);
    // The inner message's delay stamp is not applied to the outer one: it is not marked delayed
    // and its time lies within a minute of now.
    EXPECT_FALSE(record.Delayed);
    EXPECT_LT(record.Time.secsTo(QDateTime::currentDateTime()), 60);
}

TEST_F(Routing, AWaitingChatSaysChatOnceThenUpdate)
{
    // The first message opens a waiting chat and is announced as "chat a"; the second goes into
    // the same chat and only announces "update-chat b".
    inject(message(u"eve@example.com/r"_qs, u"chat"_qs, u"a"_qs));
    inject(message(u"eve@example.com/r"_qs, u"chat"_qs, u"b"_qs));
    // A typing notice with no body adds no gui event and is not queued.
    inject(u"<message from='eve@example.com/r' type='chat' id='t'><x xmlns='jabber:x:event'><composing/>"
           "<id>a</id></x></message>"_qs);
    EXPECT_EQ(gui, (QStringList{u"chat a"_qs, u"update-chat b"_qs}));
    TChatController* chat = session->ChatList().FindChat(u"eve@example.com"_qs, u"r"_qs);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->Queue().size(), 2u) << "a typing notice waits for no window";

    // With a window, the typing notice goes there.
    QStringList shown;
    // Once a window is attached, messages go to its callback instead of the queue.
    chat->SetWindow(nullptr, [&](TXMLTag& m) { shown << m.GetAttribute(u"id"); });
    inject(u"<message from='eve@example.com/r' type='chat' id='t2'><x xmlns='jabber:x:event'><composing/>"
           "<id>b</id></x></message>"_qs);
    EXPECT_EQ(shown, QStringList{u"t2"_qs});
}

// With treatment 1, "n1" opens a chat and the untyped "n2" from the same full address joins it as
// an update, so only one chat exists.
TEST_F(Routing, NormalMessageOfTreatmentOneOpensExactlyOneChat)
{
    session->Prefs().SetInt(u"msg_treatment"_qs, 1);
    inject(message(u"fay@example.com/r"_qs, u"normal"_qs, u"n1"_qs));
    inject(message(u"fay@example.com/r"_qs, QString(), u"n2"_qs));
    EXPECT_EQ(session->ChatList().Count(), 1);
    EXPECT_EQ(gui, (QStringList{u"chat n1"_qs, u"update-chat n2"_qs}));
}

// The window callback drops the last reference while the chat is still delivering; routing must
// not use the chat after that.
TEST_F(Routing, AWindowThatClosesWhileTakingAMessageIsSafe)
{
    TChatController* chat = session->ChatList().AddChat(u"gus@example.com"_qs, QString());
    chat->AddRef();
    chat->SetWindow(nullptr, [chat](TXMLTag&) { chat->Release(); });
    inject(message(u"gus@example.com/r"_qs, u"chat"_qs, u"w1"_qs));
    EXPECT_FALSE(session->ChatList().FindChat(u"gus@example.com"_qs, QString())) << "released to zero: gone";
    // The next message opens a new chat.
    inject(message(u"gus@example.com/r"_qs, u"chat"_qs, u"w2"_qs));
    EXPECT_TRUE(session->ChatList().FindChat(u"gus@example.com"_qs, u"r"_qs));
}

TEST_F(Routing, ANewChatWhoseWindowOpensAndClosesAtOnceIsSafe)
{
    // A window that attaches to the new chat and goes again while the chat
    // is announced: the chat goes with it, and nothing of it is used after.
    session->RegisterHandler(u"/session/gui/chat"_qs, [this](const QString&, TXMLTag* m) {
        // The chat is found again from the announced element's sender, split into bare form and
        // resource.
        const TJabberID sender(m->GetAttribute(u"from"));
        if (TChatController* chat = session->ChatList().FindChat(sender.BareForm(), sender.Resource)) {
            chat->AddRef();
            chat->TakeQueue();
            chat->Release();
        }
    });
    inject(message(u"ivy@example.com/r"_qs, u"chat"_qs, u"c1"_qs));
    // After the announcement nothing remains: no chat and no queued message.
    EXPECT_EQ(session->ChatList().Count(), 0);
    EXPECT_EQ(session->ChatList().QueuedTotal(), 0);
}

TEST_F(Routing, FindChatFallsBackToTheResourcesOnlineBestFirst)
{
    // Two resources come online with values 1 and 5; a lookup without a resource must prefer the
    // one given 5.
    online(u"hal@example.com/low"_qs, 1);
    online(u"hal@example.com/high"_qs, 5);
    TChatController* low = session->ChatList().AddChat(u"hal@example.com"_qs, u"low"_qs);
    TChatController* high = session->ChatList().AddChat(u"hal@example.com"_qs, u"high"_qs);
    EXPECT_EQ(session->ChatList().FindChat(u"hal@example.com"_qs, QString()), high);
    EXPECT_EQ(session->ChatList().FindChat(u"hal@example.com"_qs, u"low"_qs), low);
    // A named resource with no chat of its own gets no fallback: the result is null.
    EXPECT_EQ(session->ChatList().FindChat(u"hal@example.com"_qs, u"other"_qs), nullptr);
}

TEST_F(Routing, DeliveredNoticesOnlyForThoseWhoMaySeeActivity)
{
    addContact(u"both@example.com"_qs, u"both"_qs);
    addContact(u"from@example.com"_qs, u"from"_qs);
    addContact(u"to@example.com"_qs, u"to"_qs);
    // The first settledSent() drains traffic left from setup, and clearSent() then starts an empty
    // record, so only notices from this test are collected.
    settledSent();
    clearSent();
    const QString ask = u"<message from='%1/r' type='%2' id='%3'><body>x</body>"
                        "<x xmlns='jabber:x:event'><delivered/></x></message>"_qs;
    inject(ask.arg(u"both@example.com"_qs, u"chat"_qs, u"d1"_qs));
    inject(ask.arg(u"from@example.com"_qs, u"normal"_qs, u"d2"_qs));
    inject(ask.arg(u"to@example.com"_qs, u"chat"_qs, u"d3"_qs));
    inject(ask.arg(u"stranger@example.com"_qs, u"chat"_qs, u"d4"_qs));
    inject(ask.arg(u"me@example.com"_qs, u"chat"_qs, u"d5"_qs));
    inject(ask.arg(u"both@example.com"_qs, u"error"_qs, u"d6"_qs));  // an error asks for nothing
    // A notice itself (it has an id) is not answered.
    inject(u"<message from='both@example.com/r' id='d7'><x xmlns='jabber:x:event'><delivered/><id>d1</id></x>"
           "<body>x</body></message>"_qs);
    QStringList notices;
    // Each sent element gives its recipient and the echoed message id, in the order they were
    // sent.
    for (const auto& e : settledSent(300))
        notices << e->GetAttribute(u"to") + u' ' + e->SelectText(u"/message/x/id"_qs);
    EXPECT_EQ(notices, (QStringList{u"both@example.com/r d1"_qs, u"from@example.com/r d2"_qs,
                                    u"me@example.com/r d5"_qs}));
}

TEST_F(Routing, QueuesAreBoundedInSizeToo)
{
    // Few but big messages from many senders: what waits stays within the
    // bound in memory, and the rest reaches the log only.
    QStringList notices;
    // A queue-full notice with an empty "jid" refers to the bound across all chats rather than to
    // one chat.
    session->RegisterHandler(u"/session/gui/queue-full"_qs, [&](const QString&, TXMLTag* e) { notices << e->GetAttribute(u"jid"); });
    int logged = 0;
    session->RegisterHandler(u"/log/logger"_qs, [&](const QString&, TXMLTag*) { ++logged; });
    // One Mi of UTF-16 characters is about 2 MiB per body, so the count is the bytes bound divided
    // by 2 MiB, plus 8; at least 8 senders, each with its own chat, cannot fit.
    const QString big(1024 * 1024, u'x');
    const int count = int(TJabberChatList::kMaxQueuedBytes / (2 * big.size())) + 8;
    for (int i = 0; i < count; ++i)
        inject(message(QStringLiteral("big%1@example.com/r").arg(i), u"chat"_qs, QString::number(i), big));
    EXPECT_LT(session->ChatList().QueuedTotal(), count);
    EXPECT_LE(session->ChatList().QueuedBytes(), TJabberChatList::kMaxQueuedBytes);
    // Each message that was not queued is logged exactly once.
    EXPECT_EQ(logged, count - session->ChatList().QueuedTotal());
    EXPECT_EQ(notices, QStringList{QString()}) << "one notice for all";
    // A window that takes a queue makes room again.
    TChatController* first = session->ChatList().FindChat(u"big0@example.com"_qs, u"r"_qs);
    ASSERT_TRUE(first);
    // Emptying one queue frees its bytes, so a message of the same size fits again.
    first->TakeQueue();
    inject(message(u"big0@example.com/r"_qs, u"chat"_qs, u"again"_qs, big));
    EXPECT_EQ(first->Queue().size(), 1u);
}

TEST_F(Routing, QueuesAreBoundedAndTheRestOnlyReachesTheLog)
{
    QStringList logged;
    session->RegisterHandler(u"/log/logger"_qs, [&](const QString&, TXMLTag* e) { logged << e->SelectText(u"/logger/body"_qs); });
    QStringList notices;
    session->RegisterHandler(u"/session/gui/queue-full"_qs, [&](const QString&, TXMLTag* e) { notices << e->GetAttribute(u"jid"); });
    // Sends kMaxQueuedPerChat + 2 messages, ids and bodies 0 to kMaxQueuedPerChat + 1; the last
    // two exceed the per-chat bound and reach only the log.
    for (int i = 0; i <= TJabberChatList::kMaxQueuedPerChat + 1; ++i)
        inject(message(u"ivy@example.com/r"_qs, u"chat"_qs, QString::number(i), QString::number(i)));
    TChatController* ivy = session->ChatList().FindChat(u"ivy@example.com"_qs, u"r"_qs);
    ASSERT_TRUE(ivy);
    EXPECT_EQ(int(ivy->Queue().size()), TJabberChatList::kMaxQueuedPerChat);
    EXPECT_EQ(logged, (QStringList{QString::number(TJabberChatList::kMaxQueuedPerChat),
                                   QString::number(TJabberChatList::kMaxQueuedPerChat + 1)}));
    // The notice names the bare address of the full chat and comes only once, though two messages
    // were dropped.
    EXPECT_EQ(notices, QStringList{u"ivy@example.com"_qs}) << "one notice for the chat";

    // Taken by a window, the queue has room again.
    ivy->TakeQueue();
    inject(message(u"ivy@example.com/r"_qs, u"chat"_qs, u"again"_qs));
    EXPECT_EQ(ivy->Queue().size(), 1u);

    // Across all chats.
    logged.clear();
    notices.clear();
    // The queue is emptied again so the total bound is tested from zero queued messages.
    ivy->TakeQueue();
    int n = 0;
    // Fills whole chats while chat × perChat ≤ total, so the messages pass the total. With perChat
    // 3 and total 10, chats 0 to 3 send 12 messages: 10 are queued and 2 are logged.
    for (int chat = 0; chat * TJabberChatList::kMaxQueuedPerChat <= TJabberChatList::kMaxQueuedTotal; ++chat)
        for (int i = 0; i < TJabberChatList::kMaxQueuedPerChat; ++i)
            inject(message(QStringLiteral("j%1@example.com/r").arg(chat), u"chat"_qs, QString::number(++n)));
    EXPECT_EQ(session->ChatList().QueuedTotal(), TJabberChatList::kMaxQueuedTotal);
    EXPECT_EQ(logged.size(), n - TJabberChatList::kMaxQueuedTotal);
    EXPECT_EQ(notices, QStringList{QString()}) << "one notice for all";
    // New senders meanwhile leave no empty chats behind.
    const int chats = session->ChatList().Count();
    // While the total bound is reached, 100 new senders must not leave empty chats behind.
    for (int i = 0; i < 100; ++i)
        inject(message(QStringLiteral("flood%1@example.com/r").arg(i), u"chat"_qs, QString::number(++n)));
    EXPECT_EQ(session->ChatList().Count(), chats);
}

TEST_F(Routing, AChatLetGoWhileTakingAMessageIsNeitherUsedNorKeptWrongly)
{
    // What the window's callback does after it let the chat go.
    enum class Then { Nothing, AnotherMessageArrives, AnotherWindowTakesIt, AskedForAgain };
    const Then steps[] = {Then::Nothing, Then::AnotherMessageArrives, Then::AnotherWindowTakesIt,
                          Then::AskedForAgain};
    int n = 0;
    for (const Then then : steps) {
        SCOPED_TRACE(int(then));
        const QString bare = QStringLiteral("kim%1@example.com").arg(++n);
        TChatController* chat = session->ChatList().AddChat(bare, QString());
        ASSERT_TRUE(chat);
        chat->AddRef();
        TChatController* kept = nullptr;  // whoever holds it after the callback
        // The callback detaches the window and drops the reference first, so the chat may already
        // be going while the rest of the callback runs.
        chat->SetWindow(nullptr, [&, chat](TXMLTag&) {
            chat->ClearWindow();
            chat->Release();
            switch (then) {
            case Then::AnotherMessageArrives:
                inject(message(bare + u"/r"_qs, u"chat"_qs, u"late"_qs));
                break;
            case Then::AnotherWindowTakesIt:
                // A new reference is taken on the chat that was just released, as another window
                // would; it must then stay listed.
                chat->AddRef();
                kept = chat;
                break;
            case Then::AskedForAgain:
                // AddChat for the same bare address must give back the chat being released, which
                // then stays.
                kept = session->ChatList().AddChat(bare, QString());
                if (kept)
                    kept->AddRef();
                break;
            default: break;
            }
        });
        gui.clear();
        inject(message(bare + u"/r"_qs, u"chat"_qs, u"first"_qs));

        TChatController* now = session->ChatList().FindChat(bare, u"r"_qs);
        switch (then) {
        // Released to zero with nothing else holding it: no chat remains.
        case Then::Nothing: EXPECT_FALSE(now); break;
        case Then::AnotherMessageArrives:
            // The late message is not lost with the chat that was going.
            EXPECT_TRUE(now && now->Queue().size() == 1 && now->Queue().front()->GetAttribute(u"id") == u"late")
                << "the late message is lost";
            EXPECT_EQ(gui, QStringList{u"chat late"_qs});
            break;
        case Then::AnotherWindowTakesIt:
        case Then::AskedForAgain:
            // Held again: it stays, and it is the one found.
            EXPECT_TRUE(kept);
            EXPECT_EQ(now, kept) << "the chat held again is not the one found";
            if (!kept || now != kept)
                break;
            // Only the reference taken in the callback remains.
            EXPECT_EQ(kept->RefCount(), 1);
            inject(message(bare + u"/r"_qs, u"chat"_qs, u"next"_qs));
            // The window was cleared, so the next message waits in the queue.
            EXPECT_EQ(kept->Queue().size(), 1u);
            kept->Release();
            break;
        }
    }
}

TEST_F(Routing, AMessageAnnouncedStaysWhileTheQueueIsTakenAndDropped)
{
    // Whether the chat shares the packet or keeps a copy of an element
    // inside another, the announcement's later listeners still read it.
    const struct {
        const char* xml;
        bool inner;
    } cases[] = {
        {"<message from='lee@example.com/r' type='chat' id='top'><body>x</body></message>", false},
        {"<wrap><message from='lee@example.com/r' type='chat' id='inner'><body>x</body></message></wrap>", true},
    };
    TChatController* chat = session->ChatList().AddChat(u"lee@example.com"_qs, QString());
    ASSERT_TRUE(chat);
    chat->AddRef();
    // The first handler empties the queue during the announcement. The second, registered after
    // it, must still read the announced element's id.
    session->RegisterHandler(u"/session/gui/chat"_qs, [chat](const QString&, TXMLTag*) { chat->TakeQueue(); });
    QStringList read;
    session->RegisterHandler(u"/session/gui/chat"_qs,
                             [&read](const QString&, TXMLTag* m) { read << m->GetAttribute(u"id"); });
    QStringList want;
    for (const auto& c : cases) {
        TXMLTagPtr packet = ParseXml(QString::fromLatin1(c.xml));
        // In the inner case the message is a child of "wrap", so the chat is handed an element
        // inside a larger packet.
        TXMLTag* message = c.inner ? packet->FirstChild(u"message"_qs) : packet.get();
        ASSERT_TRUE(message);
        want << message->GetAttribute(u"id");
        chat->OnMessage(u"xml"_qs, message);
    }
    EXPECT_EQ(read, want);
    // Both messages were queued and then taken by the first handler, so the queue ends empty.
    EXPECT_TRUE(chat->Queue().empty());
    chat->Release();
}
