/*
 * Runs the client side of SASL login over the session. SelectMechanism picks one mechanism from
 * the server's features into Mechanism, and BeginLogin then resets the per-attempt state,
 * registers session handlers for challenge, success and failure packets, and sends the opening
 * auth element. The challenge handlers answer according to the mechanism. succeeded checks that a
 * DIGEST-MD5 or SCRAM server proved it knows the password before reporting success to the session
 * with a stream restart. AbortLogin detaches every handler and drops a pending SCRAM derivation;
 * it runs before each reported result and in the destructor.
 */
#include "Session/SASLAuth.h"

#include "Settings/JabberProfile.h"
#include "Session/Session.h"

#include <QLoggingCategory>
#include <QRandomGenerator>

Q_LOGGING_CATEGORY(lcSasl, "zeph.sasl")

namespace zeph {

namespace {

// Namespace stamped on every element this class sends.
const QString kSaslNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-sasl");

// Decodes base64 element text; *ok turns false when the text is not valid base64, and the caller
// then fails the login. Empty text decodes to an empty array with *ok true.
QByteArray decode(const QString& text, bool* ok)
{
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1());
    *ok = bool(result);
    return result.decoded;
}

}  // namespace

TSASLAuth::TSASLAuth(TJabberSession& session) : session_(session) {}

// Aborting here unregisters the handlers whose lambdas capture this, so no packet reaches a
// destroyed object.
TSASLAuth::~TSASLAuth() { AbortLogin(); }

bool TSASLAuth::SelectMechanism(const TXMLTag* features)
{
    // Cleared first so that a selection finding nothing leaves Mechanism empty, which BeginLogin
    // reports as an authentication failure.
    Mechanism.clear();
    const TJabberProfile* profile = session_.CurrentProfile;
    const bool winLogin = profile && profile->WinLogin;
    QStringList offered;
    // Offered names are upper-cased so they compare against the preference list below regardless
    // of how the server wrote them.
    if (const TXMLTag* mechanisms = features ? features->FirstChild(QStringLiteral("mechanisms")) : nullptr)
        for (const TXMLTag* m : mechanisms->ChildElements())
            offered << m->Text().toUpper();
    // The password never travels readable over an unprotected stream.
    const bool plainAllowed = session_.StreamProtected() || (profile && profile->AllowPlainAuth);
    // Preference order: the first entry the server offers and the checks below allow wins. For
    // example, an offer of PLAIN and SCRAM-SHA-1 selects SCRAM-SHA-1.
    const QString order[] = {QStringLiteral("NTLM"), QStringLiteral("SCRAM-SHA-256"), QStringLiteral("SCRAM-SHA-1"),
                             QStringLiteral("DIGEST-MD5"), QStringLiteral("PLAIN")};
    for (const QString& m : order) {
        if (!offered.contains(m))
            continue;
        // NTLM counts only when the profile asks for Windows login and an available single-sign-on
        // provider is installed; otherwise the loop moves on to the next mechanism.
        if (m == u"NTLM" && !(winLogin && sso_ && sso_->Available()))
            continue;
        if (m == u"PLAIN" && !plainAllowed)
            continue;
        Mechanism = m;
        break;
    }
    // With Windows login, only NTLM is a success. Mechanism may still hold another name: with no
    // provider and an offer of SCRAM-SHA-256, Mechanism becomes SCRAM-SHA-256 but false is
    // returned.
    if (winLogin)
        return Mechanism == u"NTLM";
    return !Mechanism.isEmpty();
}

void TSASLAuth::AbortLogin()
{
    // Releases any SCRAM key derivation job still held for this attempt.
    derivation_.reset();
    // std::exchange stores -1 back, so a repeated abort passes -1, which UnregisterHandler
    // ignores.
    session_.UnregisterHandler(std::exchange(challengeHandler_, -1));
    session_.UnregisterHandler(std::exchange(failureHandler_, -1));
    session_.UnregisterHandler(std::exchange(successHandler_, -1));
}

void TSASLAuth::send(const QString& name, const QByteArray& payload, const QString& mechanism)
{
    // Builds one SASL element: an optional mechanism attribute and the payload as base64 text.
    TXMLTagPtr e = TXMLTag::Create(name);
    e->SetAttribute(QStringLiteral("xmlns"), kSaslNs);
    if (!mechanism.isEmpty())
        e->SetAttribute(QStringLiteral("mechanism"), mechanism);
    // An empty payload sends the element with no text, as for the DIGEST-MD5 opening auth and the
    // empty acknowledgement responses.
    if (!payload.isEmpty())
        e->AddText(QString::fromLatin1(payload.toBase64()));
    session_.SendElement(std::move(e));
}

// Failure and success handlers are always registered; the challenge handler only when a callback
// is given (PLAIN has none). The ids are kept so AbortLogin can detach them.
void TSASLAuth::listen(const std::function<void(TXMLTag*)>& onChallenge)
{
    failureHandler_ = session_.RegisterHandler(
        QStringLiteral("/packet/failure"),
        TSignalMethod{[this](const QString&, TXMLTag*) { failed(); }, QStringLiteral("TSASLAuth"),
                      QStringLiteral("FailCallback")});
    successHandler_ = session_.RegisterHandler(
        QStringLiteral("/packet/success"),
        TSignalMethod{[this](const QString&, TXMLTag* packet) { succeeded(packet); }, QStringLiteral("TSASLAuth"),
                      QStringLiteral("SuccessCallback")});
    if (onChallenge)
        challengeHandler_ = session_.RegisterHandler(
            QStringLiteral("/packet/challenge"),
            TSignalMethod{[onChallenge](const QString&, TXMLTag* packet) { onChallenge(packet); },
                          QStringLiteral("TSASLAuth"), QStringLiteral("ChallengeCallback")});
}

// Aborts first so no further packet of this attempt is handled, then reports failure to the
// session without a packet.
void TSASLAuth::failed()
{
    AbortLogin();
    session_.AuthResult(false, nullptr, false);
}

void TSASLAuth::succeeded(TXMLTag* packet)
{
    // Mechanisms that prove the server knows the password may do so here.
    bool ok = true;
    // Text in the success element is additional data; text that is not valid base64 fails the
    // login.
    const QByteArray extra = decode(packet ? packet->Text() : QString(), &ok);
    if (!ok) {
        failed();
        return;
    }
    // A SCRAM server-final may arrive inside success; an earlier verification from a challenge is
    // kept.
    if (!extra.isEmpty() && scram_)
        serverVerified_ = serverVerified_ || scram_->VerifyServerFinal(extra);
    // DIGEST-MD5's rspauth may likewise come in success rather than in a second challenge.
    if (!extra.isEmpty() && Mechanism == u"DIGEST-MD5")
        serverVerified_ = serverVerified_ || DigestValue(ParseDigestChallenge(extra), "rspauth") == DigestMD5RspAuth(digest_);
    // For these mechanisms the server must have proved itself by now; PLAIN and NTLM succeed
    // without such proof.
    const bool mutual = Mechanism == u"DIGEST-MD5" || Mechanism.startsWith(u"SCRAM-");
    if (mutual && !serverVerified_) {
        qCWarning(lcSasl) << "the server did not prove it knows the password:" << Mechanism;
        failed();
        return;
    }
    // Handlers go before the report; true as the last argument makes the session restart the
    // stream.
    AbortLogin();
    session_.AuthResult(true, packet, true);
}

void TSASLAuth::BeginLogin()
{
    // Everything from a previous attempt is dropped, so a retry never reuses an old SCRAM client,
    // digest input or verification.
    AbortLogin();
    scram_.reset();
    digest_ = TDigestMD5Input();
    // Zero because digestChallenge increments before use, so the first response carries
    // nc=00000001; the struct's default of 1 would give 00000002.
    digest_.NonceCount = 0;
    digestAnswered_ = false;
    serverVerified_ = false;
    if (Mechanism.isEmpty()) {
        session_.AuthResult(false, nullptr, false);
        return;
    }
    const QString user = session_.Username();
    const QString password = session_.Password();
    if (Mechanism == u"PLAIN") {
        listen(nullptr);
        // authzid is user@server and authcid the bare user; user "u" on "host" gives "u@host",
        // NUL, "u", NUL, password.
        send(QStringLiteral("auth"), PlainMessage(user + u'@' + session_.Server(), user, password), Mechanism);
    } else if (Mechanism == u"DIGEST-MD5") {
        listen([this](TXMLTag* c) { digestChallenge(c); });
        // DIGEST-MD5 opens with an empty auth; the server answers with the first challenge.
        send(QStringLiteral("auth"), QByteArray(), Mechanism);
    } else if (Mechanism.startsWith(u"SCRAM-")) {
        // SCRAM-SHA-256 uses SHA-256; the only other SCRAM name selectable, SCRAM-SHA-1, uses
        // SHA-1.
        scram_ = std::make_unique<TScramClient>(
            Mechanism == u"SCRAM-SHA-256" ? QCryptographicHash::Sha256 : QCryptographicHash::Sha1, user, password);
        listen([this](TXMLTag* c) { scramChallenge(c); });
        // SCRAM's client-first message travels inside the auth element itself.
        send(QStringLiteral("auth"), scram_->ClientFirst(), Mechanism);
    } else if (Mechanism == u"NTLM") {
        // Each NTLM challenge is decoded and answered by the provider; SelectMechanism picks NTLM
        // only when sso_ is set and available.
        listen([this](TXMLTag* c) {
            bool ok = true;
            const QByteArray challenge = decode(c ? c->Text() : QString(), &ok);
            if (!ok) {
                failed();
                return;
            }
            send(QStringLiteral("response"), sso_->Respond(challenge));
        });
        send(QStringLiteral("auth"), sso_->InitialToken(), Mechanism);
    }
}

// The first challenge gets the computed response; a second one, after digestAnswered_ is set, is
// treated as the server's proof.
void TSASLAuth::digestChallenge(TXMLTag* challenge)
{
    bool ok = true;
    const QByteArray text = decode(challenge ? challenge->Text() : QString(), &ok);
    if (!ok) {
        failed();
        return;
    }
    const TDigestPairs pairs = ParseDigestChallenge(text);
    if (digestAnswered_) {
        // The second challenge carries the server's proof.
        if (DigestValue(pairs, "rspauth") != DigestMD5RspAuth(digest_)) {
            qCWarning(lcSasl) << "DIGEST-MD5: the server's rspauth is wrong";
            failed();
            return;
        }
        serverVerified_ = true;
        // An empty response acknowledges the proof; success follows.
        send(QStringLiteral("response"), QByteArray());
        return;
    }
    // 64 random bytes filled as 16 32-bit words; the cnonce becomes the MD5 of their base64, as 32
    // hex digits.
    QByteArray random(64, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(random.data()),
                                         reinterpret_cast<quint32*>(random.data() + random.size()));
    digest_.User = session_.Username().toUtf8();
    digest_.Password = session_.Password().toUtf8();
    // DigestValue gives an empty realm when the challenge names none.
    digest_.Realm = DigestValue(pairs, "realm");
    digest_.Nonce = DigestValue(pairs, "nonce");
    digest_.CNonce = QCryptographicHash::hash(random.toBase64(), QCryptographicHash::Md5).toHex();
    // Server() prefers the stream's from attribute, so the URI follows what the server called
    // itself.
    digest_.DigestUri = "xmpp/" + session_.Server().toUtf8();
    // Goes from 0 to 1 for the only response of an attempt.
    ++digest_.NonceCount;
    // Set before sending so the next challenge is checked as proof instead of being answered
    // again.
    digestAnswered_ = true;
    send(QStringLiteral("response"), DigestMD5ResponseText(digest_));
}

void TSASLAuth::scramChallenge(TXMLTag* challenge)
{
    bool ok = true;
    const QByteArray text = decode(challenge ? challenge->Text() : QString(), &ok);
    // A challenge arriving with no SCRAM client in place fails the login.
    if (!ok || !scram_) {
        failed();
        return;
    }
    // "v=" carries the server's verifier and "e=" an error; an error has no verifier, so
    // VerifyServerFinal returns false and the login fails.
    if (text.startsWith("v=") || text.startsWith("e=")) {
        // Server-final in a challenge: check it, then an empty response.
        serverVerified_ = scram_->VerifyServerFinal(text);
        if (!serverVerified_) {
            failed();
            return;
        }
        send(QStringLiteral("response"), QByteArray());
        return;
    }
    // While the derivation for one server-first runs, another server-first is refused.
    if (derivation_) {
        qCWarning(lcSasl) << Mechanism << ": a second server-first message";
        failed();
        return;
    }
    // ReadServerFirst rejects a nonce that does not extend ours, an empty salt and an iteration
    // count that is not a number, below 1 or over the maximum.
    const std::optional<TScramServerFirst> first = scram_->ReadServerFirst(text);
    if (!first) {
        qCWarning(lcSasl) << Mechanism << scram_->Error();
        failed();
        return;
    }
    // A low count is only logged; the login goes on.
    if (first->Iterations < kScramRecommendedIterations)
        qCWarning(lcSasl).nospace() << Mechanism << ": the server asks for only " << first->Iterations
                                    << " iterations, fewer than the " << kScramRecommendedIterations
                                    << " RFC 7677 asks for";
    // The count is the server's choice: the work goes to another thread and
    // the answer follows when it is done.
    derivation_ = std::make_unique<TBackgroundJob>(
        scram_->SaltedPasswordWork(*first), [this, first = *first](const QByteArray& salted) {
            // The job clears itself first, so a later AbortLogin finds nothing to release.
            derivation_.reset();
            // scram_ is checked again because BeginLogin can reset it between the start of the job
            // and its completion.
            const std::optional<QByteArray> final = scram_ ? scram_->ClientFinalWith(first, salted) : std::nullopt;
            if (!final) {
                qCWarning(lcSasl) << Mechanism << (scram_ ? scram_->Error() : QString());
                failed();
                return;
            }
            // ClientFinalWith also stored the server signature that VerifyServerFinal later
            // compares against.
            send(QStringLiteral("response"), *final);
        });
}

}  // namespace zeph
