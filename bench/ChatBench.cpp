// Conversation view costs that must not grow with size, as ratios against a
// baseline measured in the same run:
//   (a) appending a conversation to a chat log that already holds 10 MB,
//       against one that holds 10 KB (the log is never read or rewritten);
//   (b) converting a message for display, per character, at 100 KB against
//       1 KB, on text without spaces (link and emoticon detection stay linear).
#include "MedianReporter.h"
#include "ChatControl/ChatDisplay.h"
#include "ChatControl/ChatLog.h"
#include "ChatControl/Emotions.h"
#include "Settings/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

using namespace zeph;

namespace {

const TChatLogAccount kAccount{QStringLiteral("bench"), QStringLiteral("Bench"), QStringLiteral("bench@localhost/Zeph")};

QString conversation()
{
    QString html = QStringLiteral("<html><head></head><body>");
    for (int i = 0; i < 40; ++i)
        html += QStringLiteral("<div class=\"msg other\"><div class=\"bubble\">message %1 with some words</div></div>").arg(i);
    return html + QStringLiteral("</body></html>");
}

void BM_AppendToLog(benchmark::State& state)
{
    const qint64 existing = state.range(0);
    TChatLog log(kAccount);
    const QString peer = QStringLiteral("peer%1@localhost").arg(existing);
    const QString path = GetChatLogFolder(kAccount.UserName) + peer + QStringLiteral(".html");
    {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        const QByteArray filler(64 * 1024, 'x');
        while (file.size() < existing)
            file.write(filler.left(int(std::min<qint64>(filler.size(), existing - file.size()))));
    }
    const QString html = conversation();
    // The log grows by one block a round; a hundred rounds leave the
    // two sizes far apart.
    for (auto _ : state) {
        if (!log.Append(QStringLiteral("Peer"), peer, html))
            state.SkipWithError("append failed");
    }
    QFile::remove(path);
}
BENCHMARK(BM_AppendToLog)->Arg(10 * 1024)->Arg(10 * 1024 * 1024)->Iterations(100)->Unit(benchmark::kMicrosecond);

// Text that wakes every detector: web addresses without an ending, mail
// names without a domain, emoticon beginnings, no spaces.
QString hostileText(int chars)
{
    const QString unit = QStringLiteral("www.x:-www.a@b:(http://a.b<3&amp;x");
    QString text;
    while (text.size() < chars)
        text += unit;
    return text.left(chars);
}

void BM_ConvertPerCharacter(benchmark::State& state)
{
    static TEmotionManager emotions = [] {
        TEmotionManager manager;
        manager.LoadFromFile(QStringLiteral(ZEPH_SOURCE_DIR "/assets/Emotions/emotion.def"));
        return manager;
    }();
    TDisplayFields fields;
    fields.Body = hostileText(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(DisplayHtml(fields, &emotions));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ConvertPerCharacter)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

void summarize(const bench::TMedianReporter& figures)
{
    std::printf("\nRatios measured in this run\n");
    const double log = figures.Ratio("BM_AppendToLog/10485760/iterations:100", "BM_AppendToLog/10240/iterations:100");
    if (log > 0)
        std::printf("  (a) TChatLog.Append to a 10 MB log / to a 10 KB log: %.2f  (goal <= 1.5)\n", log);
    const double convert = figures.Ratio("BM_ConvertPerCharacter/102400", "BM_ConvertPerCharacter/1024");
    if (convert > 0)
        std::printf("  (b) conversion per character, 100 KB / 1 KB (no spaces): %.2f  (goal <= 1.5)\n",
                    convert * 1024 / 102400);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DOCUMENTS_DIR", (home.path() + QStringLiteral("/Documents")).toLocal8Bit());
    SetProgramFolder(home.path());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::TMedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summarize(reporter);
    benchmark::Shutdown();
    return 0;
}
