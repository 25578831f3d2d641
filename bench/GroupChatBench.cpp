// Joining a crowded room on a local Prosody: Zeph's Join until its own
// presence and the presences of all 500 occupants are processed, against
// slixmpp's join_muc_wait of the same room in the same run. Process CPU
// time, median of the runs each. The occupants come from an external
// component that drains what the room sends them; the room is filled once.
#include "GroupChat/MultiUserChatEvents.h"
#include "GroupChat/MultiUserChatRoomCore.h"
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Settings/JabberProfile.h"
#include "Transport/XMLSocketStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace zeph;

namespace {

// Measures the CPU and wall time of joining a crowded room. A Prosody with a MUC service and an
// external component is started, and a Python filler joins the occupants through that component
// and prints READY. A logged-in session then joins and leaves the room runs + 1 times, counting
// presences through an event listener, and the first join is dropped. The medians of the other
// joins are printed next to the medians a slixmpp script reports for the same room, and the CPU
// ratio of the two is the result. kOccupants is the default count, replaced by the second
// argument.
constexpr int kOccupants = 500;

// Takes the upper middle for even sizes: {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives index 2, the
// value 3. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Adds up the CPU time of every thread of this process, in milliseconds: 2 s and 500,000,000 ns
// give 2500. Prosody and the Python helpers are other processes and are not counted.
double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sleeps in the event loop until something happens, like the application
// does. processEvents with a time limit polls without sleeping, and that
// busy loop would be charged to the join being measured.
bool spin(const std::function<bool()>& done, int timeoutMs = 120000)
{
    QElapsedTimer t;
    t.start();
    QEventLoop loop;
    QTimer tick;
    // When nothing else arrives, a 50 ms tick wakes WaitForMoreEvents, so done() and the timeout
    // are still checked at least that often.
    tick.start(50);
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    const int occupants = argc > 2 ? std::max(1, atoi(argv[2])) : kOccupants;

    zephtest::TProsodyServer prosody;
    zephtest::TProsodyOptions options;
    options.Muc = true;
    // The component's name and secret here must match the --domain and --secret given to the
    // filler below, or the filler cannot connect to fill the room.
    options.ExtraSections = {QStringLiteral("Component \"bots.localhost\""),
                             QStringLiteral("component_secret = \"bench-secret\"")};
    if (!prosody.Start(options) || !prosody.AddUser(QStringLiteral("bench"), QStringLiteral("bench-password")) ||
        !prosody.AddUser(QStringLiteral("slix"), QStringLiteral("bench-password"))) {
        std::fprintf(stderr, "cannot start prosody: %s\n", qPrintable(prosody.LastError()));
        return 1;
    }
    // The session is told to trust Prosody's test CA, so that its TLS handshake can verify the
    // server.
    TXMLSocketStream::AddTrustedCaCertificates(QSslCertificate::fromData(prosody.CA().CertPem));
    const QString room = QStringLiteral("crowd@") + prosody.MucDomain();

    QProcess filler;
    // Only the filler's stderr is forwarded; its stdout stays readable here for the READY line.
    filler.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    filler.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/muc_filler_component.py"), QStringLiteral("--port"),
                  QString::number(prosody.ComponentPort()), QStringLiteral("--domain"), QStringLiteral("bots.localhost"),
                  QStringLiteral("--secret"), QStringLiteral("bench-secret"), QStringLiteral("--room"), room,
                  QStringLiteral("--count"), QString::number(occupants)});
    QElapsedTimer fill;
    fill.start();
    // Up to ten minutes are allowed for filling. If the filler exits without printing a line,
    // readLine gives an empty array, and the READY check fails too.
    if (!spin([&] { return filler.canReadLine() || filler.state() == QProcess::NotRunning; }, 600000) ||
        !filler.readLine().startsWith("READY")) {
        std::fprintf(stderr, "the room was not filled\n");
        return 1;
    }
    std::printf("room filled with %d occupants in %.1f s\n", occupants, fill.elapsed() / 1e3);

    QTemporaryDir dir;
    TJabberSession session(dir.filePath(QStringLiteral("defaults.xml")));
    session.UseAuthAgent(std::make_unique<TStandardAuth>(session));
    TJabberProfile* p = session.Prefs().CreateProfile(QStringLiteral("bench"));
    p->Username = QStringLiteral("bench");
    p->SetPassword(QStringLiteral("bench-password"));
    p->Server = prosody.Domain();
    p->Host = QStringLiteral("127.0.0.1");
    p->Port = prosody.C2SPort();
    p->Resource = QStringLiteral("zeph");
    p->Temp = true;
    session.UseProfile(0);
    session.Prefs().SetInt(QStringLiteral("muc_history"), 0);
    bool loggedIn = false;
    session.RegisterHandler(QStringLiteral("/session/authenticated"), [&](const QString&, TXMLTag*) { loggedIn = true; });
    session.Connect();
    // Stops as soon as the session is authenticated or its stream is gone; only authentication
    // counts as success.
    if (!spin([&] { return loggedIn || !session.HasStream(); }) || !loggedIn) {
        std::fprintf(stderr, "login failed\n");
        return 1;
    }

    int presences = 0;
    TMultiUserChatEventListener listener;
    // Each member presence the core processes adds one. A join is complete at occupants + 1, the
    // occupants plus the session's own presence: 501 with the default 500.
    listener.OnMemberPresence = [&](TMultiUserChatRoomCore&, const TMultiUserChatMember&) { ++presences; };
    MultiUserChatEvents().AttachListener(&listener);
    std::vector<double> cpu, wall;
    // Makes runs + 1 joins, each with a fresh core and a new nickname (zeph0, zeph1, ...).
    for (int i = 0; i <= runs; ++i) {
        TMultiUserChatRoomCore core(session);
        presences = 0;
        // Both clocks start before Join, so sending the join request is counted along with
        // processing every answer.
        const double c0 = cpuMs();
        QElapsedTimer w;
        w.start();
        core.Join(room, QStringLiteral("zeph%1").arg(i));
        if (!spin([&] { return core.InRoom() && presences >= occupants + 1; })) {
            std::fprintf(stderr, "join %d did not finish: %d presences\n", i, presences);
            return 1;
        }
        // The first join pays for the discovery and warms the caches.
        if (i > 0) {
            cpu.push_back(cpuMs() - c0);
            wall.push_back(w.nsecsElapsed() / 1e6);
        }
        core.Leave();
        QElapsedTimer pause;
        pause.start();
        // Half a second in the event loop after Leave lets the room's answers to it be handled
        // before the next join's clocks start.
        spin([&] { return pause.elapsed() > 500; });
    }
    MultiUserChatEvents().DetachListener(&listener);

    QProcess slix;
    slix.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/slix_muc_join_bench.py"), QStringLiteral("--jid"),
                QStringLiteral("slix@") + prosody.Domain(), QStringLiteral("--password"),
                QStringLiteral("bench-password"), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                QStringLiteral("--port"), QString::number(prosody.C2SPort()), QStringLiteral("--cafile"),
                prosody.CAFile(), QStringLiteral("--room"), room, QStringLiteral("--runs"), QString::number(runs)});
    // The slixmpp script makes its own joins and prints its medians; it gets up to ten minutes.
    slix.waitForFinished(600000);
    double slixCpu = -1, slixWall = -1;
    // The script's lines are "MEDIAN_CPU_MS <x>" and "MEDIAN_WALL_MS <x>", whose prefixes are 14
    // and 15 bytes long. A missing line leaves the value at -1.
    for (const QByteArray& line : slix.readAllStandardOutput().split('\n')) {
        if (line.startsWith("MEDIAN_CPU_MS "))
            slixCpu = line.mid(14).toDouble();
        else if (line.startsWith("MEDIAN_WALL_MS "))
            slixWall = line.mid(15).toDouble();
    }
    filler.closeWriteChannel();
    filler.waitForFinished(5000);
    session.Disconnect();

    const double ours = median(cpu);
    std::printf("zeph join of %d occupants:     median %.1f ms CPU, %.1f ms wall, of %d\n", occupants, ours,
                median(wall), runs);
    std::printf("slixmpp join of %d occupants:  median %.1f ms CPU, %.1f ms wall, of %d\n", occupants, slixCpu, slixWall,
                runs);
    // The script's stderr was not forwarded, so it is read here to show why the join failed.
    if (slixCpu <= 0) {
        std::fprintf(stderr, "slixmpp did not join: %s\n", slix.readAllStandardError().constData());
        return 1;
    }
    // For example, 200 ms against 500 ms prints 0.40, which is within the goal.
    std::printf("\nRatio measured in this run\n  zeph / slixmpp room join CPU: %.2f  (goal <= 0.5)\n", ours / slixCpu);
    return 0;
}
