// The socket stream against a real Prosody on loopback: STARTTLS, TLS from
// the first byte, certificate problems, and every kind of proxy.
#include "Settings/JabberProfile.h"
#include "Settings/PrefController.h"
#include "ProsodyServer.h"
#include "ProxyServers.h"
#include "SettingsFixture.h"
#include "StreamRecorder.h"
#include "TestCertificates.h"
#include "ScriptServer.h"
#include "TrustedServer.h"
#include "Transport/XMLHttpStream.h"
#include "Transport/XMLSocketStream.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>

using namespace zeph;
using namespace zephtest;

namespace {

// The client's stream header. It is sent on "connected" and again after TLS starts, because the
// stream starts over then.
const QString kOpen = QStringLiteral(
    "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");

// One Prosody for the whole program; tests that need another certificate
// start their own.
TProsodyServer& prosody()
{
    // Function statics start Prosody once for the whole program. Each call still checks the
    // result, so every test that uses the server fails with its error text.
    static TProsodyServer server;
    static const bool started = [] {
        return StartTrusted(server);
    }();
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

class RealServer : public SettingsFixture {
protected:
    // The tests use SSL 0 for a plain start, with STARTTLS as an option, and 2 for TLS from the
    // first byte.
    TJabberProfile profileFor(quint16 port, int ssl = 0)
    {
        TJabberProfile p;
        p.Server = QStringLiteral("localhost");
        p.Host = QStringLiteral("127.0.0.1");
        p.Port = port;
        p.SSL = ssl;
        return p;
    }

    // Opens the stream and, with `starttls`, upgrades it as the session does.
    void open(const TJabberProfile& p, bool starttls = false, const TPrefController* prefs = nullptr)
    {
        profile = p;
        stream = std::make_unique<TXMLSocketStream>(prefs);
        recorder.attach(*stream);
        // Plays the session's part: opens the stream on "connected", asks for STARTTLS when
        // features offer it, and on "proceed" starts TLS, renews the parser, and opens again. The
        // header is sent only after StartTLS so that it travels encrypted. The parser is renewed
        // because the server begins a new stream root.
        stream->AddCallback([this, starttls](const QString& event, TXMLTag* element) {
            if (event == u"connected") {
                stream->SendText(kOpen);
                return;
            }
            if (event != u"xml")
                return;
            // TLSAvailable turns false once TLS runs, so the features that arrive after TLS do not
            // trigger a second request.
            if (starttls && element->Name == u"stream:features" && element->HasChild(u"starttls"_qs) &&
                stream->TLSAvailable()) {
                stream->SendText(u"<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"_qs);
            } else if (element->Name == u"proceed") {
                stream->StartTLS();
                stream->RenewParser();
                stream->SendText(kOpen);
            }
        });
        stream->Connect(profile);
    }

    // Waits up to 15 seconds for the given count of features and stops early on "disconnected". It
    // is true only if the count was reached.
    bool features(int count = 1)
    {
        return WaitFor([&] { return recorder.count(u"xml:stream:features"_qs) >= count || recorder.has(u"disconnected"_qs); },
                       15000) &&
               recorder.count(u"xml:stream:features"_qs) >= count;
    }

    TJabberProfile profile;
    std::unique_ptr<TXMLSocketStream> stream;
    StreamRecorder recorder;
};

}  // namespace

TEST_F(RealServer, StartTlsOnTheOpenConnection)
{
    open(profileFor(prosody().C2SPort()), true);
    // Two features: the first before TLS, the second on the stream opened after it.
    ASSERT_TRUE(features(2)) << recorder.events.join(u' ').toStdString();
    EXPECT_FALSE(recorder.has(u"ssl-error"_qs)) << recorder.sslText.toStdString();
    EXPECT_FALSE(stream->TLSAvailable());
    EXPECT_TRUE(stream->CertProblem().isEmpty());
    // After TLS the server offers authentication.
    EXPECT_TRUE(recorder.xml.last().contains(u"mechanisms"_qs));
    stream->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"disconnected"_qs); }));
    EXPECT_EQ(recorder.count(u"commerror"_qs), 0);
}

TEST_F(RealServer, TlsFromTheFirstByte)
{
    open(profileFor(prosody().DirectTLSPort(), 2));
    // A single features element, since TLS is already running when the first header goes out.
    ASSERT_TRUE(features()) << recorder.events.join(u' ').toStdString();
    EXPECT_EQ(recorder.events.first(), u"connected"_qs);
    EXPECT_FALSE(recorder.has(u"ssl-error"_qs)) << recorder.sslText.toStdString();
    EXPECT_FALSE(stream->TLSAvailable());
    EXPECT_TRUE(recorder.xml.last().contains(u"mechanisms"_qs));
    // The TLS layer's progress shows with the received text.
    EXPECT_TRUE(recorder.receivedText().contains(u"SSL status: \"SSL negotiation finished successfully"_qs));
}

// Each case starts its own Prosody with the case's certificate, signed by a test CA that is
// trusted before the loop. The problem is reported, and the stream still reaches features.
TEST_F(RealServer, CertificateProblemsAreReportedAndTheConnectionGoesOn)
{
    const TTestCert ca = MakeCA(QStringLiteral("Zeph Test CA"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    struct Case {
        const char* what;
        TTestCert certificate;
        QString text;  // the problem's text begins so; empty: no problem
    } cases[] = {
        {"wrong host", MakeLeaf(ca, u"other.example"_qs, {u"other.example"_qs}, now.addDays(-1), now.addDays(30)),
         u"Certificate does not match host: /CN=other.example"_qs},
        {"expired", MakeLeaf(ca, u"localhost"_qs, {u"localhost"_qs}, now.addDays(-400), now.addDays(-35)),
         u"Certificate expired on "_qs},
        {"not yet valid", MakeLeaf(ca, u"localhost"_qs, {u"localhost"_qs}, now.addDays(30), now.addDays(400)),
         u"Certificate not valid until "_qs},
        {"self-signed", MakeSelfSigned(u"localhost"_qs, {u"localhost"_qs}), u"?"_qs},
        {"name in capitals", MakeLeaf(ca, u"LOCALHOST"_qs, {}, now.addDays(-1), now.addDays(30)), QString()},
        // Issued to another name, with an organisation that reads like a common name.
        {"organisation posing as the name",
         MakeLeafWithSubject(ca, {{u"O"_qs, u"x/CN=localhost"_qs}, {u"CN"_qs, u"attacker.test"_qs}},
                             {u"attacker.test"_qs}, now.addDays(-1), now.addDays(30)),
         u"Certificate does not match host: "_qs},
    };
    TrustTestCA(ca);
    for (const Case& c : cases) {
        TProsodyServer server;
        TProsodyOptions options;
        options.Certificate = c.certificate;
        ASSERT_TRUE(server.Start(options)) << c.what << server.LastError().toStdString();
        recorder = StreamRecorder();
        open(profileFor(server.DirectTLSPort(), 2));
        ASSERT_TRUE(features()) << c.what << ": " << recorder.events.join(u' ').toStdString();
        const QSslCertificate presented = QSslCertificate::fromData(c.certificate.CertPem).first();
        if (c.text.isEmpty()) {
            EXPECT_FALSE(recorder.has(u"ssl-error"_qs)) << c.what << ": " << recorder.sslText.toStdString();
        } else {
            // Reported before "connected", and the stream carries on.
            EXPECT_EQ(recorder.events.mid(0, 2), (QStringList{u"ssl-error"_qs, u"connected"_qs})) << c.what;
            if (c.text != u"?")
                EXPECT_TRUE(recorder.sslText.startsWith(c.text)) << c.what << ": " << recorder.sslText.toStdString();
            else
                EXPECT_FALSE(recorder.sslText.isEmpty());
            // Fingerprints of the presented certificate in MD5 and SHA-256, as upper-case hex
            // pairs separated by colons.
            EXPECT_EQ(recorder.sslFingerprint,
                      QString::fromLatin1(presented.digest(QCryptographicHash::Md5).toHex(':').toUpper()));
            EXPECT_EQ(recorder.sslSha256,
                      QString::fromLatin1(presented.digest(QCryptographicHash::Sha256).toHex(':').toUpper()));
            EXPECT_EQ(stream->CertProblem(), recorder.sslText);
        }
        stream.reset();
    }

    // The same check after STARTTLS.
    TProsodyServer wrong;
    TProsodyOptions options;
    options.Certificate = cases[0].certificate;
    // Reuses the wrong-host certificate. Over STARTTLS the problem must be reported exactly once.
    ASSERT_TRUE(wrong.Start(options)) << wrong.LastError().toStdString();
    recorder = StreamRecorder();
    open(profileFor(wrong.C2SPort()), true);
    ASSERT_TRUE(features(2)) << recorder.events.join(u' ').toStdString();
    EXPECT_EQ(recorder.count(u"ssl-error"_qs), 1);
    EXPECT_TRUE(recorder.sslText.startsWith(u"Certificate does not match host: "_qs));
}

TEST_F(RealServer, ThroughEveryKindOfProxy)
{
    TDanteServer dante;
    ASSERT_TRUE(dante.Start()) << dante.LastError().toStdString();
    TMicrosocksServer microsocks;
    ASSERT_TRUE(microsocks.Start(u"sockuser"_qs, u"sockpass"_qs)) << microsocks.LastError().toStdString();
    // dante takes 0.0.0.1 for an address; OpenSSH's SOCKS serves 4A.
    TSshSocksServer ssh;
    ASSERT_TRUE(ssh.Start()) << ssh.LastError().toStdString();

    // The type numbers are 1 for SOCKS4, 2 for SOCKS4A and 3 for SOCKS5, as the case names show.
    // The proxy server chosen for each case decides which authentication applies.
    struct Case {
        const char* what;
        int type;
        quint16 port;
        bool auth;
        QString password;
        int ssl;
        bool works;
    } cases[] = {
        {"socks4", 1, dante.Port(), false, QString(), 0, true},
        {"socks4a", 2, ssh.Port(), false, QString(), 0, true},
        {"socks4 through ssh", 1, ssh.Port(), false, QString(), 0, true},
        {"socks5", 3, dante.Port(), false, QString(), 0, true},
        {"socks5 with password", 3, microsocks.Port(), true, u"sockpass"_qs, 0, true},
        {"socks5 with a wrong password", 3, microsocks.Port(), true, u"wrong"_qs, 0, false},
        {"socks5 and TLS from the first byte", 3, microsocks.Port(), true, u"sockpass"_qs, 2, true},
    };
    for (const Case& c : cases) {
        recorder = StreamRecorder();
        // Each case uses the port matching its TLS mode.
        TJabberProfile p = profileFor(c.ssl == 2 ? prosody().DirectTLSPort() : prosody().C2SPort(), c.ssl);
        p.Host = QStringLiteral("localhost");  // names the server for SOCKS 4A and 5
        p.SocksType = c.type;
        p.SocksHost = QStringLiteral("127.0.0.1");
        p.SocksPort = c.port;
        p.SocksAuth = c.auth;
        p.SocksUsername = QStringLiteral("sockuser");
        p.SocksPassword = c.password;
        open(p);
        if (c.works) {
            ASSERT_TRUE(features()) << c.what << ": " << recorder.events.join(u' ').toStdString();
            EXPECT_FALSE(recorder.has(u"ssl-error"_qs)) << c.what;
        } else {
            ASSERT_TRUE(WaitFor([&] { return recorder.has(u"disconnected"_qs); })) << c.what;
            // A rejected proxy password gives only "disconnected", with no "connected" and no
            // "commerror".
            EXPECT_EQ(recorder.events, QStringList{u"disconnected"_qs}) << c.what;
        }
        stream.reset();
    }
}

TEST_F(RealServer, ThroughAnHttpProxyWithBasicAuthentication)
{
    TTinyproxyServer tinyproxy;
    ASSERT_TRUE(tinyproxy.Start(u"proxyuser"_qs, u"proxypass"_qs)) << tinyproxy.LogText().toStdString();
    for (const QString& password : {u"proxypass"_qs, u"wrong"_qs}) {
        // Fresh preferences for each password, loaded from the defaults file and then pointed at
        // the local proxy with Basic authentication.
        TPrefController prefs(programFile(u"defaults.xml"_qs));
        prefs.SetInt(u"http_proxy_approach"_qs, 2);
        prefs.SetString(u"http_proxy_host"_qs, u"127.0.0.1"_qs);
        prefs.SetInt(u"http_proxy_port"_qs, tinyproxy.Port());
        prefs.SetBool(u"http_proxy_auth"_qs, true);
        prefs.SetString(u"http_proxy_user"_qs, u"proxyuser"_qs);
        prefs.SetString(u"http_proxy_password"_qs, password);
        recorder = StreamRecorder();
        TJabberProfile p = profileFor(prosody().C2SPort());
        // Type 4 together with these preferences makes the stream go through the HTTP proxy.
        p.SocksType = 4;
        open(p, true, &prefs);
        if (password == u"proxypass") {
            ASSERT_TRUE(features(2)) << recorder.events.join(u' ').toStdString() << tinyproxy.LogText().toStdString();
            EXPECT_FALSE(recorder.has(u"ssl-error"_qs));
        } else {
            ASSERT_TRUE(WaitFor([&] { return recorder.has(u"disconnected"_qs); }));
            EXPECT_EQ(recorder.events, QStringList{u"disconnected"_qs});
        }
        stream.reset();
    }
}

TEST_F(RealServer, PollingThroughTheGatewayToProsody)
{
    TProsodyServer server;
    TProsodyOptions options;
    // Prosody must allow PLAIN without encryption, since the polling connection below is not
    // encrypted.
    options.AllowUnencryptedPlain = true;
    ASSERT_TRUE(server.Start(options)) << server.LastError().toStdString();
    ASSERT_TRUE(server.AddUser(u"poller"_qs, u"secret"_qs));
    ScriptServer gateway;
    ASSERT_TRUE(gateway.StartPollingGateway(server.C2SPort()));
    TJabberProfile p;
    p.Server = QStringLiteral("localhost");
    // Connection type 1 with a URL and a poll interval of 300 selects the polling stream instead
    // of a socket.
    p.ConnectionType = 1;
    p.URL = QStringLiteral("http://127.0.0.1:%1/").arg(gateway.Port());
    p.Poll = 300;
    TXMLHttpStream polling;
    StreamRecorder rec;
    rec.attach(polling);
    polling.AddCallback([&](const QString& event, TXMLTag* element) {
        if (event == u"connected")
            polling.SendText(kOpen);
        else if (event == u"xml" && element->Name == u"stream:features" && element->HasChild(u"mechanisms"_qs))
            polling.SendText(QStringLiteral("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>%1</auth>")
                                 .arg(QString::fromLatin1(QByteArray("\0poller\0secret", 14).toBase64())));
    });
    polling.Connect(p);
    ASSERT_TRUE(WaitFor([&] { return rec.has(u"xml:success"_qs) || rec.has(u"disconnected"_qs); }, 15000))
        << rec.events.join(u' ').toStdString() << gateway.Log().toStdString();
    EXPECT_EQ(rec.events.mid(0, 4), (QStringList{u"connected"_qs, u"xml:stream:stream"_qs, u"xml:stream:features"_qs,
                                                 u"xml:success"_qs}));
    polling.Disconnect();
    // Checked right after Disconnect with no waiting, so "disconnected" must already be reported
    // when Disconnect returns.
    EXPECT_EQ(rec.events.last(), u"disconnected"_qs);
}

TEST_F(RealServer, ClientCertificateFromTheProfile)
{
    const TTestCert ca = MakeCA(u"Zeph Client CA"_qs);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const TTestCert serverCert = MakeLeaf(ca, u"localhost"_qs, {u"localhost"_qs}, now.addDays(-1), now.addDays(30));
    const TTestCert clientCert =
        MakeLeaf(ca, u"zeph-client"_qs, {}, now.addDays(-1), now.addDays(30), /*clientAuth=*/true);
    const QString certFile = programFile(u"client.pem"_qs);
    // Certificate and key together in one PEM file, which the profile names.
    ASSERT_TRUE(WriteFile(certFile, clientCert.CertPem + clientCert.KeyPem));
    TrustTestCA(ca);

    // A server that wants a certificate from its clients.
    QSslServer server;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate::fromData(serverCert.CertPem).first());
    // The server's key is read as an elliptic-curve key.
    tls.setPrivateKey(QSslKey(serverCert.KeyPem, QSsl::Ec));
    tls.setCaCertificates(QSslCertificate::fromData(ca.CertPem));
    // Requires a certificate from the client, so the handshake only succeeds if the profile's
    // certificate is presented.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QString presented;
    // For each connection: records the common name of the client's certificate, then sends a
    // header with empty features.
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
        auto* socket = static_cast<QSslSocket*>(server.nextPendingConnection());
        presented = socket->peerCertificate().subjectInfo(QSslCertificate::CommonName).value(0);
        socket->write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                      "xmlns:stream='http://etherx.jabber.org/streams' from='localhost' version='1.0'>"
                      "<stream:features/>");
    });

    TJabberProfile p = profileFor(server.serverPort(), 2);
    p.SSLCert = certFile;
    open(p);
    ASSERT_TRUE(features()) << recorder.events.join(u' ').toStdString();
    // The server saw the certificate loaded from the profile's file.
    EXPECT_EQ(presented, u"zeph-client"_qs);
    EXPECT_FALSE(recorder.has(u"ssl-error"_qs));
}
