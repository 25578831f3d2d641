// Stanzas per second delivered to the main thread through the socket stream,
// from a loopback server in a process of its own sending 100,000 small
// stanzas, against the parser alone on the same bytes; plain and with stream
// compression. Unless "--alone" is given, a CPU-bound process runs beside
// the benchmark all the time, as on a busy machine or a CI runner.
#include "LoopbackServer.h"

#include "XML/FragmentScanner.h"
#include "Settings/JabberProfile.h"
#include "Transport/XMLSocketStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace zeph;
using namespace zephbench;

namespace {

// The same count is served by the loopback server, generated for the parser and used as the
// numerator of each rate.
constexpr int kStanzas = 100000;

// Connects to the loopback server and counts stanzas until kStanzas arrive or the stream
// disconnects. The clock starts at the first counted stanza, so connecting and the stream header
// are not timed.
double streamSeconds(bool compress)
{
    TLoopbackServer server(compress ? QStringLiteral("stanzas-zlib") : QStringLiteral("stanzas"), kStanzas);
    TJabberProfile profile;
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = server.Port();
    TXMLSocketStream stream;
    int got = 0;
    QEventLoop loop;
    QElapsedTimer timer;
    stream.AddCallback([&](const QString& event, TXMLTag* element) {
        if (event == u"disconnected")
            loop.quit();
        if (event != u"xml")
            return;
        // When the server confirms compression, the stream is switched to compression and a single
        // space is sent.
        if (element->Name == u"compressed") {
            stream.StartCompression();
            stream.SendText(QStringLiteral(" "));
            return;
        }
        // The stream header is not a stanza and is not counted.
        if (element->Name == u"stream:stream")
            return;
        if (got++ == 0)
            timer.start();
        if (got == kStanzas)
            loop.quit();
    });
    stream.Connect(profile);
    if (compress)
        stream.AwaitStreamChange(TStreamChange::Compression);
    // Waits as the program's own event loop does: asleep until there is work.
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    stream.Disconnect();
    // A stream that ends early would give a false rate, so the program exits with status 1
    // instead.
    if (got != kStanzas) {
        std::fprintf(stderr, "the stream ended after %d stanzas\n", got);
        std::exit(1);
    }
    return seconds;
}

// Parses the header and body in 1460-byte slices, the usual TCP payload per Ethernet frame, with a
// shorter final slice. For example, 3000 bytes are fed as 1460, 1460 and 80.
double parserSeconds(const QByteArray& body)
{
    TFragmentScanner scanner;
    int got = 0;
    const QByteArray all = kStreamHeader + body;
    QElapsedTimer timer;
    timer.start();
    for (qsizetype at = 0; at < all.size(); at += 1460)
        scanner.FeedBytes(QByteArrayView(all).sliced(at, std::min<qsizetype>(1460, all.size() - at)),
                          [&](TXMLTagPtr) { ++got; });
    return timer.nsecsElapsed() / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Takes the upper middle value for an even count. The vector must not be empty; main keeps
    // runs at 1 or more.
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (ServeIfAsked(argc, argv))
        return 0;
    // The child started with --spin only burns CPU. The volatile counter keeps the loop from being
    // optimized away, and the parent kills the process.
    if (argc > 1 && std::strcmp(argv[1], "--spin") == 0) {
        volatile unsigned long n = 0;
        for (;;)
            n = n + 1;
    }
    QCoreApplication app(argc, argv);
    int runs = 5;
    bool alone = false;
    // Any argument other than --alone is read as the run count. Text that is not a number reads as
    // 0 and becomes 1.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--alone") == 0)
            alone = true;
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    QProcess busy;
    if (!alone) {
        busy.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--spin")});
        busy.waitForStarted();
    }
    const QByteArray body = Stanzas(kStanzas);
    std::vector<double> parser, plain, compressed;
    // The three measurements alternate within each run, so changing background load falls on all
    // of them alike.
    for (int i = 0; i < runs; ++i) {
        parser.push_back(parserSeconds(body));
        plain.push_back(streamSeconds(false));
        compressed.push_back(streamSeconds(true));
    }
    busy.kill();
    busy.waitForFinished();
    // Rates are stanzas per second, worked out from the median seconds of each kind.
    const double p = kStanzas / median(parser);
    const double s = kStanzas / median(plain);
    const double c = kStanzas / median(compressed);
    std::printf("parser alone:            %10.0f stanzas/s\n", p);
    std::printf("socket stream:           %10.0f stanzas/s\n", s);
    std::printf("socket stream, zlib:     %10.0f stanzas/s\n", c);
    std::printf("\nRatios measured in this run (medians of %d, %s)\n", runs,
                alone ? "nothing else started" : "a CPU-bound process beside it");
    std::printf("  socket stream / parser alone:       %.2f  (goal >= 0.5)\n", s / p);
    std::printf("  compressed stream / parser alone:   %.2f  (goal >= 0.5)\n", c / p);
    return 0;
}
