/*
 * Creates P-256 EC keys and X.509 v3 certificates in memory with OpenSSL and returns each one as
 * PEM text in a TTestCert. MakeCA, MakeLeafWithSubject and MakeSelfSigned fill a TRequest and pass
 * it to Issue. Issue sets the serial number, names, validity, extensions and subject alternative
 * names, then signs with SHA-256. Leaf certificates read their CA back from its PEM. OpenSSL
 * objects are held in unique_ptrs with TFree deleters, so every early return frees them. Failures
 * are logged through Fail and produce an empty TTestCert.
 */
#include "TestCertificates.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zephtest {

namespace {

// Turns a C free function into a deleter type, so each unique_ptr alias names its OpenSSL free
// function in the type.
template <typename T, void (*Free)(T*)>
struct TFree {
    void operator()(T* p) const { Free(p); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TKeyContext = std::unique_ptr<EVP_PKEY_CTX, TFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using TCert = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;
using TBigNum = std::unique_ptr<BIGNUM, TFree<BIGNUM, BN_free>>;
using TNames = std::unique_ptr<GENERAL_NAMES, TFree<GENERAL_NAMES, GENERAL_NAMES_free>>;
using TExtension = std::unique_ptr<X509_EXTENSION, TFree<X509_EXTENSION, X509_EXTENSION_free>>;

bool Fail(const char* what)
{
    // Only the oldest queued OpenSSL error is reported. The queue is then cleared so a later
    // failure does not report stale errors. With an empty queue, `text` stays empty.
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    qWarning("test certificate: %s failed: %s", what, text);
    // Always returns false, so it can end an `||` chain, as AddExtension does.
    return false;
}

TKey NewKey()
{
    // Returns null on any failure. The context is freed either way.
    TKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(context.get(), "P-256") <= 0 || EVP_PKEY_generate(context.get(), &key) <= 0) {
        Fail("EC key generation");
        return nullptr;
    }
    return TKey(key);
}

TCert ParseCert(const QByteArray& pem)
{
    // The memory BIO reads `pem`'s bytes in place; `pem` outlives the BIO within this call. A
    // parse failure returns a null pointer.
    TBio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return TCert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

TKey ParseKey(const QByteArray& pem)
{
    TBio bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    return TKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

QByteArray BioText(BIO* bio)
{
    char* data = nullptr;
    // `data` points into the BIO's own memory, so it is copied before the caller's TBio frees the
    // BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, static_cast<int>(size)) : QByteArray();
}

QByteArray CertPem(X509* cert)
{
    TBio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    return BioText(bio.get());
}

QByteArray KeyPem(EVP_PKEY* key)
{
    TBio bio(BIO_new(BIO_s_mem()));
    // The private key is written in plain text, with no cipher or passphrase.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return BioText(bio.get());
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    // The context gives the issuer and subject certificates, which `hash` and `keyid:always` read
    // key identifiers from. `-1` appends the extension at the end.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    TExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return (extension && X509_add_ext(cert, extension.get(), -1) == 1) || Fail(OBJ_nid2sn(nid));
}

bool AddSubjectAltNames(X509* cert, const QStringList& names)
{
    if (names.isEmpty())
        return true;
    TNames list(sk_GENERAL_NAME_new_null());
    if (!list)
        return Fail("subjectAltName");
    for (const QString& name : names) {
        GENERAL_NAME* entry = nullptr;
        if (QHostAddress(name).isNull()) {
            // Internationalised names go in as their ASCII form, like a CA would issue them.
            QByteArray ascii = name.startsWith(QLatin1String("*.")) ? "*." + QUrl::toAce(name.mid(2))
                                                                    : QUrl::toAce(name);
            // Names no registry would accept (tests of odd input) go in unchanged.
            if (ascii.isEmpty() || ascii == "*.")
                ascii = name.toUtf8();
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            entry = GENERAL_NAME_new();
            // Until `set0` succeeds, neither object is owned by anything else, so both are freed
            // here on failure.
            if (!text || !entry || ASN1_STRING_set(text, ascii.constData(), static_cast<int>(ascii.size())) != 1) {
                ASN1_IA5STRING_free(text);
                GENERAL_NAME_free(entry);
                return Fail("DNS name");
            }
            // `text` now belongs to `entry`, and after the push `entry` belongs to `list`. TNames
            // frees the whole list at the end.
            GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        } else {
            // Parses IPv4 or IPv6 text into address bytes.
            ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.toLatin1().constData());
            entry = GENERAL_NAME_new();
            if (!address || !entry) {
                ASN1_OCTET_STRING_free(address);
                GENERAL_NAME_free(entry);
                return Fail("IP address");
            }
            GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
        }
        if (!sk_GENERAL_NAME_push(list.get(), entry)) {
            GENERAL_NAME_free(entry);
            return Fail("subjectAltName");
        }
    }
    // The extension is encoded from `list`, which keeps ownership of the entries.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1 ||
           Fail("subjectAltName");
}

struct TRequest {
    // Entries go into the distinguished name in list order.
    QList<QPair<QString, QString>> Subject;  // in order: {"O", ...}, {"CN", ...}
    QStringList Names;
    QDateTime NotBefore;
    QDateTime NotAfter;
    bool IsCA = false;
    bool ClientAuth = false;
};

// Builds and signs a certificate for `key`; a null issuer makes it self-signed.
TTestCert Issue(const TRequest& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    TCert cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        Fail("X509_new");
        return {};
    }
    TBigNum serial(BN_new());
    // 127 random bits give a non-negative serial number below 2^127.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        Fail("serial number");
        return {};
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : request.Subject) {
        const QByteArray text = value.toUtf8();
        if (X509_NAME_add_entry_by_txt(subject, field.toLatin1().constData(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(text.constData()),
                                       static_cast<int>(text.size()), -1, 0) != 1) {
            Fail("subject");
            return {};
        }
    }
    // With no issuer, the certificate signs itself, so its issuer name is its own subject.
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(request.NotBefore.toSecsSinceEpoch())) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(request.NotAfter.toSecsSinceEpoch())) ||
        X509_set_pubkey(cert.get(), key) != 1) {
        Fail("certificate fields");
        return {};
    }
    // The subject key identifier is a hash of the certificate's own public key. The authority key
    // identifier is added only for issued certificates and is taken from the issuer.
    bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer)
        ok = ok && AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
    if (request.IsCA) {
        // CA certificates may sign certificates and CRLs and nothing else.
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // End-entity certificates are marked CA:FALSE. Client authentication is added to the
        // extended key usage only when asked for.
        ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(cert.get(), signer, NID_ext_key_usage,
                          request.ClientAuth ? "serverAuth,clientAuth" : "serverAuth");
        // A keyUsage without keyCertSign would make OpenSSL (and so Qt) no
        // longer see a self-signed certificate as issued by itself.
        if (issuer)
            ok = ok && AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyAgreement");
    }
    ok = ok && AddSubjectAltNames(cert.get(), request.Names);
    if (!ok)
        return {};
    // The issuer's key signs issued certificates; the certificate's own key signs self-signed
    // ones.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0) {
        Fail("X509_sign");
        return {};
    }
    // Holds both PEM texts. If either encoding failed, IsNull is checked so the error gets logged.
    TTestCert result{CertPem(cert.get()), KeyPem(key)};
    if (result.IsNull())
        Fail("PEM encoding");
    return result;
}

}  // namespace

TTestCert MakeCA(const QString& commonName)
{
    TKey key = NewKey();
    if (!key)
        return {};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    TRequest request;
    request.Subject = {{QStringLiteral("CN"), commonName}};
    // Valid from five years ago until ten years ahead, so clock skew between test machines does
    // not matter.
    request.NotBefore = now.addYears(-5);
    request.NotAfter = now.addYears(10);
    request.IsCA = true;
    return Issue(request, key.get(), nullptr, nullptr);
}

TTestCert MakeLeaf(const TTestCert& ca, const QString& commonName, const QStringList& names,
                   const QDateTime& notBefore, const QDateTime& notAfter, bool clientAuth)
{
    return MakeLeafWithSubject(ca, {{QStringLiteral("CN"), commonName}}, names, notBefore, notAfter, clientAuth);
}

TTestCert MakeLeafWithSubject(const TTestCert& ca, const QList<QPair<QString, QString>>& subject,
                              const QStringList& names, const QDateTime& notBefore, const QDateTime& notAfter,
                              bool clientAuth)
{
    // A TTestCert holds only PEM text, so the CA's certificate and key are parsed again on each
    // call.
    TCert issuer = ParseCert(ca.CertPem);
    TKey issuerKey = ParseKey(ca.KeyPem);
    if (!issuer || !issuerKey) {
        Fail("reading the CA");
        return {};
    }
    TKey key = NewKey();
    if (!key)
        return {};
    TRequest request;
    request.Subject = subject;
    request.Names = names;
    // Validity times are converted to UTC before Issue turns them into seconds since the epoch.
    request.NotBefore = notBefore.toUTC();
    request.NotAfter = notAfter.toUTC();
    request.ClientAuth = clientAuth;
    return Issue(request, key.get(), issuer.get(), issuerKey.get());
}

TTestCert MakeSelfSigned(const QString& commonName, const QStringList& names)
{
    TKey key = NewKey();
    if (!key)
        return {};
    const QDateTime now = QDateTime::currentDateTimeUtc();
    TRequest request;
    request.Subject = {{QStringLiteral("CN"), commonName}};
    request.Names = names;
    // Backdated one hour and valid for one year. IsCA stays false, and with no issuer no keyUsage
    // is added.
    request.NotBefore = now.addSecs(-3600);
    request.NotAfter = now.addYears(1);
    return Issue(request, key.get(), nullptr, nullptr);
}

bool WriteFile(const QString& path, const QByteArray& data)
{
    // Creates any missing parent folders first.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Succeeds only if every byte was written and the flush succeeded. Opening with Truncate
    // replaces any existing content.
    return file.write(data) == data.size() && file.flush();
}

}  // namespace zephtest
