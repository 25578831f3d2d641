/*
 * The CA is made once, when the fixture is constructed, and survives restarts. chooseCertificate
 * picks the server's certificate for each start, and readText reads a file from the current run
 * folder.
 */
#include "ServerFixture.h"

#include <QDateTime>
#include <QFile>

namespace zephtest {

TServerFixture::TServerFixture()
    : ca_(MakeCA(QStringLiteral("Zeph Test CA")))
{
}

QString TServerFixture::readText(const QString& name) const
{
    QFile file(path(name));
    if (!dir_ || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

bool TServerFixture::chooseCertificate(const QString& domain, const std::optional<TTestCert>& given)
{
    if (ca_.IsNull()) {
        error_ = QStringLiteral("the test CA could not be generated");
        return false;
    }
    if (given) {
        certificate_ = *given;
    } else {
        // Valid from an hour ago for 30 days, so small clock differences never make it not yet
        // valid. It covers the domain and its wildcard.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        certificate_ = MakeLeaf(ca_, domain, {domain, QStringLiteral("*.") + domain}, now.addSecs(-3600), now.addDays(30));
    }
    if (certificate_.IsNull()) {
        error_ = QStringLiteral("no certificate for %1").arg(domain);
        return false;
    }
    return true;
}

}  // namespace zephtest
