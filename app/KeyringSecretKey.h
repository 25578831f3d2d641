// The key for stored secrets, kept in the desktop's keyring (Secret Service,
// KWallet ...) where one runs; elsewhere in the per-user key file.
#pragma once

#include "Settings/SecretStore.h"

namespace zeph {

class TKeyringSecretKeyProvider : public TSecretKeyProvider {
public:
    // `fallbackFile`: the key file used when no keyring answers.
    explicit TKeyringSecretKeyProvider(QString fallbackFile, QString service = QStringLiteral("Zeph"));
    std::optional<QByteArray> LoadOrCreateKey() override;
    QString Name() const override { return name_; }

private:
    QString fallbackFile_;
    QString service_;
    QString name_;
};

// Makes the keyring (or its fallback) the key source of the secret store.
void InstallKeyringSecretKeyProvider();

}  // namespace zeph
