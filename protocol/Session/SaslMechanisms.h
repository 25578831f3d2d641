// The computations behind the SASL mechanisms, apart from the exchange:
// DIGEST-MD5 (RFC 2831), SCRAM (RFC 5802, 7677) and PLAIN.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace zeph {

// The pairs of a DIGEST-MD5 challenge in their order; keys as written.
using TDigestPairs = QList<QPair<QByteArray, QByteArray>>;
TDigestPairs ParseDigestChallenge(const QByteArray& text);
// The value of `key`, found without regard to case; empty when absent.
QByteArray DigestValue(const TDigestPairs& pairs, const QByteArray& key);

struct TDigestMD5Input {
    QByteArray User, Realm, Password, Nonce, CNonce, DigestUri;
    int NonceCount = 1;
};
// The response value: 32 lower-case hexadecimal digits.
QByteArray DigestMD5ResponseValue(const TDigestMD5Input& in);
// What the server must send back as "rspauth" to prove it knows the password.
QByteArray DigestMD5RspAuth(const TDigestMD5Input& in);
// The whole response text sent to the server.
QByteArray DigestMD5ResponseText(const TDigestMD5Input& in);

// PLAIN: authzid \0 authcid \0 password.
QByteArray PlainMessage(const QString& authzid, const QString& user, const QString& password);

// SASLprep (RFC 4013); nullopt when the text is prohibited.
std::optional<QString> SaslPrep(const QString& text);

// What the server's first SCRAM message asks for.
struct TScramServerFirst {
    QByteArray Message;  // as received: part of what both sides sign
    QByteArray Nonce;
    QByteArray Salt;
    int Iterations = 0;
};

// The client side of a SCRAM exchange.
class TScramClient {
public:
    TScramClient(QCryptographicHash::Algorithm algorithm, const QString& user, const QString& password,
                 const QByteArray& clientNonce = QByteArray());
    QByteArray ClientFirst() const;
    // The server's first message, or nullopt (Error() says why) when it is
    // unusable: a nonce that does not extend ours, no salt, an iteration
    // count that is not a number, below 1 or above kScramMaxIterations.
    std::optional<TScramServerFirst> ReadServerFirst(const QByteArray& serverFirst);
    // The slow step for what ReadServerFirst found, as work that may run on
    // any thread: it holds copies of what it needs.
    std::function<QByteArray()> SaltedPasswordWork(const TScramServerFirst& first) const;
    // The client-final message from the salted password; nullopt when the
    // derivation failed.
    std::optional<QByteArray> ClientFinalWith(const TScramServerFirst& first, const QByteArray& salted);
    // All three steps at once, on the calling thread.
    std::optional<QByteArray> ClientFinal(const QByteArray& serverFirst);
    // Whether the server's final message proves it knows the password.
    bool VerifyServerFinal(const QByteArray& serverFinal) const;
    QString Error() const { return error_; }

private:
    QCryptographicHash::Algorithm algorithm_;
    QByteArray user_;
    QByteArray password_;
    QByteArray nonce_;
    QByteArray clientFirstBare_;
    QByteArray serverSignature_;
    QString error_;
};

}  // namespace zeph
