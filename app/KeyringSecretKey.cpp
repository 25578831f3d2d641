/*
 * Supplies the secret store's key from the desktop keyring over D-Bus, and switches to the
 * per-user key file when there is no session bus, no answer, a keyring error or a stored key of
 * the wrong size. A key is generated and written to the keyring only when the keyring reports the
 * entry missing. Each fallback rewrites name_, so Name() reports the source actually used.
 */
#include "KeyringSecretKey.h"

#include "Settings/AppPaths.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTimer>

#include <qt6keychain/keychain.h>

Q_LOGGING_CATEGORY(lcKeyring, "zeph.keyring")

namespace zeph {

namespace {

const QString kEntry = QStringLiteral("secret-key");
constexpr int kKeyringWaitMs = 5000;

// The keyring is reached over D-Bus and answers through the event loop.
// This runs once, at start-up, before any connection exists, so waiting in
// a local loop (bounded by a timer) cannot hold up anything else.
bool runJob(QKeychain::Job& job)
{
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(kKeyringWaitMs, &loop, &QEventLoop::quit);
    // The job lives on the caller's stack, so it must not delete itself once finished.
    job.setAutoDelete(false);
    job.start();
    // If the job already finished inside start(), the loop is skipped; entered anyway, it would
    // only end when the timer fired.
    if (!finished)
        loop.exec();
    return finished;
}

}  // namespace

TKeyringSecretKeyProvider::TKeyringSecretKeyProvider(QString fallbackFile, QString service)
    : fallbackFile_(std::move(fallbackFile)), service_(std::move(service)), name_(QStringLiteral("keyring"))
{
}

std::optional<QByteArray> TKeyringSecretKeyProvider::LoadOrCreateKey()
{
    const auto fallback = [this](const QString& why) {
        qCInfo(lcKeyring) << "no keyring:" << why << "- using" << fallbackFile_;
        name_ = QStringLiteral("file ") + fallbackFile_;
        return TFileSecretKeyProvider(fallbackFile_).LoadOrCreateKey();
    };
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return fallback(QStringLiteral("no session bus"));

    QKeychain::ReadPasswordJob read(service_);
    read.setKey(kEntry);
    if (!runJob(read))
        return fallback(QStringLiteral("no answer"));
    if (read.error() == QKeychain::NoError) {
        const QByteArray key = QByteArray::fromBase64(read.binaryData());
        // An entry that decodes to any other length is left untouched in the keyring, and the file
        // key is used instead.
        if (key.size() == SecretStore::kKeyBytes)
            return key;
        return fallback(QStringLiteral("the stored key is unusable"));
    }
    // Only a missing entry leads to creating a key; any other keyring error falls back to the
    // file.
    if (read.error() != QKeychain::EntryNotFound)
        return fallback(read.errorString());

    QByteArray key(SecretStore::kKeyBytes, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(key.data()),
                                         reinterpret_cast<quint32*>(key.data() + key.size()));
    QKeychain::WritePasswordJob write(service_);
    write.setKey(kEntry);
    write.setBinaryData(key.toBase64());
    if (!runJob(write) || write.error() != QKeychain::NoError)
        return fallback(write.errorString());
    return key;
}

void InstallKeyringSecretKeyProvider()
{
    SecretStore::SetKeyProvider(
        std::make_unique<TKeyringSecretKeyProvider>(UserDataFolder() + QStringLiteral("secret.key")));
}

}  // namespace zeph
