// The computations behind the SASL mechanisms, apart from the exchange:
// DIGEST-MD5 (RFC 2831), SCRAM (RFC 5802, 7677) and PLAIN.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QPair>
#include <QString>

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

// The client side of a SCRAM exchange.
class TScramClient {
public:
    TScramClient(QCryptographicHash::Algorithm algorithm, const QString& user, const QString& password,
                 const QByteArray& clientNonce = QByteArray());
    QByteArray ClientFirst() const;
    // The client-final message, or nullopt when the server's first message
    // is unusable (bad nonce, too few iterations, malformed).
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
