// Judges the server's certificate after the TLS handshake: the chain against
// the trusted roots, the server's name, and the validity dates. A problem
// does not end the connection; it is reported so that the user can decide.
#pragma once

#include "XML/XMLTag.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

namespace zeph {

struct TCertificateReport {
    enum : int { kGood = 0, kHostMismatch = 1, kNotYetValid = 2, kExpired = 3, kUntrusted = 4 };

    int Problem = kGood;  // the last problem found
    QString Text;         // its text
    QSslCertificate Certificate;

    // The "ssl" element: the problem's text, with the certificate's MD5
    // "fingerprint" and, to say which certificate it is, its SHA-256
    // fingerprint, subject, issuer and validity.
    TXMLTagPtr SslElement() const;
};

// `chainErrors`: what the TLS layer found while verifying the chain and the
// name (RFC 6125, against `serverName`).
TCertificateReport CheckServerCertificate(const QSslCertificate& certificate, const QString& serverName,
                                          const QList<QSslError>& chainErrors,
                                          const QDateTime& now = QDateTime::currentDateTimeUtc());

// Whether the certificate names `serverName` (RFC 6125): by its DNS
// subjectAltNames when it has any, otherwise by the common names of its
// parsed subject; an address only by an IP subjectAltName. Internationalised
// names compare in their ASCII form, letters without regard to case.
bool CertificateMatchesHost(const QSslCertificate& certificate, const QString& serverName);

// "/C=../O=../CN=.." as the certificate's subject line, for showing only;
// "/" and "\" inside a value are escaped with "\".
QString SubjectLine(const QSslCertificate& certificate);
QString IssuerLine(const QSslCertificate& certificate);
// Upper-case hexadecimal pairs separated by ":".
QString Fingerprint(const QSslCertificate& certificate, QCryptographicHash::Algorithm algorithm);

}  // namespace zeph
