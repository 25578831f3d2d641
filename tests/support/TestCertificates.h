// Certificates made on the fly for TLS tests: a private CA, leaves it signs
// (for any host names and any validity window, past or future) and
// self-signed leaves. Keys are EC P-256, signatures SHA-256, all PEM.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace zephtest {

struct TTestCert {
    QByteArray CertPem;
    QByteArray KeyPem;  // PKCS#8
    bool IsNull() const { return CertPem.isEmpty() || KeyPem.isEmpty(); }
};

// Self-signed CA (basicConstraints CA:TRUE, keyUsage keyCertSign, cRLSign),
// valid from five years ago to ten years ahead so that it covers every
// leaf window the tests use.
TTestCert MakeCA(const QString& commonName);

// A leaf signed by `ca`. Each entry of `names` that parses as an IP address
// becomes an IP subjectAltName, every other entry a DNS one; no names means
// no subjectAltName extension at all. extendedKeyUsage is serverAuth, plus
// clientAuth when asked. Times are taken as UTC.
TTestCert MakeLeaf(const TTestCert& ca, const QString& commonName, const QStringList& names,
                   const QDateTime& notBefore, const QDateTime& notAfter, bool clientAuth = false);

// The same with a subject of the caller's making: the entries in order, each
// a field ("CN", "O", ...) and its value, values taken as they are (a "/"
// or "=" inside one stays part of it).
TTestCert MakeLeafWithSubject(const TTestCert& ca, const QList<QPair<QString, QString>>& subject,
                              const QStringList& names, const QDateTime& notBefore, const QDateTime& notAfter,
                              bool clientAuth = false);

// A self-signed end-entity certificate (CA:FALSE), valid from an hour ago
// to a year ahead: what a server presents when nobody vouches for it.
TTestCert MakeSelfSigned(const QString& commonName, const QStringList& names);

// Writes `data` to `path`, creating the parent folders.
bool WriteFile(const QString& path, const QByteArray& data);

}  // namespace zephtest
