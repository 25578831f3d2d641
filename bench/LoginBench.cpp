// Login latency to a local Prosody (TCP, STARTTLS, SCRAM-SHA-1, bind, and
// session establishment where the server asks for it): the session's median
// of 20 logins against slixmpp doing the same in the same run. The two take
// turns, one login each, so that both see the same machine; slixmpp derives
// SCRAM's salted password in C (scripts/test-servers/fair-scram), as Zeph
// does.
#include "Settings/JabberProfile.h"
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Transport/XMLSocketStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zeph;

namespace {

// Times a session's login to a local Prosody against slixmpp's login, the two taking turns one
// login each after one warm-up login apiece. zephLogin builds a fresh session for every login and
// times it from Connect to the authenticated event. SlixLogins keeps one Python process, which
// answers each "run" line with "MS <milliseconds>". Each pair also gives its own ratio, and the
// median of those ratios is printed beside the ratio of the medians. median returns the upper
// middle for even sizes (20 logins give element 10 of the sorted copy) and 0 when empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Has no timeout: while done() is false, each pass waits up to 50 ms for events.
void spin(const std::function<bool()>& done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

double zephLogin(const QString& prefsFile, quint16 port)
{
    TJabberSession session(prefsFile);
    session.UseAuthAgent(std::make_unique<TStandardAuth>(session));
    TJabberProfile* p = session.Prefs().CreateProfile(QStringLiteral("bench"));
    p->Username = QStringLiteral("bench");
    p->SetPassword(QStringLiteral("bench-password"));
    p->Server = QStringLiteral("localhost");
    p->Host = QStringLiteral("127.0.0.1");
    p->Port = port;
    p->Resource = QStringLiteral("zeph");
    p->Temp = true;
    session.UseProfile(0);
    bool done = false;
    bool ok = false;
    // The handler gets the session's events by their full names. Any of the three ends the wait,
    // and only authentication counts as success.
    session.RegisterHandler(QStringLiteral("/session"), [&](const QString& event, TXMLTag*) {
        if (event == u"/session/authenticated")
            ok = done = true;
        else if (event == u"/session/autherror" || event == u"/session/disconnected")
            done = true;
    });
    QElapsedTimer timer;
    timer.start();
    session.Connect();
    spin([&] { return done; });
    // The time is read before Disconnect, so teardown is not timed. Waiting until the stream is
    // gone keeps one login's closing out of the next login.
    const double ms = timer.nsecsElapsed() / 1e6;
    session.Disconnect();
    spin([&] { return !session.HasStream(); });
    return ok ? ms : -1;
}

// slixmpp in a process of its own, one login per request.
class SlixLogins {
public:
    // Prepends fair-scram to PYTHONPATH so its modules are found first: an existing "/opt/py"
    // becomes "<fair>:/opt/py". Stderr is forwarded and stdout carries the replies. Returns true
    // only if the first line, read within 60 s, is READY.
    bool Start(quint16 port, const QString& caFile)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString fair = QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/fair-scram");
        const QString path = env.value(QStringLiteral("PYTHONPATH"));
        env.insert(QStringLiteral("PYTHONPATH"), path.isEmpty() ? fair : fair + u':' + path);
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/slix_login_bench.py"),
                        QStringLiteral("--stdin"), QStringLiteral("--jid"), QStringLiteral("bench@localhost"),
                        QStringLiteral("--password"), QStringLiteral("bench-password"), QStringLiteral("--host"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(port),
                        QStringLiteral("--cafile"), caFile});
        return readLine() == "READY";
    }
    // Milliseconds, or -1 when the login failed.
    double Login()
    {
        process_.write("run\n");
        const QByteArray line = readLine();
        // A reply of "MS 123.4" gives 123.4; any other reply, or none within 60 s, gives -1.
        return line.startsWith("MS ") ? line.mid(3).toDouble() : -1;
    }
    ~SlixLogins()
    {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000))
            process_.kill();
    }

private:
    QByteArray readLine()
    {
        // Each wait for more output is capped at 60 s. A timeout gives an empty array, which
        // neither caller takes for success.
        while (!process_.canReadLine())
            if (!process_.waitForReadyRead(60000))
                return QByteArray();
        return process_.readLine().trimmed();
    }
    QProcess process_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    zephtest::TProsodyServer prosody;
    if (!prosody.Start() || !prosody.AddUser(QStringLiteral("bench"), QStringLiteral("bench-password"))) {
        std::fprintf(stderr, "cannot start prosody: %s\n", qPrintable(prosody.LastError()));
        return 1;
    }
    // Trusts Prosody's test CA so that the session's STARTTLS can verify the server.
    TXMLSocketStream::AddTrustedCaCertificates(QSslCertificate::fromData(prosody.CA().CertPem));
    QTemporaryDir dir;
    const QString prefs = dir.filePath(QStringLiteral("defaults.xml"));
    SlixLogins slix;
    if (!slix.Start(prosody.C2SPort(), prosody.CAFile())) {
        std::fprintf(stderr, "slixmpp did not start\n");
        return 1;
    }

    // Warm-up: libraries, the certificate store, Python's imports.
    zephLogin(prefs, prosody.C2SPort());
    slix.Login();
    std::vector<double> zeph, slixmpp, ratios;
    // Alternating one login each keeps both sides under the same machine load. Any failed login
    // ends the program with exit code 1.
    for (int i = 0; i < runs; ++i) {
        const double ours = zephLogin(prefs, prosody.C2SPort());
        const double theirs = slix.Login();
        if (ours < 0 || theirs < 0) {
            std::fprintf(stderr, "login failed: zeph %.1f, slixmpp %.1f\n", ours, theirs);
            return 1;
        }
        zeph.push_back(ours);
        slixmpp.push_back(theirs);
        // Pairs (10, 40), (12, 30) and (30, 60) give medians 12 and 40, a ratio of 0.30, while the
        // pairs' own ratios 0.25, 0.40 and 0.50 have a median of 0.40.
        ratios.push_back(ours / theirs);
    }
    const double ours = median(zeph);
    const double theirs = median(slixmpp);
    std::printf("zeph login:     median %.1f ms of %d\n", ours, runs);
    std::printf("slixmpp login:  median %.1f ms of %d (PBKDF2 in C, taking turns with zeph)\n", theirs, runs);
    std::printf("\nRatio measured in this run\n  zeph / slixmpp login latency: %.2f  (goal <= 0.35; median of the "
                "pairs' ratios %.2f)\n",
                ours / theirs, median(ratios));
    return 0;
}
