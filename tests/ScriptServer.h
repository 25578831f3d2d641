// Runs one of the project's scripted test servers (scripts/test-servers) and
// learns its port from the "READY <port>" line it prints.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

class ScriptServer {
public:
    ~ScriptServer() { Stop(); }

    // Runs the script under python3 and waits up to 5 s for it to start and 10 s for its first
    // output. It returns false on a timeout, on a first line not beginning "READY ", or on port 0.
    bool Start(const QString& script, const QStringList& args)
    {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments(QStringList{QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/") + script} + args);
        // The script's stderr goes to a file in the temporary folder, which Log() reads back.
        process_.setStandardErrorFile(log_.filePath(QStringLiteral("stderr.log")));
        process_.start();
        if (!process_.waitForStarted(5000))
            return false;
        if (!process_.waitForReadyRead(10000))
            return false;
        const QByteArray line = process_.readLine().trimmed();
        if (!line.startsWith("READY "))
            return false;
        // Example: "READY 40123" gives 40123. Text after the space that is not a number gives
        // toUInt's 0, so Start returns false.
        port_ = quint16(line.mid(6).toUInt());
        return port_ != 0;
    }

    // The HTTP polling gateway, relaying to a c2s port on 127.0.0.1; `extra`
    // goes on its command line ("--tls-cert", ... for https).
    bool StartPollingGateway(quint16 targetPort, const QString& fault = QStringLiteral("none"),
                             const QStringList& extra = {})
    {
        // The script is given listen port 0. The port it actually uses comes back through the
        // READY line into Port().
        return Start(QStringLiteral("polling_gateway.py"),
                     QStringList{QStringLiteral("--listen-port"), QStringLiteral("0"), QStringLiteral("--target-host"),
                                 QStringLiteral("127.0.0.1"), QStringLiteral("--target-port"),
                                 QString::number(targetPort), QStringLiteral("--fault"), fault} +
                         extra);
    }

    void Stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        // The process is asked to end first. It is killed only if it has not finished within 3 s.
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    quint16 Port() const { return port_; }

    QString Log() const
    {
        QFile f(log_.filePath(QStringLiteral("stderr.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QProcess process_;
    QTemporaryDir log_;
    quint16 port_ = 0;
};
