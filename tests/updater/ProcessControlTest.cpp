// Ending the client: only a process running the program folder's client,
// first given time, then asked, then forced; never anything else.
#include "ProcessControl.h"
#include "ServerProcess.h"
#include "UpdateFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

using namespace zeph;
using namespace zephtest;

namespace {

// Short enough for a test, long enough for a busy machine to deliver signals.
const TEndTimes kQuick{300, 3000, 10000};

class ProcessControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.filePath(QStringLiteral("program"));
        elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir().mkpath(elsewhere));
        client = folder + QStringLiteral("/zeph");
        ASSERT_TRUE(QFile::copy(shell(), client));
        executable = QFileInfo(client).canonicalFilePath();
    }

    void TearDown() override
    {
        for (auto& p : processes) {
            p->kill();
            p->waitForFinished(5000);
        }
    }

    static QString shell() { return QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath(); }

    // Runs `program` with a shell script; it waits for a line on its input.
    QProcess* start(const QString& program, const QString& script)
    {
        processes.push_back(std::make_unique<QProcess>());
        QProcess* p = processes.back().get();
        p->start(program, {QStringLiteral("-c"), script});
        EXPECT_TRUE(p->waitForStarted(10000));
        // The shell has set up its traps once it has said so.
        EXPECT_TRUE(p->waitForReadyRead(10000));
        return p;
    }

    TEndResult end(qint64 pid, const TEndTimes& times = kQuick)
    {
        return EndClientProcess(pid, executable, times, [this](const QString& line) { log << line; });
    }

    QTemporaryDir dir;
    QString folder;
    QString elsewhere;
    QString client;
    QString executable;
    QStringList log;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ProcessControl, AClientThatLeavesByItselfIsOnlyWaitedFor)
{
    // The shell runs sleep as a child and ends after it.
    QProcess* p = start(client, QStringLiteral("echo ready; sleep 0.5; exit 0"));
    EXPECT_EQ(end(p->processId(), {20000, 3000, 10000}), TEndResult::Ended);
    EXPECT_FALSE(log.join(u'\n').contains(u"asking")) << log.join(u'\n').toStdString();
}

TEST_F(ProcessControl, AClientThatStaysIsAskedToEnd)
{
    QProcess* p = start(client, QStringLiteral("echo ready; read line"));
    EXPECT_EQ(end(p->processId()), TEndResult::Ended);
    ASSERT_TRUE(p->waitForFinished(5000));
    EXPECT_EQ(p->exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(log.join(u'\n').contains(u"is asked to end"));
    EXPECT_FALSE(log.join(u'\n').contains(u"killing"));
}

TEST_F(ProcessControl, AClientThatIgnoresTheRequestIsKilled)
{
    QProcess* p = start(client, QStringLiteral("trap '' TERM; echo ready; read line"));
    EXPECT_EQ(end(p->processId()), TEndResult::Ended);
    EXPECT_TRUE(log.join(u'\n').contains(u"killing")) << log.join(u'\n').toStdString();
    ASSERT_TRUE(p->waitForFinished(5000));
}

TEST_F(ProcessControl, OtherProcessesAreLeftAlone)
{
    // A process of another program, and the same program under the same
    // name in another folder.
    QProcess* foreign = start(shell(), QStringLiteral("echo ready; read line"));
    const QString copy = elsewhere + QStringLiteral("/zeph");
    ASSERT_TRUE(QFile::copy(shell(), copy));
    QProcess* lookalike = start(copy, QStringLiteral("echo ready; read line"));
    EXPECT_EQ(end(foreign->processId()), TEndResult::Refused);
    EXPECT_EQ(end(lookalike->processId()), TEndResult::Refused);
    EXPECT_EQ(end(::getpid()), TEndResult::Refused);
    EXPECT_TRUE(ProcessAlive(foreign->processId()));
    EXPECT_TRUE(ProcessAlive(lookalike->processId()));
    EXPECT_TRUE(log.join(u'\n').contains(u"left alone"));

    // The walk ends this folder's client only.
    QProcess* ours = start(client, QStringLiteral("echo ready; read line"));
    log.clear();
    EXPECT_EQ(EndClientProcesses(executable, kQuick, [this](const QString& line) { log << line; }), 1);
    ASSERT_TRUE(ours->waitForFinished(5000));
    EXPECT_TRUE(ProcessAlive(foreign->processId()));
    EXPECT_TRUE(ProcessAlive(lookalike->processId()));
    EXPECT_EQ(EndClientProcesses(executable, kQuick, {}), 0);
}

TEST_F(ProcessControl, AClientThatBecomesAnotherProgramIsLeftAlone)
{
    // The id stays the same, but what runs under it is no longer the client
    // by the time a signal would go.
    const QString sleeper = QFileInfo(QStringLiteral("/bin/sleep")).canonicalFilePath();
    struct TCase {
        const char* What;
        const char* Script;
        bool AtOnce;  // it becomes the other program as soon as it reads a line
    };
    const TCase cases[] = {
        {"before it is asked to end", "echo ready; read line; exec /bin/sleep 60", true},
        {"when it is asked to end", "trap 'exec /bin/sleep 60' TERM; echo ready; while :; do sleep 0.1; done", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        QProcess* p = start(client, QString::fromLatin1(c.Script));
        const qint64 pid = p->processId();
        log.clear();
        const auto result = EndClientProcess(pid, executable, kQuick, [&](const QString& line) {
            log << line;
            if (!c.AtOnce || !line.contains(u"still running"))
                return;
            p->write("go\n");
            p->waitForBytesWritten(5000);
            const QDeadlineTimer deadline(10000);
            while (!deadline.hasExpired() && ProcessExecutable(pid) != sleeper)
                QThread::msleep(20);
        });
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && ProcessExecutable(pid) != sleeper)
            QThread::msleep(20);
        EXPECT_EQ(result, TEndResult::Refused) << log.join(u'\n').toStdString();
        EXPECT_EQ(ProcessExecutable(pid), sleeper) << log.join(u'\n').toStdString();
        EXPECT_TRUE(ProcessAlive(pid));
    }
}

TEST_F(ProcessControl, AProcessThatIsGoneNeedsNothing)
{
    QProcess* p = start(client, QStringLiteral("echo ready"));
    const qint64 pid = p->processId();
    ASSERT_TRUE(p->waitForFinished(5000));
    EXPECT_EQ(end(pid), TEndResult::NotRunning);
    EXPECT_EQ(end(0), TEndResult::Refused);
    EXPECT_TRUE(ProcessExecutable(pid).isEmpty());
    EXPECT_EQ(ProcessExecutable(::getpid()), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
}

}  // namespace
