// The conversation view in the real engine, offscreen; medians, as ratios
// against a baseline measured in the same run:
//   (P6) the cost of the 10,000th AddMessage (insert, layout and scroll: one
//        round trip that reads the new message's position) / the 10th;
//   (h)  a history of 10,000 messages: time to first ink in a grab of the
//        history window / a history of 10 messages.
//   chat_view_bench [SAMPLES]   (default 31; 2 for a quick smoke run)
#include "ChatControl/BrowserControl.h"
#include "ChatControl/ChatDisplay.h"
#include "ChatControl/ChatHistory.h"
#include "ChatControl/ChatLog.h"
#include "ChatControl/PageMirror.h"
#include "ChatControl/WebChatControl.h"
#include "ChatControl/WebEngineSetup.h"
#include "Settings/AppPaths.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}

using namespace zeph;

namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 120000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::unique_ptr<TChatMessage> message(int i)
{
    TDisplayFields fields;
    fields.Sender = i % 2 ? QStringLiteral("Bob") : QStringLiteral("Alice");
    fields.Outgoing = i % 2 == 0;
    fields.Body = QStringLiteral("Message number %1, with a few words and a link www.example.com/%1 :)").arg(i);
    return MakeChatMessage(fields, nullptr);
}

// A view holding `count` messages, drawn and settled.
std::unique_ptr<TWebChatControl> filledView(TTemplateItem* tmpl, int count)
{
    auto view = std::make_unique<TWebChatControl>();
    view->resize(800, 600);
    view->show();
    view->SetTemplate(tmpl);
    for (int i = 0; i < count; ++i)
        view->AddMessage(message(i));
    bool settled = false;
    view->WhenSettled([&] { settled = true; });
    waitUntil([&] { return settled; });
    return view;
}

// Milliseconds of one AddMessage, up to the answer of a script that reads
// the new message's position.
double addCost(TWebChatControl& view, int number)
{
    bool answered = false;
    QElapsedTimer timer;
    timer.start();
    view.AddMessage(message(number));
    view.RunScript(QStringLiteral("var c=document.body.lastElementChild;var m=c&&c.lastElementChild;"
                                  "return m?m.getBoundingClientRect().top:-1;"),
                   {}, [&](const QVariant&) { answered = true; });
    waitUntil([&] { return answered; });
    return double(timer.nsecsElapsed()) / 1e6;
}

// A log of `count` messages as the view would write it.
QString writeHistory(TTemplateItem* tmpl, int count, const QString& peer)
{
    TPageMirror page;
    page.Load(tmpl->GetFrameHtml());
    for (int i = 0; i < count; ++i)
        page.Append(message(i)->ToHtml(tmpl));
    TChatLog log({QStringLiteral("bench"), QStringLiteral("Bench"), QStringLiteral("bench@localhost/Zeph")});
    log.Append(peer, peer, page.OuterHtml());
    return ChatLogFileOf(QStringLiteral("bench"), peer);
}

// Milliseconds from asking for the history until a grab of the window shows
// text.
double firstInk(const QString& path)
{
    TfrmChatHistory window;
    window.resize(640, 480);
    window.show();
    waitUntil([] { return false; }, 200);
    QElapsedTimer timer;
    timer.start();
    window.ShowFile(path, QStringLiteral("Peer"));
    double ms = -1;
    waitUntil([&] {
        const QImage image = window.grab().toImage();
        int dark = 0;
        for (int y = 0; y < image.height() && dark < 20; y += 2) {
            for (int x = 0; x < image.width(); x += 2) {
                if (qGray(image.pixel(x, y)) < 110)
                    ++dark;
            }
        }
        if (dark < 20)
            return false;
        ms = double(timer.nsecsElapsed()) / 1e6;
        return true;
    });
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS"))
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    QDir().mkpath(home.path() + QStringLiteral("/runtime"));
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toLocal8Bit());
    PrepareWebEngine();
    QApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(2, atoi(argv[1])) : 31;
    SetProgramFolder(home.path());
    TTemplateItem* tmpl = GetTemplateManager().FindTemplate(QStringLiteral("english"));

    // Both views live side by side and are measured in turns, so that the
    // machine's load weighs on both alike.
    const int longCount = samples > 2 ? 9999 : 999;
    auto shortView = filledView(tmpl, 9);
    auto longView = filledView(tmpl, longCount);
    addCost(*shortView, 1000000);  // the first script of a page pays for its start
    std::vector<double> shortCosts, longCosts;
    for (int i = 0; i < samples; ++i) {
        shortCosts.push_back(addCost(*shortView, 9 + i));
        longCosts.push_back(addCost(*longView, longCount + i));
    }
    const double tenth = median(shortCosts);
    const double tenThousandth = median(longCosts);
    std::printf("AddMessage: 10th %.2f ms, %s %.2f ms\n", tenth, samples > 2 ? "10,000th" : "1,000th", tenThousandth);

    const QString small = writeHistory(tmpl, 10, QStringLiteral("small@localhost"));
    const QString big = writeHistory(tmpl, samples > 2 ? 10000 : 1000, QStringLiteral("big@localhost"));
    std::vector<double> smallInk, bigInk;
    firstInk(small);
    for (int i = 0; i < std::max(3, samples / 2); ++i) {
        smallInk.push_back(firstInk(small));
        bigInk.push_back(firstInk(big));
    }
    std::printf("History first ink: 10 messages %.0f ms, %lld KB of messages %.0f ms\n", median(smallInk),
                QFileInfo(big).size() / 1024, median(bigInk));

    std::printf("\nRatios measured in this run\n");
    std::printf("  (P6) 10,000th AddMessage / 10th: %.2f  (goal <= 1.5)\n", tenThousandth / tenth);
    std::printf("  (h)  history of 10,000 messages, first ink / 10 messages: %.2f  (goal <= 3)\n",
                median(bigInk) / median(smallInk));
    const bool ok = tenth > 0 && tenThousandth > 0 && median(smallInk) > 0 && median(bigInk) > 0;
    return ok ? 0 : 1;
}
