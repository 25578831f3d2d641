// Login latency to a local Prosody (TCP, STARTTLS, SCRAM-SHA-1, bind,
// session): the session's median of 20 logins against slixmpp doing the
// same in the same run.
#include "Settings/JabberProfile.h"
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Transport/XMLSocketStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zeph;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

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
    const double ms = timer.nsecsElapsed() / 1e6;
    session.Disconnect();
    spin([&] { return !session.HasStream(); });
    return ok ? ms : -1;
}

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
    TXMLSocketStream::AddTrustedCaCertificates(QSslCertificate::fromData(prosody.CA().CertPem));
    QTemporaryDir dir;
    const QString prefs = dir.filePath(QStringLiteral("defaults.xml"));

    std::vector<double> zeph;
    zephLogin(prefs, prosody.C2SPort());  // warm-up: libraries, certificate store
    for (int i = 0; i < runs; ++i) {
        const double ms = zephLogin(prefs, prosody.C2SPort());
        if (ms < 0) {
            std::fprintf(stderr, "login failed\n");
            return 1;
        }
        zeph.push_back(ms);
    }

    QProcess slix;
    slix.start(QStringLiteral("/usr/bin/python3"),
               {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/slix_login_bench.py"), QStringLiteral("--jid"),
                QStringLiteral("bench@localhost"), QStringLiteral("--password"), QStringLiteral("bench-password"),
                QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                QString::number(prosody.C2SPort()), QStringLiteral("--cafile"), prosody.CAFile(),
                QStringLiteral("--runs"), QString::number(runs)});
    slix.waitForFinished(300000);
    double slixMs = -1;
    for (const QByteArray& line : slix.readAllStandardOutput().split('\n'))
        if (line.startsWith("MEDIAN_MS "))
            slixMs = line.mid(10).toDouble();
    const double ours = median(zeph);
    std::printf("zeph login:     median %.1f ms of %d\n", ours, runs);
    std::printf("slixmpp login:  median %.1f ms of %d\n", slixMs, runs);
    if (slixMs <= 0) {
        std::fprintf(stderr, "slixmpp did not log in: %s\n", slix.readAllStandardError().constData());
        return 1;
    }
    std::printf("\nRatio measured in this run\n  zeph / slixmpp login latency: %.2f  (goal <= 0.5)\n", ours / slixMs);
    return 0;
}
