/*
 * Keeps stored secrets encrypted with AES-256-GCM under one per-user key. The key is loaded once,
 * under a lock, from the installed provider; without one, a key file in the user data folder is
 * used or created. Protect seals the UTF-8 text with the field's purpose as associated data,
 * prefixes a marker and encodes it in base64. Reveal reverses this for marked values and passes
 * unmarked ones through unchanged. Every failure gives an empty string rather than an error.
 */
#include "Settings/SecretStore.h"

#include "Settings/AppPaths.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSecrets, "zeph.secrets")

namespace zeph {

namespace {

// Protected values begin with this marker. Reveal hands any value without it back unchanged, as an
// old plain value.
const QString kMarker = QStringLiteral("{zeph-aes-gcm}");
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

// The generator fills whole 32-bit words, so `count` must be a multiple of 4; the sizes used here
// are 12 and 32.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                         reinterpret_cast<quint32*>(bytes.data() + count));
    return bytes;
}

// `lock` guards all three fields. `tried` records that a load was attempted, whether or not it
// produced a key.
struct KeyState {
    QMutex lock;
    std::unique_ptr<TSecretKeyProvider> provider;
    std::optional<QByteArray> key;
    bool tried = false;
};

KeyState& state()
{
    static KeyState s;
    return s;
}

// Only the first call loads the key, building the default file provider if none was installed. A
// failed load is remembered, and later calls return no key without retrying until SetKeyProvider
// resets `tried`.
std::optional<QByteArray> currentKey()
{
    KeyState& s = state();
    QMutexLocker locker(&s.lock);
    if (!s.tried) {
        s.tried = true;
        if (!s.provider)
            s.provider = std::make_unique<TFileSecretKeyProvider>(UserDataFolder() + QStringLiteral("secret.key"));
        s.key = s.provider->LoadOrCreateKey();
        if (!s.key)
            qCWarning(lcSecrets) << "no key for stored secrets from" << s.provider->Name()
                                 << "- passwords will not be saved";
    }
    return s.key;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The result is nonce (12 bytes), then ciphertext, then tag (16 bytes). For the 3-byte text "abc"
// that is 12 + 3 + 16 = 31 bytes, which Protect encodes as 44 base64 characters.
std::optional<QByteArray> encrypt(const QByteArray& key, const QByteArray& plain, const QByteArray& aad)
{
    const QByteArray nonce = randomBytes(kNonceBytes);
    // GCM produces as many bytes as it takes in. The spare room is cut back to `total` before
    // returning.
    QByteArray out(plain.size() + 16, '\0');
    QByteArray tag(kTagBytes, '\0');
    CipherContext c;
    int len = 0;
    int total = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k, iv) != 1
        || EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                             int(aad.size())) != 1
        || EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size())) != 1)
        return std::nullopt;
    total = len;
    if (EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
        return std::nullopt;
    total += len;
    // The tag is only available after EncryptFinal has run.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag.data()) != 1)
        return std::nullopt;
    out.truncate(total);
    return nonce + out + tag;
}

// Anything shorter than 28 bytes cannot hold both nonce and tag. The `aad` must be the same
// purpose used when sealing, otherwise the check fails.
std::optional<QByteArray> decrypt(const QByteArray& key, const QByteArray& sealed, const QByteArray& aad)
{
    if (sealed.size() < kNonceBytes + kTagBytes)
        return std::nullopt;
    const QByteArray nonce = sealed.left(kNonceBytes);
    const QByteArray body = sealed.mid(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
    QByteArray tag = sealed.right(kTagBytes);
    QByteArray out(body.size() + 16, '\0');
    CipherContext c;
    int len = 0;
    int total = 0;
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k, iv) != 1
        || EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                             int(aad.size())) != 1
        || EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                             reinterpret_cast<const unsigned char*>(body.constData()), int(body.size())) != 1)
        return std::nullopt;
    total = len;
    // The expected tag must be set before DecryptFinal, which fails when the tag, key, nonce or
    // associated data do not match. A value copied into another field therefore decrypts to
    // nothing.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1
        || EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) != 1)
        return std::nullopt;
    total += len;
    out.truncate(total);
    return out;
}

}  // namespace

TFileSecretKeyProvider::TFileSecretKeyProvider(QString path) : path_(std::move(path)) {}

std::optional<QByteArray> TFileSecretKeyProvider::LoadOrCreateKey()
{
    const QByteArray native = QFile::encodeName(path_);
    QFile existing(path_);
    if (existing.open(QIODevice::ReadOnly)) {
        // A key that others can read protects nothing: refuse it loudly.
        struct stat st {};
        // Mask 077 catches any group or other permission bit. For example, mode 0640 fails here
        // and 0600 passes.
        if (::fstat(existing.handle(), &st) == 0 && (st.st_mode & 077) != 0) {
            qCWarning(lcSecrets) << path_ << "is readable by other users; not using it";
            return std::nullopt;
        }
        // trimmed() drops the newline written at creation. A 32-byte key is 44 base64 characters.
        const QByteArray key = QByteArray::fromBase64(existing.readAll().trimmed());
        if (key.size() == SecretStore::kKeyBytes)
            return key;
        qCWarning(lcSecrets) << path_ << "does not hold a usable key";
        return std::nullopt;
    }
    // Created with mode 0600 from the start, never wider for a moment.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        qCWarning(lcSecrets) << "cannot create" << path_;
        return std::nullopt;
    }
    const QByteArray key = randomBytes(SecretStore::kKeyBytes);
    const QByteArray text = key.toBase64() + '\n';
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    if (!ok) {
        // A partly written key file is removed, so the next attempt creates a new one instead of
        // rejecting a short key.
        QFile::remove(path_);
        return std::nullopt;
    }
    return key;
}

namespace SecretStore {

// Clearing the cached key and `tried` makes the next Protect or Reveal load from the new provider.
// Values sealed under a different key then come back empty from Reveal.
void SetKeyProvider(std::unique_ptr<TSecretKeyProvider> provider)
{
    KeyState& s = state();
    QMutexLocker locker(&s.lock);
    s.provider = std::move(provider);
    s.key.reset();
    s.tried = false;
}

bool IsProtected(const QString& stored) { return stored.startsWith(kMarker); }

// Each failure (empty text, no key, cipher error) gives the same empty string, so callers cannot
// tell which one happened.
QString Protect(const QString& plain, const QString& purpose)
{
    if (plain.isEmpty())
        return QString();
    const std::optional<QByteArray> key = currentKey();
    if (!key)
        return QString();
    const std::optional<QByteArray> sealed = encrypt(*key, plain.toUtf8(), purpose.toUtf8());
    if (!sealed)
        return QString();
    return kMarker + QString::fromLatin1(sealed->toBase64());
}

QString Reveal(const QString& stored, const QString& purpose)
{
    if (!IsProtected(stored))
        return stored;
    const std::optional<QByteArray> key = currentKey();
    if (!key)
        return QString();
    // The base64 text after the marker is pure ASCII, so a Latin-1 conversion keeps every
    // character.
    const QByteArray sealed = QByteArray::fromBase64(stored.mid(kMarker.size()).toLatin1());
    const std::optional<QByteArray> plain = decrypt(*key, sealed, purpose.toUtf8());
    if (!plain) {
        qCWarning(lcSecrets) << "a stored secret for" << purpose << "cannot be decrypted with the current key";
        return QString();
    }
    return QString::fromUtf8(*plain);
}

}  // namespace SecretStore

}  // namespace zeph
