#include "Settings/SecretStore.h"
#include "SettingsFixture.h"

#include <sys/stat.h>

using namespace zeph;

using SecretStoreTest = SettingsFixture;

TEST_F(SecretStoreTest, ProtectedTextsRevealOnlyWithTheirKeyAndPurpose)
{
    const QString secret = u"p\u00e4ss w\u00f6rd"_qs;
    const QString stored = SecretStore::Protect(secret, u"password"_qs);
    EXPECT_TRUE(SecretStore::IsProtected(stored));
    EXPECT_FALSE(stored.contains(secret));
    EXPECT_FALSE(stored.contains(QString::fromLatin1(secret.toUtf8().toBase64())));
    EXPECT_EQ(SecretStore::Reveal(stored, u"password"_qs), secret);
    // Each protection is fresh.
    EXPECT_NE(SecretStore::Protect(secret, u"password"_qs), stored);
    // Bound to its field: moved to another it does not open.
    EXPECT_EQ(SecretStore::Reveal(stored, u"socks_password"_qs), QString());
    // Tampered with, it does not open.
    QString tampered = stored;
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == u'A' ? u'B' : u'A';
    EXPECT_EQ(SecretStore::Reveal(tampered, u"password"_qs), QString());
    EXPECT_EQ(SecretStore::Reveal(u"{zeph-aes-gcm}short"_qs, u"password"_qs), QString());
    // Old plain values pass through; empty stays empty.
    EXPECT_EQ(SecretStore::Reveal(u"plain"_qs, u"password"_qs), u"plain"_qs);
    EXPECT_EQ(SecretStore::Protect(QString(), u"password"_qs), QString());
}

TEST_F(SecretStoreTest, KeyFileIsPrivateAndKeptAcrossRuns)
{
    const QString stored = SecretStore::Protect(u"kept"_qs, u"password"_qs);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(programFile(u"secret.key"_qs)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new run reads the same key from the file.
    SecretStore::SetKeyProvider(std::make_unique<TFileSecretKeyProvider>(programFile(u"secret.key"_qs)));
    EXPECT_EQ(SecretStore::Reveal(stored, u"password"_qs), u"kept"_qs);

    // Another key cannot open it.
    SecretStore::SetKeyProvider(std::make_unique<TFileSecretKeyProvider>(programFile(u"other.key"_qs)));
    EXPECT_EQ(SecretStore::Reveal(stored, u"password"_qs), QString());
}

TEST_F(SecretStoreTest, AKeyOthersCanReadIsNotUsed)
{
    writeProgramFile(u"open.key"_qs, QByteArray(32, 'k').toBase64());
    QFile::setPermissions(programFile(u"open.key"_qs), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ReadOther);
    SecretStore::SetKeyProvider(std::make_unique<TFileSecretKeyProvider>(programFile(u"open.key"_qs)));
    // Without a key, nothing is stored rather than something readable.
    EXPECT_EQ(SecretStore::Protect(u"secret"_qs, u"password"_qs), QString());
}

TEST_F(SecretStoreTest, NoKeyMeansNothingIsStored)
{
    SecretStore::SetKeyProvider(std::make_unique<TFileSecretKeyProvider>(u"/nonexistent-folder/secret.key"_qs));
    EXPECT_EQ(SecretStore::Protect(u"secret"_qs, u"password"_qs), QString());
}
