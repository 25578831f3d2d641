/*
 * Runs a Python peer script as a child process and talks to it line by line. A slot on standard
 * output appends each complete line to lines_. WaitLine consumes those lines in order through the
 * cursor next_, while Saw and CountLines scan the whole list. Start waits for READY before tests
 * call Send or Ask, and Stop, which the destructor also runs, ends the script.
 */
#include "PeerProcess.h"

#include "EventLoop.h"
#include "ProsodyServer.h"

#include <QFile>

namespace zephtest {

namespace {

QString StderrLog(const QTemporaryDir& dir)
{
    return dir.filePath(QStringLiteral("stderr.log"));
}

}  // namespace

TPeerProcess::TPeerProcess()
{
    // Only complete lines are taken here, and a partial line stays in the QProcess buffer until
    // its newline arrives; trimmed() removes that newline and any surrounding spaces.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
        while (process_.canReadLine())
            lines_ << QString::fromUtf8(process_.readLine()).trimmed();
    });
}

TPeerProcess::~TPeerProcess()
{
    Stop();
}

bool TPeerProcess::Start(const TProsodyServer& server, const QString& script, const QString& jid,
                         const QString& password, const QStringList& extra)
{
    process_.setStandardErrorFile(StderrLog(log_));
    process_.start(QStringLiteral("/usr/bin/python3"),
                   QStringList{QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/") + script,
                               QStringLiteral("--jid"), jid, QStringLiteral("--password"), password,
                               QStringLiteral("--port"), QString::number(server.C2SPort()),
                               QStringLiteral("--cafile"), server.CAFile()} +
                       extra);
    // A null line means the script exited, or printed no READY within 30 seconds.
    return !WaitLine(QStringLiteral("READY"), 30000).isNull();
}

void TPeerProcess::Send(const QString& command)
{
    process_.write((command + u'\n').toUtf8());
    process_.waitForBytesWritten(1000);
}

QString TPeerProcess::WaitLine(const QString& prefix, int timeoutMs)
{
    QString found;
    WaitFor(
        [&] {
            // next_ also moves past lines that do not match, so a later WaitLine never sees them
            // again, though Saw and CountLines still count them.
            for (; next_ < lines_.size(); ++next_) {
                if (lines_[next_].startsWith(prefix)) {
                    found = lines_[next_++];
                    return true;
                }
            }
            // Stopping the wait once the peer has exited avoids sitting out the full timeout;
            // found stays null in that case.
            return process_.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

QString TPeerProcess::Ask(const QString& command, const QString& answer)
{
    Send(command);
    const QString line = WaitLine(answer);
    // With answer "ID", the line "ID 42" gives "42"; a null line is passed on unchanged.
    return line.isNull() ? line : line.mid(answer.size()).trimmed();
}

bool TPeerProcess::Saw(const QString& prefix) const
{
    return CountLines(prefix) > 0;
}

int TPeerProcess::CountLines(const QString& prefix) const
{
    int n = 0;
    for (const QString& line : lines_)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

void TPeerProcess::Stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    Send(QStringLiteral("quit"));
    // The script gets five seconds to quit cleanly, then SIGTERM and three more seconds before it
    // is killed.
    if (!process_.waitForFinished(5000)) {
        process_.terminate();
        if (!process_.waitForFinished(3000))
            process_.kill();
    }
}

QString TPeerProcess::Log() const
{
    QFile f(StderrLog(log_));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace zephtest
