/*
 * Ed25519 signing and checking of update lists through OpenSSL's EVP interface, plus the text
 * forms of the serial, signature and public key. Parse and Format turn the two-line signature file
 * into a TListSignature and back. SignList and VerifyListSignature both work over
 * SignedListMessage, so the serial is covered along with the list bytes. Keys are generated as
 * PKCS#8 PEM, and the public half travels as 32 raw bytes in Base64. OpenSSL objects sit in
 * unique_ptr with deleters, so every early return frees them.
 */
#include "ListSignature.h"

#include <QList>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace zeph {

namespace {

// Ed25519 public keys are 32 bytes and its signatures 64 bytes.
constexpr int kKeyBytes = 32;
constexpr int kSignatureBytes = 64;

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct TPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct TBioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;
using TMdCtx = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TBio = std::unique_ptr<BIO, TBioFree>;

bool refuse(QString* error, const char* why)
{
    if (error)
        *error = QString::fromLatin1(why);
    return false;
}

// Base64 with nothing but the alphabet and its padding.
QByteArray strictBase64(QByteArrayView text)
{
    // Any character outside the Base64 alphabet and "=", including blanks and line breaks, rejects
    // the whole text.
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok)
            return {};
    }
    // With AbortOnBase64DecodingErrors, malformed input yields no value, which becomes empty here;
    // callers then refuse it through their size checks.
    const auto decoded = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

TPkey privateKeyFromPem(const QByteArray& pem)
{
    TBio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio)
        return nullptr;
    // The PEM must hold an Ed25519 key; any other key type is treated like an unreadable one.
    TPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

QByteArray rawPublicKey(EVP_PKEY* key)
{
    // The buffer is exactly 32 bytes; a raw key of any other length gives an empty result.
    QByteArray raw(kKeyBytes, '\0');
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != size_t(kKeyBytes))
        return {};
    return raw;
}

}  // namespace

bool TListSignature::Parse(const QByteArray& bytes, TListSignature& signature, QString* error)
{
    signature = TListSignature();
    // The size is checked before splitting, so an oversized file is never split.
    if (bytes.size() > kMaxBytes)
        return refuse(error, "the signature file is too large");
    QList<QByteArray> lines = bytes.split('\n');
    // One trailing line break leaves an empty last piece, which is dropped; e.g. "42\nAAA…\n"
    // splits into three pieces and keeps two. A second blank line leaves three and is refused.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() != 2)
        return refuse(error, "the signature file does not hold a serial and a signature");
    // "\r" is removed after the line count check, so CRLF line ends pass too.
    for (QByteArray& line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    const QByteArray& serial = lines[0];
    // At most 18 digits always stays within kMaxSerial, so toULongLong below cannot overflow.
    if (serial.isEmpty() || serial.size() > 18)
        return refuse(error, "the serial is not a number of 1 to 18 digits");
    for (char c : serial)
        if (c < '0' || c > '9')
            return refuse(error, "the serial is not a number of 1 to 18 digits");
    const QByteArray sig = strictBase64(lines[1]);
    if (sig.size() != kSignatureBytes)
        return refuse(error, "the signature is not Base64 of 64 bytes");
    signature.Serial = serial.toULongLong();
    signature.Signature = sig;
    return true;
}

QByteArray TListSignature::Format() const
{
    // Writes the same two lines, each ended by a line break, that Parse reads.
    return QByteArray::number(Serial) + '\n' + Signature.toBase64() + '\n';
}

QByteArray SignedListMessage(quint64 serial, const QByteArray& list)
{
    // The prefix ties the signature to update lists and the serial line ties it to one
    // publication; the list bytes follow unchanged.
    return QByteArray(kSignedPrefix) + QByteArray::number(serial) + '\n' + list;
}

bool VerifyListSignature(const QByteArray& publicKey, const QByteArray& list, const TListSignature& signature)
{
    // Wrong sizes, or a serial past kMaxSerial, fail before any OpenSSL call.
    if (publicKey.size() != kKeyBytes || signature.Signature.size() != kSignatureBytes ||
        signature.Serial > TListSignature::kMaxSerial)
        return false;
    TPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(publicKey.constData()),
                                          size_t(publicKey.size())));
    TMdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 signs the whole message in one pass, so the init takes no digest and verification is
    // a single EVP_DigestVerify call.
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    const QByteArray message = SignedListMessage(signature.Serial, list);
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.Signature.constData()),
                            size_t(signature.Signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            size_t(message.size())) == 1;
}

TUpdateKeyPair GenerateUpdateKey()
{
    TUpdateKeyPair pair;
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return pair;
    TPkey key(raw);
    TBio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return pair;
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // BIO_get_mem_data points into the BIO's own buffer, so the PEM is copied out before the BIO
    // is freed.
    pair.PrivatePem = QByteArray(data, int(length));
    pair.PublicKey = rawPublicKey(key.get());
    return pair;
}

QByteArray PublicKeyOf(const QByteArray& privatePem)
{
    const TPkey key = privateKeyFromPem(privatePem);
    return key ? rawPublicKey(key.get()) : QByteArray();
}

TListSignature SignList(const QByteArray& privatePem, quint64 serial, const QByteArray& list)
{
    TListSignature result;
    const TPkey key = privateKeyFromPem(privatePem);
    TMdCtx ctx(EVP_MD_CTX_new());
    // A serial above kMaxSerial could not be parsed back from a signature file, so it is refused
    // here as well.
    if (!key || !ctx || serial > TListSignature::kMaxSerial ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return result;
    const QByteArray message = SignedListMessage(serial, list);
    QByteArray sig(kSignatureBytes, '\0');
    size_t length = size_t(sig.size());
    // The signature length must come back as exactly 64 bytes, or the empty result is returned.
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) != 1 ||
        length != size_t(kSignatureBytes))
        return result;
    result.Serial = serial;
    result.Signature = sig;
    return result;
}

QByteArray ParsePublicKeyText(const QByteArray& text)
{
    QByteArray base64;
    // Lines are trimmed and joined, so the Base64 may span several lines and sit among blank lines
    // and lines starting "#".
    for (const QByteArray& line : text.split('\n')) {
        const QByteArray t = line.trimmed();
        if (!t.isEmpty() && !t.startsWith('#'))
            base64 += t;
    }
    const QByteArray key = strictBase64(base64);
    return key.size() == kKeyBytes ? key : QByteArray();
}

// One Base64 line with a line break, the form ParsePublicKeyText reads back.
QByteArray PublicKeyText(const QByteArray& publicKey) { return publicKey.toBase64() + '\n'; }

}  // namespace zeph
