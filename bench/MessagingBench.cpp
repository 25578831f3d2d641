// Message routing and discovery look-ups. Each goal is printed at the end as
// a ratio against a baseline measured in the same run.
//
// Routing: 100,000 chat messages from 50 senders, 40 of whom have a chat at
// the start, go from stream bytes through the scanner and parser and the
// session's packet levels, with every messaging listener of the program,
// into the chats' queues; against the scanner and parser alone on the same
// bytes, the parsed trees held and let go of alike. The goal's ratio comes
// from rounds that run both back to back. Discovery: look-ups among 10,000
// cached entities against 100.
#include "MedianReporter.h"
#include "Contacts/Avatar.h"
#include "Contacts/SubController.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/EntityCache.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"
#include "Session/Session.h"
#include "XML/FragmentScanner.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

using namespace zeph;

namespace {

constexpr int kMessages = 100000;
constexpr int kSenders = 50;
constexpr int kWithChat = 40;
// Windows take the queues now and then; between two takes every chat stays
// below its bound.
constexpr int kBatch = 5000;
constexpr int kTcpPiece = 1460;

QString folder()
{
    static QTemporaryDir dir;
    return dir.path();
}

QString sender(int i) { return QStringLiteral("friend%1@example.com").arg(i); }

// One batch of chat messages, the senders taking turns.
const QByteArray& batchBytes()
{
    static const QByteArray bytes = [] {
        QRandomGenerator rng(13);
        static const char* bodies[] = {"Hello there!", "Are you coming to the meeting at 3?",
                                       "Sure &amp; I&apos;ll bring the slides &lt;v2&gt;.",
                                       "Ok. See https://example.org/docs/page?id=42 for details, it is a longer line."};
        QByteArray s = "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                       "xmlns:stream='http://etherx.jabber.org/streams' from='example.com' id='b' version='1.0'>";
        for (int n = 0; n < kBatch; ++n) {
            const QByteArray body = bodies[rng.bounded(4)];
            s += "<message from='" + sender(n % kSenders).toUtf8() + "/Home' to='me@example.com/Zeph' type='chat' id='m" +
                 QByteArray::number(n) + "'><body>" + body + "</body><x xmlns='jabber:x:event'><composing/></x>"
                 "</message>\n";
        }
        return s;
    }();
    return bytes;
}

template <class Sink>
void scan(const QByteArray& data, Sink&& sink)
{
    TFragmentScanner scanner;
    const TFragmentScanner::ElementSink each = [&](TXMLTagPtr e) { sink(std::move(e)); };
    for (qsizetype at = 0; at < data.size(); at += kTcpPiece)
        scanner.FeedBytes(QByteArrayView(data).sliced(at, qMin<qsizetype>(kTcpPiece, data.size() - at)), each);
}

// The session with what start-up gives it that listens to messages.
struct Program {
    Program()
        : session(folder() + QStringLiteral("/defaults.xml")), gui(session), notify(session),
          responders(TResponderContext{session, &notify, &gui, &idle}), subscriptions(session)
    {
        gui.SetSession();
        notify.SetSession();
        gui.SetNotifyController(&notify);
        avatars.SetSession(&session);
        for (int i = 0; i < kWithChat; ++i)
            session.ChatList().AddChat(sender(i), QString());
    }
    TJabberSession session;
    TGUIFactory gui;
    TNotifyController notify;
    TIdleClock idle;
    TResponders responders;
    TSubController subscriptions;
    TAvatarCache avatars;
};

// Where the timed parts start and stop: the benchmark's own timer, or a
// clock of the thread's CPU time for the paired rounds below.
struct TBenchTimer {
    benchmark::State& state;
    void Pause() { state.PauseTiming(); }
    void Resume() { state.ResumeTiming(); }
    void Fail(const char* why) { state.SkipWithError(why); }
};

class TThreadClock {
public:
    explicit TThreadClock(benchmark::State& state) : state_(state) {}
    void Pause() { spent_ += now() - since_; }
    void Resume() { since_ = now(); }
    void Fail(const char* why) { state_.SkipWithError(why); }
    // Nanoseconds of CPU time between Resume and Pause, summed.
    double Spent() const { return spent_; }

private:
    static double now()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    }
    benchmark::State& state_;
    double since_ = 0, spent_ = 0;
};

// The parsed messages are held until the windows would take them, and let go
// of at the same points and in the same order as the routed ones: sender by
// sender, each sender's in the order they came. Where the allocator finds
// memory for the next trees, and what it has to tidy first, is then the same
// for both, and the ratio is what routing itself costs.
template <class Timer>
void parseAll(Timer& timer, std::vector<TXMLTagPtr>& held)
{
    for (int b = 0; b < kMessages / kBatch; ++b) {
        scan(batchBytes(), [&](TXMLTagPtr e) {
            if (!e->Name.startsWith(u's'))
                held.push_back(std::move(e));
        });
        timer.Pause();
        for (int i = 0; i < kSenders; ++i)
            for (size_t k = size_t(i); k < held.size(); k += kSenders)
                held[k].reset();
        held.clear();
        timer.Resume();
    }
}

template <class Timer>
void routeAll(Timer& timer)
{
    timer.Pause();
    auto program = std::make_unique<Program>();
    TJabberSession& session = program->session;
    timer.Resume();
    for (int b = 0; b < kMessages / kBatch; ++b) {
        scan(batchBytes(), [&](TXMLTagPtr e) {
            if (e->Name.startsWith(u's'))  // the stream's header
                return;
            session.RaiseEvent(QStringLiteral("/log"), e.get());
            session.RaiseEvent(QStringLiteral("/filter"), e.get());
        });
        timer.Pause();
        // What arrived is where it belongs; the windows take it.
        if (session.ChatList().QueuedTotal() != kBatch)
            timer.Fail("messages did not reach the queues");
        for (int i = 0; i < kSenders; ++i)
            if (TChatController* chat = session.ChatList().FindChat(sender(i), u"Home"_qs))
                chat->TakeQueue();
        timer.Resume();
    }
    timer.Pause();
    program.reset();
    timer.Resume();
}

void BM_ScannerAndParser(benchmark::State& state)
{
    std::vector<TXMLTagPtr> held;
    held.reserve(kBatch + 1);
    TBenchTimer timer{state};
    for (auto _ : state)
        parseAll(timer, held);
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}
BENCHMARK(BM_ScannerAndParser)->Unit(benchmark::kMillisecond);

void BM_Routing(benchmark::State& state)
{
    TBenchTimer timer{state};
    for (auto _ : state)
        routeAll(timer);
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}
BENCHMARK(BM_Routing)->Unit(benchmark::kMillisecond);

// The shared machine runs at one speed for a while and at half of it for
// another. Medians of the two benchmarks above, each taken over its own
// seconds, can fall in different states; here every round parses alone and
// routes the same bytes back to back, in turns as to which goes first, and
// the ratio is the median of the rounds' own ratios.
void BM_RoutingRounds(benchmark::State& state)
{
    std::vector<TXMLTagPtr> held;
    held.reserve(kBatch + 1);
    std::vector<double> ratios, parseNs, routeNs;
    for (auto _ : state) {
        TThreadClock parse(state), route(state);
        const auto parseRound = [&] {
            parse.Resume();
            parseAll(parse, held);
            parse.Pause();
        };
        const auto routeRound = [&] {
            route.Resume();
            routeAll(route);
            route.Pause();
        };
        if (ratios.size() % 2) {
            routeRound();
            parseRound();
        } else {
            parseRound();
            routeRound();
        }
        ratios.push_back(route.Spent() / parse.Spent());
        parseNs.push_back(parse.Spent() / kMessages);
        routeNs.push_back(route.Spent() / kMessages);
    }
    const auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    state.counters["ratio"] = median(ratios);
    state.counters["parse_ns"] = median(parseNs);
    state.counters["route_ns"] = median(routeNs);
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

void BM_DiscoLookup(benchmark::State& state)
{
    const int entities = int(state.range(0));
    TJabberSession session(folder() + QStringLiteral("/disco.xml"));
    TJabberEntityCache& cache = session.EntityCache();
    QStringList addresses;
    for (int i = 0; i < entities; ++i) {
        addresses << QStringLiteral("contact%1@example.com/Res%2").arg(i).arg(i % 7);
        cache.GetEntity(addresses.last(), session);
    }
    // The pending requests of an offline session end at once; free them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The same number of separate query texts for both sizes: only the
    // cache differs between them.
    QRandomGenerator rng(5);
    std::vector<QString> queries;
    for (int i = 0; i < 4096; ++i) {
        const QString& a = addresses[int(rng.bounded(entities))];
        queries.emplace_back(a.constData(), a.size());
    }
    size_t k = 0;
    for (auto _ : state) {
        TJabberEntity* e = cache.Find(queries[k++ & 4095]);
        benchmark::DoNotOptimize(e);
    }
    if (!cache.Find(addresses.first()))
        state.SkipWithError("an entity went missing");
}
BENCHMARK(BM_DiscoLookup)->Arg(100)->Arg(10000);

// CPU time: the machine is shared, and the goals are about work.
void summarize(const bench::TMedianReporter& figures)
{
    std::printf("\nRatios measured in this run (CPU time)\n");
    const double parse = figures.Ns("BM_ScannerAndParser"), route = figures.Ns("BM_Routing");
    if (parse > 0 && route > 0)
        std::printf("  per message, medians of separate runs: scanner+parser %.0f ns, scanner+parser+routing %.0f "
                    "ns, ratio %.2f\n",
                    parse / kMessages, route / kMessages, route / parse);
    const double rounds = figures.Counter("BM_RoutingRounds.ratio");
    if (rounds > 0)
        std::printf("  per message, in rounds of both back to back: scanner+parser %.0f ns, with routing %.0f ns\n"
                    "  routing path / scanner+parser alone, median of the rounds: %.2f  (goal <= 1.3)\n",
                    figures.Counter("BM_RoutingRounds.parse_ns"), figures.Counter("BM_RoutingRounds.route_ns"), rounds);
    std::printf("  disco look-up among 10,000 / among 100: %.2f  (goal <= 2)\n",
                figures.Ratio("BM_DiscoLookup/10000", "BM_DiscoLookup/100"));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("zeph.*=false"));
    // On a shared machine the speed drifts from one second to the next:
    // unless told otherwise, the runs of the path and of its baseline take
    // turns, and the medians are compared.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=6", interleave = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::strstr(a, "repetitions"); })) {
        args.push_back(repetitions.data());
        args.push_back(interleave.data());
    }
    int count = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    argc = count;
    const bool timeGiven =
        std::any_of(args.begin(), args.end() - 1, [](const char* a) { return a && std::strstr(a, "min_time"); });
    benchmark::Initialize(&argc, argv);
    // About ten rounds, unless a time was asked for (the smoke test asks for
    // a moment).
    auto* rounds = benchmark::RegisterBenchmark("BM_RoutingRounds", BM_RoutingRounds)->Unit(benchmark::kMillisecond);
    if (!timeGiven)
        rounds->MinTime(10)->Repetitions(1);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::TMedianReporter reporter(bench::TMedianReporter::Clock::Cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summarize(reporter);
    benchmark::Shutdown();
    return 0;
}
