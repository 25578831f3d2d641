#include "Transport/CertificateCheck.h"

#include "XML/TextHelpers.h"

namespace zeph {

namespace {

template <class Attributes, class Value>
QString distinguishedName(const Attributes& attributes, Value value)
{
    QString line;
    for (const QByteArray& attribute : attributes)
        for (const QString& v : value(attribute))
            line += u'/' + QString::fromLatin1(attribute) + u'=' + v;
    return line;
}

QString localTime(const QDateTime& t)
{
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

}  // namespace

QString SubjectLine(const QSslCertificate& c)
{
    return distinguishedName(c.subjectInfoAttributes(), [&](const QByteArray& a) { return c.subjectInfo(a); });
}

QString IssuerLine(const QSslCertificate& c)
{
    return distinguishedName(c.issuerInfoAttributes(), [&](const QByteArray& a) { return c.issuerInfo(a); });
}

QString Fingerprint(const QSslCertificate& c, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(c.digest(algorithm).toHex(':').toUpper());
}

TCertificateReport CheckServerCertificate(const QSslCertificate& certificate, const QString& serverName,
                                          const QList<QSslError>& chainErrors, const QDateTime& now)
{
    TCertificateReport report;
    report.Certificate = certificate;
    const auto found = [&](int problem, const QString& text) {
        report.Problem = problem;
        report.Text = text;
    };
    if (certificate.isNull()) {
        found(TCertificateReport::kUntrusted, QStringLiteral("The server sent no certificate"));
        return report;
    }

    bool nameMatchesAltNames = true;
    for (const QSslError& e : chainErrors) {
        switch (e.error()) {
        case QSslError::HostNameMismatch:
            nameMatchesAltNames = false;
            break;
        case QSslError::CertificateExpired:
        case QSslError::CertificateNotYetValid:
            break;  // judged below from the dates themselves
        default:
            found(TCertificateReport::kUntrusted, e.errorString());
        }
    }

    // The common name in the subject, or any name RFC 6125 accepts.
    const QString subject = SubjectLine(certificate);
    const QString wanted = QStringLiteral("cn=") + AsciiLower(serverName);
    bool commonNameMatches = false;
    for (const QString& part : subject.split(u'/', Qt::SkipEmptyParts))
        commonNameMatches = commonNameMatches || AsciiLower(part) == wanted;
    if (!commonNameMatches && !nameMatchesAltNames)
        found(TCertificateReport::kHostMismatch, QStringLiteral("Certificate does not match host: ") + subject);
    if (certificate.effectiveDate() > now)
        found(TCertificateReport::kNotYetValid,
              QStringLiteral("Certificate not valid until ") + localTime(certificate.effectiveDate()));
    if (certificate.expiryDate() < now)
        found(TCertificateReport::kExpired,
              QStringLiteral("Certificate expired on ") + localTime(certificate.expiryDate()));
    return report;
}

TXMLTagPtr TCertificateReport::SslElement() const
{
    TXMLTagPtr ssl = TXMLTag::Create(QStringLiteral("ssl"), Text);
    ssl->SetAttribute(QStringLiteral("fingerprint"), Fingerprint(Certificate, QCryptographicHash::Md5));
    ssl->SetAttribute(QStringLiteral("sha256"), Fingerprint(Certificate, QCryptographicHash::Sha256));
    ssl->SetAttribute(QStringLiteral("subject"), SubjectLine(Certificate));
    ssl->SetAttribute(QStringLiteral("issuer"), IssuerLine(Certificate));
    ssl->SetAttribute(QStringLiteral("notbefore"), Certificate.effectiveDate().toUTC().toString(Qt::ISODate));
    ssl->SetAttribute(QStringLiteral("notafter"), Certificate.expiryDate().toUTC().toString(Qt::ISODate));
    ssl->SetAttribute(QStringLiteral("problem"), QString::number(Problem));
    return ssl;
}

}  // namespace zeph
