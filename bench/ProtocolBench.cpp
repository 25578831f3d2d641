// Parser and dispatcher throughput, and the memory a hostile server can
// make the client use. Each figure that has a goal is printed at the end as
// a ratio against a baseline measured in the same run.
#include "MedianReporter.h"
#include "XML/FragmentScanner.h"
#include "Events/Signals.h"
#include "LoopbackServer.h"
#include "Settings/JabberProfile.h"
#include "StreamSample.h"
#include "Transport/XMLSocketStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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

// Each call builds a fresh scanner, so every benchmark iteration starts from an empty parse state.
// The data is cut into consecutive pieces, and only the last piece can be shorter. For example,
// 3000 bytes in 1460-byte pieces are fed as 1460, 1460 and 80.
void feedInPieces(const QByteArray& data, int piece)
{
    TFragmentScanner scanner;
    size_t elements = 0;
    // The sink counts elements and passes each one to DoNotOptimize, so the compiler cannot drop
    // the parsing work as unused.
    const TFragmentScanner::ElementSink sink = [&](TXMLTagPtr e) {
        benchmark::DoNotOptimize(e.get());
        ++elements;
    };
    // The length of each slice is the smaller of the piece size and the bytes still left, so the
    // last slice never runs past the end.
    for (qsizetype at = 0; at < data.size(); at += piece)
        scanner.FeedBytes(QByteArrayView(data).sliced(at, qMin<qsizetype>(piece, data.size() - at)), sink);
    benchmark::DoNotOptimize(elements);
}

// (a) the fragment scanner and tag parser over a realistic stream
void BM_ScannerAndParser(benchmark::State& state)
{
    // The stream is built on this first call, before the timed loop, so building it is not counted
    // as scanner time.
    const QByteArray& data = sampleStream();
    for (auto _ : state)
        feedInPieces(data, kTcpPiece);
    // The bytes per iteration let the library report throughput. This figure is then compared with
    // BM_BareExpat, which is fed the same bytes in the same pieces.
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}
BENCHMARK(BM_ScannerAndParser)->Unit(benchmark::kMillisecond);

// These handlers do nothing, so the parser does only expat's tokenizing and callback calls.
void emptyStart(void*, const XML_Char*, const XML_Char**) {}
void emptyEnd(void*, const XML_Char*) {}
void emptyText(void*, const XML_Char*, int) {}

// (b) the limit: bare expat tokenizing the same bytes with empty callbacks
void BM_BareExpat(benchmark::State& state)
{
    const QByteArray& data = sampleStream();
    for (auto _ : state) {
        // A new parser is made each iteration, in the same way feedInPieces makes a new scanner.
        XML_Parser p = XML_ParserCreate("UTF-8");
        XML_SetElementHandler(p, emptyStart, emptyEnd);
        XML_SetCharacterDataHandler(p, emptyText);
        for (qsizetype at = 0; at < data.size(); at += kTcpPiece) {
            const int len = int(qMin<qsizetype>(kTcpPiece, data.size() - at));
            // isFinal is never set, so expat treats the input as an open stream that more data may
            // follow. It does not check for a complete document at the end.
            if (XML_Parse(p, data.constData() + at, len, XML_FALSE) == XML_STATUS_ERROR)
                state.SkipWithError("expat refused the sample");
        }
        // The parser is freed inside the loop, so its memory does not build up across iterations.
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}
BENCHMARK(BM_BareExpat)->Unit(benchmark::kMillisecond);

// (c) a 1 MiB stanza in 1 KiB pieces, against the same stanza in one piece
void BM_BigStanzaInPieces(benchmark::State& state)
{
    // Same 1 MiB stanza as BM_BigStanzaWhole, cut into 1 KiB pieces, so the two differ only in how
    // the bytes are split.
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
    // The standard signals are installed before any handler is registered.
    TSignalDispatcher dispatcher;
    dispatcher.InstallStandardSignals();
    int taken = 0;
    // Every handler shares this callback, which only counts calls. The other two members of
    // TSignalMethod are left empty.
    const TSignalMethod method{[&](const QString&, TXMLTag*) { ++taken; }, {}, {}};
    // 40 + 30 + 29 + 1 gives the 100 listeners. Only the last pattern names friend7, the sender of
    // the test packet.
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
    // The packet is parsed once, outside the timed loop. The sink moves the parsed message into
    // packet, so the loop times only the dispatch.
    scanner.FeedBytes("<message from='friend7@example.com/Home' type='chat' id='m1'><body>hi</body>"
                      "<x xmlns='jabber:x:event'><composing/></x></message>",
                      [&](TXMLTagPtr e) { packet = std::move(e); });
    for (auto _ : state)
        dispatcher.Deliver(QStringLiteral("/packet"), packet.get());
    // This check runs after the loop. If nothing was counted, no pattern matched the packet and
    // the timing would not mean anything.
    if (taken == 0)
        state.SkipWithError("no listener took the packet");
    // This reports one packet per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DispatchThroughHundredListeners);

// (e) one start tag with 100,000 attributes, names ascending and descending:
// the order they come in must not matter.
QByteArray manyAttributes(bool descending)
{
    // There is one attribute per value of n from 0 to 99,999. The two orders differ only in the
    // order the attributes are written.
    constexpr int kCount = 100000;
    QByteArray tag = "<x";
    for (int i = 0; i < kCount; ++i) {
        // In descending order, i = 0 gives n = 99999, and the last attribute has n = 0.
        const int n = descending ? kCount - 1 - i : i;
        // Names are zero-padded to six digits, so name order matches numeric order. For example, n
        // = 42 gives " a000042='42'". Values are not padded.
        tag += " a" + QByteArray::number(n).rightJustified(6, '0') + "='" + QByteArray::number(n) + "'";
    }
    return tag + "/>";
}

void parseAttributes(benchmark::State& state, const QByteArray& tag)
{
    for (auto _ : state) {
        // A new parser is made each iteration, so no state is carried over. ParseUtf8 must succeed
        // and leave exactly one element ready.
        TXMLTagParser parser;
        if (!parser.ParseUtf8(tag) || parser.ReadyCount() != 1)
            state.SkipWithError("the tag was refused");
        // The element is taken out inside the loop, so freeing it is part of the timed work.
        benchmark::DoNotOptimize(parser.TakeElement());
    }
}

void BM_AttributesAscending(benchmark::State& state)
{
    // The static tag is built on the first call, before parseAttributes starts timing. Both orders
    // are made by the same code, so the two tags are the same length.
    static const QByteArray tag = manyAttributes(false);
    parseAttributes(state, tag);
}
BENCHMARK(BM_AttributesAscending)->Unit(benchmark::kMillisecond);

void BM_AttributesDescending(benchmark::State& state)
{
    static const QByteArray tag = manyAttributes(true);
    parseAttributes(state, tag);
}
BENCHMARK(BM_AttributesDescending)->Unit(benchmark::kMillisecond);

// ---- memory under hostile input --------------------------------------------
// Each case connects the socket stream to a loopback server in its own
// process and measures the peak resident memory of this process while the
// server sends; the peak is reset before each case.

qint64 statusKiB(const char* field)
{
    // This reads one field of /proc/self/status, whose memory fields are in kB. For example,
    // "VmRSS:    12345 kB" gives 12345. It returns -1 if the file cannot be opened or no line
    // starts with the field name.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    return -1;
}

bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing "5" to clear_refs resets the peak resident size (VmHWM) to the current
    // size. The function reports success only if the file opened and the one byte was written.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

struct MemoryCase {
    // Description printed above the results of the case.
    const char* what;
    // Scenario name, handed to the loopback server and to TLoopbackServer::Compressed.
    const char* kind;
    int count;        // what the server sends
    int deliver;      // stanzas to take before leaving; 0: until the stream ends
    int listenerUs;   // what each stanza costs the listener
};

void runMemoryCase(const MemoryCase& c)
{
    // The server is given the scenario and the count, and the client connects to whatever port it
    // reports.
    zephbench::TLoopbackServer server(QString::fromLatin1(c.kind), c.count);
    TJabberProfile profile;
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = server.Port();
    // The resident size is read before the peak is reset, so the printed increase is measured from
    // this point.
    const qint64 before = statusKiB("VmRSS:");
    const bool reset = resetPeak();
    qint64 delivered = 0;
    qint64 longestStall = 0;
    // Every 10 ms tick restarts sinceTick, and anything beyond the 10 ms counts as a stall. For
    // example, a tick that arrives 37 ms after the last one records 27 ms. A busy listener or
    // parser that blocks the loop shows up here.
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestStall = qMax(longestStall, sinceTick.restart() - 10);
    });
    QEventLoop loop;
    {
        // The stream lives in this inner block, so it is disconnected and destroyed before the
        // peak is read.
        TXMLSocketStream stream;
        stream.AddCallback([&](const QString& event, TXMLTag* element) {
            // Disconnection is the only way out of the loop for cases whose deliver is 0.
            if (event == u"disconnected") {
                loop.quit();
                return;
            }
            if (event != u"xml")
                return;
            // When an element named "compressed" arrives, compression is turned on and a single
            // space is sent. That element is not counted as a delivered stanza.
            if (element->Name == u"compressed") {
                stream.StartCompression();
                stream.SendText(QStringLiteral(" "));
                return;
            }
            // The stream header is not a stanza, so it is not counted.
            if (element->Name == u"stream:stream")
                return;
            // The listener spins on the clock instead of sleeping, so its cost is real main-thread
            // CPU time. This makes a slow listener while the server keeps sending.
            if (c.listenerUs > 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(c.listenerUs);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            // The counter is incremented before the comparison, so it is at least 1. A case with
            // deliver = 0 therefore never matches and runs until the stream ends.
            if (++delivered == c.deliver)
                loop.quit();
        });
        stream.Connect(profile);
        // For compressed scenarios, the wait for the compression change is set up before the loop
        // and the stall timer start.
        if (zephbench::TLoopbackServer::Compressed(QString::fromLatin1(c.kind)))
            stream.AwaitStreamChange(TStreamChange::Compression);
        sinceTick.start();
        tick.start();
        loop.exec();
        tick.stop();
        stream.Disconnect();
    }
    // This is the peak since the reset, or since process start if the reset failed. The printout
    // marks the second case.
    const qint64 peak = statusKiB("VmHWM:");
    std::printf("  %s\n    %lld stanzas taken; peak RSS %.1f MiB (%s%.1f MiB above the %.1f MiB before); "
                "longest main-thread stall %lld ms\n",
                c.what, static_cast<long long>(delivered), peak / 1024.0, reset ? "" : "peak not reset: ",
                (peak - before) / 1024.0, before / 1024.0, static_cast<long long>(longestStall));
}

std::vector<MemoryCase> memoryCases(bool quick)
{
    // Quick mode divides the counts by 20. That gives 610,000 presences with 100,000 taken, and
    // 10,000 plain presences. The bomb case has count 0 and is unchanged.
    const int scale = quick ? 20 : 1;
    // 12.2 million presences make 263 KB compressed; two million of them are
    // taken, the rest waits in the buffers.
    return {
        {"compression bomb: a body of \"A\"s without end, compressed", "bomb", 0, 0, 0},
        {"12.2 million <presence/> in 263 KB compressed", "presence-zlib", 12'200'000 / scale, 2'000'000 / scale, 0},
        {"plain flood of <presence/>, 20 us per stanza in the listener", "presence", 200'000 / scale, 200'000 / scale, 20},
    };
}

// Each case runs in a process of its own, so that its peak is its own.
void runMemoryCases(bool quick)
{
    // The output is flushed before any child starts, because the children write to the same stdout
    // and unflushed text would appear out of order.
    std::printf("\nMemory under hostile input (each case a fresh client process; the servers run apart)\n");
    std::fflush(stdout);
    // Only the index is passed to the child. The child rebuilds the same list from the same quick
    // flag, so the index selects the same case.
    for (size_t i = 0; i < memoryCases(quick).size(); ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--memory-case=%1").arg(i), quick ? QStringLiteral("--memory=quick") : QString()});
        // Each child gets up to 600,000 ms (ten minutes). A timeout or a nonzero exit is reported
        // as a failure of that case.
        if (!child.waitForFinished(600000) || child.exitCode() != 0)
            std::printf("  case %zu failed\n", i);
    }
}

void summarize(const bench::TMedianReporter& figures)
{
    std::printf("\nRatios measured in this run\n");
    // Every figure here comes from the reporter filled by RunSpecifiedBenchmarks, so all ratios
    // compare results from this run.
    const double throughput = figures.Ratio("BM_BareExpat", "BM_ScannerAndParser");
    std::printf("  (a/b) scanner+parser throughput / bare expat throughput: %.2f  (goal >= 0.5)\n", throughput);
    const double pieces = figures.Ratio("BM_BigStanzaInPieces", "BM_BigStanzaWhole");
    std::printf("  (c)   1 MiB stanza in 1 KiB pieces / in one piece (time): %.2f  (goal <= 2)\n", pieces);
    const double dispatch = figures.Ns("BM_DispatchThroughHundredListeners");
    // The dispatch time is printed only when the reporter gives a value that is not negative.
    if (dispatch >= 0)
        std::printf("  (d)   one packet through 100 \"/packet\" listeners: %.0f ns per packet\n", dispatch);
    const double attributes = figures.Ratio("BM_AttributesDescending", "BM_AttributesAscending");
    std::printf("  (e)   100,000 attributes descending / ascending (time): %.2f  (goal <= 1.5)\n", attributes);
}

}  // namespace

int main(int argc, char** argv)
{
    // This is checked before QCoreApplication is created or any option is read. When it returns
    // true, the process exits at once.
    if (zephbench::ServeIfAsked(argc, argv))
        return 0;
    QCoreApplication app(argc, argv);
    // "--memory=quick" (the smoke test) runs the memory cases on less input,
    // "--memory=no" skips them.
    QByteArray memory = "full";
    int memoryCase = -1;
    // Recognised options and empty arguments are removed by shifting the rest of argv down. i does
    // not advance after a removal, so the next argument is checked in the same slot. The copy
    // includes argv[argc], which keeps the null terminator. For example, "prog --memory=quick
    // --benchmark_filter=x" becomes "prog --benchmark_filter=x".
    for (int i = 1; i < argc;) {
        // 9 and 14 are the lengths of "--memory=" and "--memory-case=".
        if (std::strncmp(argv[i], "--memory=", 9) == 0)
            memory = argv[i] + 9;
        else if (std::strncmp(argv[i], "--memory-case=", 14) == 0)
            memoryCase = std::atoi(argv[i] + 14);
        else if (argv[i][0] != '\0') {
            ++i;
            continue;
        }
        std::copy(argv + i + 1, argv + argc + 1, argv + i);
        --argc;
    }
    if (memoryCase >= 0) {
        // A child process runs one case and exits without running the benchmarks. at() throws for
        // an index outside the list.
        runMemoryCase(memoryCases(memory == "quick").at(size_t(memoryCase)));
        return 0;
    }
    // Google Benchmark removes its own flags. Anything still left after that is refused with exit
    // code 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Measured first, while the process is small.
    if (memory != "no")
        runMemoryCases(memory == "quick");
    // The reporter keeps the figures that summarize reads after the run.
    bench::TMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summarize(reporter);
    benchmark::Shutdown();
    return 0;
}
