// Runs inside scripts/with-keyring: a private session bus with an unlocked
// Secret Service.
#include "KeyringSecretKey.h"
#include "Settings/SecretStore.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zeph;

// With the keyring reachable the key is kept there and no fallback file is written. A second
// provider with the same application name reads back the same key.
TEST(KeyringSecretKey, KeyLivesInTheKeyringNotInAFile)
{
    // Fails rather than skips, because the test is meant to run inside the keyring script.
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run through scripts/with-keyring";
    QTemporaryDir dir;
    const QString fallback = dir.filePath(QStringLiteral("secret.key"));
    TKeyringSecretKeyProvider first(fallback, QStringLiteral("ZephTest"));
    const auto key = first.LoadOrCreateKey();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), SecretStore::kKeyBytes);
    EXPECT_EQ(first.Name(), QStringLiteral("keyring"));
    EXPECT_FALSE(QFile::exists(fallback));

    // The next run finds the same key.
    TKeyringSecretKeyProvider second(fallback, QStringLiteral("ZephTest"));
    EXPECT_EQ(second.LoadOrCreateKey(), key);

    // Each SetKeyProvider installs a fresh provider, so Reveal can only succeed if the key comes
    // back from the keyring.
    SecretStore::SetKeyProvider(std::make_unique<TKeyringSecretKeyProvider>(fallback, QStringLiteral("ZephTest")));
    const QString stored = SecretStore::Protect(QStringLiteral("hunter2"), QStringLiteral("password"));
    EXPECT_TRUE(SecretStore::IsProtected(stored));
    SecretStore::SetKeyProvider(std::make_unique<TKeyringSecretKeyProvider>(fallback, QStringLiteral("ZephTest")));
    EXPECT_EQ(SecretStore::Reveal(stored, QStringLiteral("password")), QStringLiteral("hunter2"));
}

// Without a bus address the provider falls back to the file. The address is restored before any
// assertion so later tests keep the bus. The file must be readable and writable by the owner only,
// and a plain file provider on the same path must load the same key.
TEST(KeyringSecretKey, WithoutASessionBusTheKeyFileServes)
{
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QTemporaryDir dir;
    const QString fallback = dir.filePath(QStringLiteral("secret.key"));
    TKeyringSecretKeyProvider provider(fallback, QStringLiteral("ZephTest"));
    const auto key = provider.LoadOrCreateKey();
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(provider.Name().startsWith(QStringLiteral("file ")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(fallback).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TFileSecretKeyProvider(fallback).LoadOrCreateKey(), key);
}
