// A large contact list after login: 5,000 contacts in 100 groups stored in
// Prosody, 500 of them online (played by an external component answering the
// server's probes). Measured per run, in a process of its own: the client's
// CPU time (user + system, all threads) from the roster request to the
// 500th available presence, and its resident size one second later. The
// session runs as the program runs it (roster, presence database, picture
// cache, subscription controller); slixmpp does the same on the same
// account, runs alternating, median of 5.
//
//   roster_bench [RUNS]                  the whole benchmark
//   roster_bench --serve                 only the server and the contacts, for
//                                        profiling runs of the client by hand
//   roster_bench --client PORT CAFILE    one run of our client
#include "Contacts/Avatar.h"
#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Contacts/SubController.h"
#include "PictureDecoder.h"
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Settings/JabberProfile.h"
#include "Transport/XMLSocketStream.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zeph;

namespace {

constexpr int kContacts = 5000;
constexpr int kGroups = 100;
constexpr int kOnline = 500;
// Account created in Prosody; the same credentials are used by our client and by the slixmpp
// script.
const QString kUser = QStringLiteral("bench");
const QString kPassword = QStringLiteral("bench-password");
// Every roster contact lives on this domain, which the external component serves. Presences are
// counted only from this domain.
const QString kContactsDomain = QStringLiteral("contacts.localhost");
// This secret goes both into the Prosody component section and to the component script, so the two
// must match.
const QString kSecret = QStringLiteral("bench-component-secret");

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // For example, 1 s and 250,000 us convert to 1250 ms. RUSAGE_SELF covers all threads of the
    // process.
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long rssKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Runs the event loop, idle between events (no polling that would count as
// the client's CPU time), until `done` holds or the time is up.
void spin(const std::function<bool()>& done, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    // done is checked every 20 ms, so the loop ends up to 20 ms after the condition becomes true.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // The timeout ends the loop without any report, so callers must check their condition again.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start(20);
    // If the condition already holds, the loop never starts.
    if (!done())
        loop.exec();
}

// One run of our client, in this process.
int clientRun(quint16 port, const QString& caFile)
{
    // The test server's CA is added before any connection is made, so the TLS handshake can verify
    // the server.
    TXMLSocketStream::AddTrustedCaCertificates(QSslCertificate::fromPath(caFile));
    // Settings and avatars go into this temporary directory, which is removed when the function
    // returns.
    QTemporaryDir dir;
    InstallPictureDecoder();
    TJabberSession session(dir.filePath(QStringLiteral("defaults.xml")));
    session.UseAuthAgent(std::make_unique<TStandardAuth>(session));
    TSubController subscriptions(session);
    TAvatarCache avatars;
    avatars.SetFolder(dir.filePath(QStringLiteral("avatars")));
    avatars.SetSession(&session);
    TJabberProfile* p = session.Prefs().CreateProfile(QStringLiteral("bench"));
    p->Username = kUser;
    p->SetPassword(kPassword);
    p->Server = QStringLiteral("localhost");
    p->Host = QStringLiteral("127.0.0.1");
    p->Port = port;
    p->Resource = QStringLiteral("zeph");
    // UseProfile selects a profile by its index.
    p->Temp = true;
    session.UseProfile(0);

    // -1 means "not yet measured". cpu1 also serves as the stop condition for the first spin.
    double cpu0 = -1;
    double cpu1 = -1;
    int available = 0;
    bool failed = false;
    // Authentication errors and disconnects set failed, so spin ends early instead of waiting out
    // the full timeout.
    session.RegisterHandler(QStringLiteral("/session"), [&](const QString& event, TXMLTag*) {
        if (event == u"/session/authenticated") {
            // What the shell does after login.
            cpu0 = cpuMs();
            session.Roster().Fetch();
            session.SendOwnPresence(QString(), QStringLiteral("online"), 1);
        } else if (event == u"/session/autherror" || event == u"/session/disconnected") {
            failed = true;
        }
    });
    session.RegisterPresenceHandler(QStringLiteral("/presence/available"),
                                    TPresenceMethod{[&](const QString&, TXMLTag*, TJabberPres* pres) {
                                                        // The comparison uses the value after incrementing,
                                                        // so cpu1 is set only at exactly the 500th presence.
                                                        // Later presences still raise the count without
                                                        // moving cpu1.
                                                        if (pres && pres->FromAddress.Domain == kContactsDomain &&
                                                            ++available == kOnline)
                                                            cpu1 = cpuMs();
                                                    },
                                                    {}, {}});
    session.Connect();
    // The wait ends on failure, on the 500th presence, or after 120 s.
    spin([&] { return failed || cpu1 >= 0; }, 120000);
    if (cpu1 < 0) {
        std::fprintf(stderr, "only %d available presences\n", available);
        return 1;
    }
    // The condition never holds, so this always idles the full second before the resident size is
    // read.
    spin([] { return false; }, 1000);
    const long rss = rssKib();
    // This line is the only contract with the parent, and parse() matches exactly this format.
    std::printf("RESULT cpu_ms=%.1f rss_kib=%ld items=%d available=%d\n", cpu1 - cpu0, rss, session.Roster().Count(),
                available);
    std::fflush(stdout);
    session.Disconnect();
    // The stream is given up to 5 s to close before the process exits.
    spin([&] { return !session.HasStream(); }, 5000);
    return 0;
}

// ---- the whole benchmark --------------------------------------------------------------

// The user's roster in Prosody's store, written before the first login.
bool writeRoster(const zephtest::TProsodyServer& server)
{
    // The [false] entry holds the roster version and the pending list. Each contact that follows
    // is keyed by its address.
    QString lua = QStringLiteral("return {\n  [false] = { [\"version\"] = 1; [\"pending\"] = {}; };\n");
    // Room is reserved for about 120 characters per contact, so appending does not reallocate
    // again and again.
    lua.reserve(kContacts * 120);
    for (int i = 1; i <= kContacts; ++i) {
        lua += QStringLiteral("  [\"c%1@%2\"] = { [\"subscription\"] = \"both\"; [\"name\"] = \"Contact %1\"; "
                              "[\"groups\"] = { [\"Group %3\"] = true; }; };\n")
                   .arg(i, 4, 10, QChar(u'0'))
                   .arg(kContactsDomain)
                   .arg((i - 1) % kGroups + 1, 3, 10, QChar(u'0'));
    }
    lua += QStringLiteral("};\n");
    // The roster file goes into the data directory of host localhost, under the user's name.
    const QString folder = server.DataDir() + QStringLiteral("/localhost/roster");
    QDir().mkpath(folder);
    QFile file(folder + u'/' + kUser + QStringLiteral(".dat"));
    // The function succeeds only if the file opened and some bytes were written.
    return file.open(QIODevice::WriteOnly) && file.write(lua.toUtf8()) > 0;
}

struct TResult {
    // A CpuMs below 0 marks a run whose output could not be read.
    double CpuMs = -1;
    double RssMib = -1;
    int Items = 0;
};

TResult parse(const QByteArray& output)
{
    static const QRegularExpression line(
        QStringLiteral("RESULT cpu_ms=([0-9.]+) rss_kib=([0-9]+) items=([0-9]+) available=([0-9]+)"));
    // The pattern can match anywhere in the output. The available count is matched but not kept.
    const auto m = line.match(QString::fromUtf8(output));
    if (!m.hasMatch())
        return {};
    // The resident size is converted from KiB to MiB.
    return {m.captured(1).toDouble(), m.captured(2).toDouble() / 1024.0, m.captured(3).toInt()};
}

TResult runProcess(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // After 180 s the process is killed. Whatever it printed is still parsed, and without a RESULT
    // line the run counts as failed.
    if (!process.waitForFinished(180000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    const TResult result = parse(process.readAllStandardOutput());
    if (result.CpuMs < 0)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
    return result;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // The vector is sorted, and for an even count the upper middle is taken. For example, four
    // values give index 2. An empty vector gives -1.
    return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // This branch is the child side of runProcess. It only needs a port and a CA file, so it skips
    // starting the server.
    if (args.size() >= 4 && args[1] == u"--client")
        return clientRun(quint16(args[2].toUInt()), args[3]);
    // With no argument there are 5 runs. An argument that is not a number, such as "--serve",
    // converts to 0 and is raised to one run.
    const int runs = args.size() > 1 ? std::max(1, args[1].toInt()) : 5;  // "--serve" reads as 0: one

    zephtest::TProsodyServer prosody;
    zephtest::TProsodyOptions options;
    // These lines are added to Prosody's configuration so that the component can log in with the
    // shared secret.
    options.ExtraSections << QStringLiteral("Component \"%1\"").arg(kContactsDomain)
                          << QStringLiteral("    component_secret = \"%1\"").arg(kSecret);
    if (!prosody.Start(options) || !prosody.AddUser(kUser, kPassword)) {
        std::fprintf(stderr, "cannot start prosody: %s\n", qPrintable(prosody.LastError()));
        return 1;
    }
    QElapsedTimer generated;
    generated.start();
    // The roster is written after the user exists and before any client logs in.
    if (!writeRoster(prosody)) {
        std::fprintf(stderr, "cannot write the roster\n");
        return 1;
    }
    std::printf("roster of %d contacts in %d groups written in %.3f s\n", kContacts, kGroups, generated.elapsed() / 1000.0);

    QProcess component;
    component.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/presence_component.py"), QStringLiteral("--port"),
                     QString::number(prosody.ComponentPort()), QStringLiteral("--domain"), kContactsDomain,
                     QStringLiteral("--secret"), kSecret, QStringLiteral("--online"), QString::number(kOnline)});
    // The component has up to 20 s to print a first line that starts with READY.
    if (!component.waitForReadyRead(20000) || !component.readLine().startsWith("READY")) {
        std::fprintf(stderr, "the component did not connect: %s\n", component.readAllStandardError().constData());
        return 1;
    }

    if (args.value(1) == u"--serve") {
        std::printf("serving: roster_bench --client %d %s   (Ctrl-C ends)\n", prosody.C2SPort(), qPrintable(prosody.CAFile()));
        std::fflush(stdout);
        // The server keeps running until the component process exits, or for up to an hour.
        spin([&] { return component.state() == QProcess::NotRunning; }, 3600 * 1000);
        return 0;
    }
    const QString self = app.applicationFilePath();
    const QStringList slixArgs{QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/slix_roster_bench.py"),
                               QStringLiteral("--jid"), kUser + QStringLiteral("@localhost/slix"),
                               QStringLiteral("--password"), kPassword, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--port"), QString::number(prosody.C2SPort()), QStringLiteral("--cafile"),
                               prosody.CAFile(), QStringLiteral("--expect"), QString::number(kOnline)};
    std::vector<double> zephCpu, zephRss, slixCpu, slixRss;
    // Each round runs our client and then slixmpp, so both see the server in a similar state.
    for (int i = 0; i < runs; ++i) {
        const TResult ours = runProcess(self, {QStringLiteral("--client"), QString::number(prosody.C2SPort()), prosody.CAFile()});
        const TResult theirs = runProcess(QStringLiteral("/usr/bin/python3"), slixArgs);
        // One failed run from either client ends the whole benchmark with exit code 1.
        if (ours.CpuMs < 0 || theirs.CpuMs < 0)
            return 1;
        // A short roster is reported, but its figures are still counted.
        if (ours.Items < kContacts || theirs.Items < kContacts)
            std::fprintf(stderr, "short roster: zeph %d, slixmpp %d items\n", ours.Items, theirs.Items);
        std::printf("run %d: zeph %.0f ms CPU, %.1f MiB; slixmpp %.0f ms CPU, %.1f MiB\n", i + 1, ours.CpuMs, ours.RssMib,
                    theirs.CpuMs, theirs.RssMib);
        std::fflush(stdout);
        zephCpu.push_back(ours.CpuMs);
        zephRss.push_back(ours.RssMib);
        slixCpu.push_back(theirs.CpuMs);
        slixRss.push_back(theirs.RssMib);
    }
    component.terminate();
    component.waitForFinished(3000);

    // Each median is taken over its own list, so the CPU and RSS figures for one client may come
    // from different runs.
    const double cpu = median(zephCpu), rss = median(zephRss), slixCpuMs = median(slixCpu), slixRssMib = median(slixRss);
    std::printf("\n%d contacts, %d online; medians of %d runs\n", kContacts, kOnline, runs);
    std::printf("  zeph:    %.0f ms CPU, %.1f MiB resident\n", cpu, rss);
    std::printf("  slixmpp: %.0f ms CPU, %.1f MiB resident\n", slixCpuMs, slixRssMib);
    std::printf("\nRatios measured in this run\n");
    // Our client's CPU time divided by slixmpp's. Below 1 means our client used less CPU.
    std::printf("  zeph / slixmpp CPU: %.2f  (goal <= 0.25)\n", cpu / slixCpuMs);
    std::printf("  zeph / slixmpp RSS: %.2f\n", rss / slixRssMib);
    std::printf("  zeph CPU %.2f s (goal <= 1.6 s), RSS %.1f MiB (goal <= 120 MiB)\n", cpu / 1000.0, rss);
    return 0;
}
