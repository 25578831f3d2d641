// The session logging in to a real Prosody on loopback by every route it
// offers, and the failure paths.
#include <QProcess>

#include "Session/JabberIQ.h"
#include "Settings/JabberProfile.h"
#include "EjabberdServer.h"
#include "ProsodyServer.h"
#include "Session/SASLAuth.h"
#include "Session/Session.h"
#include "ScriptServer.h"
#include "SettingsFixture.h"
#include "Session/StandardAuth.h"
#include "StreamRecorder.h"
#include "TestCertificates.h"
#include "TrustedServer.h"
#include "Transport/XMLSocketStream.h"

using namespace zeph;
using namespace zephtest;

namespace {

// Prosody with SCRAM-SHA-1 and PLAIN, registration and legacy auth, shared
// by the tests that need nothing special.
TProsodyServer& prosody()
{
    // Both statics are set up once per process, so the lambda starts the server a single time and
    // every later call reuses it. Because EXPECT_TRUE runs on each call, a failed start is
    // reported again in every test that asks for the shared server.
    static TProsodyServer server;
    static const bool started = [] {
        TProsodyOptions options;
        options.Registration = true;
        options.LegacyAuth = true;
        // The one account created here matches the default user and password of profile(), so
        // tests that call profile(port) with no names log in as it.
        return StartTrusted(server, options, {{u"alice"_qs, u"wonderland"_qs}});
    }();
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

// Each test gets a new session with a standard auth agent, and handlers that record, in order,
// every session event name and all raw data sent and received.
class SessionLogin : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        session = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        // The raw pointer is taken before ownership moves into the session. It stays valid only
        // while the session lives, and TearDown resets the session.
        auto agent = std::make_unique<TStandardAuth>(*session);
        auth = agent.get();
        session->UseAuthAgent(std::move(agent));
        // Each session event name is appended to events, and the XML of any element that comes
        // with it goes to lastElement. The element of the authenticated event is also copied, so
        // later events cannot overwrite it.
        session->RegisterHandler(u"/session"_qs, [this](const QString& event, TXMLTag* element) {
            events << event;
            if (element)
                lastElement = element->AsXML();
            if (element && event == u"/session/authenticated")
                authenticatedElement = lastElement;
        });
        // Data tagged "/data/send" goes to sent and every other data event goes to received. The
        // checks that a password never appears read the sent text this handler collects.
        session->RegisterDataHandler(TDataMethod{
            [this](const QString& event, TXMLTag*, const QString& text) {
                (event == u"/data/send" ? sent : received) += text;
            },
            {}, {}});
    }

    // Disconnect is called only when a stream exists. The wait of up to five seconds lets it close
    // before the session is destroyed, so nothing is left running when the base fixture tears
    // down.
    void TearDown() override
    {
        if (session->HasStream()) {
            session->Disconnect();
            WaitFor([&] { return !session->HasStream(); }, 5000);
        }
        session.reset();
        SettingsFixture::TearDown();
    }

    // Each call creates a new profile named from the current count, so the first is "test0" and
    // the next "test1", and then selects the last index. Profiles pile up within a test, and the
    // reference stays usable as long as the prefs keep that profile.
    TJabberProfile& profile(quint16 port, const QString& user = u"alice"_qs, const QString& password = u"wonderland"_qs)
    {
        TPrefController& prefs = session->Prefs();
        TJabberProfile* p = prefs.CreateProfile(u"test"_qs + QString::number(prefs.ProfileCount()));
        p->Username = user;
        p->SetPassword(password);
        p->Server = QStringLiteral("localhost");
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = port;
        p->Resource = QStringLiteral("zeph");
        session->UseProfile(prefs.ProfileCount() - 1);
        return *p;
    }

    // Waits for any one of five ending events. The list is not cleared here, so a caller
    // reconnecting must clear events first, or an event left from the earlier attempt ends the
    // wait at once.
    bool settled(int timeoutMs = 15000)
    {
        return WaitFor([&] {
            return events.contains(u"/session/authenticated"_qs) || events.contains(u"/session/autherror"_qs) ||
                   events.contains(u"/session/disconnected"_qs) || events.contains(u"/session/regerror"_qs) ||
                   events.contains(u"/session/noaccount"_qs);
        }, timeoutMs);
    }

    // A login that fails quickly returns false as soon as its error event arrives, without waiting
    // out the timeout.
    bool loggedIn() { return settled() && events.contains(u"/session/authenticated"_qs); }

    // Recreated for every test in SetUp and released in TearDown.
    std::unique_ptr<TJabberSession> session;
    TStandardAuth* auth = nullptr;
    QStringList events;
    // Keeps the XML of the authenticated event's element only; it is empty until that event
    // carries an element.
    QString authenticatedElement;
    QString lastElement;
    QString sent;
    QString received;
};

}  // namespace

// The profile uses the default account on the shared server, which offers STARTTLS, so this is the
// full TCP route.
TEST_F(SessionLogin, FullLoginOverStartTlsWithScram)
{
    profile(prosody().C2SPort());
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();
    // Header, after TLS, after SASL: three headers, compression refused once.
    // What follows the login (the server's stored preferences) may already
    // have come on a slow machine.
    EXPECT_EQ(events.mid(0, events.indexOf(u"/session/authenticated"_qs) + 1), (QStringList{u"/session/connected"_qs, u"/session/connected"_qs, u"/session/compressionerror"_qs,
                                   u"/session/connected"_qs, u"/session/authenticated"_qs}));
    EXPECT_EQ(auth->SASL().Mechanism, u"SCRAM-SHA-1"_qs);
    EXPECT_TRUE(session->LoggedIn);
    EXPECT_TRUE(session->TLSActive);
    // This flag is expected to be set right after login, before the test sends anything.
    EXPECT_TRUE(session->FirstPresencePending);
    EXPECT_EQ(session->CurrentProfile->Resource, u"zeph"_qs);
    EXPECT_EQ(session->CurrentProfile->Username, u"alice"_qs);
    // The full address is the profile's user, server and resource: alice, localhost and zeph give
    // alice@localhost/zeph.
    EXPECT_EQ(session->OwnFullAddress(), u"alice@localhost/zeph"_qs);
    // The stream header as the server got it, and no secret in the raw data.
    EXPECT_TRUE(sent.startsWith(
        u"<stream:stream to=\"localhost\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" "
        "version=\"1.0\" >"_qs))
        << sent.left(200).toStdString();
    // The SASL payloads show up as *** in the data the handler sees, so the raw log never holds
    // the exchange's contents.
    EXPECT_TRUE(sent.contains(u"mechanism=\"SCRAM-SHA-1\" xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">***</auth>"_qs))
        << sent.toStdString();
    EXPECT_TRUE(sent.contains(u"<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">***</response>"_qs));
    EXPECT_FALSE(sent.contains(u"wonderland"_qs));
    // Prosody marks session establishment optional: the bind answer ends the login.
    EXPECT_TRUE(received.contains(u"<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>"_qs))
        << received.toStdString();
    // Because the server marks the session step optional, no session request is ever sent.
    EXPECT_FALSE(sent.contains(u"xmpp-session"_qs));
    // The authenticated event carries the bind answer, with the full address the server assigned.
    EXPECT_TRUE(authenticatedElement.contains(
        u"<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><jid>alice@localhost/zeph</jid>"_qs))
        << authenticatedElement.toStdString();

    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    EXPECT_EQ(events.last(), u"/session/disconnected"_qs);
    // Disconnecting sends an unavailable presence before the stream closes, and both LoggedIn and
    // TLSActive are cleared afterwards.
    EXPECT_TRUE(sent.contains(u"<presence type=\"unavailable\"/>"_qs));
    EXPECT_FALSE(session->LoggedIn);
    EXPECT_FALSE(session->TLSActive);
}

// Each case starts its own server on its own port, and that server is destroyed at the end of the
// iteration, after the session has disconnected from it.
TEST_F(SessionLogin, ScramSha256AndPlainWhereOffered)
{
    struct Case {
        const char* what;
        TProsodyOptions options;
        QString mechanism;
    } cases[] = {
        {"internal_plain offers SCRAM-SHA-256", [] {
             TProsodyOptions o;
             o.Authentication = u"internal_plain"_qs;
             return o;
         }(), u"SCRAM-SHA-256"_qs},
        {"only PLAIN, over TLS", [] {
             TProsodyOptions o;
             o.ExtraConfigLines << u"disable_sasl_mechanisms = { \"SCRAM-SHA-1\", \"SCRAM-SHA-256\" }"_qs;
             return o;
         }(), u"PLAIN"_qs},
    };
    for (const Case& c : cases) {
        TProsodyServer server;
        ASSERT_TRUE(server.Start(c.options)) << server.LastError().toStdString();
        ASSERT_TRUE(server.AddUser(u"bob"_qs, u"builder"_qs));
        // Trusting this server's CA lets TLS pass without the certificate question that
        // UnacceptedCertificateHoldsAuthentication exercises.
        TrustTestCA(server.CA());
        // Without this clear, the authenticated event from the previous case would satisfy
        // loggedIn at once.
        events.clear();
        profile(server.C2SPort(), u"bob"_qs, u"builder"_qs);
        session->Connect();
        ASSERT_TRUE(loggedIn()) << c.what << ": " << events.join(u' ').toStdString();
        EXPECT_EQ(auth->SASL().Mechanism, c.mechanism) << c.what;
        session->Disconnect();
        ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    }
}

TEST_F(SessionLogin, WrongPasswordAndUnknownAccount)
{
    // One wrong password for a known user and one unknown user. The shared server reports both as
    // autherror, not as noaccount.
    for (const auto& [user, password] : {std::pair{u"alice"_qs, u"wrong"_qs}, std::pair{u"nobody"_qs, u"x"_qs}}) {
        events.clear();
        profile(prosody().C2SPort(), user, password);
        session->Connect();
        ASSERT_TRUE(settled()) << events.join(u' ').toStdString();
        EXPECT_TRUE(events.contains(u"/session/autherror"_qs)) << user << ": " << events.join(u' ').toStdString();
        EXPECT_FALSE(session->LoggedIn);
        session->Disconnect();
        ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    }
}

TEST_F(SessionLogin, LegacyAuthenticationWhenSaslIsNotUsable)
{
    // No SASL mechanism at all: the older exchange with the plain-text form,
    // allowed because the stream is protected by TLS.
    TProsodyServer server;
    TProsodyOptions options;
    options.LegacyAuth = true;
    options.ExtraConfigLines << u"disable_sasl_mechanisms = { \"SCRAM-SHA-1\", \"SCRAM-SHA-256\", \"PLAIN\" }"_qs;
    ASSERT_TRUE(server.Start(options)) << server.LastError().toStdString();
    ASSERT_TRUE(server.AddUser(u"carol"_qs, u"legacy"_qs));
    TrustTestCA(server.CA());
    profile(server.C2SPort(), u"carol"_qs, u"legacy"_qs);
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();
    // Read together with LegacyPasswordForms and EjabberdDigestForms, AuthMode 0 is the hash form,
    // 1 the digest form and 2 the plain password form.
    EXPECT_EQ(auth->AuthMode, 2);
    EXPECT_TRUE(sent.contains(u"<password>***</password>"_qs));
    EXPECT_FALSE(sent.contains(u"legacy</password>"_qs));
    // Two headers: no restart after the older exchange.
    EXPECT_EQ(events.count(u"/session/connected"_qs), 2);
}

// NewAccount makes Connect register the account first. A successful login then clears both
// NewAccount and RegisterMode.
TEST_F(SessionLogin, RegistrationThenLogin)
{
    TJabberProfile& p = profile(prosody().C2SPort(), u"newcomer"_qs, u"fresh-pass"_qs);
    p.NewAccount = true;
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();
    EXPECT_FALSE(p.NewAccount);
    EXPECT_FALSE(session->RegisterMode);
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));

    // Registering the same name again is refused.
    events.clear();
    // This is a new profile with the same user name, so the shared server already has that account
    // and answers with regerror, which settled treats as an ending event.
    TJabberProfile& again = profile(prosody().C2SPort(), u"newcomer"_qs, u"other"_qs);
    again.NewAccount = true;
    session->Connect();
    ASSERT_TRUE(settled()) << events.join(u' ').toStdString();
    EXPECT_TRUE(events.contains(u"/session/regerror"_qs)) << events.join(u' ').toStdString();
}

TEST_F(SessionLogin, PasswordsNeverGoOutReadableWithoutTls)
{
    // Through HTTP polling there is no TLS: PLAIN is not used unless the
    // profile allows it.
    TProsodyServer server;
    TProsodyOptions options;
    options.AllowUnencryptedPlain = true;
    options.ExtraConfigLines << u"disable_sasl_mechanisms = { \"SCRAM-SHA-1\", \"SCRAM-SHA-256\" }"_qs;
    ASSERT_TRUE(server.Start(options)) << server.LastError().toStdString();
    ASSERT_TRUE(server.AddUser(u"dave"_qs, u"cleartext"_qs));
    // The gateway relays HTTP polling to the server's client port. The profile's port is 0 because
    // the URL is used instead.
    ScriptServer gateway;
    ASSERT_TRUE(gateway.StartPollingGateway(server.C2SPort()));
    // With allow false, the session refuses PLAIN over an unencrypted route and reports autherror.
    // With allow true, PLAIN succeeds. In both cases the password must not appear in the sent
    // data.
    for (const bool allow : {false, true}) {
        events.clear();
        sent.clear();
        TJabberProfile& p = profile(0, u"dave"_qs, u"cleartext"_qs);
        p.ConnectionType = 1;
        p.URL = QStringLiteral("http://127.0.0.1:%1/").arg(gateway.Port());
        p.Poll = 300;
        p.AllowPlainAuth = allow;
        session->Connect();
        ASSERT_TRUE(settled()) << events.join(u' ').toStdString();
        EXPECT_FALSE(sent.contains(u"cleartext"_qs));
        if (allow) {
            EXPECT_TRUE(events.contains(u"/session/authenticated"_qs)) << events.join(u' ').toStdString();
            EXPECT_EQ(auth->SASL().Mechanism, u"PLAIN"_qs);
        } else {
            EXPECT_TRUE(events.contains(u"/session/autherror"_qs)) << events.join(u' ').toStdString();
            EXPECT_FALSE(sent.contains(u"mechanism=\"PLAIN\""_qs));
        }
        session->Disconnect();
        ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    }
}

TEST_F(SessionLogin, ServerRequiringTlsRefusesAPlainLogin)
{
    TProsodyServer server;
    TProsodyOptions options;
    // The server insists on encryption, so the unencrypted polling route cannot authenticate even
    // with PLAIN allowed.
    options.RequireEncryption = true;
    ASSERT_TRUE(server.Start(options)) << server.LastError().toStdString();
    ASSERT_TRUE(server.AddUser(u"erin"_qs, u"secure"_qs));
    ScriptServer gateway;
    ASSERT_TRUE(gateway.StartPollingGateway(server.C2SPort()));
    TJabberProfile& p = profile(0, u"erin"_qs, u"secure"_qs);
    p.ConnectionType = 1;
    p.URL = QStringLiteral("http://127.0.0.1:%1/").arg(gateway.Port());
    p.AllowPlainAuth = true;
    session->Connect();
    ASSERT_TRUE(settled()) << events.join(u' ').toStdString();
    EXPECT_FALSE(events.contains(u"/session/authenticated"_qs)) << events.join(u' ').toStdString();
    EXPECT_FALSE(sent.contains(u"secure"_qs));

    // Over TLS the same account logs in.
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    events.clear();
    // The CA is trusted only now, so the first half ran against an untrusted certificate as well
    // as without TLS.
    TrustTestCA(server.CA());
    profile(server.C2SPort(), u"erin"_qs, u"secure"_qs);
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();
}

TEST_F(SessionLogin, UnacceptedCertificateHoldsAuthentication)
{
    const TTestCert ca = MakeCA(u"Other CA"_qs);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    TProsodyServer server;
    TProsodyOptions options;
    // The leaf comes from an untrusted CA and names another host. Its validity runs from one day
    // back to nine days ahead, so expiry plays no part in the refusal.
    options.Certificate = MakeLeaf(ca, u"wrong.example"_qs, {u"wrong.example"_qs}, now.addDays(-1), now.addDays(9));
    ASSERT_TRUE(server.Start(options)) << server.LastError().toStdString();
    ASSERT_TRUE(server.AddUser(u"frank"_qs, u"trusting"_qs));

    // Refused: nothing is authenticated, the connection ends.
    profile(server.C2SPort(), u"frank"_qs, u"trusting"_qs);
    session->Connect();
    ASSERT_TRUE(WaitFor([&] { return events.contains(u"/session/sslerror"_qs); })) << events.join(u' ').toStdString();
    EXPECT_TRUE(lastElement.contains(u"Certificate does not match host"_qs));
    // Authentication is held while the certificate question is open. No auth element goes out even
    // after the post-TLS features arrive.
    Settle(500);  // features after TLS arrive; authentication must wait
    EXPECT_TRUE(session->CertificatePending());
    EXPECT_FALSE(sent.contains(u"<auth"_qs));
    // Refusing ends the stream without authenticating.
    session->RefuseCertificate();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    EXPECT_FALSE(events.contains(u"/session/authenticated"_qs));

    // No answer in time: the same.
    events.clear();
    sent.clear();
    // With a 300 ms answer time and no answer given, the session drops the connection just as if
    // the certificate had been refused. Connect reuses the current profile.
    session->SetCertificateAnswerTime(300);
    session->Connect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); })) << events.join(u' ').toStdString();
    EXPECT_TRUE(events.contains(u"/session/sslerror"_qs));
    EXPECT_FALSE(sent.contains(u"<auth"_qs));

    // Accepted: the login goes on, and the certificate is remembered.
    events.clear();
    // The long answer time keeps the question open until AcceptCertificate is called.
    session->SetCertificateAnswerTime(60000);
    TJabberProfile& p = *session->CurrentProfile;
    session->Connect();
    ASSERT_TRUE(WaitFor([&] { return events.contains(u"/session/sslerror"_qs); }));
    session->AcceptCertificate();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();
    // The stored fingerprint is the leaf's SHA-256 digest written as 32 pairs of uppercase hex
    // digits separated by colons. The expected value is computed the same way from the PEM.
    EXPECT_EQ(p.AcceptedCertificate,
              QString::fromLatin1(QSslCertificate::fromData(options.Certificate->CertPem)
                                      .first()
                                      .digest(QCryptographicHash::Sha256)
                                      .toHex(':')
                                      .toUpper()));
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));

    // The next login passes without asking.
    events.clear();
    // The stored fingerprint matches the server's leaf, so the session skips the question and logs
    // in.
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();
    EXPECT_FALSE(events.contains(u"/session/sslerror"_qs));
}

TEST_F(SessionLogin, RequestsAndTheirOutcomes)
{
    profile(prosody().C2SPort());
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();

    // An answered request: exactly one outcome, with the elapsed time.
    QStringList outcomes;
    // Each outcome is written as event, type and iq_elapsed_time joined by colons, so an answered
    // query gives something like "xml:result:0". A null packet leaves only the event name and a
    // trailing colon.
    TJabberIQ* version = TJabberIQ::Create(*session, 15, [&](const QString& event, TXMLTag* packet) {
        outcomes << event + u':' + (packet ? packet->GetAttribute(u"type") + u':' + packet->GetAttribute(u"iq_elapsed_time") : QString());
    });
    version->RequestType = QStringLiteral("get");
    version->QueryNamespace = QStringLiteral("jabber:iq:version");
    version->Addressee = QStringLiteral("localhost");
    version->Submit();
    ASSERT_TRUE(WaitFor([&] { return !outcomes.isEmpty(); }));
    // Exactly one entry is expected, because the callback must fire once per request.
    ASSERT_EQ(outcomes.size(), 1);
    // Whole seconds of the one-second tick; a slow machine may see one pass.
    EXPECT_TRUE(outcomes[0] == u"xml:result:0" || outcomes[0] == u"xml:result:1") << outcomes[0].toStdString();

    // A cancelled request calls nothing.
    bool called = false;
    TJabberIQ* cancelled = TJabberIQ::Create(*session, 15, [&](const QString&, TXMLTag*) { called = true; });
    cancelled->RequestType = QStringLiteral("get");
    cancelled->QueryNamespace = QStringLiteral("jabber:iq:version");
    cancelled->Addressee = QStringLiteral("localhost");
    // The request is cancelled right after Submit. Any answer that arrives during the 300 ms
    // settle must not reach the callback.
    cancelled->Submit();
    cancelled->Cancel();
    Settle(300);
    EXPECT_FALSE(called);

}

TEST_F(SessionLogin, CallerErrorsAndIdentity)
{
    // Connect throws when no profile has been selected.
    EXPECT_THROW(session->Connect(), ESessionError);  // no profile
    try {
        // Sending needs a stream, and none exists yet.
        session->SendElement(TXMLTag::Create(u"presence"_qs));
        ADD_FAILURE();
    } catch (const ESessionError& e) {
        EXPECT_STREQ(e.what(), "Invalid stream");
    }
    TJabberProfile& p = profile(prosody().C2SPort(), QString(), QString());
    // An empty user name leaves the local part empty, so the bare address is only "@localhost".
    EXPECT_EQ(session->OwnBareAddress(), u"@localhost"_qs);
    // Connect rejects 7 because it is not a connection type the session accepts.
    p.ConnectionType = 7;
    try {
        session->Connect();
        ADD_FAILURE();
    } catch (const ESessionError& e) {
        EXPECT_STREQ(e.what(), "Invalid connection type");
    }
    // A second session with its own settings file. Its ID counter starts at 1, apart from the
    // fixture's session.
    TJabberSession bare(programFile(u"other.xml"_qs));
    EXPECT_EQ(bare.NewID(), u"zeph_1"_qs);
    EXPECT_EQ(bare.NewID(), u"zeph_2"_qs);
    // A profile is selected first, so the error comes from the missing auth agent and not from the
    // missing profile.
    bare.Prefs().CreateProfile(u"x"_qs);
    bare.UseProfile(0);
    try {
        bare.Connect();
        ADD_FAILURE();
    } catch (const ESessionError& e) {
        EXPECT_STREQ(e.what(), "No auth agent has been assigned");
    }
}

namespace {

// The desktop's single sign-on, as a test plays it.
class FakeSingleSignOn : public TSingleSignOn {
public:
    bool Available() const override { return true; }
    QByteArray InitialToken() override { return "token-one"; }
    // The answer is the fixed prefix plus the challenge, so it depends on what the server sent.
    QByteArray Respond(const QByteArray& challenge) override { return "client-answer:" + challenge; }
};

// A scripted server plays one fixed exchange, chosen by mode, with the account user and secret.
// Port 0 lets it pick a free port, which the profile then reads back.
class ScriptedModes : public SessionLogin {
protected:
    TJabberProfile& startMode(const char* mode, const QStringList& extra = {})
    {
        // This is EXPECT and not ASSERT because the method returns a reference. A failed start is
        // logged with the script's output and the test goes on.
        EXPECT_TRUE(server.Start(u"scripted_xmpp.py"_qs, QStringList{u"--port"_qs, u"0"_qs, u"--mode"_qs,
                                                                      QString::fromLatin1(mode), u"--user"_qs,
                                                                      u"user"_qs, u"--password"_qs, u"secret"_qs} +
                                                             extra))
            << server.Log().toStdString();
        TJabberProfile& p = profile(server.Port(), u"user"_qs, u"secret"_qs);
        p.AllowPlainAuth = true;  // nothing here has TLS
        return p;
    }
    ScriptServer server;
};

}  // namespace

TEST_F(ScriptedModes, CompressionBeforeAuthentication)
{
    startMode("compress-then-plain");
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString() << server.Log().toStdString();
    EXPECT_TRUE(session->Compressed);
    EXPECT_FALSE(events.contains(u"/session/compressionerror"_qs));
    // Header, after compression, after SASL.
    EXPECT_EQ(events.count(u"/session/connected"_qs), 3);
}

TEST_F(ScriptedModes, LegacyPasswordForms)
{
    struct Case {
        const char* mode;
        const char* form;
        int authMode;
    } cases[] = {{"legacy-zeroknowledge", "hash", 0}, {"legacy-digest", "digest", 1}};
    for (const Case& c : cases) {
        events.clear();
        ScriptServer& s = server;
        // The script is stopped before each start, so every case gets a fresh server in its own
        // mode. On the first pass nothing has been started yet.
        s.Stop();
        startMode(c.mode);
        session->Connect();
        ASSERT_TRUE(loggedIn()) << c.mode << ": " << events.join(u' ').toStdString() << s.Log().toStdString();
        EXPECT_EQ(auth->AuthMode, c.authMode) << c.mode;
        // The script logs which password form it received, and that must match the mode.
        EXPECT_TRUE(s.Log().contains(u"AUTH-FORM "_qs + QString::fromLatin1(c.form))) << c.mode;
        EXPECT_FALSE(sent.contains(u"secret"_qs)) << c.mode;
        session->Disconnect();
        ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    }
}

TEST_F(ScriptedModes, TokenLoginLearnsTheUserName)
{
    TJabberProfile& p = startMode("legacy-token");
    // The user name is cleared so that a successful login has to take the name from the server's
    // answer.
    p.Username.clear();
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString() << server.Log().toStdString();
    EXPECT_EQ(session->Username(), u"tokenuser"_qs);
}

TEST_F(ScriptedModes, UnknownAccountAndRefusedTls)
{
    startMode("noaccount");
    session->Connect();
    ASSERT_TRUE(settled()) << events.join(u' ').toStdString();
    // This mode ends in noaccount, the one ending event the Prosody tests never produce.
    EXPECT_TRUE(events.contains(u"/session/noaccount"_qs));
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));

    server.Stop();
    events.clear();
    startMode("starttls-failure");
    session->Connect();
    // The server refuses STARTTLS. The session reports tlserror and then loses the stream without
    // authenticating.
    ASSERT_TRUE(WaitFor([&] { return events.contains(u"/session/tlserror"_qs); })) << events.join(u' ').toStdString();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    EXPECT_FALSE(events.contains(u"/session/authenticated"_qs));
}

TEST_F(ScriptedModes, DesktopLogonThroughSingleSignOn)
{
    // WinLogin asks for the desktop logon. The first attempt runs without any single sign-on
    // provider being set.
    TJabberProfile& p = startMode("ntlm");
    p.WinLogin = true;
    // Without a provider (as on Linux desktops) NTLM is not possible, and
    // the older exchange is not tried either.
    session->Connect();
    ASSERT_TRUE(settled()) << events.join(u' ').toStdString();
    EXPECT_TRUE(events.contains(u"/session/autherror"_qs));
    // The login does not fall back to the jabber:iq:auth exchange when NTLM is impossible.
    EXPECT_FALSE(sent.contains(u"jabber:iq:auth"_qs));
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));

    events.clear();
    // The provider is kept by the agent's SASL part, so it applies to this connect and any later
    // ones.
    auth->SASL().SetSingleSignOn(std::make_unique<FakeSingleSignOn>());
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString() << server.Log().toStdString();
    EXPECT_EQ(auth->SASL().Mechanism, u"NTLM"_qs);
}

TEST_F(SessionLogin, MessagesReachAClientWeDidNotWrite)
{
    ASSERT_TRUE(prosody().AddUser(u"slixpeer"_qs, u"peer-pass"_qs));
    QProcess peer;
    // An outside client logs in as slixpeer and, in echo mode, answers each message with a
    // prefixed copy.
    peer.start(u"/usr/bin/python3"_qs,
               {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/slix_peer.py"), u"--jid"_qs,
                u"slixpeer@localhost/slix"_qs, u"--password"_qs, u"peer-pass"_qs, u"--host"_qs, u"127.0.0.1"_qs,
                u"--port"_qs, QString::number(prosody().C2SPort()), u"--cafile"_qs, prosody().CAFile(), u"--mode"_qs,
                u"echo"_qs});
    ASSERT_TRUE(peer.waitForStarted(5000));
    QByteArray out;
    // Standard output is collected until the peer prints READY, or the wait stops early if the
    // process exits. The next check then shows stderr if the process has ended.
    ASSERT_TRUE(WaitFor([&] {
        out += peer.readAllStandardOutput();
        return out.contains("READY") || peer.state() != QProcess::Running;
    }, 20000));
    ASSERT_EQ(peer.state(), QProcess::Running) << peer.readAllStandardError().toStdString();

    profile(prosody().C2SPort());
    session->Connect();
    ASSERT_TRUE(loggedIn()) << events.join(u' ').toStdString();
    QStringList bodies;
    // The handler is registered after login, so only messages that arrive later are recorded, each
    // as the sender and the body text.
    session->RegisterHandler(u"/packet/message"_qs, [&](const QString&, TXMLTag* m) {
        bodies << m->GetAttribute(u"from") + u' ' + m->ChildText(u"body"_qs);
    });
    TXMLTagPtr message = TXMLTag::Create(u"message"_qs);
    message->SetAttribute(u"to"_qs, u"slixpeer@localhost/slix"_qs);
    message->SetAttribute(u"type"_qs, u"chat"_qs);
    // Non-ASCII characters and the XML specials &, < and > test that escaping survives the trip
    // out and back.
    message->AddTextChild(u"body"_qs, u"Hello \u4e16\u754c & <friends>"_qs);
    session->SendElement(std::move(message));
    ASSERT_TRUE(WaitFor([&] { return !bodies.isEmpty(); }, 10000));
    EXPECT_EQ(bodies.first(), u"slixpeer@localhost/slix echo: Hello \u4e16\u754c & <friends>"_qs);
    peer.terminate();
    peer.waitForFinished(5000);
}

TEST_F(SessionLogin, EjabberdDigestForms)
{
    struct Case {
        const char* what;
        // The server offers only these. A name the session does not support leaves SASL unusable,
        // so the older exchange is used.
        QStringList mechanisms;  // the only ones offered
        QString mechanism;       // chosen; empty: the older exchange
    } cases[] = {
        {"DIGEST-MD5", {u"DIGEST-MD5"_qs}, u"DIGEST-MD5"_qs},
        {"legacy digest", {u"X-NONE-OF-THEM"_qs}, QString()},
    };
    for (const Case& c : cases) {
        TEjabberdServer server;
        TEjabberdOptions options;
        options.SaslMechanisms = c.mechanisms;
        ASSERT_TRUE(server.Start(options)) << server.LastError().toStdString();
        ASSERT_TRUE(server.AddUser(u"grace"_qs, u"hopper"_qs));
        TrustTestCA(server.CA());
        events.clear();
        sent.clear();
        profile(server.C2SPort(), u"grace"_qs, u"hopper"_qs);
        session->Connect();
        ASSERT_TRUE(loggedIn()) << c.what << ": " << events.join(u' ').toStdString();
        if (c.mechanism.isEmpty()) {
            // With no usable mechanism, ejabberd's older exchange uses the digest form, AuthMode
            // 1, and the digest appears masked.
            EXPECT_EQ(auth->AuthMode, 1) << c.what;
            EXPECT_TRUE(sent.contains(u"<digest>***</digest>"_qs)) << c.what;
        } else {
            EXPECT_EQ(auth->SASL().Mechanism, c.mechanism) << c.what;
        }
        // In both cases the password must never appear in the raw sent data.
        EXPECT_FALSE(sent.contains(u"hopper"_qs));
        session->Disconnect();
        ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    }
}
