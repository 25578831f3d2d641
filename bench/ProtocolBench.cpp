// Parser and dispatcher throughput. Each figure that has a goal is printed
// at the end as a ratio against a baseline measured in the same run.
#include "XML/FragmentScanner.h"
#include "Events/Signals.h"
#include "StreamSample.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <map>
#include <string>

using namespace zeph;

namespace {

constexpr int kTcpPiece = 1460;
constexpr int kSmallPiece = 1024;

const QByteArray& sampleStream()
{
    static const QByteArray stream = zephbench::MakeStream(10000);
    return stream;
}

const QByteArray& bigStanza()
{
    static const QByteArray stanza = zephbench::MakeBigStanza(1024 * 1024);
    return stanza;
}

void feedInPieces(const QByteArray& data, int piece)
{
    TFragmentScanner scanner;
    size_t elements = 0;
    const TFragmentScanner::ElementSink sink = [&](TXMLTagPtr e) {
        benchmark::DoNotOptimize(e.get());
        ++elements;
    };
    for (qsizetype at = 0; at < data.size(); at += piece)
        scanner.FeedBytes(QByteArrayView(data).sliced(at, qMin<qsizetype>(piece, data.size() - at)), sink);
    benchmark::DoNotOptimize(elements);
}

// (a) the fragment scanner and tag parser over a realistic stream
void BM_ScannerAndParser(benchmark::State& state)
{
    const QByteArray& data = sampleStream();
    for (auto _ : state)
        feedInPieces(data, kTcpPiece);
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}
BENCHMARK(BM_ScannerAndParser)->Unit(benchmark::kMillisecond);

void emptyStart(void*, const XML_Char*, const XML_Char**) {}
void emptyEnd(void*, const XML_Char*) {}
void emptyText(void*, const XML_Char*, int) {}

// (b) the limit: bare expat tokenizing the same bytes with empty callbacks
void BM_BareExpat(benchmark::State& state)
{
    const QByteArray& data = sampleStream();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(p, emptyStart, emptyEnd);
        XML_SetCharacterDataHandler(p, emptyText);
        for (qsizetype at = 0; at < data.size(); at += kTcpPiece) {
            const int len = int(qMin<qsizetype>(kTcpPiece, data.size() - at));
            if (XML_Parse(p, data.constData() + at, len, XML_FALSE) == XML_STATUS_ERROR)
                state.SkipWithError("expat refused the sample");
        }
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}
BENCHMARK(BM_BareExpat)->Unit(benchmark::kMillisecond);

// (c) a 1 MiB stanza in 1 KiB pieces, against the same stanza in one piece
void BM_BigStanzaInPieces(benchmark::State& state)
{
    for (auto _ : state)
        feedInPieces(bigStanza(), kSmallPiece);
}
BENCHMARK(BM_BigStanzaInPieces)->Unit(benchmark::kMillisecond);

void BM_BigStanzaWhole(benchmark::State& state)
{
    for (auto _ : state)
        feedInPieces(bigStanza(), int(bigStanza().size()));
}
BENCHMARK(BM_BigStanzaWhole)->Unit(benchmark::kMillisecond);

// (d) one packet through 100 "/packet" listeners, as many as a busy
// session holds: pending IQ requests, responders and chat routes.
void BM_DispatchThroughHundredListeners(benchmark::State& state)
{
    TSignalDispatcher dispatcher;
    dispatcher.InstallStandardSignals();
    int taken = 0;
    const TSignalMethod method{[&](const QString&, TXMLTag*) { ++taken; }, {}, {}};
    for (int i = 0; i < 40; ++i)
        dispatcher.RegisterHandler(QStringLiteral("/packet/iq[@id=\"zeph_%1\"]").arg(i), method);
    for (int i = 0; i < 30; ++i)
        dispatcher.RegisterHandler(
            QStringLiteral("/packet/iq[@type=\"get\"]/query[@xmlns=\"urn:example:ns%1\"]").arg(i), method);
    for (int i = 0; i < 29; ++i)
        dispatcher.RegisterHandler(
            QStringLiteral("/packet/message[@from=\"contact%1@example.com*\"]").arg(i), method);
    dispatcher.RegisterHandler(QStringLiteral("/packet/message[@from=\"friend7@example.com*\"]"), method);

    TFragmentScanner scanner;
    TXMLTagPtr packet;
    scanner.FeedBytes("<message from='friend7@example.com/Home' type='chat' id='m1'><body>hi</body>"
                      "<x xmlns='jabber:x:event'><composing/></x></message>",
                      [&](TXMLTagPtr e) { packet = std::move(e); });
    for (auto _ : state)
        dispatcher.Deliver(QStringLiteral("/packet"), packet.get());
    if (taken == 0)
        state.SkipWithError("no listener took the packet");
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DispatchThroughHundredListeners);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            // With repetitions, the median stands for the benchmark.
            std::string name = r.run_name.str();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            ns[name] = r.GetAdjustedRealTime() * nsPerUnit(r.time_unit);
        }
    }

    void Summarize() const
    {
        const auto ratio = [&](const char* a, const char* b) {
            const auto ia = ns.find(a), ib = ns.find(b);
            return (ia == ns.end() || ib == ns.end() || ia->second == 0) ? -1.0 : ib->second / ia->second;
        };
        std::printf("\nRatios measured in this run\n");
        const double throughput = ratio("BM_ScannerAndParser", "BM_BareExpat");
        std::printf("  (a/b) scanner+parser throughput / bare expat throughput: %.2f  (goal >= 0.5)\n", throughput);
        const double pieces = 1.0 / ratio("BM_BigStanzaInPieces", "BM_BigStanzaWhole");
        std::printf("  (c)   1 MiB stanza in 1 KiB pieces / in one piece (time): %.2f  (goal <= 2)\n", pieces);
        const auto d = ns.find("BM_DispatchThroughHundredListeners");
        if (d != ns.end())
            std::printf("  (d)   one packet through 100 \"/packet\" listeners: %.0f ns per packet\n", d->second);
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
    std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summarize();
    benchmark::Shutdown();
    return 0;
}
