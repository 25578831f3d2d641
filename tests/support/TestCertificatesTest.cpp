#include "TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace zephtest;

namespace {

QSslCertificate Cert(const TTestCert& cert)
{
    return QSslCertificate(cert.CertPem, QSsl::Pem);
}

// QSslCertificate::verify() trusts the default configuration's CAs; this
// swaps in the given ones for the scope of a test.
class TTrusting {
public:
    explicit TTrusting(const QList<QSslCertificate>& cas)
        : saved_(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration config = saved_;
        config.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    ~TTrusting() { QSslConfiguration::setDefaultConfiguration(saved_); }

private:
    QSslConfiguration saved_;
};

QList<QSslError::SslError> Errors(const QList<QSslError>& errors)
{
    QList<QSslError::SslError> codes;
    for (const QSslError& error : errors)
        codes += error.error();
    return codes;
}

QVariantMap Extension(const QSslCertificate& cert, const QString& name)
{
    for (const QSslCertificateExtension& extension : cert.extensions()) {
        if (extension.name() == name)
            return extension.value().toMap();
    }
    return {};
}

QStringList ExtensionList(const QSslCertificate& cert, const QString& name)
{
    for (const QSslCertificateExtension& extension : cert.extensions()) {
        if (extension.name() == name)
            return extension.value().toStringList();
    }
    return {};
}

bool KeyMatches(const TTestCert& cert)
{
    BIO* certBio = BIO_new_mem_buf(cert.CertPem.constData(), static_cast<int>(cert.CertPem.size()));
    BIO* keyBio = BIO_new_mem_buf(cert.KeyPem.constData(), static_cast<int>(cert.KeyPem.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool matches = x509 && key && X509_check_private_key(x509, key) == 1;
    EVP_PKEY_free(key);
    X509_free(x509);
    BIO_free(keyBio);
    BIO_free(certBio);
    return matches;
}

QDateTime Seconds(const QDateTime& time)
{
    return QDateTime::fromSecsSinceEpoch(time.toSecsSinceEpoch(), Qt::UTC);
}

}  // namespace

TEST(TestCertificates, CertificateAuthority)
{
    const TTestCert ca = MakeCA(QStringLiteral("Harness CA"));
    ASSERT_FALSE(ca.IsNull());
    EXPECT_TRUE(ca.KeyPem.startsWith("-----BEGIN PRIVATE KEY-----"));
    const QSslCertificate cert = Cert(ca);
    ASSERT_FALSE(cert.isNull());
    EXPECT_EQ(cert.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("Harness CA")});
    EXPECT_TRUE(cert.isSelfSigned());
    EXPECT_EQ(cert.publicKey().algorithm(), QSsl::Ec);
    EXPECT_TRUE(Extension(cert, QStringLiteral("basicConstraints")).value(QStringLiteral("ca")).toBool());
    EXPECT_LT(cert.effectiveDate(), QDateTime::currentDateTimeUtc().addYears(-4));
    EXPECT_GT(cert.expiryDate(), QDateTime::currentDateTimeUtc().addYears(9));
    EXPECT_TRUE(KeyMatches(ca));
    EXPECT_FALSE(QSslKey(ca.KeyPem, QSsl::Ec).isNull());
    // Every CA is a new one: tests never share trust by accident.
    EXPECT_NE(MakeCA(QStringLiteral("Harness CA")).CertPem, ca.CertPem);
}

TEST(TestCertificates, LeafCarriesNamesValidityAndIssuer)
{
    const TTestCert ca = MakeCA(QStringLiteral("Harness CA"));
    const QDateTime from = QDateTime::currentDateTimeUtc().addDays(-2);
    const QDateTime to = QDateTime::currentDateTimeUtc().addDays(5);
    const TTestCert leaf = MakeLeaf(ca, QStringLiteral("xmpp.example"),
                                    {QStringLiteral("xmpp.example"), QStringLiteral("*.xmpp.example"),
                                     QStringLiteral("127.0.0.1")},
                                    from, to);
    ASSERT_FALSE(leaf.IsNull());
    const QSslCertificate cert = Cert(leaf);
    EXPECT_EQ(cert.subjectInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("xmpp.example")});
    const auto names = cert.subjectAlternativeNames();
    EXPECT_EQ(names.values(QSsl::DnsEntry), (QStringList{QStringLiteral("*.xmpp.example"), QStringLiteral("xmpp.example")}))
        << qPrintable(names.values(QSsl::DnsEntry).join(QLatin1Char(',')));
    EXPECT_EQ(names.values(QSsl::IpAddressEntry), QStringList{QStringLiteral("127.0.0.1")});
    EXPECT_EQ(cert.effectiveDate(), Seconds(from));
    EXPECT_EQ(cert.expiryDate(), Seconds(to));
    EXPECT_EQ(cert.issuerInfo(QSslCertificate::CommonName), QStringList{QStringLiteral("Harness CA")});
    EXPECT_FALSE(cert.isSelfSigned());
    EXPECT_FALSE(Extension(cert, QStringLiteral("basicConstraints")).value(QStringLiteral("ca"), true).toBool());
    EXPECT_EQ(ExtensionList(cert, QStringLiteral("extendedKeyUsage")), QStringList{QStringLiteral("TLS Web Server Authentication")});
    EXPECT_TRUE(KeyMatches(leaf));
    EXPECT_NE(leaf.KeyPem, ca.KeyPem);

    const TTestCert client = MakeLeaf(ca, QStringLiteral("alice"), {}, from, to, true);
    const QSslCertificate clientCert = Cert(client);
    EXPECT_TRUE(clientCert.subjectAlternativeNames().isEmpty());
    EXPECT_TRUE(ExtensionList(clientCert, QStringLiteral("extendedKeyUsage"))
                    .contains(QStringLiteral("TLS Web Client Authentication")));
    for (const QSslCertificateExtension& extension : clientCert.extensions())
        EXPECT_NE(extension.name(), QStringLiteral("subjectAltName"));
}

TEST(TestCertificates, ChainVerifiesOnlyWithTheCA)
{
    const TTestCert ca = MakeCA(QStringLiteral("Harness CA"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QSslCertificate leaf = Cert(MakeLeaf(ca, QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                               now.addSecs(-60), now.addDays(1)));
    {
        TTrusting trust({Cert(ca)});
        EXPECT_TRUE(QSslCertificate::verify({leaf}, QStringLiteral("localhost")).isEmpty());
        EXPECT_TRUE(Errors(QSslCertificate::verify({leaf}, QStringLiteral("other.example")))
                        .contains(QSslError::HostNameMismatch));
    }
    {
        // Another CA with the very same name does not do.
        TTrusting trust({Cert(MakeCA(QStringLiteral("Harness CA")))});
        EXPECT_FALSE(QSslCertificate::verify({leaf}, QStringLiteral("localhost")).isEmpty());
    }
}

TEST(TestCertificates, ValidityWindowInThePastOrFuture)
{
    const TTestCert ca = MakeCA(QStringLiteral("Harness CA"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QSslCertificate expired = Cert(MakeLeaf(ca, QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                                  now.addYears(-2), now.addYears(-1)));
    const QSslCertificate future = Cert(MakeLeaf(ca, QStringLiteral("localhost"), {QStringLiteral("localhost")},
                                                 now.addYears(1), now.addYears(2)));
    EXPECT_EQ(expired.expiryDate(), Seconds(now.addYears(-1)));
    EXPECT_EQ(future.effectiveDate(), Seconds(now.addYears(1)));
    TTrusting trust({Cert(ca)});
    EXPECT_EQ(Errors(QSslCertificate::verify({expired}, QStringLiteral("localhost"))),
              QList<QSslError::SslError>{QSslError::CertificateExpired});
    EXPECT_EQ(Errors(QSslCertificate::verify({future}, QStringLiteral("localhost"))),
              QList<QSslError::SslError>{QSslError::CertificateNotYetValid});
}

TEST(TestCertificates, SelfSignedIsNotTrusted)
{
    const TTestCert self = MakeSelfSigned(QStringLiteral("localhost"), {QStringLiteral("localhost")});
    ASSERT_FALSE(self.IsNull());
    const QSslCertificate cert = Cert(self);
    EXPECT_TRUE(cert.isSelfSigned());
    EXPECT_FALSE(Extension(cert, QStringLiteral("basicConstraints")).value(QStringLiteral("ca"), true).toBool());
    EXPECT_TRUE(KeyMatches(self));
    TTrusting trust({Cert(MakeCA(QStringLiteral("Harness CA")))});
    EXPECT_TRUE(Errors(QSslCertificate::verify({cert}, QStringLiteral("localhost")))
                    .contains(QSslError::SelfSignedCertificate));
}

TEST(TestCertificates, WriteFileCreatesFolders)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a/b/c.pem"));
    ASSERT_TRUE(WriteFile(path, "pem data"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("pem data"));
    EXPECT_FALSE(WriteFile(QStringLiteral("/proc/zeph-cannot-write/x.pem"), "x"));
}
