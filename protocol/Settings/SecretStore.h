// Stored secrets (account and proxy passwords) are kept encrypted with a
// per-user key: AES-256-GCM, the key from the desktop keyring where one runs,
// otherwise from a file only the user can read. A file never holds a secret
// in readable or merely encoded form.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace zeph {

class TSecretKeyProvider {
public:
    virtual ~TSecretKeyProvider() = default;
    // The 32-byte key, created on first use; none when it cannot be had.
    virtual std::optional<QByteArray> LoadOrCreateKey() = 0;
    virtual QString Name() const = 0;
};

// The key in a file of mode 0600, created with fresh random bytes.
class TFileSecretKeyProvider : public TSecretKeyProvider {
public:
    explicit TFileSecretKeyProvider(QString path);
    std::optional<QByteArray> LoadOrCreateKey() override;
    QString Name() const override { return QStringLiteral("file ") + path_; }

private:
    QString path_;
};

namespace SecretStore {

constexpr int kKeyBytes = 32;

// Replaces the key source (the program installs the keyring's at start-up);
// the cached key is forgotten. Without one, the key file "secret.key" in the
// per-user data folder serves.
void SetKeyProvider(std::unique_ptr<TSecretKeyProvider> provider);

// The protected form of `plain` for storing under `purpose` (the field's
// name, bound into the encryption). Empty for an empty text, and empty when
// no key can be had: then the secret is not stored at all.
QString Protect(const QString& plain, const QString& purpose);

// The secret behind a stored text: a protected text is decrypted (empty when
// that fails), any other text is an old plain value and is taken as it is.
QString Reveal(const QString& stored, const QString& purpose);

bool IsProtected(const QString& stored);

}  // namespace SecretStore

}  // namespace zeph
