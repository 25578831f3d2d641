// The authentication agent against scripted servers: which password routes
// reach the server over which connections, and the work a server may ask of
// the client (SCRAM iterations, the legacy zero-knowledge sequence).
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Settings/JabberProfile.h"
#include "ScriptServer.h"
#include "SettingsFixture.h"
#include "StreamRecorder.h"
#include "TestCertificates.h"
#include "TrustedServer.h"

#include <QRegularExpression>
#include <QTimer>

using namespace zeph;
using namespace zephtest;

namespace {

// Every scripted server is started with these two values and every profile uses them, so logins
// can succeed; the route test also searches the client's raw sent data for this exact password
// text.
const QString kUser = QStringLiteral("user");
const QString kPassword = QStringLiteral("pw-Route-42");

// A certificate for "localhost" from a CA the client trusts, in files the
// Python servers can load.
struct TlsFiles {
    // The leaf is valid from a day ago to thirty days ahead, so a small clock difference still
    // counts as valid; TrustTestCA lets the client accept it, which every TLS route in the route
    // test depends on.
    TlsFiles()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ca = MakeCA(u"Zeph Route CA"_qs);
        leaf = MakeLeaf(ca, u"localhost"_qs, {u"localhost"_qs}, now.addDays(-1), now.addDays(30));
        EXPECT_TRUE(WriteFile(dir.filePath(u"cert.pem"_qs), leaf.CertPem));
        EXPECT_TRUE(WriteFile(dir.filePath(u"key.pem"_qs), leaf.KeyPem));
        TrustTestCA(ca);
    }
    // These options make a scripted server or polling gateway serve TLS from the files in dir;
    // QTemporaryDir deletes them when the TlsFiles is destroyed, so any server using them must
    // stop first.
    QStringList args() const
    {
        return {u"--tls-cert"_qs, dir.filePath(u"cert.pem"_qs), u"--tls-key"_qs, dir.filePath(u"key.pem"_qs)};
    }

    QTemporaryDir dir;
    TTestCert ca;
    TTestCert leaf;
};

// Counts the marker only at the very start of the log or right after a newline, with escape making
// it literal: in "a\nPASSWORD-SEEN legacy x" the marker "PASSWORD-SEEN legacy" counts 1, but
// "xPASSWORD-SEEN legacy" counts 0.
int countLines(const QString& log, const QString& marker)
{
    return int(log.count(QRegularExpression(QStringLiteral("(^|\n)") + QRegularExpression::escape(marker))));
}

class AuthLogin : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        session = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        session->UseAuthAgent(std::make_unique<TStandardAuth>(*session));
        // events keeps every /session event name in arrival order, while elements keeps only the
        // latest element's XML for each event name, so a repeated event overwrites the earlier
        // one.
        session->RegisterHandler(u"/session"_qs, [this](const QString& event, TXMLTag* element) {
            events << event;
            if (element)
                elements[event] = element->AsXML();
        });
        // Text from "/data/send" is appended to sent and all other data to received; onData, when
        // set, also sees each chunk as it passes, with true meaning sent.
        session->RegisterDataHandler(TDataMethod{
            [this](const QString& event, TXMLTag*, const QString& text) {
                (event == u"/data/send" ? sent : received) += text;
                if (onData)
                    onData(event == u"/data/send", text);
            },
            {}, {}});
    }

    void TearDown() override
    {
        // onData is cleared first because test callbacks capture locals of the test body; end then
        // disconnects while the session still exists.
        onData = nullptr;
        end();
        session.reset();
        SettingsFixture::TearDown();
    }

    bool startScripted(ScriptServer& server, const char* mode, const QStringList& extra = {})
    {
        // Port 0 lets the server choose a free port, read back through Port(); extra options are
        // appended after the common ones, and the bool is returned so callers can ASSERT on it.
        const bool ok = server.Start(u"scripted_xmpp.py"_qs, QStringList{u"--port"_qs, u"0"_qs, u"--mode"_qs,
                                                                        QString::fromLatin1(mode), u"--user"_qs, kUser,
                                                                        u"--password"_qs, kPassword} +
                                                                extra);
        EXPECT_TRUE(ok) << mode << ": " << server.Log().toStdString();
        return ok;
    }

    TJabberProfile& profile(quint16 port)
    {
        TPrefController& prefs = session->Prefs();
        // Each call creates a new profile named from the current count (p0, p1, ...), so repeated
        // calls never reuse a name, and UseProfile(count - 1) selects the one just created.
        TJabberProfile* p = prefs.CreateProfile(u"p"_qs + QString::number(prefs.ProfileCount()));
        p->Username = kUser;
        p->SetPassword(kPassword);
        // Server is "localhost", matching the test certificate's name, while Host sends the
        // connection to the loopback address where the scripted servers listen.
        p->Server = QStringLiteral("localhost");
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = port;
        p->Poll = 300;
        session->UseProfile(prefs.ProfileCount() - 1);
        return *p;
    }

    void begin()
    {
        // All recordings are cleared before connecting, so each attempt is judged only on its own
        // events and data.
        events.clear();
        elements.clear();
        sent.clear();
        received.clear();
        order.clear();
        session->Connect();
    }

    bool settled()
    {
        // Any one of these events ends an attempt; settled returns false if none arrives within 20
        // seconds.
        return WaitFor([&] {
            for (const char* end : {"/session/authenticated", "/session/autherror", "/session/regerror",
                                    "/session/noaccount", "/session/disconnected"})
                if (events.contains(QString::fromLatin1(end)))
                    return true;
            return false;
        }, 20000);
    }

    // Disconnects and waits until `server` has finished with the connection,
    // so that everything it received is in its log.
    void end(ScriptServer* server = nullptr, int doneBefore = 0)
    {
        // HasStream is checked so end does nothing when no connection is open, as when TearDown
        // calls it after a test already ended.
        if (session && session->HasStream()) {
            session->Disconnect();
            EXPECT_TRUE(WaitFor([&] { return !session->HasStream(); }, 10000));
        }
        if (server) {
            // The log keeps "done" lines from earlier connections, so the wait is for a count
            // above the one taken before this attempt.
            EXPECT_TRUE(WaitFor([&] { return doneCount(*server) > doneBefore; }, 10000))
                << server->Log().toStdString();
        }
    }

    // One ": done" entry is taken to mark each finished connection.
    static int doneCount(const ScriptServer& server) { return int(server.Log().count(u": done"_qs)); }

    std::unique_ptr<TJabberSession> session;
    QStringList events;
    QMap<QString, QString> elements;
    QString sent;
    QString received;
    std::function<void(bool sent, const QString& text)> onData;
    // What the main thread did between a server's work order and the answer.
    QStringList order;
};

// Keeps the warnings logged while it lives.
struct WarningLog {
    // handle keeps only warnings and does not pass anything on to the previous handler; the
    // destructor puts the previous handler back.
    WarningLog() { previous = qInstallMessageHandler(&WarningLog::handle); }
    ~WarningLog() { qInstallMessageHandler(previous); }
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type == QtWarningMsg)
            lines() << text;
    }
    static QStringList& lines()
    {
        // The list is static because the handler is a plain function with no object; it is not
        // cleared on construction, so a test must clear it itself.
        static QStringList kept;
        return kept;
    }
    QtMessageHandler previous;
};

}  // namespace

TEST_F(AuthLogin, PasswordsGoOutOnlyOverTlsUnlessPlainTextIsAllowed)
{
    // tls is declared before the servers, so it is destroyed after them and its certificate files
    // outlive every server that loads them.
    TlsFiles tls;
    struct Route {
        const char* mode;
        QString marker;   // what the server logs when it gets the password readable
        QString refusal;  // the event when it is withheld
        bool newAccount;
    } routes[] = {
        {"sasl-plain", u"PASSWORD-SEEN sasl-plain"_qs, u"/session/autherror"_qs, false},
        {"legacy-plain", u"PASSWORD-SEEN legacy"_qs, u"/session/autherror"_qs, false},
        {"register", u"PASSWORD-SEEN register"_qs, u"/session/regerror"_qs, true},
    };
    for (const Route& route : routes) {
        // New servers are started for each route because the mode is fixed at start-up; both
        // gateways forward to plain, so polling attempts show up in plain's log.
        ScriptServer plain, starttls, direct, http, https;
        ASSERT_TRUE(startScripted(plain, route.mode));
        ASSERT_TRUE(startScripted(starttls, route.mode, tls.args()));
        ASSERT_TRUE(startScripted(direct, route.mode, tls.args() << u"--direct-tls"_qs));
        ASSERT_TRUE(http.StartPollingGateway(plain.Port())) << http.Log().toStdString();
        ASSERT_TRUE(https.StartPollingGateway(plain.Port(), u"none"_qs, tls.args())) << https.Log().toStdString();
        struct Transport {
            const char* what;
            ScriptServer* xmpp;  // the server that gets the stream
            quint16 port;
            int connectionType;
            int ssl;  // what the profile asks for: 2 does not make plain HTTP encrypted
            QString url;
            bool isProtected;
        } transports[] = {
            {"STARTTLS", &starttls, starttls.Port(), 0, 0, QString(), true},
            {"TLS from the first byte", &direct, direct.Port(), 0, 2, QString(), true},
            {"plain socket", &plain, plain.Port(), 0, 0, QString(), false},
            {"https polling", &plain, 0, 1, 2, QStringLiteral("https://localhost:%1/").arg(https.Port()), true},
            {"http polling", &plain, 0, 1, 2, QStringLiteral("http://localhost:%1/").arg(http.Port()), false},
        };
        for (const Transport& t : transports) {
            for (const bool allow : {false, true}) {
                const std::string what = std::string(route.mode) + " over " + t.what + (allow ? ", plain allowed" : "");
                TJabberProfile& p = profile(t.port);
                p.ConnectionType = t.connectionType;
                p.SSL = t.ssl;
                p.URL = t.url;
                p.AllowPlainAuth = allow;
                p.NewAccount = route.newAccount;
                // The log text and done count are taken before begin, so the checks after end look
                // only at what this attempt added.
                const QString logBefore = t.xmpp->Log();
                const int doneBefore = doneCount(*t.xmpp);
                begin();
                ASSERT_TRUE(settled()) << what << ": " << events.join(u' ').toStdString();
                // A password may go out only on a protected transport or when plain is allowed:
                // plain socket with allow false expects the refusal, while https polling with
                // allow false still expects success.
                const bool expected = t.isProtected || allow;
                if (expected) {
                    EXPECT_TRUE(events.contains(u"/session/authenticated"_qs))
                        << what << ": " << events.join(u' ').toStdString() << t.xmpp->Log().toStdString();
                    // https polling counts as TLS here although its XMPP server is the plain one,
                    // so both checks follow isProtected rather than the server.
                    EXPECT_EQ(session->TLSActive, t.isProtected) << what;
                    EXPECT_EQ(session->StreamProtected(), t.isProtected) << what;
                } else {
                    EXPECT_TRUE(events.contains(route.refusal)) << what << ": " << events.join(u' ').toStdString();
                    EXPECT_FALSE(events.contains(u"/session/authenticated"_qs)) << what;
                    EXPECT_FALSE(session->TLSActive) << what;
                    // When withheld, neither a legacy <password> element nor a PLAIN mechanism
                    // request may appear in the sent data.
                    EXPECT_FALSE(sent.contains(u"<password>"_qs)) << what;
                    EXPECT_FALSE(sent.contains(u"mechanism=\"PLAIN\""_qs)) << what;
                }
                if (!expected && route.refusal == u"/session/regerror") {
                    // Only the registration route also has to say why it refused, in the text of
                    // its error element.
                    EXPECT_TRUE(elements.value(route.refusal).contains(u"without TLS"_qs))
                        << what << ": " << elements.value(route.refusal);
                }
                end(t.xmpp, doneBefore);
                // Reading the log only after end has waited for the server's done line, then
                // slicing off earlier text, limits the marker checks to this attempt.
                const QString log = t.xmpp->Log().mid(logBefore.size());
                EXPECT_EQ(countLines(log, route.marker) > 0, expected) << what << ":\n" << log.toStdString();
                if (!expected) {
                    EXPECT_EQ(countLines(log, u"PASSWORD-SEEN"_qs), 0) << what << ":\n" << log.toStdString();
                }
                EXPECT_FALSE(sent.contains(kPassword)) << what;  // the raw data shows none either way
            }
        }
    }
}

TEST_F(AuthLogin, ScramIterationCountsAreBounded)
{
    // Counts from 1 through 1000000 are accepted, with only 1 warned about; zero, negatives,
    // non-numbers and anything above 1000000 must end in an auth error with no response sent.
    struct Case {
        const char* iterations;
        bool accepted;
        bool warned;
    } cases[] = {
        {"1", true, true},              // old servers: allowed, with a warning
        {"4096", true, false},          // RFC 7677's minimum
        {"1000000", true, false},       // the cap
        {"1000001", false, false},      // above it
        {"2147483647", false, false},   // about 18 minutes of work
        {"4294967296", false, false},   // not even an int
        {"many", false, false},
        {"0", false, false},
        {"-4096", false, false},
    };
    for (const Case& c : cases) {
        ScriptServer server;
        ASSERT_TRUE(startScripted(server, "scram", {u"--iterations"_qs, QString::fromLatin1(c.iterations)}));
        profile(server.Port());
        // What the main thread does between the server's challenge and our
        // answer: with the derivation elsewhere, it goes on handling events.
        onData = [&](bool isSent, const QString& text) {
            if (!isSent && text.contains(u"<challenge"_qs))
                QTimer::singleShot(0, session.get(), [this] { order << u"event"_qs; });
            if (isSent && text.contains(u"<response"_qs))
                order << u"response"_qs;
        };
        WarningLog warnings;
        // The kept list is static, so it is cleared for each case or warnings from earlier cases
        // would count.
        WarningLog::lines().clear();
        const int doneBefore = doneCount(server);
        begin();
        ASSERT_TRUE(settled()) << c.iterations << ": " << events.join(u' ').toStdString();
        // A case counts as warned when any kept warning contains the filter text.
        const bool warned = !WarningLog::lines().filter(u"RFC 7677"_qs).isEmpty();
        if (c.accepted) {
            EXPECT_TRUE(events.contains(u"/session/authenticated"_qs))
                << c.iterations << ": " << events.join(u' ').toStdString() << server.Log().toStdString();
            EXPECT_EQ(order.value(0), u"event"_qs) << c.iterations << ": " << order.join(u' ').toStdString();
            EXPECT_TRUE(order.contains(u"response"_qs)) << c.iterations;
        } else {
            EXPECT_TRUE(events.contains(u"/session/autherror"_qs)) << c.iterations << ": " << events.join(u' ').toStdString();
            EXPECT_FALSE(order.contains(u"response"_qs)) << c.iterations;
        }
        EXPECT_EQ(warned, c.warned) << c.iterations << ": " << WarningLog::lines().join(u'\n').toStdString();
        // onData is cleared before end so disconnect traffic no longer reaches this case's
        // callback or its order list.
        onData = nullptr;
        end(&server, doneBefore);
        // SCRAM-FINAL at the start of a log line shows the server got the client's final message,
        // which must happen only for accepted counts.
        EXPECT_EQ(server.Log().contains(u"\nSCRAM-FINAL"_qs), c.accepted) << c.iterations;
    }
}

TEST_F(AuthLogin, LegacySequencesAreBounded)
{
    // Sequences 5000 and 1000000 are accepted; larger, negative, non-numeric and empty ones must
    // end in an auth error that mentions the sequence, with no hash sent.
    struct Case {
        const char* sequence;
        bool accepted;
    } cases[] = {
        {"5000", true},
        {"1000000", true},         // the cap
        {"1000001", false},
        {"2147483647", false},     // about 12 minutes of hashing
        {"99999999999", false},
        {"-1", false},
        {"three", false},          // not a number: an error, not a login left waiting
        {"", false},
    };
    for (const Case& c : cases) {
        ScriptServer server;
        ASSERT_TRUE(startScripted(server, "legacy-zeroknowledge", {u"--sequence"_qs, QString::fromLatin1(c.sequence)}));
        // This server gets no TLS options, and the profile allows plain authentication for this
        // attempt.
        profile(server.Port()).AllowPlainAuth = true;
        onData = [&](bool isSent, const QString& text) {
            if (!isSent && text.contains(u"<sequence"_qs))
                QTimer::singleShot(0, session.get(), [this] { order << u"event"_qs; });
            if (isSent && text.contains(u"<hash>"_qs))
                order << u"hash"_qs;
        };
        const int doneBefore = doneCount(server);
        begin();
        ASSERT_TRUE(settled()) << c.sequence << ": " << events.join(u' ').toStdString();
        if (c.accepted) {
            EXPECT_TRUE(events.contains(u"/session/authenticated"_qs))
                << c.sequence << ": " << events.join(u' ').toStdString() << server.Log().toStdString();
            EXPECT_EQ(order.value(0), u"event"_qs) << c.sequence << ": " << order.join(u' ').toStdString();
        } else {
            EXPECT_TRUE(events.contains(u"/session/autherror"_qs)) << c.sequence << ": " << events.join(u' ').toStdString();
            EXPECT_TRUE(elements.value(u"/session/autherror"_qs).contains(u"sequence"_qs))
                << elements.value(u"/session/autherror"_qs);
            EXPECT_FALSE(order.contains(u"hash"_qs)) << c.sequence;
        }
        onData = nullptr;
        end(&server, doneBefore);
        // An "AUTH-FORM hash" line appears in the server log only when the client answered with a
        // hash.
        EXPECT_EQ(server.Log().contains(u"\nAUTH-FORM hash"_qs), c.accepted) << c.sequence;
    }
}
