#include "UpdateServer.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QThread>

namespace zephtest {

bool TUpdateServer::Start(const QString& root, const TOptions& options)
{
    Stop();
    port_ = 0;
    dir_ = MakeTempDir(QStringLiteral("zeph-update-server"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!dir_ || !chooseCertificate(QStringLiteral("localhost"),
                                    MakeLeaf(ca_, QStringLiteral("localhost"),
                                             {QStringLiteral("localhost"), QStringLiteral("127.0.0.1")},
                                             now.addSecs(-3600), now.addDays(30))))
        return false;
    if (!WriteFile(CAFile(), ca_.CertPem) || !WriteFile(path(QStringLiteral("cert.pem")), certificate_.CertPem) ||
        !WriteFile(path(QStringLiteral("key.pem")), certificate_.KeyPem)) {
        error_ = QStringLiteral("cannot write the certificates");
        return false;
    }
    TServerProcess::TOptions run;
    run.LogFile = path(QStringLiteral("server.log"));
    const QStringList args{QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/update_server.py"),
                           QStringLiteral("--root"), root,
                           QStringLiteral("--cert"), path(QStringLiteral("cert.pem")),
                           QStringLiteral("--key"), path(QStringLiteral("key.pem")),
                           QStringLiteral("--fault"), options.Fault,
                           QStringLiteral("--fault-path"), options.FaultPath,
                           QStringLiteral("--stall-after"), QString::number(options.StallAfter)};
    if (!process_.Start(QStringLiteral("/usr/bin/python3"), args, run)) {
        error_ = process_.LastError();
        return false;
    }
    static const QRegularExpression ready(QStringLiteral("^READY (\\d+)$"), QRegularExpression::MultilineOption);
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && process_.IsRunning()) {
        const QRegularExpressionMatch m = ready.match(process_.LogText());
        if (m.hasMatch()) {
            port_ = quint16(m.captured(1).toUInt());
            return true;
        }
        QThread::msleep(20);
    }
    error_ = QStringLiteral("the update server did not start:\n") + process_.LogTail();
    process_.Stop();
    return false;
}

QString TUpdateServer::BaseUrl() const { return QStringLiteral("https://127.0.0.1:%1/").arg(port_); }

}  // namespace zephtest
