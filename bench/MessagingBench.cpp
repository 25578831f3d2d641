// Message routing and discovery look-ups. Each goal is printed at the end as
// a ratio against a baseline measured in the same run.
//
// Routing: 100,000 chat messages from 50 senders, 40 of whom have a chat at
// the start, go from stream bytes through the scanner and parser and the
// session's packet levels, with every messaging listener of the program,
// into the chats' queues; against the scanner and parser alone on the same
// bytes, the parsed trees held alike. Discovery: look-ups among 10,000
// cached entities against 100.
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

// The parsed messages are held until the windows would take them, and let go
// of at the same points as the routed ones: where the allocator finds memory
// for trees that stay is the same for both, and the ratio is what routing
// itself costs.
void BM_ScannerAndParser(benchmark::State& state)
{
    std::vector<TXMLTagPtr> held;
    held.reserve(kBatch + 1);
    for (auto _ : state)
        for (int b = 0; b < kMessages / kBatch; ++b) {
            scan(batchBytes(), [&](TXMLTagPtr e) { held.push_back(std::move(e)); });
            state.PauseTiming();
            held.clear();
            state.ResumeTiming();
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}
BENCHMARK(BM_ScannerAndParser)->Unit(benchmark::kMillisecond);

void BM_Routing(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto program = std::make_unique<Program>();
        TJabberSession& session = program->session;
        state.ResumeTiming();
        for (int b = 0; b < kMessages / kBatch; ++b) {
            scan(batchBytes(), [&](TXMLTagPtr e) {
                if (e->Name == u"stream:stream")
                    return;
                session.RaiseEvent(QStringLiteral("/log"), e.get());
                session.RaiseEvent(QStringLiteral("/filter"), e.get());
            });
            state.PauseTiming();
            // What arrived is where it belongs; the windows take it.
            if (session.ChatList().QueuedTotal() != kBatch)
                state.SkipWithError("messages did not reach the queues");
            for (int i = 0; i < kSenders; ++i)
                if (TChatController* chat = session.ChatList().FindChat(sender(i), u"Home"_qs))
                    chat->TakeQueue();
            state.ResumeTiming();
        }
        state.PauseTiming();
        program.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}
BENCHMARK(BM_Routing)->Unit(benchmark::kMillisecond);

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

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            // CPU time: the machine is shared, and the goal is about work.
            cpu[r.run_name.str()] = r.GetAdjustedCPUTime() * nsPerUnit(r.time_unit);
        }
    }

    void Summarize() const
    {
        const auto ratio = [&](const char* a, const char* b) {
            const auto ia = cpu.find(a), ib = cpu.find(b);
            return (ia == cpu.end() || ib == cpu.end() || ib->second == 0) ? -1.0 : ia->second / ib->second;
        };
        std::printf("\nRatios measured in this run (CPU time)\n");
        const auto parse = cpu.find("BM_ScannerAndParser");
        const auto route = cpu.find("BM_Routing");
        if (parse != cpu.end() && route != cpu.end())
            std::printf("  per message: scanner+parser %.0f ns, scanner+parser+routing %.0f ns\n",
                        parse->second / kMessages, route->second / kMessages);
        std::printf("  routing path / scanner+parser alone, per message: %.2f  (goal <= 1.3)\n",
                    ratio("BM_Routing", "BM_ScannerAndParser"));
        std::printf("  disco look-up among 10,000 / among 100: %.2f  (goal <= 2)\n",
                    ratio("BM_DiscoLookup/10000", "BM_DiscoLookup/100"));
    }

private:
    static double nsPerUnit(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }
    std::map<std::string, double> cpu;
};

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summarize();
    benchmark::Shutdown();
    return 0;
}
