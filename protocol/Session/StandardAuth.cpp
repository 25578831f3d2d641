/*
 * Drives login and in-band registration for the session. BeginLogin hands over to the SASL agent
 * when the stream is version 1 and a mechanism can be chosen from the last features. Otherwise it
 * runs the legacy two-step exchange: a "get" asks which credential forms the server accepts,
 * authGetCallback picks digest, zero-knowledge hash or readable password, and sendCredentials
 * posts the "set" whose answer authCallback reports through the session's AuthResult. Requests
 * made here are tracked one at a time in pending_: request cancels the tracked one before making
 * the next, and each callback clears it first. A readable password goes out only when
 * passwordMayGoOut allows it; otherwise an error built locally is raised in place of a server
 * answer.
 */
#include "Session/StandardAuth.h"

#include "XML/JabberID.h"
#include "Settings/JabberProfile.h"
#include "Session/Session.h"
#include "XML/TextHelpers.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcAuth, "zeph.auth")

namespace zeph {

QString TStandardAuth::TokenAuthNamespace = QStringLiteral("urn:zeph:tokenauth");

namespace {

// How long each authentication or registration request waits for its answer; every request made
// here gets it.
constexpr int kAuthTimeout = 180;
const QString kStanzasNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");

// A failure found here rather than by the server, in the form of the
// server's own error answers, so that listeners read it the same way.
TXMLTagPtr localError(const QString& ns, const QString& condition, const QString& text)
{
    // The query child carries the namespace of the exchange that failed, and the condition and
    // text sit under error. For example, localError("jabber:iq:auth", "policy-violation", text)
    // gives an iq of type error whose error holds a policy-violation element and the explanation.
    TXMLTagPtr iq = TXMLTag::Create(QStringLiteral("iq"));
    iq->SetAttribute(QStringLiteral("type"), QStringLiteral("error"));
    iq->AddChild(QStringLiteral("query"))->SetAttribute(QStringLiteral("xmlns"), ns);
    TXMLTag* error = iq->AddChild(QStringLiteral("error"));
    error->SetAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
    error->AddChild(condition)->SetAttribute(QStringLiteral("xmlns"), kStanzasNs);
    error->AddTextChild(QStringLiteral("text"), text)->SetAttribute(QStringLiteral("xmlns"), kStanzasNs);
    return iq;
}

const QString kUnprotectedPassword =
    QStringLiteral("The password is not sent over a connection without TLS unless the profile allows "
                   "plain-text authentication.");

}  // namespace

TStandardAuth::TStandardAuth(TJabberSession& session)
    : session_(session), sasl_(std::make_unique<TSASLAuth>(session))
{
}

// The callbacks of requests made here capture this agent, so an outstanding one is cancelled when
// the agent goes.
TStandardAuth::~TStandardAuth() { cancelPending(); }

void TStandardAuth::cancelPending()
{
    // pending_ is a QPointer and reads null once the request object is gone, so only a live
    // request is cancelled.
    if (pending_)
        pending_->Cancel();
    pending_ = nullptr;
}

TJabberIQ* TStandardAuth::request(const QString& type, const QString& ns, TJabberIQ::TOutcome callback)
{
    // Starting any new request cancels the one still tracked.
    cancelPending();
    TJabberIQ* iq = TJabberIQ::Create(session_, kAuthTimeout, std::move(callback));
    iq->RequestType = type;
    iq->QueryNamespace = ns;
    pending_ = iq;
    return iq;
}

void TStandardAuth::BeginLogin()
{
    // SASL is tried only on version 1 streams and only when SelectMechanism finds a mechanism in
    // the last features; a version 1 stream without one falls through to the legacy exchange.
    if (session_.Version1 && sasl_->SelectMechanism(session_.LastFeatures())) {
        sasl_->BeginLogin();
        return;
    }
    if (session_.CurrentProfile && session_.CurrentProfile->WinLogin) {
        // Desktop logon needs SASL NTLM.
        session_.RaiseEvent(QStringLiteral("/session/autherror"), nullptr);
        return;
    }
    // The get asks which forms the server offers; the username goes in only when known, so an
    // empty username sends a bare query.
    TJabberIQ* iq = request(QStringLiteral("get"), QStringLiteral("jabber:iq:auth"),
                            [this](const QString& e, TXMLTag* p) { authGetCallback(e, p); });
    if (!session_.Username().isEmpty())
        iq->QueryElement()->AddTextChild(QStringLiteral("username"), session_.Username());
    iq->Submit();
}

bool TStandardAuth::passwordMayGoOut() const
{
    // With no current profile, only the stream's protection decides.
    return session_.StreamProtected() || (session_.CurrentProfile && session_.CurrentProfile->AllowPlainAuth);
}

void TStandardAuth::AbortLogin()
{
    // The pending hash job is dropped along with the outstanding request.
    derivation_.reset();
    // The SASL agent is aborted only on version 1 streams, the only case where BeginLogin could
    // have started it.
    if (session_.Version1)
        sasl_->AbortLogin();
    cancelPending();
}

bool TStandardAuth::BeginRegistration()
{
    // Registration carries the password readable, like PLAIN.
    if (!passwordMayGoOut()) {
        // The withheld registration still returns true: listeners get a regerror event carrying a
        // policy-violation error shaped like the server's.
        cancelPending();
        qCWarning(lcAuth) << "registration withheld:" << kUnprotectedPassword;
        TXMLTagPtr error =
            localError(QStringLiteral("jabber:iq:register"), QStringLiteral("policy-violation"), kUnprotectedPassword);
        session_.RaiseEvent(QStringLiteral("/session/regerror"), error.get());
        return true;
    }
    TJabberIQ* iq = request(QStringLiteral("set"), QStringLiteral("jabber:iq:register"),
                            [this](const QString& e, TXMLTag* p) { registrationCallback(e, p); });
    // Username and password go into the register query as readable text, which is why the
    // protection check guards this path.
    iq->QueryElement()->AddTextChild(QStringLiteral("username"), session_.Username());
    iq->QueryElement()->AddTextChild(QStringLiteral("password"), session_.Password());
    iq->Submit();
    return true;
}

void TStandardAuth::AbortRegistration()
{
    derivation_.reset();
    cancelPending();
}

void TStandardAuth::authGetCallback(const QString&, TXMLTag* packet)
{
    // The request has answered, so there is nothing left to cancel.
    pending_ = nullptr;
    if (!packet) {
        session_.RaiseEvent(QStringLiteral("/session/autherror"), nullptr);
        return;
    }
    if (packet->GetAttribute(u"type") == u"error") {
        const TXMLTag* error = packet->FirstChild(QStringLiteral("error"));
        // An error whose code attribute is 401 becomes noaccount and any other error becomes
        // autherror, both with the server's packet.
        session_.RaiseEvent(error && error->GetAttribute(u"code") == u"401" ? QStringLiteral("/session/noaccount")
                                                                            : QStringLiteral("/session/autherror"),
                            packet);
        return;
    }
    const TXMLTag* query = packet->FirstChild(QStringLiteral("query"));
    const TXMLTag* sequence = query ? query->FirstChild(QStringLiteral("sequence")) : nullptr;
    const TXMLTag* token = query ? query->FirstChild(QStringLiteral("token")) : nullptr;
    if (!query || (sequence && !token)) {
        // Nothing usable to answer with: the login cannot go on.
        session_.RaiseEvent(QStringLiteral("/session/autherror"), packet);
        return;
    }
    const QString password = session_.Password();
    // When there is no sequence, digest is preferred over the readable password. For example,
    // stream ID "abc" and password "pw" give the hexadecimal SHA-1 of "abcpw" after TrimCtl.
    if (!sequence && query->HasChild(QStringLiteral("digest"))) {
        // AuthMode records the chosen form: 1 here, 2 for the readable password, 0 for the
        // zero-knowledge hash.
        AuthMode = 1;
        sendCredentials(QStringLiteral("digest"), Sha1Hex(TrimCtl(session_.ServerStreamID + password)));
        return;
    }
    if (!sequence) {
        AuthMode = 2;
        // Only the readable password is held back; the digest needs no check because the password
        // itself never goes out.
        if (!passwordMayGoOut()) {
            qCWarning(lcAuth) << "legacy login withheld:" << kUnprotectedPassword;
            TXMLTagPtr error =
                localError(QStringLiteral("jabber:iq:auth"), QStringLiteral("policy-violation"), kUnprotectedPassword);
            session_.RaiseEvent(QStringLiteral("/session/autherror"), error.get());
            return;
        }
        sendCredentials(QStringLiteral("password"), password);
        return;
    }
    // This point is reached only when both a sequence and its token are present; a token without a
    // sequence took one of the paths above.
    AuthMode = 0;
    bool ok = false;
    const int rounds = TrimCtl(sequence->Text()).toInt(&ok);
    // A sequence such as "abc", "-1" or one above kMaxZeroKnowledgeSequence is refused locally as
    // not-acceptable. Only its first 40 characters go into the message.
    if (!ok || rounds < 0 || rounds > kMaxZeroKnowledgeSequence) {
        const QString why = QStringLiteral("The server's zero-knowledge sequence \"%1\" is not a number from 0 to %2.")
                                .arg(sequence->Text().left(40))
                                .arg(kMaxZeroKnowledgeSequence);
        qCWarning(lcAuth) << why;
        TXMLTagPtr error = localError(QStringLiteral("jabber:iq:auth"), QStringLiteral("not-acceptable"), why);
        session_.RaiseEvent(QStringLiteral("/session/autherror"), error.get());
        return;
    }
    // The count is the server's choice: the chain is computed on another
    // thread and step 2 follows when it is done.
    derivation_ = std::make_unique<TBackgroundJob>(
        [password, token = token->Text(), rounds] { return ZeroKnowledgeHash(password, token, rounds).toLatin1(); },
        [this](const QByteArray& hash) {
            // derivation_ is cleared first, so the agent holds no finished job once the hash goes
            // out as the "hash" form.
            derivation_.reset();
            sendCredentials(QStringLiteral("hash"), QString::fromLatin1(hash));
        });
}

void TStandardAuth::sendCredentials(const QString& form, const QString& value)
{
    // Every credential form goes in the same set query: the username only if known, the resource
    // always, then the chosen element, such as digest with its hex value.
    TJabberIQ* iq = request(QStringLiteral("set"), QStringLiteral("jabber:iq:auth"),
                            [this](const QString& e, TXMLTag* p) { authCallback(e, p); });
    if (!session_.Username().isEmpty())
        iq->QueryElement()->AddTextChild(QStringLiteral("username"), session_.Username());
    iq->QueryElement()->AddTextChild(QStringLiteral("resource"), session_.Resource());
    iq->QueryElement()->AddTextChild(form, value);
    iq->Submit();
}

void TStandardAuth::authCallback(const QString&, TXMLTag* packet)
{
    pending_ = nullptr;
    // A missing packet and an error answer both report failure without asking for a stream
    // restart, as does success below.
    if (!packet) {
        session_.AuthResult(false, nullptr, false);
        return;
    }
    if (packet->GetAttribute(u"type") == u"error") {
        session_.AuthResult(false, packet, false);
        return;
    }
    if (session_.Username().isEmpty()) {
        // A login by token: the server names the account it logged in.
        const QString jid = packet->SelectText(
            QStringLiteral("/iq/query[@xmlns=\"jabber:iq:auth\"]/tokenauth[@xmlns=\"%1\"]/x[@xmlns=\"jabber:x:data\"]"
                           "/field[@var=\"jid\"]/value")
                .arg(DoubleQuotes(TokenAuthNamespace)));
        if (!jid.isEmpty())
            session_.SetUsername(TJabberID(jid).Node);
    }
    // Success is reported after the username update, so AuthResult already sees the account name.
    session_.AuthResult(true, packet, false);
}

void TStandardAuth::registrationCallback(const QString&, TXMLTag* packet)
{
    pending_ = nullptr;
    if (!packet) {
        session_.RaiseEvent(QStringLiteral("/session/regerror"), nullptr);
        return;
    }
    if (packet->GetAttribute(u"type") == u"error") {
        session_.RaiseEvent(QStringLiteral("/session/regerror"), packet);
        return;
    }
    // After a successful registration, login starts with the same credentials, choosing SASL or
    // legacy again as BeginLogin does.
    BeginLogin();
}

}  // namespace zeph
