/*
 * Integration tests that start a private ejabberd through TEjabberdServer and check it from the
 * client side, mostly with TXmppProbe and, for digest logins, a bare socket. They cover the stream
 * features before and after STARTTLS, the harness certificate chain, and accounts added, reset and
 * removed through ejabberdctl. They also cover options taking effect on a restart and a broken
 * config being reported. One test checks that Stop leaves no process, port, folder or new epmd
 * behind. Each test owns its server, and Start must succeed before any probe connects.
 */
#include "EjabberdServer.h"
#include "XmppProbe.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSslCertificate>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <iostream>

using namespace zephtest;
using TSecurity = TXmppProbe::TSecurity;

namespace {

// Collects the text of every <mechanism> element in order of appearance, so
// "<mechanism>PLAIN</mechanism><mechanism>DIGEST-MD5</mechanism>" gives {"PLAIN", "DIGEST-MD5"}.
// It is a regex, so it only matches elements written without attributes, and it returns an empty
// list when the features name no mechanism.
QStringList Mechanisms(const QString& features)
{
    QStringList found;
    static const QRegularExpression mechanism(QStringLiteral("<mechanism>([^<]+)</mechanism>"));
    for (auto it = mechanism.globalMatch(features); it.hasNext();)
        found += it.next().captured(1);
    return found;
}

QRegularExpression Pattern(const QString& text)
{
    // The patterns built here use `.` across the line breaks of received XML, which needs
    // DotMatchesEverythingOption.
    return QRegularExpression(text, QRegularExpression::DotMatchesEverythingOption);
}

// Every epmd on the machine: none may appear because of the harness.
QList<qint64> AllEpmds()
{
    QList<qint64> found;
    // Every /proc directory is listed and only those whose comm reads exactly "epmd" are kept;
    // ProcessAlive is checked as well before the pid is counted.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(entry));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "epmd" && ProcessAlive(entry.toLongLong()))
            found += entry.toLongLong();
    }
    return found;
}

// The digest form of jabber:iq:auth hashes the stream id, which the probe
// does not keep; a bare socket on the unencrypted stream does.
class TLegacyClient {
public:
    bool Open(quint16 port, const QString& domain)
    {
        // The connection stays unencrypted, because the digest is checked against the stream id
        // the server sends on this very stream.
        socket_.connectToHost(QHostAddress::LocalHost, port);
        if (!socket_.waitForConnected(5000))
            return false;
        Write(QStringLiteral("<?xml version='1.0'?><stream:stream to='%1' xmlns='jabber:client' "
                             "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>")
                  .arg(domain));
        // The id is taken from the server's stream header, quoted with either ' or ", and Open
        // fails when the header carries none.
        static const QRegularExpression id(QStringLiteral("<stream:stream\\b[^>]*\\bid=['\"]([^'\"]+)['\"]"));
        const QRegularExpressionMatch header = id.match(Read(Pattern(QStringLiteral("</stream:features>"))));
        streamId_ = header.captured(1);
        return header.hasMatch();
    }

    void Write(const QString& xml)
    {
        socket_.write(xml.toUtf8());
        socket_.flush();
    }

    // Sends an <iq/> with id='`id`' and returns everything up to its reply.
    QString Query(const QString& iq, const QString& id)
    {
        Write(iq);
        // Matches the <iq> with the given id, either self-closing or up to its first </iq>, so for
        // id a2 both "<iq type='result' id='a2'/>" and a reply with a body end the read.
        return Read(Pattern(QStringLiteral("<iq\\b[^>]*\\bid=['\"]%1['\"][^>]*(?:/>|>.*?</iq>)").arg(id)));
    }

    QString StreamId() const { return streamId_; }

private:
    // Everything received up to the end of the first match of `until`.
    QString Read(const QRegularExpression& until)
    {
        // Polls in 100 ms steps until the pattern matches, five seconds pass or the socket
        // disconnects. Without a match it returns the whole buffer but leaves it in place, so a
        // later read sees the same text again.
        QDeadlineTimer deadline(5000);
        QRegularExpressionMatch match = until.match(received_);
        while (!match.hasMatch() && !deadline.hasExpired() && socket_.state() == QAbstractSocket::ConnectedState) {
            socket_.waitForReadyRead(100);
            received_ += QString::fromUtf8(socket_.readAll());
            match = until.match(received_);
        }
        if (!match.hasMatch())
            return received_;
        // Only the text up to the match is consumed; anything after it, such as a message arriving
        // with the reply, stays for the next read.
        const QString text = received_.left(match.capturedEnd());
        received_.remove(0, text.size());
        return text;
    }

    QTcpSocket socket_;
    QString received_;
    QString streamId_;
};

}  // namespace

TEST(EjabberdServer, ServesStartTlsWithTheHarnessCAAndOffersDigestMd5)
{
    TEjabberdServer server;
    QElapsedTimer clock;
    // Start is timed and its duration is printed and recorded as a test property, so slow starts
    // show up in the results.
    clock.start();
    ASSERT_TRUE(server.Start()) << qPrintable(server.LastError());
    const qint64 startMs = clock.elapsed();
    std::cout << "[ ejabberd ] Start() took " << startMs << " ms" << std::endl;
    RecordProperty("ejabberd_start_ms", static_cast<int>(startMs));
    EXPECT_EQ(server.Domain(), QStringLiteral("localhost"));
    EXPECT_GT(server.C2SPort(), 0);
    EXPECT_TRUE(server.IsRunning());
    QFile caFile(server.CAFile());
    ASSERT_TRUE(caFile.open(QIODevice::ReadOnly));
    // CAFile() must hold byte for byte the PEM of CA(), since clients load the CA from that file.
    EXPECT_EQ(caFile.readAll(), server.CA().CertPem);

    // Before TLS: STARTTLS offered but not required, and with plain stored
    // passwords ejabberd already lists DIGEST-MD5 next to PLAIN.
    TXmppProbe plain(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(plain.Connect(server.C2SPort(), TSecurity::Plain)) << qPrintable(plain.LastError());
    EXPECT_TRUE(plain.Features().contains(QLatin1String("urn:ietf:params:xml:ns:xmpp-tls"))) << qPrintable(plain.Features());
    // RequireTls is false by default, so the STARTTLS feature must not carry <required/>.
    EXPECT_FALSE(plain.Features().contains(QLatin1String("<required"))) << qPrintable(plain.Features());
    EXPECT_TRUE(Mechanisms(plain.Features()).contains(QLatin1String("DIGEST-MD5"))) << qPrintable(plain.Features());
    EXPECT_TRUE(plain.Features().contains(QLatin1String("http://jabber.org/features/iq-auth"))) << qPrintable(plain.Features());

    // The probe trusts only the harness CA. A clean handshake with no SSL errors, a peer
    // certificate equal to Certificate() and an issuer CN equal to the CA's subject CN show the
    // chain is the harness's own.
    TXmppProbe secure(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(secure.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(secure.LastError());
    EXPECT_TRUE(secure.IsEncrypted());
    EXPECT_TRUE(secure.SslErrors().isEmpty());
    const QSslCertificate peer = secure.PeerCertificate();
    EXPECT_EQ(peer, QSslCertificate(server.Certificate().CertPem));
    EXPECT_EQ(peer.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("localhost")});
    EXPECT_EQ(peer.issuerInfo(QSslCertificate::CommonName),
              QSslCertificate(server.CA().CertPem).subjectInfo(QSslCertificate::CommonName));
    const QStringList mechanisms = Mechanisms(secure.Features());
    for (const char* expected : {"DIGEST-MD5", "PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256"})
        EXPECT_TRUE(mechanisms.contains(QLatin1String(expected))) << expected << ": " << qPrintable(secure.Features());
    // Once TLS is up, STARTTLS must not be offered again.
    EXPECT_FALSE(secure.Features().contains(QLatin1String("xmpp-tls")));

    // Without the harness CA the same server is not trusted.
    TXmppProbe untrusting(server.Domain(), MakeCA(QStringLiteral("Other CA")).CertPem);
    EXPECT_FALSE(untrusting.Connect(server.C2SPort(), TSecurity::StartTls));
    EXPECT_FALSE(untrusting.SslErrors().isEmpty());
}

TEST(EjabberdServer, AccountsLogInAndStopLeavesNothingBehind)
{
    // Other programs may run their own epmd, so the check compares against this snapshot instead
    // of expecting none.
    const QList<qint64> epmdsBefore = AllEpmds();
    TEjabberdServer server;
    ASSERT_TRUE(server.Start()) << qPrintable(server.LastError());
    ASSERT_TRUE(server.AddUser(QStringLiteral("alice"), QStringLiteral("first"))) << qPrintable(server.LastError());
    // Adding an existing account resets its password.
    ASSERT_TRUE(server.AddUser(QStringLiteral("alice"), QStringLiteral("wonder land"))) << qPrintable(server.LastError());
    ASSERT_TRUE(server.AddUser(QStringLiteral("bob"), QStringLiteral("b0b"))) << qPrintable(server.LastError());

    TXmppProbe alice(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(alice.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(alice.LastError());
    // The legacy query names the fields a client may send, the digest among them.
    const QString fields = alice.Query(
        QStringLiteral("<iq type='get' id='a1'><query xmlns='jabber:iq:auth'><username>alice</username></query></iq>"),
        QStringLiteral("a1"));
    // The result may be quoted either way, so both forms are accepted.
    EXPECT_TRUE(fields.contains(QLatin1String("type='result'")) || fields.contains(QLatin1String("type=\"result\"")))
        << qPrintable(fields + alice.LastError());
    EXPECT_TRUE(fields.contains(QLatin1String("<digest/>"))) << qPrintable(fields);
    EXPECT_TRUE(fields.contains(QLatin1String("<password/>"))) << qPrintable(fields);
    // The second password is the one that works, and the probe binds the resource "probe".
    ASSERT_TRUE(alice.Login(QStringLiteral("alice"), QStringLiteral("wonder land"))) << qPrintable(alice.LastError());
    EXPECT_EQ(alice.Jid(), QStringLiteral("alice@localhost/probe"));

    TXmppProbe intruder(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(intruder.Connect(server.C2SPort(), TSecurity::StartTls));
    // The first password is refused with not-authorized, which proves AddUser reset it.
    EXPECT_FALSE(intruder.Login(QStringLiteral("alice"), QStringLiteral("first")));
    EXPECT_TRUE(intruder.LastError().contains(QLatin1String("not-authorized"))) << qPrintable(intruder.LastError());

    // A legacy login with the digest, and a message between the two.
    TLegacyClient bob;
    ASSERT_TRUE(bob.Open(server.C2SPort(), server.Domain()));
    // The digest is the lowercase hex SHA-1 of the stream id followed by the password. For a
    // stream id "abc" it hashes "abcb0b".
    const QByteArray digest =
        QCryptographicHash::hash((bob.StreamId() + QStringLiteral("b0b")).toUtf8(), QCryptographicHash::Sha1).toHex();
    const QString authenticated = bob.Query(
        QStringLiteral("<iq type='set' id='a2'><query xmlns='jabber:iq:auth'><username>bob</username>"
                       "<digest>%1</digest><resource>old</resource></query></iq>")
            .arg(QString::fromLatin1(digest)),
        QStringLiteral("a2"));
    // The resource "old" sent here is what alice must see in the sender's JID below.
    EXPECT_TRUE(authenticated.contains(QLatin1String("type='result'"))) << qPrintable(authenticated);
    bob.Write(QStringLiteral("<message to='alice@localhost/probe' type='chat'><body>hi alice</body></message>"));
    // WaitFor reads from alice's stream until a whole <message> element arrives.
    const QString message = alice.WaitFor(Pattern(QStringLiteral("<message\\b.*?</message>")));
    EXPECT_TRUE(message.contains(QLatin1String("bob@localhost/old"))) << qPrintable(message + alice.LastError());
    EXPECT_TRUE(message.contains(QLatin1String("<body>hi alice</body>"))) << qPrintable(message);

    ASSERT_TRUE(server.RemoveUser(QStringLiteral("bob"))) << qPrintable(server.LastError());
    TXmppProbe gone(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(gone.Connect(server.C2SPort(), TSecurity::StartTls));
    // After RemoveUser the same credentials that worked for bob are refused.
    EXPECT_FALSE(gone.Login(QStringLiteral("bob"), QStringLiteral("b0b")));

    // Stop: the VM, ejabberdctl and every helper are gone, no epmd ever ran,
    // the port is closed and the folder removed.
    const qint64 beam = server.BeamPid();
    // Pids, folder and port are read before Stop, which sets BeamPid to 0 and removes the folder;
    // afterwards there would be nothing left to check.
    const QList<qint64> pids = server.Pids();
    const QString folder = QFileInfo(server.ConfigFile()).absolutePath();
    const quint16 port = server.C2SPort();
    ASSERT_TRUE(ProcessAlive(beam));
    ASSERT_TRUE(pids.contains(beam));
    // No epmd may appear while the server runs, since the node's distribution uses its own port.
    EXPECT_EQ(AllEpmds(), epmdsBefore);
    QElapsedTimer clock;
    clock.start();
    server.Stop();
    std::cout << "[ ejabberd ] Stop() took " << clock.elapsed() << " ms" << std::endl;
    EXPECT_FALSE(server.IsRunning());
    EXPECT_EQ(server.BeamPid(), 0);
    for (qint64 pid : pids)
        EXPECT_FALSE(ProcessAlive(pid)) << pid;
    EXPECT_EQ(AllEpmds(), epmdsBefore);
    // The c2s port must no longer accept connections once Stop returns.
    EXPECT_FALSE(WaitForPort(port, 0));
    // When temporary folders are kept on request, the folder is left in place, so its removal is
    // only checked otherwise.
    if (!KeepTempDirs()) {
        EXPECT_FALSE(QFileInfo::exists(folder)) << qPrintable(folder);
    }
    // AddUser only works while running, so it must fail after Stop.
    EXPECT_FALSE(server.AddUser(QStringLiteral("carol"), QStringLiteral("pw")));
}

TEST(EjabberdServer, OptionsShapeTheStreamFeatures)
{
    TEjabberdServer server;
    TEjabberdOptions strict;
    // RequireTls with StartTls left at its default true.
    strict.RequireTls = true;
    strict.SaslMechanisms = {QStringLiteral("DIGEST-MD5")};
    ASSERT_TRUE(server.Start(strict)) << qPrintable(server.LastError());
    const QString firstNode = server.NodeName();
    TXmppProbe before(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(before.Connect(server.C2SPort(), TSecurity::Plain)) << qPrintable(before.LastError());
    EXPECT_TRUE(before.Features().contains(QLatin1String("<required/>"))) << qPrintable(before.Features());
    // With STARTTLS required, no SASL mechanisms may be listed before TLS.
    EXPECT_TRUE(Mechanisms(before.Features()).isEmpty()) << qPrintable(before.Features());
    TXmppProbe after(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(after.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(after.LastError());
    // Naming one mechanism disables every other one, so exactly DIGEST-MD5 remains after TLS.
    EXPECT_EQ(Mechanisms(after.Features()), QStringList{QStringLiteral("DIGEST-MD5")}) << qPrintable(after.Features());

    // A restart with everything else: hashed passwords, registration,
    // compression, an extra module and no legacy authentication.
    TEjabberdOptions open;
    open.PlainPasswords = false;
    open.Registration = true;
    open.Zlib = true;
    open.LegacyAuth = false;
    // scram-sha-1 is given in lower case, yet the features are expected to list it as SCRAM-SHA-1.
    open.SaslMechanisms = {QStringLiteral("PLAIN"), QStringLiteral("scram-sha-1")};
    open.ExtraModules = {QStringLiteral("mod_carboncopy")};
    // Start on a running server stops the previous run first, so the node name must change.
    ASSERT_TRUE(server.Start(open)) << qPrintable(server.LastError());
    EXPECT_NE(server.NodeName(), firstNode);
    // Two registrations in a row check that no delay between accounts blocks the second one.
    for (const QString& name : {QStringLiteral("new1"), QStringLiteral("new2")}) {
        TXmppProbe newcomer(server.Domain(), server.CA().CertPem);
        ASSERT_TRUE(newcomer.Connect(server.C2SPort(), TSecurity::StartTls)) << qPrintable(newcomer.LastError());
        const QString features = newcomer.Features();
        EXPECT_TRUE(features.contains(QLatin1String("http://jabber.org/features/iq-register"))) << qPrintable(features);
        EXPECT_FALSE(features.contains(QLatin1String("iq-auth"))) << qPrintable(features);
        // Compression is offered only after login, so it must be absent here.
        EXPECT_FALSE(features.contains(QLatin1String("compress"))) << qPrintable(features);
        QStringList mechanisms = Mechanisms(features);
        // The features give no fixed order for mechanisms, so they are sorted before the
        // comparison.
        mechanisms.sort();
        EXPECT_EQ(mechanisms, (QStringList{QStringLiteral("PLAIN"), QStringLiteral("SCRAM-SHA-1")})) << qPrintable(features);
        const QString registered = newcomer.Query(
            QStringLiteral("<iq type='set' id='r1'><query xmlns='jabber:iq:register'><username>%1</username>"
                           "<password>secret</password></query></iq>")
                .arg(name),
            QStringLiteral("r1"));
        EXPECT_TRUE(registered.contains(QLatin1String("type='result'"))) << qPrintable(registered + newcomer.LastError());
    }
    TXmppProbe registered(server.Domain(), server.CA().CertPem);
    ASSERT_TRUE(registered.Connect(server.C2SPort(), TSecurity::StartTls));
    ASSERT_TRUE(registered.Login(QStringLiteral("new2"), QStringLiteral("secret"))) << qPrintable(registered.LastError());
    // After login the features must now offer zlib compression.
    EXPECT_TRUE(registered.Features().contains(QLatin1String("<method>zlib</method>"))) << qPrintable(registered.Features());
    // A disco#info query to the domain must list the carbons namespace that the extra module
    // mod_carboncopy adds.
    const QString info = registered.Query(
        QStringLiteral("<iq type='get' id='d1' to='localhost'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>"),
        QStringLiteral("d1"));
    EXPECT_TRUE(info.contains(QLatin1String("urn:xmpp:carbons:2"))) << qPrintable(info + registered.LastError());
}

TEST(EjabberdServer, BrokenConfigIsReported)
{
    TEjabberdServer server;
    TEjabberdOptions options;
    // An unknown top-level option must make Start fail with no process left and with the option's
    // name in LastError.
    options.ExtraConfig = {QStringLiteral("no_such_option: 42")};
    EXPECT_FALSE(server.Start(options));
    EXPECT_FALSE(server.IsRunning());
    EXPECT_TRUE(server.Pids().isEmpty());
    EXPECT_TRUE(server.LastError().contains(QLatin1String("no_such_option"))) << qPrintable(server.LastError());
}
