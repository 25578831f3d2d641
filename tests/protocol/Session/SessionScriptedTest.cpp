// The session against a server played by the test itself: for what real
// servers do not do on demand (stall, forge answers, go away mid-login).
#include "Session/JabberIQ.h"
#include "Settings/JabberProfile.h"
#include "ScriptedServer.h"
#include "Session/Session.h"
#include "Session/KeyDerivation.h"
#include "Session/SaslMechanisms.h"
#include "SettingsFixture.h"
#include "Session/StandardAuth.h"
#include "StreamRecorder.h"

#include <QMessageAuthenticationCode>
#include <QPointer>

using namespace zeph;

namespace {

// Records what the session asks of it, and does nothing else.
class RecordingAgent : public TJabberAuth {
public:
    // Keeps a reference to the caller's list, so the list must outlive the agent. The fixture's
    // TearDown resets the session, which holds the agent, before its lists go.
    explicit RecordingAgent(QStringList& calls) : calls_(calls) {}
    void BeginLogin() override { calls_ << u"BeginLogin"_qs; }
    void AbortLogin() override { calls_ << u"AbortLogin"_qs; }
    bool BeginRegistration() override
    {
        calls_ << u"BeginRegistration"_qs;
        return false;
    }
    void AbortRegistration() override { calls_ << u"AbortRegistration"_qs; }

private:
    QStringList& calls_;
};

// Logs the id of every request the session routes to it; the base class ties it to the version
// namespace for as long as the responder exists.
class VersionResponder : public TJabberResponder {
public:
    VersionResponder(TJabberSession& s, QStringList& seen) : TJabberResponder(s, u"jabber:iq:version"_qs), seen_(seen) {}

protected:
    void iqCallback(const QString&, TXMLTag* packet) override { seen_ << packet->GetAttribute(u"id"); }

private:
    QStringList& seen_;
};

// A header with no version attribute. The session takes it as an old-style stream, expects no
// features, and starts the login at once.
const QByteArray kLegacyHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='legacy1' from='localhost'>";

// Each test runs a session against a ScriptedServer whose script writes the server's side. The
// login agent only records, so the session stays mid-login unless a test reports the result
// itself.
class ScriptedSession : public SettingsFixture {
protected:
    // The server comes first because the profile needs its port. The agent and the "/session"
    // handler are installed before Connect so that the first events and the BeginLogin call are
    // seen.
    void start(std::function<void(QTcpSocket*)> script)
    {
        server = std::make_unique<ScriptedServer>(std::move(script));
        session = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        session->UseAuthAgent(std::make_unique<RecordingAgent>(calls));
        session->RegisterHandler(u"/session"_qs, [this](const QString& event, TXMLTag*) { events << event; });
        TJabberProfile* p = session->Prefs().CreateProfile(u"scripted"_qs);
        p->Username = QStringLiteral("user");
        p->Server = QStringLiteral("localhost");
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = server->port();
        session->UseProfile(0);
        session->Connect();
        // BeginLogin shows that the header was read and the stream is up; tests write to
        // server->client() only after this.
        ASSERT_TRUE(WaitFor([&] { return calls.contains(u"BeginLogin"_qs); })) << events.join(u' ').toStdString();
    }

    void TearDown() override
    {
        // The session goes before the server, so it drops the connection while the server still
        // exists. It also goes before the fixture's lists that its agent and handlers write to.
        session.reset();
        server.reset();
        SettingsFixture::TearDown();
    }

    // Sends a version request to `to`, the server by default. Each outcome is logged as the event
    // name, plus ":from:type" when a packet came, e.g. "xml:localhost:error" or a bare "timeout".
    TJabberIQ* ask(int timeout, QStringList& outcomes, const QString& to = u"localhost"_qs)
    {
        // The callback holds `outcomes` by reference, so the list must outlive the request.
        TJabberIQ* iq = TJabberIQ::Create(*session, timeout, [&outcomes](const QString& event, TXMLTag* packet) {
            outcomes << event + (packet ? u':' + packet->GetAttribute(u"from") + u':' + packet->GetAttribute(u"type")
                                        : QString());
        });
        iq->RequestType = QStringLiteral("get");
        iq->QueryNamespace = QStringLiteral("jabber:iq:version");
        iq->Addressee = to;
        iq->Submit();
        return iq;
    }

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<TJabberSession> session;
    QStringList calls;
    QStringList events;
};

}  // namespace

TEST_F(ScriptedSession, AHeaderWithoutVersionStartsTheLoginAtOnceAndAnEndAbortsIt)
{
    start([](QTcpSocket* s) { s->write(kLegacyHeader); });
    // The old-style header alone brings the stream up: so far there is only "connected", Version1
    // is off, and the stream id comes from the header's id.
    EXPECT_EQ(events, QStringList{u"/session/connected"_qs});
    EXPECT_FALSE(session->Version1);
    EXPECT_EQ(session->ServerStreamID, u"legacy1"_qs);
    // The server sent its header without waiting for ours, so ours may still be on the way.
    EXPECT_TRUE(WaitFor([&] { return server->fromClient.startsWith("<stream:stream to=\"localhost\""); }));

    // The server goes away in the middle of the login.
    server->client()->disconnectFromHost();
    // Losing the connection mid-login aborts the login through the agent and ends with
    // "disconnected".
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    EXPECT_EQ(calls, (QStringList{u"BeginLogin"_qs, u"AbortLogin"_qs}));
    EXPECT_EQ(events.last(), u"/session/disconnected"_qs);
}

TEST_F(ScriptedSession, RequestsTimeOutAndLateAnswersTravelOn)
{
    start([](QTcpSocket* s) { s->write(kLegacyHeader); });
    QStringList unhandled;
    session->RegisterHandler(u"/unhandled"_qs, [&](const QString&, TXMLTag* p) { unhandled << p->GetAttribute(u"id"); });
    QStringList outcomes;
    // A timeout of 1 ends with a "timeout" outcome and no packet.
    TJabberIQ* iq = ask(1, outcomes);
    const QString id = iq->ID;
    ASSERT_TRUE(WaitFor([&] { return !outcomes.isEmpty(); }));
    EXPECT_EQ(outcomes, QStringList{u"timeout"_qs});
    // The answer that comes too late is nobody's.
    server->client()->write("<iq type='result' from='localhost' id='" + id.toLatin1() + "'/>");
    ASSERT_TRUE(WaitFor([&] { return !unhandled.isEmpty(); }));
    EXPECT_EQ(unhandled, QStringList{id});
    EXPECT_EQ(outcomes.size(), 1);
}

TEST_F(ScriptedSession, RequestsPendingAtTheEndAreToldSo)
{
    start([](QTcpSocket* s) { s->write(kLegacyHeader); });  // and never answers a request
    QStringList outcomes;
    ask(15, outcomes);
    // A pending request is ended by the disconnect, with that event name as its outcome.
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !outcomes.isEmpty(); }));
    EXPECT_EQ(outcomes, QStringList{u"/session/disconnected"_qs});

    // Without a stream: at once.
    outcomes.clear();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    // Without a stream the outcome is already there when ask returns, with no waiting.
    ask(15, outcomes);
    EXPECT_EQ(outcomes, QStringList{u"/session/disconnected"_qs});
}

TEST_F(ScriptedSession, RequestsPendingWhenTheSessionGoesGoWithIt)
{
    // Its timer and listeners lead into the session: once the session is
    // gone, a request left behind would time out into freed memory.
    start([](QTcpSocket* s) { s->write(kLegacyHeader); });  // and never answers a request
    QStringList outcomes;
    // QPointer turns null when its object is deleted, so destroying the session deletes its
    // pending requests. The 1500 ms wait, well past the request's timeout, shows the callback
    // never runs.
    QPointer<TJabberIQ> iq = ask(1, outcomes);
    session.reset();
    EXPECT_TRUE(iq.isNull());
    Settle(1500);
    EXPECT_EQ(outcomes, QStringList());
}

TEST_F(ScriptedSession, AnswersCountOnlyFromTheEntityAsked)
{
    start([](QTcpSocket* s) { s->write(kLegacyHeader); });
    QStringList outcomes;
    TJabberIQ* iq = ask(15, outcomes);
    const QByteArray id = iq->ID.toLatin1();
    // Forged by another client, then the real one with the id in capitals.
    server->client()->write("<iq type='result' from='evil@localhost/x' id='" + id + "'><query xmlns='forged'/></iq>");
    server->client()->write("<iq type='error' from='localhost' id='" + id.toUpper() + "'/>");
    ASSERT_TRUE(WaitFor([&] { return !outcomes.isEmpty(); }));
    // A short wait so that a second, wrong callback would show up.
    Settle(100);
    EXPECT_EQ(outcomes, QStringList{u"xml:localhost:error"_qs});

    // Sent to a peer: only that peer's answer counts; none from the server.
    outcomes.clear();
    TJabberIQ* peer = ask(15, outcomes, u"friend@localhost/desk"_qs);
    const QByteArray peerId = peer->ID.toLatin1();
    // For a request to "friend@localhost/desk", the server's answer and one from resource "Desk"
    // are dropped, while "Friend@LOCALHOST/desk" is taken. The node and domain compare without
    // case, the resource with case.
    server->client()->write("<iq type='result' from='localhost' id='" + peerId + "'/>");
    server->client()->write("<iq type='result' from='friend@localhost/Desk' id='" + peerId + "'/>");
    server->client()->write("<iq type='result' from='Friend@LOCALHOST/desk' id='" + peerId + "'/>");
    ASSERT_TRUE(WaitFor([&] { return !outcomes.isEmpty(); }));
    EXPECT_EQ(outcomes, QStringList{u"xml:Friend@LOCALHOST/desk:result"_qs});

    // Asked of the own account: no sender, or the own bare address.
    outcomes.clear();
    // An empty addressee means the own account, where an answer with no "from" counts. The outcome
    // then has an empty from: "xml::result".
    TJabberIQ* own = ask(15, outcomes, QString());
    server->client()->write("<iq type='result' id='" + own->ID.toLatin1() + "'/>");
    ASSERT_TRUE(WaitFor([&] { return !outcomes.isEmpty(); }));
    EXPECT_EQ(outcomes, QStringList{u"xml::result"_qs});
}

TEST_F(ScriptedSession, RespondersTakeGetRequestsOfTheirNamespace)
{
    start([](QTcpSocket* s) { s->write(kLegacyHeader); });
    QStringList seen;
    {
        // The responder takes only "get" requests in its namespace. Of g1, s1 (a set), g2 (another
        // namespace) and g3, only g1 and g3 reach it, in that order.
        VersionResponder responder(*session, seen);
        server->client()->write("<iq type='get' id='g1' from='a@localhost/r'><query xmlns='jabber:iq:version'/></iq>"
                                "<iq type='set' id='s1' from='a@localhost/r'><query xmlns='jabber:iq:version'/></iq>"
                                "<iq type='get' id='g2' from='a@localhost/r'><query xmlns='jabber:iq:time'/></iq>"
                                "<iq type='get' id='g3' from='a@localhost/r'><query xmlns='jabber:iq:version'/></iq>");
        ASSERT_TRUE(WaitFor([&] { return seen.size() == 2; }));
        Settle(100);
        EXPECT_EQ(seen, (QStringList{u"g1"_qs, u"g3"_qs}));
    }
    // Gone with its responder.
    server->client()->write("<iq type='get' id='g4' from='a@localhost/r'><query xmlns='jabber:iq:version'/></iq>");
    Settle(200);
    EXPECT_EQ(seen.size(), 2);
}

TEST_F(ScriptedSession, StreamErrorsAndDataEvents)
{
    start([](QTcpSocket* s) { s->write(kLegacyHeader); });
    QStringList data;
    // The data handler gets each raw chunk with its event name, such as "/data/recv", and the text
    // as it travelled.
    session->RegisterDataHandler(TDataMethod{[&](const QString& e, TXMLTag*, const QString& t) { data << e + u' ' + t; }, {}, {}});
    QStringList errors;
    session->RegisterHandler(u"/session/stream:error"_qs,
                             [&](const QString&, TXMLTag* e) { errors << (e ? e->AsXML() : u"(none)"_qs); });
    QStringList messages;
    session->RegisterHandler(u"/packet/message"_qs, [&](const QString&, TXMLTag* e) { messages << e->ChildText(u"body"_qs); });

    // Text that merely looks like a stream error is a message like any other.
    server->client()->write("<message from='a@localhost/r'><body><![CDATA[<stream:error>]]></body></message>");
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages, QStringList{u"<stream:error>"_qs});
    EXPECT_TRUE(data.last().contains(u"<![CDATA[<stream:error>]]>"_qs));

    // A real stream error raises "/session/stream:error" once, with the parsed element, and the
    // raw data event shows it as received.
    server->client()->write("<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    ASSERT_TRUE(WaitFor([&] { return !errors.isEmpty(); }));
    Settle(100);
    // Once, with the element.
    EXPECT_EQ(errors,
              QStringList{u"<stream:error><conflict xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error>"_qs});
    EXPECT_EQ(events.count(u"/session/stream:error"_qs), 1);
    EXPECT_TRUE(data.last().startsWith(u"/data/recv <stream:error>"_qs));
}

TEST_F(ScriptedSession, HostileServerInput)
{
    struct Case {
        const char* what;
        bool loggedIn;         // the login is over when it comes
        QByteArray input;      // after the server's header
        QStringList packets;   // what reaches the packet listeners: name and "from"
        const char* told;      // the stream error sent back; nullptr: the stream goes on
    } cases[] = {
        {"a stream error in a CDATA section", false,
         "<message from='a@localhost/r'><body><![CDATA[<stream:error>]]></body></message>",
         {u"message a@localhost/r"_qs}, nullptr},
        // The iq must not pose as a top-level element from the server (a roster push).
        {"an element named like the stream root inside a message", true,
         "<message from='a@b/c'><stream:stream xmlns:stream='u'/><iq type='set' id='p'>"
         "<query xmlns='jabber:iq:roster'/></iq></message>",
         {u"message a@b/c"_qs}, nullptr},
        // It would start the legacy login again on a stream in use.
        {"a second header during the login", false, kLegacyHeader + "<iq type='set' id='push'/>", {}, "bad-format"},
        {"a second header after the login", true, kLegacyHeader + "<iq type='set' id='push'/>", {}, "bad-format"},
        {"a proceed nobody asked for", false,
         "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><message id='behind'/>", {}, "unsupported-stanza-type"},
        {"a compressed nobody asked for", true,
         "<compressed xmlns='http://jabber.org/protocol/compress'/><message id='behind'/>", {},
         "unsupported-stanza-type"},
        {"a comment between stanzas", true, "<presence from='a@b'/><!-- hi --><presence/>", {u"presence a@b"_qs},
         "restricted-xml"},
        {"junk between stanzas", true, "<presence from='a@b'/>junk<presence/>", {u"presence a@b"_qs}, "not-well-formed"},
        {"100,000 levels of features before TLS", false,
         "<stream:features>" + QByteArray("<a>").repeated(100'000) + QByteArray("</a>").repeated(100'000) +
             "</stream:features>",
         {}, "policy-violation"},
    };
    for (const Case& c : cases) {
        // start refills calls and events and replaces the server and the session. So the lists are
        // cleared for each case, and the session is reset at the end of each pass.
        calls.clear();
        events.clear();
        start([](QTcpSocket* s) { s->write(kLegacyHeader); });
        // For the cases that come after the login, the test reports success itself and waits for
        // the session request that follows, so the stream is in its logged-in state.
        if (c.loggedIn) {
            session->AuthResult(true, nullptr, false);
            ASSERT_TRUE(WaitFor([&] { return server->fromClient.contains("xmpp-session"); })) << c.what;
        }
        QStringList packets;
        // Registered after the login steps, so only packets caused by the case's input are
        // counted.
        session->RegisterHandler(u"/packet"_qs, [&](const QString&, TXMLTag* e) {
            packets << e->Name + u' ' + e->GetAttribute(u"from");
        });
        server->client()->write(c.input);
        // A stream error sent back must come with "commerror" right before "disconnected", and the
        // client's last bytes must be the error element followed by the stream close.
        if (c.told) {
            ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); })) << c.what << events.join(u' ').toStdString();
            const qsizetype error = events.indexOf(u"/session/commerror"_qs);
            EXPECT_GE(error, 0) << c.what << events.join(u' ').toStdString();
            EXPECT_EQ(events.value(error + 1), u"/session/disconnected"_qs) << c.what;
            const QByteArray told = "<stream:error><" + QByteArray(c.told) +
                                    " xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error></stream:stream>";
            EXPECT_TRUE(WaitFor([&] { return server->fromClient.endsWith(told); }))
                << c.what << ": " << server->fromClient.right(200).toStdString();
        } else {
            // Waits for at least the expected packets, then settles so that any extra packet would
            // also be caught.
            ASSERT_TRUE(WaitFor([&] { return packets.size() >= c.packets.size(); })) << c.what;
            Settle(100);
            EXPECT_TRUE(session->HasStream()) << c.what;
        }
        EXPECT_EQ(packets, c.packets) << c.what;
        // In every case the login began once and the session connected once.
        // "/session/stream:error" stays unraised: the client's own stream error does not raise it.
        EXPECT_EQ(calls.count(u"BeginLogin"_qs), 1) << c.what;
        EXPECT_EQ(events.count(u"/session/connected"_qs), 1) << c.what;
        EXPECT_EQ(events.count(u"/session/stream:error"_qs), 0) << c.what;
        session.reset();
    }
}

namespace {

// This header carries version 1.0, so the session waits for the features that follow it.
const QByteArray kHeader1 =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='d1' from='localhost' version='1.0'>";

// A DIGEST-MD5 server whose second challenge proves, or fails to prove,
// that it knows the password.
class DigestServer {
public:
    // Plays the server side of DIGEST-MD5 in stages that only move forward, each step reading
    // everything the client has sent so far. At stage 0 it sends the challenge once the auth names
    // the mechanism. At stage 1 it checks the client's response and sends the proof. At stage 2 it
    // sends success once a second response, empty or not, has come.
    explicit DigestServer(bool honest) : honest_(honest)
    {
        server = std::make_unique<ScriptedServer>([this](QTcpSocket* s) {
            s->write(kHeader1 + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                                "<mechanism>DIGEST-MD5</mechanism></mechanisms></stream:features>");
            // Each read from the client runs step with the socket it came on.
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { step(s); });
        });
    }

    void step(QTcpSocket* s)
    {
        const QByteArray& in = server->fromClient;
        if (stage == 0 && in.contains("mechanism=\"DIGEST-MD5\"")) {
            stage = 1;
            s->write("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" +
                     QByteArray("realm=\"localhost\",nonce=\"n0nc3\",qop=\"auth\",charset=utf-8,algorithm=md5-sess").toBase64() +
                     "</challenge>");
        } else if (stage == 1 && in.contains("</response>")) {
            stage = 2;
            const qsizetype start = in.indexOf("<response");
            // The base64 payload is the text between the end of the response's opening tag and
            // "</response>". With "<response ...>abc</response>", the mid starts just after '>'
            // and takes the three characters.
            const QByteArray b64 = in.mid(in.indexOf('>', start) + 1, in.indexOf("</response>") - in.indexOf('>', start) - 1);
            const TDigestPairs pairs = ParseDigestChallenge(QByteArray::fromBase64(b64));
            TDigestMD5Input d;
            d.User = "user";
            d.Realm = "localhost";
            d.Password = "secret";
            d.Nonce = "n0nc3";
            // The client's cnonce comes from its own response, so the expected digest can be
            // recomputed here with the known password "secret" and the digest-uri
            // "xmpp/localhost".
            d.CNonce = DigestValue(pairs, "cnonce");
            d.DigestUri = "xmpp/localhost";
            d.NonceCount = 1;
            responseOk = DigestValue(pairs, "response") == DigestMD5ResponseValue(d);
            // A dishonest server sends 32 '0' characters, the length of a hex digest, which cannot
            // match.
            const QByteArray rspauth = honest_ ? DigestMD5RspAuth(d) : QByteArray(32, '0');
            s->write("<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + ("rspauth=" + rspauth).toBase64() +
                     "</challenge>");
        } else if (stage == 2 && in.count("</response>") + in.count("<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>") >= 2) {
            stage = 3;
            s->write("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
        }
    }

    std::unique_ptr<ScriptedServer> server;
    // Public so the test can read how far the exchange got and whether the client's digest was
    // right.
    int stage = 0;
    bool responseOk = false;

private:
    bool honest_;
};

}  // namespace

TEST_F(ScriptedSession, DigestMD5ChecksTheServersProof)
{
    // The honest run must log in and reach stage 3. The dishonest run must end in "autherror" and
    // stay at stage 2, since the client sends no second response to a false proof.
    for (const bool honest : {true, false}) {
        DigestServer digest(honest);
        auto s = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        auto agent = std::make_unique<TStandardAuth>(*s);
        s->UseAuthAgent(std::move(agent));
        QStringList seen;
        s->RegisterHandler(u"/session"_qs, [&](const QString& e, TXMLTag*) { seen << e; });
        TJabberProfile* p = s->Prefs().CreateProfile(u"digest"_qs);
        p->Username = QStringLiteral("user");
        p->SetPassword(QStringLiteral("secret"));
        p->Server = QStringLiteral("localhost");
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = digest.server->port();
        // The profile just created is the last one, so this index selects it.
        s->UseProfile(s->Prefs().ProfileCount() - 1);
        s->Connect();
        ASSERT_TRUE(WaitFor([&] { return s->LoggedIn || seen.contains(u"/session/autherror"_qs); }))
            << seen.join(u' ').toStdString();
        EXPECT_TRUE(digest.responseOk) << "the response digest is wrong";
        if (honest) {
            EXPECT_TRUE(s->LoggedIn) << seen.join(u' ').toStdString();
            EXPECT_EQ(digest.stage, 3);
        } else {
            EXPECT_FALSE(s->LoggedIn);
            EXPECT_TRUE(seen.contains(u"/session/autherror"_qs));
            EXPECT_EQ(digest.stage, 2);  // no empty response to a false proof
        }
    }
}

namespace {

// Finds the element's index-th occurrence, counting from 0, as the substring "<name". It then
// base64-decodes the text between that tag's '>' and the next '<', giving empty when there is no
// such occurrence or the tag closes itself.
QByteArray saslPayload(const QByteArray& in, const char* element, int index)
{
    qsizetype at = -1;
    for (int i = 0; i <= index; ++i) {
        at = in.indexOf(QByteArray("<") + element, at + 1);
        if (at < 0)
            return QByteArray();
    }
    const qsizetype open = in.indexOf('>', at);
    // A '/' right before '>' marks a self-closing element, which carries no payload.
    if (open < 0 || in[open - 1] == '/')
        return QByteArray();
    return QByteArray::fromBase64(in.mid(open + 1, in.indexOf('<', open) - open - 1));
}

QByteArray saslElement(const char* name, const QByteArray& payload)
{
    return QByteArray("<") + name + " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + payload.toBase64() + "</" + name + ">";
}

// A server that offers one mechanism and answers each of the client's SASL
// elements ("auth", then every "response") with the script's next step;
// a step may read what the client has sent so far.
class SaslScript {
public:
    using TStep = std::function<QByteArray(const QByteArray& fromClient)>;

    // Counts every "<auth" and "<response" in all the client has sent, empty responses included,
    // and writes one step per element not yet answered. done_ only grows, so no element is
    // answered twice, and once the steps run out, further elements get nothing.
    SaslScript(const char* mechanism, std::vector<TStep> steps) : steps_(std::move(steps))
    {
        server = std::make_unique<ScriptedServer>([this, mechanism = QByteArray(mechanism)](QTcpSocket* s) {
            s->write(kHeader1 + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>" +
                     mechanism + "</mechanism></mechanisms></stream:features>");
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                const QByteArray& in = server->fromClient;
                const int answered = int(in.count("<auth") + in.count("<response"));
                while (done_ < answered && done_ < int(steps_.size()))
                    s->write(steps_[size_t(done_++)](in));
            });
        });
    }

    std::unique_ptr<ScriptedServer> server;

private:
    std::vector<TStep> steps_;
    int done_ = 0;
};

// The server's side of the steps that need what the client sent.
QByteArray scramServerFirst(const QByteArray& clientFirst, const QByteArray& salt)
{
    // Takes the client nonce from after ",r=" to the end and appends "srv". So client-first
    // "n,,n=user,r=abc" gives "r=abcsrv,s=" followed by the salt in base64 and ",i=4096".
    const QByteArray nonce = clientFirst.mid(clientFirst.indexOf(",r=") + 3);
    return "r=" + nonce + "srv,s=" + salt.toBase64() + ",i=4096";
}

// The signature an honest server sends for the client's first "response"
// to a server-first message made by scramServerFirst.
QByteArray scramServerSignature(const QByteArray& in, const QByteArray& salt)
{
    // Rebuilds what the server signs: the client-first without its 3-character "n,," header, the
    // server-first as built by scramServerFirst, and the client-final up to but not including
    // ",p=".
    const QByteArray clientFirst = saslPayload(in, "auth", 0);
    const QByteArray clientFinal = saslPayload(in, "response", 0);
    const QByteArray authMessage = clientFirst.mid(3) + ',' + scramServerFirst(clientFirst, salt) + ',' +
                                   clientFinal.left(clientFinal.indexOf(",p="));
    // The salted password is "secret" over 4096 iterations. The server key is the HMAC of "Server
    // Key" under it, and the signature is the HMAC of the auth message under that key, all with
    // SHA-1.
    const QByteArray salted = ScramSaltedPassword(QCryptographicHash::Sha1, "secret", salt, 4096);
    const QByteArray serverKey = QMessageAuthenticationCode::hash("Server Key", salted, QCryptographicHash::Sha1);
    return QMessageAuthenticationCode::hash(authMessage, serverKey, QCryptographicHash::Sha1);
}

// The "rspauth" an honest server sends for the client's first "response"
// to the challenge kDigestChallenge.
const QByteArray kDigestChallenge = "realm=\"localhost\",nonce=\"n0nc3\",qop=\"auth\",charset=utf-8,algorithm=md5-sess";

QByteArray digestRspauth(const QByteArray& in)
{
    TDigestMD5Input d;
    d.User = "user";
    d.Realm = "localhost";
    d.Password = "secret";
    d.Nonce = "n0nc3";
    // The cnonce comes from the client's first response; the other inputs match kDigestChallenge.
    d.CNonce = DigestValue(ParseDigestChallenge(saslPayload(in, "response", 0)), "cnonce");
    d.DigestUri = "xmpp/localhost";
    return "rspauth=" + DigestMD5RspAuth(d);
}

}  // namespace

// Mechanisms in which the server proves that it knows the password accept
// that proof only for the exchange the client took part in: a "success" that
// comes before the client has answered anything, or a proof over nothing,
// does not log in, a server cannot start the exchange over, and no step is
// answered twice.
TEST_F(ScriptedSession, ServerProofsCountOnlyAfterTheClientsAnswer)
{
    // What "rspauth" is over before any challenge: empty values, computable by anyone.
    TDigestMD5Input nothing;
    // All fields are empty and the count is 0: a proof anyone can compute without having seen a
    // challenge.
    nothing.NonceCount = 0;
    const QByteArray forgedRspauth = "rspauth=" + DigestMD5RspAuth(nothing);
    const QByteArray success = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
    // 20 zero bytes, the length of a SHA-1 signature, in base64.
    const QByteArray zeroSignature = "v=" + QByteArray(20, '\0').toBase64();
    // Builds a step that ignores the client's input and always sends the same text.
    const auto fixed = [](const QByteArray& text) { return [text](const QByteArray&) { return text; }; };
    const auto serverFirst = [](const QByteArray& salt) {
        return [salt](const QByteArray& in) {
            return saslElement("challenge", scramServerFirst(saslPayload(in, "auth", 0), salt));
        };
    };
    const auto serverFinal = [](const char* element) {
        return [element](const QByteArray& in) {
            return saslElement(element, "v=" + scramServerSignature(in, "salt-one").toBase64());
        };
    };
    const auto digestProof = [](const char* element) {
        return [element](const QByteArray& in) { return saslElement(element, digestRspauth(in)); };
    };

    struct Case {
        const char* what;
        const char* mechanism;
        std::vector<SaslScript::TStep> steps;
        bool logsIn;
        int responses;  // how many "response" elements the client may send
    } cases[] = {
        // Honest servers, so that the forgeries below fail for what they are.
        {"DIGEST-MD5 honest, proof in the success", "DIGEST-MD5",
         {fixed(saslElement("challenge", kDigestChallenge)), digestProof("success")}, true, 1},
        {"SCRAM honest, proof in the success", "SCRAM-SHA-1", {serverFirst("salt-one"), serverFinal("success")}, true, 1},
        {"SCRAM honest, proof in a challenge", "SCRAM-SHA-1",
         {serverFirst("salt-one"), serverFinal("challenge"), fixed(success)}, true, 2},

        {"DIGEST-MD5 success at once, proof over nothing", "DIGEST-MD5",
         {fixed(saslElement("success", forgedRspauth))}, false, 0},
        {"DIGEST-MD5 first challenge is the proof over nothing", "DIGEST-MD5",
         {fixed(saslElement("challenge", forgedRspauth)), fixed(success)}, false, 0},
        {"DIGEST-MD5 proof repeated", "DIGEST-MD5",
         {fixed(saslElement("challenge", kDigestChallenge)), digestProof("challenge"), digestProof("challenge"),
          fixed(success)},
         false, 2},
        {"SCRAM success at once", "SCRAM-SHA-1", {fixed(success)}, false, 0},
        {"SCRAM success at once with a signature", "SCRAM-SHA-1", {fixed(saslElement("success", zeroSignature))},
         false, 0},
        {"SCRAM started over after the client's proof", "SCRAM-SHA-1",
         {serverFirst("salt-one"), serverFirst("salt-two"), fixed(saslElement("success", zeroSignature))}, false, 1},
        {"SCRAM proof repeated", "SCRAM-SHA-1",
         {serverFirst("salt-one"), serverFinal("challenge"), serverFinal("challenge"), fixed(success)}, false, 2},
    };
    // The cases are not const because each case's steps are moved into its script; the table is
    // walked once.
    for (Case& c : cases) {
        SaslScript script(c.mechanism, std::move(c.steps));
        auto s = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        s->UseAuthAgent(std::make_unique<TStandardAuth>(*s));
        QStringList seen;
        s->RegisterHandler(u"/session"_qs, [&](const QString& e, TXMLTag*) { seen << e; });
        // Each profile is named after its case, and the one created last is used.
        TJabberProfile* p = s->Prefs().CreateProfile(QString::fromLatin1(c.what));
        p->Username = QStringLiteral("user");
        p->SetPassword(QStringLiteral("secret"));
        p->Server = QStringLiteral("localhost");
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = script.server->port();
        s->UseProfile(s->Prefs().ProfileCount() - 1);
        s->Connect();
        ASSERT_TRUE(WaitFor([&] { return s->LoggedIn || seen.contains(u"/session/autherror"_qs); }, 20000))
            << c.what << ": " << seen.join(u' ').toStdString();
        // A short wait so that a login or error following the first outcome is also seen.
        Settle(200);
        EXPECT_EQ(s->LoggedIn, c.logsIn) << c.what;
        EXPECT_EQ(seen.contains(u"/session/autherror"_qs), !c.logsIn) << c.what;
        // Counts every "<response", empty ones too. A failed run may stop early, so there the
        // count is only checked against an upper bound.
        const qsizetype responses = script.server->fromClient.count("<response");
        if (c.logsIn)
            EXPECT_EQ(responses, c.responses) << c.what;
        else
            EXPECT_LE(responses, c.responses) << c.what << ": " << script.server->fromClient.constData();
    }
}

// Features come once after each header; another set would start the login
// or the binding again on a stream in use.
TEST_F(ScriptedSession, FeaturesOnlyOnceAfterEachHeader)
{
    // The script sends this set once, right after the header, so sending it again makes a second
    // set on the same stream.
    const QByteArray mechanisms = "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                                  "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";
    // The bind features, which the server sends after the restarted header.
    const QByteArray bind = "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";
    const struct {
        const char* what;
        bool loggedIn;  // the login is over and the stream restarted when it comes
        QByteArray input;
    } cases[] = {
        {"features twice before the login", false, mechanisms},
        {"features twice after the login", true, bind},
    };
    for (const auto& c : cases) {
        calls.clear();
        events.clear();
        // The script sends the first header with its features; the later writes go through
        // server->client().
        start([&](QTcpSocket* s) { s->write(kHeader1 + mechanisms); });
        if (c.loggedIn) {
            // After a reported success the client opens the stream again, so two headers are
            // awaited. The server then sends the new header with bind, and the client's bind
            // request shows the binding has begun.
            session->AuthResult(true, nullptr, true);
            ASSERT_TRUE(WaitFor([&] { return server->fromClient.count("<stream:stream") == 2; })) << c.what;
            server->client()->write(kHeader1 + bind);
            ASSERT_TRUE(WaitFor([&] { return server->fromClient.contains("xmpp-bind"); })) << c.what;
        }
        // The repeated set closes the stream with "unsupported-stanza-type". The login begins
        // once, and the bind request is sent once after the login, never before it.
        server->client()->write(c.input);
        EXPECT_TRUE(WaitFor([&] { return !session->HasStream(); })) << c.what << events.join(u' ').toStdString();
        EXPECT_TRUE(server->fromClient.contains("<unsupported-stanza-type")) << c.what;
        EXPECT_EQ(calls.count(u"BeginLogin"_qs), 1) << c.what;
        EXPECT_EQ(server->fromClient.count("xmpp-bind"), c.loggedIn ? 1 : 0) << c.what;
        session.reset();
    }
}
