#include "Transport/CertificateCheck.h"

#include "XML/TextHelpers.h"

#include <QHostAddress>
#include <QUrl>

namespace zeph {

namespace {

template <class Attributes, class Value>
QString distinguishedName(const Attributes& attributes, Value value)
{
    // A "/" inside a value is written "\/", so that the line cannot be
    // read as holding a field it does not have.
    QString line;
    for (const QByteArray& attribute : attributes)
        for (QString v : value(attribute))
            line += u'/' + QString::fromLatin1(attribute) + u'=' +
                    v.replace(u'\\', QStringLiteral("\\\\")).replace(u'/', QStringLiteral("\\/"));
    return line;
}

// A DNS name in the form names are compared in: its ASCII (A-label) form,
// lower-cased, without a final dot. Empty when it is no usable name.
QString comparableName(const QString& name)
{
    QString n = name;
    if (n.endsWith(u'.'))
        n.chop(1);
    if (n.isEmpty())
        return QString();
    for (const QChar c : n)
        if (c.unicode() < 0x21 || c.unicode() == 0x7f)
            return QString();  // blanks, control characters, NUL: never a host name
    const QByteArray ace = QUrl::toAce(n);
    return ace.isEmpty() ? QString() : AsciiLower(QString::fromLatin1(ace));
}

// RFC 6125 6.4: the presented name equals the host, or it is a wildcard
// standing for exactly the left-most label of the host ("*.example.com"
// covers "chat.example.com", not "example.com" nor "a.b.example.com").
// Partial wildcards ("c*.example.com") and wildcards over fewer than two
// labels ("*.com") count for nothing.
bool presentedNameMatches(const QString& presented, const QString& host)
{
    if (presented.startsWith(u"*.")) {
        const QString base = comparableName(presented.mid(2));
        if (base.isEmpty() || !base.contains(u'.'))
            return false;
        const qsizetype dot = host.indexOf(u'.');
        return dot > 0 && host.mid(dot + 1) == base;
    }
    if (presented.contains(u'*'))
        return false;
    const QString name = comparableName(presented);
    return !name.isEmpty() && name == host;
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

bool CertificateMatchesHost(const QSslCertificate& c, const QString& serverName)
{
    const QMultiMap<QSsl::AlternativeNameEntryType, QString> altNames = c.subjectAlternativeNames();
    const QHostAddress address(serverName);
    if (!address.isNull()) {
        // An address is vouched for by an address entry only.
        for (const QString& entry : altNames.values(QSsl::IpAddressEntry))
            if (QHostAddress(entry).isEqual(address))
                return true;
        return false;
    }
    const QString host = comparableName(serverName);
    if (host.isEmpty())
        return false;
    // Names from the parsed certificate only: DNS entries when there are
    // any, otherwise each common name of the subject, compared whole.
    QStringList presented = altNames.values(QSsl::DnsEntry);
    if (presented.isEmpty())
        presented = c.subjectInfo(QSslCertificate::CommonName);
    for (const QString& name : std::as_const(presented))
        if (presentedNameMatches(name, host))
            return true;
    return false;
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

    for (const QSslError& e : chainErrors) {
        switch (e.error()) {
        case QSslError::HostNameMismatch:
            break;  // the TLS layer also takes common names beside DNS names; judged below
        case QSslError::CertificateExpired:
        case QSslError::CertificateNotYetValid:
            break;  // judged below from the dates themselves
        default:
            found(TCertificateReport::kUntrusted, e.errorString());
        }
    }

    if (!CertificateMatchesHost(certificate, serverName))
        found(TCertificateReport::kHostMismatch,
              QStringLiteral("Certificate does not match host: ") + SubjectLine(certificate));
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
