/*
 * Holds the computations behind SASL without any network exchange: DIGEST-MD5 challenge parsing
 * and response hashes, the PLAIN message, SASLprep through libidn's stringprep, and the SCRAM
 * client. TScramClient needs its calls in order: the constructor prepares the names, nonce and
 * client-first-bare; ReadServerFirst validates the server's first message; SaltedPasswordWork
 * yields the slow derivation as a self-contained function; ClientFinalWith builds the proof and
 * stores the server signature; VerifyServerFinal compares the server's verifier against that
 * signature. Failures leave a reason in error_.
 */
#include "Session/SaslMechanisms.h"

#include "Session/KeyDerivation.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <stringprep.h>

#include <cstring>

namespace zeph {

namespace {

// md5 gives the raw 16-byte digest; md5Hex gives 32 lower-case hex digits.
QByteArray md5(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Md5); }
QByteArray md5Hex(const QByteArray& data) { return md5(data).toHex(); }

QByteArray a1(const TDigestMD5Input& in)
{
    // The MD5 of user:realm:password enters A1 as raw binary, not hex, followed by :nonce:cnonce.
    return md5(in.User + ':' + in.Realm + ':' + in.Password) + ':' + in.Nonce + ':' + in.CNonce;
}

// Eight digits with leading zeros: 1 becomes "00000001".
QByteArray nonceCount(int count) { return QByteArray::number(count).rightJustified(8, '0'); }

QByteArray digestOver(const TDigestMD5Input& in, const QByteArray& a2)
{
    // Hex MD5 over hex(MD5(A1)):nonce:nc:cnonce:auth:hex(MD5(A2)); qop is always auth. Response
    // and rspauth differ only in A2.
    return md5Hex(md5Hex(a1(in)) + ':' + in.Nonce + ':' + nonceCount(in.NonceCount) + ':' + in.CNonce +
                  ":auth:" + md5Hex(a2));
}

QByteArray randomNonce()
{
    // 24 bytes, filled as six 32-bit words, encode to exactly 32 base64 characters with no
    // padding; base64 has no comma, so the nonce cannot split a SCRAM message.
    QByteArray raw(24, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(raw.data()),
                                         reinterpret_cast<quint32*>(raw.data() + raw.size()));
    return raw.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals);
}

// Names in SCRAM messages: "=" and "," are written as "=3D" and "=2C".
QByteArray scramName(const QByteArray& name)
{
    QByteArray out = name;
    // "=" is escaped before ",": in the other order the "=" of each "=2C" would be escaped again.
    // "a,b=c" becomes "a=2Cb=3Dc".
    out.replace("=", "=3D");
    out.replace(",", "=2C");
    return out;
}

// Value of the first comma-separated part starting with key and "="; empty when absent.
// "r=abc,s=xyz,i=4096" with 'i' gives "4096".
QByteArray attribute(const QByteArray& message, char key)
{
    for (const QByteArray& part : message.split(','))
        if (part.size() >= 2 && part[0] == key && part[1] == '=')
            return part.mid(2);
    return QByteArray();
}

}  // namespace

TDigestPairs ParseDigestChallenge(const QByteArray& text)
{
    TDigestPairs pairs;
    QByteArray key;
    QByteArray value;
    // A small state machine: inKey until the first unquoted "=", quoted between double quotes,
    // where commas and "=" belong to the value and the quotes are dropped.
    bool inKey = true;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                value += c;
            continue;
        }
        // Only the first "=" of a pair ends the key; later ones fall through to the value.
        if (c == '=' && inKey) {
            inKey = false;
        } else if (c == '"' && !inKey) {
            quoted = true;
        } else if (c == ',') {
            // Each unquoted comma closes a pair; keys are trimmed, values kept as written.
            // realm="a,b",nonce="x" gives (realm, a,b) and (nonce, x).
            pairs.append({key.trimmed(), value});
            key.clear();
            value.clear();
            inKey = true;
        } else if (inKey) {
            key += c;
        } else {
            value += c;
        }
    }
    // The last pair has no closing comma; it is kept only if its key is not blank.
    if (!key.trimmed().isEmpty())
        pairs.append({key.trimmed(), value});
    return pairs;
}

QByteArray DigestValue(const TDigestPairs& pairs, const QByteArray& key)
{
    // Duplicate keys are kept by the parser; the first one wins here.
    for (const auto& [k, v] : pairs)
        if (k.compare(key, Qt::CaseInsensitive) == 0)
            return v;
    return QByteArray();
}

QByteArray DigestMD5ResponseValue(const TDigestMD5Input& in)
{
    // The response uses A2 = "AUTHENTICATE:" followed by the digest URI.
    return digestOver(in, "AUTHENTICATE:" + in.DigestUri);
}

// rspauth uses A2 = ":" followed by the URI, with no method.
QByteArray DigestMD5RspAuth(const TDigestMD5Input& in) { return digestOver(in, ':' + in.DigestUri); }

QByteArray DigestMD5ResponseText(const TDigestMD5Input& in)
{
    const auto quoted = [](const QByteArray& v) { return '"' + v + '"'; };
    // nc, qop, charset and response go unquoted; the other values are quoted.
    return "username=" + quoted(in.User) + ",realm=" + quoted(in.Realm) + ",nonce=" + quoted(in.Nonce) +
           ",cnonce=" + quoted(in.CNonce) + ",nc=" + nonceCount(in.NonceCount) + ",qop=auth,digest-uri=" +
           quoted(in.DigestUri) + ",charset=utf-8,response=" + DigestMD5ResponseValue(in);
}

QByteArray PlainMessage(const QString& authzid, const QString& user, const QString& password)
{
    // UTF-8 fields joined by NUL bytes; an empty authzid leaves a leading NUL.
    return authzid.toUtf8() + '\0' + user.toUtf8() + '\0' + password.toUtf8();
}

std::optional<QString> SaslPrep(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // stringprep works in place and its output can be longer than the input, hence four bytes per
    // input byte plus 64; the zero fill terminates the input.
    const size_t area = size_t(utf8.size()) * 4 + 64;
    QByteArray buffer(qsizetype(area), '\0');
    std::memcpy(buffer.data(), utf8.constData(), size_t(utf8.size()));
    // Any stringprep failure, a prohibited character or too little room alike, yields nullopt.
    if (stringprep(buffer.data(), area, Stringprep_profile_flags(0), stringprep_saslprep) != STRINGPREP_OK)
        return std::nullopt;
    return QString::fromUtf8(buffer.constData());
}

TScramClient::TScramClient(QCryptographicHash::Algorithm algorithm, const QString& user, const QString& password,
                           const QByteArray& clientNonce)
    : algorithm_(algorithm), nonce_(clientNonce.isEmpty() ? randomNonce() : clientNonce)
{
    // When SASLprep refuses the text, the unprepared text is used as it is.
    user_ = SaslPrep(user).value_or(user).toUtf8();
    password_ = SaslPrep(password).value_or(password).toUtf8();
    // Kept because it is part of the AuthMessage both sides sign.
    clientFirstBare_ = "n=" + scramName(user_) + ",r=" + nonce_;
}

// "n,," is the header for no channel binding and no authorization identity.
QByteArray TScramClient::ClientFirst() const { return "n,," + clientFirstBare_; }

std::optional<TScramServerFirst> TScramClient::ReadServerFirst(const QByteArray& serverFirst)
{
    TScramServerFirst first;
    first.Message = serverFirst;
    first.Nonce = attribute(serverFirst, 'r');
    first.Salt = QByteArray::fromBase64(attribute(serverFirst, 's'));
    bool ok = false;
    first.Iterations = attribute(serverFirst, 'i').toInt(&ok);
    // The server's nonce must start with ours and be strictly longer: with ours "abc", "abcXYZ"
    // passes and "abc" alone fails.
    if (!first.Nonce.startsWith(nonce_) || first.Nonce.size() <= nonce_.size()) {
        error_ = QStringLiteral("the server's nonce does not extend ours");
        return std::nullopt;
    }
    if (!ok || first.Iterations < 1 || first.Salt.isEmpty()) {
        error_ = QStringLiteral("unusable salt or iteration count");
        return std::nullopt;
    }
    // The count sets how long the derivation runs, so it is capped.
    if (first.Iterations > kScramMaxIterations) {
        error_ = QStringLiteral("the server asks for %1 iterations; more than %2 are refused")
                     .arg(first.Iterations)
                     .arg(kScramMaxIterations);
        return std::nullopt;
    }
    return first;
}

std::function<QByteArray()> TScramClient::SaltedPasswordWork(const TScramServerFirst& first) const
{
    // Captures copies by value and not this, so the work may outlive the client and run on another
    // thread.
    return [algorithm = algorithm_, password = password_, salt = first.Salt, iterations = first.Iterations] {
        return ScramSaltedPassword(algorithm, password, salt, iterations);
    };
}

std::optional<QByteArray> TScramClient::ClientFinalWith(const TScramServerFirst& first, const QByteArray& salted)
{
    // An empty salted password stands for a failed derivation.
    if (salted.isEmpty()) {
        error_ = QStringLiteral("key derivation failed");
        return std::nullopt;
    }
    // ClientKey is the HMAC of "Client Key" under the salted password, and StoredKey is its hash.
    const QByteArray clientKey = QMessageAuthenticationCode::hash("Client Key", salted, algorithm_);
    const QByteArray storedKey = QCryptographicHash::hash(clientKey, algorithm_);
    const QByteArray finalBare = "c=biws,r=" + first.Nonce;
    // AuthMessage is client-first-bare, server-first and client-final without the proof, joined by
    // commas.
    const QByteArray authMessage = clientFirstBare_ + ',' + first.Message + ',' + finalBare;
    const QByteArray clientSignature = QMessageAuthenticationCode::hash(authMessage, storedKey, algorithm_);
    QByteArray proof = clientKey;
    // ClientKey and ClientSignature both have the hash's output length, so the XOR covers every
    // byte.
    for (qsizetype i = 0; i < proof.size(); ++i)
        proof[i] = char(proof[i] ^ clientSignature[i]);
    const QByteArray serverKey = QMessageAuthenticationCode::hash("Server Key", salted, algorithm_);
    // Stored so VerifyServerFinal can check the server's answer later.
    serverSignature_ = QMessageAuthenticationCode::hash(authMessage, serverKey, algorithm_);
    return finalBare + ",p=" + proof.toBase64();
}

std::optional<QByteArray> TScramClient::ClientFinal(const QByteArray& serverFirst)
{
    const std::optional<TScramServerFirst> first = ReadServerFirst(serverFirst);
    if (!first)
        return std::nullopt;
    // Runs the derivation on the calling thread, which blocks until it is done.
    return ClientFinalWith(*first, SaltedPasswordWork(*first)());
}

bool TScramClient::VerifyServerFinal(const QByteArray& serverFinal) const
{
    // Before ClientFinalWith there is no signature, so any server-final is rejected.
    if (serverSignature_.isEmpty())
        return false;
    const QByteArray verifier = QByteArray::fromBase64(attribute(serverFinal, 'v'));
    // A missing or empty v attribute fails; otherwise the decoded verifier must equal the stored
    // signature exactly.
    return !verifier.isEmpty() && verifier == serverSignature_;
}

}  // namespace zeph
