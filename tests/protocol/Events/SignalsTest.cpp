/*
 * Exercises TSignalDispatcher: the standard signal tree and its fixed order, how an event name
 * selects listeners, the chain of packet levels a stanza travels until a listener takes it,
 * listener ids, and the rule that additions and removals made during a delivery take effect only
 * after it ends. Each test runs in Fixture, whose dispatcher has the standard signals installed
 * and whose Recorder listeners append every call to log. Listener exceptions reach reports through
 * OnListenerException, one list of lines per failure, so a test can check both what was called and
 * what was reported.
 */
#include "Events/Signals.h"
#include "TestXml.h"

#include <stdexcept>

using namespace zeph;

namespace {

// Records every call it receives as "name:event".
class Recorder {
public:
    // Holds a reference to the caller's log, which must outlive the recorder; the fixture keeps
    // both.
    explicit Recorder(QStringList& log, QString name) : log_(log), name_(std::move(name)) {}
    virtual ~Recorder() = default;
    void OnEvent(const QString& event, TXMLTag* element)
    {
        // An event with no element logs as name:event, and one with an element as
        // name:event:elementname, for example packet:xml:iq.
        log_ << name_ + u':' + event + (element ? u':' + element->Name : QString());
    }
    // Throws so that tests can follow the exception report and check that delivery goes on.
    void Fail(const QString&, TXMLTag*) { throw std::runtime_error("listener failed"); }

private:
    QStringList& log_;
    QString name_;
};

// Registered through ZEPH_METHOD on a SessionWindow, this class's name is the listener class shown
// in the exception report.
class SessionWindow : public Recorder {
public:
    using Recorder::Recorder;
};

struct Fixture : ::testing::Test {
    Fixture()
    {
        // Signals must be installed before any listen call, because a pattern naming no signal is
        // refused with -1.
        dispatcher.InstallStandardSignals();
        // Each report arrives as a list of lines and is kept whole in reports.
        dispatcher.OnListenerException = [this](const QStringList& lines) { reports << lines; };
    }

    int listen(const QString& pattern, const QString& name)
    {
        // Recorders are owned through unique_ptr, so the pointer given to ZEPH_METHOD stays valid
        // as the vector grows.
        recorders.push_back(std::make_unique<Recorder>(log, name));
        // Returns the dispatcher's listener id, or -1 when the pattern names no signal.
        return dispatcher.RegisterHandler(pattern, ZEPH_METHOD(recorders.back().get(), OnEvent));
    }

    int listen(const QString& pattern, std::function<void(const QString&, TXMLTag*)> fn)
    {
        // A plain function listener carries empty class and method names.
        return dispatcher.RegisterHandler(pattern, TSignalMethod{std::move(fn), QString(), QString()});
    }

    TSignalDispatcher dispatcher;
    QStringList log;
    QList<QStringList> reports;
    // Declared after log, so it is destroyed first, while the log its recorders reference still
    // exists.
    std::vector<std::unique_ptr<Recorder>> recorders;
};

using Signals = Fixture;

}  // namespace

TEST_F(Signals, InstallsTheSignalTreeInOrder)
{
    const char* expected[][2] = {
        {"/log", "TPacketSignal"},     {"/filter", "TPacketSignal"},     {"/pre", "TPacketSignal"},
        {"/packet", "TPacketSignal"},  {"/post", "TPacketSignal"},       {"/unhandled", "TBasicSignal"},
        {"/session", "TBasicSignal"},  {"/roster", "TRosterSignal"},     {"/presence", "TPresenceSignal"},
        {"/data", "TStringSignal"},    {"/windows", "TPacketSignal"},
    };
    // Eleven signals, each checked in install order by name, class and owning dispatcher.
    ASSERT_EQ(dispatcher.SignalCount(), 11);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(dispatcher.Signals(i)->Name, QString::fromLatin1(expected[i][0]));
        EXPECT_EQ(dispatcher.Signals(i)->ClassName(), QString::fromLatin1(expected[i][1]));
        EXPECT_EQ(dispatcher.Signals(i)->Dispatcher, &dispatcher);
    }
    // /packet forwards what it leaves to /post; /log forwards nothing, so a stanza delivered there
    // goes no further.
    EXPECT_EQ(dispatcher.PacketSignal(u"/packet"_qs)->ForwardEvent, u"/post"_qs);
    EXPECT_EQ(dispatcher.PacketSignal(u"/log"_qs)->ForwardEvent, QString());
    // Signal names are found without regard to case; /session is the seventh signal, at index 6.
    EXPECT_EQ(dispatcher.FindSignal(u"/SESSION"_qs), dispatcher.Signals(6));
}

TEST_F(Signals, EventFiltersAreContainedInTheLowerCasedEventName)
{
    listen(u"/session"_qs, u"all"_qs);
    listen(u"/session/connected"_qs, u"connected"_qs);
    listen(u"/session/Connected"_qs, u"upper"_qs);
    listen(u"/session/gui"_qs, u"gui"_qs);
    // The event name is lowercased and each pattern must occur in it unchanged. Worked: "
    // /Session/Connected " becomes " /session/connected ", which contains /session and
    // /session/connected but not /session/Connected.
    dispatcher.Deliver(u" /Session/Connected "_qs, nullptr);
    // "/session/disconnected" does not contain "/session/connected", since the slash would have to
    // come right before "connected", so only the all listener hears it.
    dispatcher.Deliver(u"/session/disconnected"_qs, nullptr);
    dispatcher.Deliver(u"/session/gui/chat"_qs, nullptr);
    // Listeners receive the event exactly as delivered, with its spaces and case.
    EXPECT_EQ(log, (QStringList{u"all: /Session/Connected "_qs, u"connected: /Session/Connected "_qs,
                                u"all:/session/disconnected"_qs, u"all:/session/gui/chat"_qs,
                                u"gui:/session/gui/chat"_qs}));
}

TEST_F(Signals, PatternsNamingNoSignalAreRefused)
{
    // No signal is named nosuch, so the pattern is refused.
    EXPECT_EQ(listen(u"/nosuch/event"_qs, u"x"_qs), -1);
    // The pattern's first step must name a signal whole; /session being a prefix of /sessions does
    // not count.
    EXPECT_EQ(listen(u"/sessions"_qs, u"x"_qs), -1);
    EXPECT_GE(listen(u"/SESSION/x"_qs, u"x"_qs), 0);  // signal names are found without regard to case
    // Detach with an id never issued, whether negative or far past the counter, is tolerated.
    dispatcher.Detach(-1);
    dispatcher.Detach(999999);
}

TEST_F(Signals, HandlersGetTheListenerKindTheirSignalCalls)
{
    // Names in another case, a packet signal outside the levels and the
    // typed signals: each handler hears its own events and nothing else.
    listen(u"/PACKET/iq"_qs, u"packet"_qs);
    listen(u"/windows/message"_qs, u"windows"_qs);
    listen(u"/presence/online"_qs, u"presence"_qs);
    listen(u"/roster"_qs, u"roster"_qs);
    listen(u"/data"_qs, u"data"_qs);
    auto iq = ParseXml(u"<iq type='get'/>"_qs);
    auto message = ParseXml(u"<message/>"_qs);
    // Packet signals call their listeners with xml as the event, and the part after the signal
    // name picks stanzas: only the iq for /PACKET/iq, only the message for /windows/message.
    dispatcher.Deliver(u"/packet"_qs, iq.get());
    dispatcher.Deliver(u"/packet"_qs, message.get());
    dispatcher.Deliver(u"/windows"_qs, iq.get());
    dispatcher.Deliver(u"/windows"_qs, message.get());
    // The typed signals call the same kind of listener with the event name itself, as logged for
    // presence, roster and data.
    dispatcher.Deliver(u"/presence/online"_qs, nullptr);
    dispatcher.Deliver(u"/roster/end"_qs, nullptr);
    dispatcher.Deliver(u"/data/sent"_qs, nullptr);
    EXPECT_EQ(log, (QStringList{u"packet:xml:iq"_qs, u"windows:xml:message"_qs, u"presence:/presence/online"_qs,
                                u"roster:/roster/end"_qs, u"data:/data/sent"_qs}));
}

TEST_F(Signals, ListenerIdsComeFromOneCounter)
{
    // Ids come from one counter shared by every signal and by data handlers, so a, b and c are
    // consecutive even though they sit on three different signals.
    const int a = listen(u"/session"_qs, u"a"_qs);
    const int b = listen(u"/packet/iq"_qs, u"b"_qs);
    const int c = dispatcher.RegisterDataHandler(TDataMethod{[](const QString&, TXMLTag*, const QString&) {}, {}, {}});
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(c, b + 1);
}

TEST_F(Signals, PacketsTravelTheLevelsUntilOneTakesThem)
{
    // One listener per level; the filters send presence, the conference message and the iq to
    // different levels, and only a non-error message matches at /post.
    listen(u"/log"_qs, u"log"_qs);
    listen(u"/filter/presence"_qs, u"filter"_qs);
    listen(u"/pre/message/x[@xmlns=\"jabber:x:conference\"]"_qs, u"pre"_qs);
    listen(u"/packet/iq[@type=\"get\"]"_qs, u"packet1"_qs);
    listen(u"/packet/iq"_qs, u"packet2"_qs);
    listen(u"/post/message[@type!=\"error\"]"_qs, u"post"_qs);
    listen(u"/unhandled"_qs, u"unhandled"_qs);

    struct Case {
        QString xml;
        QStringList calls;
    } cases[] = {
        {u"<message><x xmlns='jabber:x:conference'/></message>"_qs, {u"log:xml:message"_qs, u"pre:xml:message"_qs}},
        {u"<iq type='get'/>"_qs, {u"log:xml:iq"_qs, u"packet1:xml:iq"_qs, u"packet2:xml:iq"_qs}},
        {u"<message type='chat'/>"_qs, {u"log:xml:message"_qs, u"post:xml:message"_qs}},
        {u"<message type='error'/>"_qs, {u"log:xml:message"_qs, u"unhandled:/unhandled:message"_qs}},
        {u"<presence/>"_qs, {u"log:xml:presence"_qs, u"filter:xml:presence"_qs}},
    };
    for (const Case& c : cases) {
        log.clear();
        auto packet = ParseXml(c.xml);
        // Each stanza goes first to /log, which forwards nowhere, then to /filter, from where it
        // passes from level to level until one with a matching listener takes it.
        dispatcher.Deliver(u"/log"_qs, packet.get());
        dispatcher.Deliver(u"/filter"_qs, packet.get());
        // Traced: the error message fails post's type filter, so nothing takes it and /unhandled
        // receives it with event /unhandled. The iq get matches both packet listeners, and both
        // are called before the stanza stops at that level.
        EXPECT_EQ(log, c.calls) << c.xml;
    }
}

TEST_F(Signals, PacketListenersAreAskedInTheOrderTheyCameWhateverTheirFirstStep)
{
    // Listeners of one packet signal are tried in registration order, whether their filter starts
    // with an element name, //, * or nothing at all.
    listen(u"/packet/message"_qs, u"a"_qs);
    listen(u"/packet//x"_qs, u"b"_qs);
    listen(u"/packet/*"_qs, u"c"_qs);
    listen(u"/packet/iq"_qs, u"d"_qs);
    const int e = listen(u"/packet/message[@type=\"chat\"]"_qs, u"e"_qs);
    listen(u"/packet"_qs, u"f"_qs);
    const auto deliver = [&](const QString& xml) {
        log.clear();
        auto packet = ParseXml(xml);
        dispatcher.Deliver(u"/packet"_qs, packet.get());
        QStringList who;
        for (const QString& call : log)
            who << call.section(u':', 0, 0);
        return who.join(u' ');
    };
    // Traced: the chat message with an x child matches a, b through //x, c through *, e through
    // its type and f, but not d, which wants an iq.
    EXPECT_EQ(deliver(u"<message type='chat'><x/></message>"_qs), u"a b c e f"_qs);
    EXPECT_EQ(deliver(u"<iq><x/></iq>"_qs), u"b c d f"_qs);
    EXPECT_EQ(deliver(u"<presence/>"_qs), u"c f"_qs);
    // Listeners come and go between packets; the order still holds.
    dispatcher.Detach(e);
    listen(u"/packet/message"_qs, u"g"_qs);
    listen(u"/packet/presence"_qs, u"h"_qs);
    // Without an x child b no longer matches: a, c, f, g.
    EXPECT_EQ(deliver(u"<message type='chat'/>"_qs), u"a c f g"_qs);
    EXPECT_EQ(deliver(u"<presence/>"_qs), u"c f h"_qs);
}

TEST_F(Signals, EventsAlreadyDeliveredReachListenersAndSignalsAddedLater)
{
    // Both event names are delivered once with nobody listening, before /custom even has a signal.
    dispatcher.Deliver(u"/session/x"_qs, nullptr);
    dispatcher.Deliver(u"/custom/x"_qs, nullptr);
    const int a = listen(u"/session/x"_qs, u"a"_qs);
    // The new signal and the new listener must be reached when the same event names are delivered
    // again.
    dispatcher.InstallSignal(std::make_unique<TBasicSignal>(u"/custom"_qs));
    listen(u"/custom"_qs, u"c"_qs);
    dispatcher.Deliver(u"/session/x"_qs, nullptr);
    dispatcher.Deliver(u"/custom/x"_qs, nullptr);
    dispatcher.Detach(a);
    dispatcher.Deliver(u"/session/x"_qs, nullptr);
    // Only the deliveries after the changes reach the new listener and signal; the earlier ones
    // and the one after Detach log nothing.
    EXPECT_EQ(log, (QStringList{u"a:/session/x"_qs, u"c:/custom/x"_qs}));
}

TEST_F(Signals, PresenceEventsReachThePreLevelToo)
{
    // "/pre" is a prefix of "/presence/...": an event of that name goes to both.
    listen(u"/pre"_qs, u"pre"_qs);
    int presenceCalls = 0;
    // The presence handler has an empty pattern and receives null for the presence object, because
    // Deliver passes none.
    dispatcher.RegisterPresenceHandler(
        QString(), TPresenceMethod{[&](const QString&, TXMLTag*, TJabberPres* p) {
                                       EXPECT_EQ(p, nullptr);
                                       ++presenceCalls;
                                   },
                                   {}, {}});
    auto packet = ParseXml(u"<presence/>"_qs);
    dispatcher.Deliver(u"/presence/online"_qs, packet.get());
    EXPECT_EQ(presenceCalls, 1);
    // The /pre listener takes the stanza, logged with event xml, and the stanza goes no further
    // down the levels.
    EXPECT_EQ(log, QStringList{u"pre:xml:presence"_qs});
}

TEST_F(Signals, AdditionsAndRemovalsDuringADeliveryWaitForItsEnd)
{
    int lateId = -1;
    int victimId = -1;
    int victimCalls = 0;
    int lateCalls = 0;
    // On /session/first this listener adds a listener, detaches the victim and delivers again from
    // inside its own call.
    listen(u"/session"_qs, [&](const QString& event, TXMLTag*) {
        if (event != u"/session/first")
            return;
        lateId = listen(u"/session"_qs, [&](const QString&, TXMLTag*) { ++lateCalls; });
        dispatcher.Detach(victimId);
        // A nested delivery of the same signal still sees the old list.
        dispatcher.Deliver(u"/session/nested"_qs, nullptr);
    });
    victimId = listen(u"/session"_qs, [&](const QString&, TXMLTag*) { ++victimCalls; });
    TSignal* session = dispatcher.FindSignal(u"/session"_qs);

    // Traced: in the nested delivery the first listener returns early and the victim is called
    // once; back in the outer delivery the victim is called again, making two; the late listener
    // is called in neither.
    dispatcher.Deliver(u"/session/first"_qs, nullptr);
    EXPECT_EQ(lateCalls, 0);
    EXPECT_EQ(victimCalls, 2);  // still called in the delivery under way, nested one included
    // Once the delivery ends the queued changes apply, leaving the first listener and the late
    // one.
    EXPECT_EQ(session->Count(), 2);

    dispatcher.Deliver(u"/session/second"_qs, nullptr);
    // The next delivery reaches the late listener and no longer reaches the victim.
    EXPECT_EQ(lateCalls, 1);
    EXPECT_EQ(victimCalls, 2);
    EXPECT_GE(lateId, 0);
}

TEST_F(Signals, AQueuedAdditionCanBeCancelledById)
{
    int calls = 0;
    listen(u"/session"_qs, [&](const QString& event, TXMLTag*) {
        if (event != u"/session/first")
            return;
        // listen returns an id for the queued addition, and Detach with that id drops it before it
        // is ever added.
        const int id = listen(u"/session/x"_qs, [&](const QString&, TXMLTag*) { ++calls; });
        dispatcher.Detach(id);
    });
    dispatcher.Deliver(u"/session/first"_qs, nullptr);
    dispatcher.Deliver(u"/session/x"_qs, nullptr);
    EXPECT_EQ(calls, 0);
    // Only the original listener remains after the delivery.
    EXPECT_EQ(dispatcher.FindSignal(u"/session"_qs)->Count(), 1);
}

TEST_F(Signals, ListenerExceptionsAreReportedAndDeliveryGoesOn)
{
    SessionWindow window(log, u"w"_qs);
    // Registered first, so it runs and throws before the second listener is asked.
    dispatcher.RegisterHandler(u"/packet/message"_qs, ZEPH_METHOD(&window, Fail));
    listen(u"/packet/message"_qs, u"second"_qs);
    listen(u"/post"_qs, u"post"_qs);

    auto packet = ParseXml(u"<message to='a'/>"_qs);
    // The exception is reported, and the next listener at the same level is still called.
    dispatcher.Deliver(u"/packet"_qs, packet.get());
    // The second listener took the packet, so it goes no further.
    EXPECT_EQ(log, QStringList{u"second:xml:message"_qs});
    ASSERT_EQ(reports.size(), 1);
    // A report lists the exception text, the signal class, the event as delivered, the listener's
    // class and method names, and the stanza as XML.
    EXPECT_EQ(reports[0], (QStringList{u"Exception: listener failed"_qs, u"Signal Class: TPacketSignal"_qs,
                                       u"Event: /packet"_qs, u"Listener Classname: SessionWindow"_qs,
                                       u"Listener Methodname: Fail"_qs, u"XML Packet: <message to=\"a\"/>"_qs}));
}

TEST_F(Signals, AFailingListenerDoesNotTakeThePacket)
{
    SessionWindow window(log, u"w"_qs);
    dispatcher.RegisterHandler(u"/packet/message"_qs, ZEPH_METHOD(&window, Fail));
    // No listener other than the failing one matches at /packet, so the stanza goes on to /post.
    listen(u"/post"_qs, u"post"_qs);
    auto packet = ParseXml(u"<message/>"_qs);
    dispatcher.Deliver(u"/packet"_qs, packet.get());
    EXPECT_EQ(log, QStringList{u"post:xml:message"_qs});

    // Events without an element leave out the packet line; a missing error
    // handler swallows the error silently.
    dispatcher.RegisterHandler(u"/session/boom"_qs, ZEPH_METHOD(&window, Fail));
    dispatcher.Deliver(u"/session/boom"_qs, nullptr);
    ASSERT_EQ(reports.size(), 2);
    // With a null element the report has five lines, without the XML Packet line.
    EXPECT_EQ(reports[1].size(), 5);
    EXPECT_EQ(reports[1][1], u"Signal Class: TBasicSignal"_qs);
    dispatcher.OnListenerException = nullptr;
    dispatcher.Deliver(u"/session/boom"_qs, nullptr);
    EXPECT_EQ(reports.size(), 2);
}

TEST_F(Signals, DataRosterAndPresenceSignalsCallTheirOwnForms)
{
    QStringList data;
    dispatcher.RegisterDataHandler(TDataMethod{
        [&](const QString& event, TXMLTag* element, const QString& text) {
            EXPECT_EQ(element, nullptr);
            data << event + u'=' + text;
        },
        {}, {}});
    dispatcher.DataSignal()->FireText(u"/data/send"_qs, u"<presence/>"_qs);
    dispatcher.DataSignal()->FireText(u"/data/recv"_qs, u"<iq/>"_qs);
    EXPECT_EQ(data, (QStringList{u"/data/send=<presence/>"_qs, u"/data/recv=<iq/>"_qs}));

    QStringList roster;
    // A roster handler with a pattern hears only matching events; one with an empty pattern hears
    // every roster event.
    dispatcher.RegisterRosterHandler(u"/roster/item"_qs, TRosterMethod{[&](const QString& e, TXMLTag*, TJabberRosterItem*) {
                                                                             roster << e;
                                                                         },
                                                                         {}, {}});
    dispatcher.RegisterRosterHandler(QString(), TRosterMethod{[&](const QString& e, TXMLTag*, TJabberRosterItem*) {
                                                                   roster << u"all "_qs + e;
                                                               },
                                                               {}, {}});
    dispatcher.RosterSignal()->FireRoster(u"/roster/start"_qs, nullptr, nullptr);
    dispatcher.Deliver(u"/Roster/Item"_qs, nullptr);
    // FireRoster of /roster/start reaches only the catch-all; Deliver of /Roster/Item reaches both
    // in registration order, with the name as delivered.
    EXPECT_EQ(roster, (QStringList{u"all /roster/start"_qs, u"/Roster/Item"_qs, u"all /Roster/Item"_qs}));
}

TEST_F(Signals, ADeliveryGoesOnWhateverItsListenersFireAttachOrDetach)
{
    // A lone listener of each signal that leaves, brings a successor and
    // fires more distinct events than any kept route or list remembers,
    // while the event it takes still has a second signal to reach.
    QStringList calls;
    int selfId = -1;
    // The only /presence listener: on /presence/x it detaches itself, registers a successor and
    // fires forty more events while its own event is still being delivered.
    selfId = dispatcher.RegisterPresenceHandler(
        QString(), TPresenceMethod{[&](const QString& event, TXMLTag*, TJabberPres*) {
                                       calls << u"first "_qs + event;
                                       if (event != u"/presence/x")
                                           return;
                                       dispatcher.Detach(selfId);
                                       dispatcher.RegisterPresenceHandler(
                                           QString(), TPresenceMethod{[&](const QString& e, TXMLTag*, TJabberPres*) {
                                                                          calls << u"next "_qs + e;
                                                                      },
                                                                      {}, {}});
                                       for (int i = 0; i < 20; ++i) {
                                           dispatcher.Deliver(u"/session/e%1"_qs.arg(i), nullptr);
                                           // No signal is named /customN, so these reach nobody,
                                           // each under a new name.
                                           dispatcher.Deliver(u"/custom%1"_qs.arg(i), nullptr);
                                       }
                                   },
                                   {}, {}});
    // /pre is a prefix of /presence/x, so the same event also goes to this packet listener.
    listen(u"/pre"_qs, u"pre"_qs);
    int sessionCalls = 0;
    listen(u"/session"_qs, [&](const QString&, TXMLTag*) { ++sessionCalls; });

    dispatcher.Deliver(u"/presence/x"_qs, nullptr);
    // The successor is not called for the event under way.
    EXPECT_EQ(calls, QStringList{u"first /presence/x"_qs});
    // No element was passed, so the pre listener logs just xml.
    EXPECT_EQ(log, QStringList{u"pre:xml"_qs}) << "the second signal of the event is still reached";
    // All twenty session events were delivered from inside the presence call.
    EXPECT_EQ(sessionCalls, 20);
    dispatcher.Deliver(u"/presence/y"_qs, nullptr);
    // The next presence event reaches only the successor.
    EXPECT_EQ(calls, (QStringList{u"first /presence/x"_qs, u"next /presence/y"_qs}));
    EXPECT_EQ(log, (QStringList{u"pre:xml"_qs, u"pre:xml"_qs}));
}

TEST(SignalsNames, ClassNamesDropNamespaces)
{
    // ClassNameOf turns a type_info into the bare class name, with the zeph namespace removed.
    EXPECT_EQ(ClassNameOf(typeid(zeph::TSignalDispatcher)), u"TSignalDispatcher"_qs);
}
