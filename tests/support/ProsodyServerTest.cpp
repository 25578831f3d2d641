/*
 * Integration tests of TProsodyServer that start real prosody instances and check them from
 * outside. They use TXmppProbe connections over plain, STARTTLS and direct TLS, a raw HTTP request
 * to BOSH, and process and port checks after Stop. Each test builds its own server, so ports,
 * folders and accounts never overlap, and several restart the same object with other options to
 * check that Start begins from a clean slate. Failed assertions print LastError, so a broken setup
 * shows prosody's own output.
 */
#include "ProsodyServer.h"
#include "XmppProbe.h"

#include <QFile>
#include <QSet>
#include <QSslCertificate>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <signal.h>

using namespace zephtest;
using TSecurity = TXmppProbe::TSecurity;

namespace {

// Keeps only the error codes, so a test can compare the full list of TLS errors, in order, with
// one EXPECT_EQ.
QList<QSslError::SslError> Errors(const QList<QSslError>& errors)
{
    QList<QSslError::SslError> codes;
    for (const QSslError& error : errors)
        codes += error.error();
    return codes;
}

// Connection: close makes the server end its reply by closing, so reading stops then or after 10
// seconds without data, and the final readAll picks up bytes that came with the close; the result
// is empty when the connection fails.
QByteArray HttpGet(quint16 port, const QByteArray& path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return {};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(10000))
        reply += socket.readAll();
    return reply + socket.readAll();
}

// Collects the names of all mechanism elements, joined by spaces, so tests can check the offered
// SASL mechanisms without parsing XML; the pattern expects the element to have no attributes or
// namespace prefix.
QString Mechanisms(const QString& features)
{
    QStringList found;
    static const QRegularExpression mechanism(QStringLiteral("<mechanism>([^<]+)</mechanism>"));
    for (auto it = mechanism.globalMatch(features); it.hasNext();)
        found += it.next().captured(1);
    return found.join(QLatin1Char(' '));
}

}  // namespace

TEST(ProsodyServer, ServesStartTlsAndDirectTlsWithTheHarnessCA)
{
    TProsodyServer server;
    ASSERT_TRUE(server.Start()) << qPrintable(server.LastError());
    EXPECT_EQ(server.Domain(), QStringLiteral("localhost"));
    // The component port is included as well: all four ports must differ, since each was drawn
    // separately.
    const QList<quint16> ports{server.C2SPort(), server.DirectTLSPort(), server.HttpPort(), server.ComponentPort()};
    EXPECT_EQ(QSet<quint16>(ports.begin(), ports.end()).size(), 4);
    EXPECT_EQ(server.Proxy65Port(), 0);

    QFile caFile(server.CAFile());
    ASSERT_TRUE(caFile.open(QIODevice::ReadOnly));
    // The file that tests hand to clients must hold exactly the CA that the fixture generated.
    EXPECT_EQ(caFile.readAll(), server.CA().CertPem);

    TXmppProbe startTls(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(startTls.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(startTls.LastError());
    EXPECT_TRUE(startTls.IsEncrypted());
    EXPECT_TRUE(startTls.SslErrors().isEmpty());
    const QSslCertificate peer = startTls.PeerCertificate();
    EXPECT_EQ(peer.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("localhost")});
    // The presented leaf is the fixture's own, and its issuer name matches the CA's subject, so
    // the chain leads to the harness CA.
    EXPECT_EQ(peer, QSslCertificate(server.Certificate().CertPem));
    EXPECT_EQ(peer.issuerInfo(QSslCertificate::CommonName), QSslCertificate(server.CA().CertPem).subjectInfo(QSslCertificate::CommonName));
    // After TLS the default setup offers SCRAM-SHA-1 and PLAIN.
    const QString mechanisms = Mechanisms(startTls.Features());
    EXPECT_TRUE(mechanisms.contains(QLatin1String("SCRAM-SHA-1"))) << qPrintable(mechanisms);
    EXPECT_TRUE(mechanisms.contains(QLatin1String("PLAIN"))) << qPrintable(mechanisms);
    EXPECT_FALSE(mechanisms.contains(QLatin1String("SCRAM-SHA-256"))) << qPrintable(mechanisms);

    TXmppProbe direct(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(direct.Connect(server.DirectTLSPort(), TSecurity::DirectTls)) << qPrintable(direct.LastError());
    EXPECT_TRUE(direct.IsEncrypted());
    EXPECT_EQ(direct.PeerCertificate(), peer);
    // Over direct TLS the stream is already encrypted, so the features must not offer STARTTLS.
    EXPECT_FALSE(direct.Features().contains(QLatin1String("xmpp-tls")));

    // Without the harness CA the very same server is not trusted.
    TXmppProbe untrusting(server.Domain(), MakeCA(QStringLiteral("Other CA")).CertPem);
    // The failure must come from the certificate checks, as the non-empty SslErrors show, and not
    // from the connection itself.
    EXPECT_FALSE(untrusting.Connect(server.DirectTLSPort(), TSecurity::DirectTls));
    EXPECT_FALSE(untrusting.SslErrors().isEmpty());

    // BOSH answers on the HTTP port.
    const QByteArray bosh = HttpGet(server.HttpPort(), "/http-bind");
    EXPECT_TRUE(bosh.startsWith("HTTP/1.1 200")) << bosh.constData();
}

TEST(ProsodyServer, AddedUsersCanLogIn)
{
    TProsodyServer server;
    ASSERT_TRUE(server.Start()) << qPrintable(server.LastError());
    ASSERT_TRUE(server.AddUser(QStringLiteral("alice"), QStringLiteral("wonder land"))) << qPrintable(server.LastError());
    ASSERT_TRUE(server.AddUser(QStringLiteral("bob"), QStringLiteral("b0b"))) << qPrintable(server.LastError());
    // A username with spaces is refused by prosodyctl, so AddUser returns false; the password with
    // a space above was accepted.
    EXPECT_FALSE(server.AddUser(QStringLiteral("no spaces allowed"), QStringLiteral("x")));

    TXmppProbe alice(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(alice.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(alice.LastError());
    ASSERT_TRUE(alice.Login(QStringLiteral("alice"), QStringLiteral("wonder land"))) << qPrintable(alice.LastError());
    // Without a resource argument, the bound JID ends in /probe.
    EXPECT_EQ(alice.Jid(), QStringLiteral("alice@localhost/probe"));

    // A real exchange between two accounts.
    TXmppProbe bob(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(bob.Connect(server.DirectTLSPort(), TSecurity::DirectTls)) << qPrintable(bob.LastError());
    ASSERT_TRUE(bob.Login(QStringLiteral("bob"), QStringLiteral("b0b"), QStringLiteral("desk"))) << qPrintable(bob.LastError());
    // Bob sends to Alice's full JID, so delivery depends only on the server routing between a
    // STARTTLS session and a direct TLS session.
    ASSERT_TRUE(bob.Send(QStringLiteral("<message to='alice@localhost/probe' type='chat'><body>hi alice</body></message>")));
    // The match is non-greedy and the dot matches newlines, so the first complete message stanza
    // is taken even when it spans lines.
    const QString message = alice.WaitFor(QRegularExpression(QStringLiteral("<message\\b.*?</message>"),
                                                             QRegularExpression::DotMatchesEverythingOption));
    EXPECT_TRUE(message.contains(QLatin1String("from='bob@localhost/desk'"))) << qPrintable(message);
    EXPECT_TRUE(message.contains(QLatin1String("<body>hi alice</body>"))) << qPrintable(message);

    TXmppProbe intruder(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(intruder.Connect(server.C2SPort(), TSecurity::StartTls));
    EXPECT_FALSE(intruder.Login(QStringLiteral("alice"), QStringLiteral("wrong")));
    // The SASL failure condition must reach LastError, which tells a wrong password apart from a
    // connection problem.
    EXPECT_TRUE(intruder.LastError().contains(QLatin1String("not-authorized"))) << qPrintable(intruder.LastError());

    // After removal, the same credentials are rejected on a fresh connection.
    ASSERT_TRUE(server.RemoveUser(QStringLiteral("bob"))) << qPrintable(server.LastError());
    TXmppProbe gone(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(gone.Connect(server.C2SPort(), TSecurity::StartTls));
    EXPECT_FALSE(gone.Login(QStringLiteral("bob"), QStringLiteral("b0b")));
}

TEST(ProsodyServer, OptionsShapeTheStreamFeatures)
{
    TProsodyServer server;
    TProsodyOptions open;
    // internal_plain is the backend that adds SCRAM-SHA-256 to the offered mechanisms, as checked
    // below.
    open.Authentication = QStringLiteral("internal_plain");
    open.AllowUnencryptedPlain = true;
    open.Registration = true;
    open.LegacyAuth = true;
    open.Muc = true;
    open.Proxy65 = true;
    ASSERT_TRUE(server.Start(open)) << qPrintable(server.LastError());
    ASSERT_NE(server.Proxy65Port(), 0);
    ASSERT_TRUE(server.AddUser(QStringLiteral("carol"), QStringLiteral("pw")));

    TXmppProbe plain(server.Domain(), server.CA().CertPem);
    // The plain connection stays unencrypted, so the features read below are those offered before
    // any TLS.
    ASSERT_TRUE(plain.Connect(server.C2SPort(), TSecurity::Plain)) << qPrintable(plain.LastError());
    EXPECT_FALSE(plain.IsEncrypted());
    const QString features = plain.Features();
    EXPECT_TRUE(Mechanisms(features).contains(QLatin1String("PLAIN"))) << qPrintable(features);
    EXPECT_TRUE(Mechanisms(features).contains(QLatin1String("SCRAM-SHA-256"))) << qPrintable(features);
    EXPECT_TRUE(features.contains(QLatin1String("http://jabber.org/features/iq-register"))) << qPrintable(features);
    EXPECT_TRUE(features.contains(QLatin1String("http://jabber.org/features/iq-auth"))) << qPrintable(features);
    // No required element: STARTTLS is offered but not forced, since RequireEncryption stays
    // false.
    EXPECT_FALSE(features.contains(QLatin1String("<required"))) << qPrintable(features);
    // Plain-text login works when the test asks for it.
    ASSERT_TRUE(plain.Login(QStringLiteral("carol"), QStringLiteral("pw"))) << qPrintable(plain.LastError());

    // A disco#info query to the MUC domain shows that the muc component is loaded; the reply is
    // matched by the id m1.
    const QString muc = plain.Query(QStringLiteral("<iq type='get' id='m1' to='%1'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>")
                                        .arg(server.MucDomain()),
                                    QStringLiteral("m1"));
    EXPECT_TRUE(muc.contains(QLatin1String("category='conference'"))) << qPrintable(muc + plain.LastError());
    const QString streamhost = plain.Query(QStringLiteral("<iq type='get' id='p1' to='%1'><query xmlns='http://jabber.org/protocol/bytestreams'/></iq>")
                                               .arg(server.Proxy65Domain()),
                                           QStringLiteral("p1"));
    // The streamhost must carry the address set by proxy65_address and the port handed out as
    // Proxy65Port.
    EXPECT_TRUE(streamhost.contains(QLatin1String("host='127.0.0.1'"))) << qPrintable(streamhost + plain.LastError());
    EXPECT_TRUE(streamhost.contains(QStringLiteral("port='%1'").arg(server.Proxy65Port()))) << qPrintable(streamhost);

    // In-band registration, twice in a row: no rate limit between accounts.
    for (const QString& name : {QStringLiteral("new1"), QStringLiteral("new2")}) {
        TXmppProbe newcomer(server.Domain(), server.CA().CertPem);
        ASSERT_TRUE(newcomer.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(newcomer.LastError());
        const QString registered = newcomer.Query(
            QStringLiteral("<iq type='set' id='r1'><query xmlns='jabber:iq:register'><username>%1</username>"
                           "<password>secret</password></query></iq>")
                .arg(name),
            QStringLiteral("r1"));
        EXPECT_TRUE(registered.contains(QLatin1String("type='result'"))) << qPrintable(registered + newcomer.LastError());
    }
    TXmppProbe registered(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(registered.Connect(server.DirectTLSPort(), TSecurity::DirectTls));
    // Logging in as new2 over direct TLS shows that the in-band account exists with the chosen
    // password.
    EXPECT_TRUE(registered.Login(QStringLiteral("new2"), QStringLiteral("secret"))) << qPrintable(registered.LastError());

    // The defaults: no plain text password before TLS, none of the extras.
    TProsodyServer strict;
    ASSERT_TRUE(strict.Start()) << qPrintable(strict.LastError());
    TXmppProbe before(strict.Domain(), strict.CA().CertPem);
    ASSERT_TRUE(before.Connect(strict.C2SPort(), TSecurity::Plain));
    EXPECT_FALSE(Mechanisms(before.Features()).contains(QLatin1String("PLAIN"))) << qPrintable(before.Features());
    EXPECT_FALSE(before.Features().contains(QLatin1String("iq-register")));
    EXPECT_FALSE(before.Features().contains(QLatin1String("iq-auth")));
    // Encryption is still optional by default; the RequireEncryption case that follows is the
    // counterpart.
    EXPECT_FALSE(before.Features().contains(QLatin1String("<required")));

    TProsodyOptions required;
    required.RequireEncryption = true;
    // Start on the running strict server stops it first, then comes back with new ports and the
    // new setting.
    ASSERT_TRUE(strict.Start(required)) << qPrintable(strict.LastError());
    TXmppProbe mustTls(strict.Domain(), strict.CA().CertPem);
    ASSERT_TRUE(mustTls.Connect(strict.C2SPort(), TSecurity::Plain));
    EXPECT_TRUE(mustTls.Features().contains(QLatin1String("<required"))) << qPrintable(mustTls.Features());
    // With TLS required, prosody lists no SASL mechanisms before STARTTLS.
    EXPECT_TRUE(Mechanisms(mustTls.Features()).isEmpty()) << qPrintable(mustTls.Features());
}

TEST(ProsodyServer, PresentsTheCertificateTheTestChose)
{
    TProsodyServer server;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    TProsodyOptions options;
    // A leaf from the harness CA valid from two years ago until one year ago: trust holds, so
    // expiry must be the only SSL error.
    options.Certificate = MakeLeaf(server.CA(), QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                   now.addYears(-2), now.addYears(-1));
    ASSERT_TRUE(server.Start(options)) << qPrintable(server.LastError());
    TXmppProbe expired(server.Domain(), server.CA().CertPem);
    EXPECT_FALSE(expired.Connect(server.C2SPort(), TSecurity::StartTls));
    EXPECT_EQ(Errors(expired.SslErrors()), QList<QSslError::SslError>{QSslError::CertificateExpired});

    // Valid from yesterday to tomorrow and signed by the harness CA, but named wrong.example, so
    // only the host name check fails, this time over direct TLS.
    options.Certificate = MakeLeaf(server.CA(), QStringLiteral("wrong.example"), {QStringLiteral("wrong.example")},
                                   now.addDays(-1), now.addDays(1));
    ASSERT_TRUE(server.Start(options)) << qPrintable(server.LastError());
    TXmppProbe wrongHost(server.Domain(), server.CA().CertPem);
    EXPECT_FALSE(wrongHost.Connect(server.DirectTLSPort(), TSecurity::DirectTls));
    EXPECT_EQ(Errors(wrongHost.SslErrors()), QList<QSslError::SslError>{QSslError::HostNameMismatch});
}

TEST(ProsodyServer, StopLeavesNothingAndRestartIsClean)
{
    TProsodyServer server;
    ASSERT_TRUE(server.Start()) << qPrintable(server.LastError());
    ASSERT_TRUE(server.AddUser(QStringLiteral("dave"), QStringLiteral("pw")));
    // The pid, port and data folder are kept so the test can check after Stop that this run's
    // process and listener are gone and that a restart uses a new folder.
    const qint64 pid = server.Pid();
    const quint16 port = server.C2SPort();
    const QString firstData = server.DataDir();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(server.LogText().contains(QLatin1String("Activated service 'c2s'")));
    server.Stop();
    EXPECT_FALSE(server.IsRunning());
    EXPECT_FALSE(ProcessAlive(pid));
    // Signal 0 sends nothing, and kill only reports whether the pid can still be signalled, so -1
    // is expected.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    // A zero timeout checks once that nothing listens on the old port any more.
    EXPECT_FALSE(WaitForPort(port, 0));
    // runCtl refuses while prosody is stopped, so AddUser fails.
    EXPECT_FALSE(server.AddUser(QStringLiteral("erin"), QStringLiteral("pw")));

    ASSERT_TRUE(server.Start()) << qPrintable(server.LastError());
    // The new data folder is why dave's account is gone after the restart.
    EXPECT_NE(server.DataDir(), firstData);
    TXmppProbe probe(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(probe.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(probe.LastError());
    EXPECT_FALSE(probe.Login(QStringLiteral("dave"), QStringLiteral("pw")));  // accounts do not carry over
}

TEST(ProsodyServer, BrokenConfigIsReported)
{
    TProsodyServer server;
    TProsodyOptions options;
    // Start must fail and leave no process behind, and LastError, with prosody's output and log
    // tails, must name the config as the cause.
    options.ExtraConfigLines = {QStringLiteral("this is not lua")};
    EXPECT_FALSE(server.Start(options));
    EXPECT_FALSE(server.IsRunning());
    EXPECT_TRUE(server.LastError().contains(QLatin1String("config"))) << qPrintable(server.LastError());
}
