// The whole update in a real install folder: the built zeph, started from a
// copy with a `portable` file and site settings naming the HTTPS test server
// and a test key, finds an update published by mkupdate, fetches it and
// hands over; zeph-update ends it, installs and starts zeph again. The new
// zeph is the built one with an extra section, so old and new differ by
// digest and by what /proc says the running process executes.
#include "ProcessControl.h"
#include "ServerProcess.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace zeph;
using namespace zephtest;

namespace {

constexpr int kWaitMs = 90000;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        install = dir.filePath(u"install"_qs);
        tree = dir.filePath(u"tree"_qs);
        served = dir.filePath(u"served"_qs);
        for (const QString& folder : {install, tree, install + u"/Languages"_qs, tree + u"/Languages"_qs})
            ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZEPH_BINARY), install + u"/zeph"_qs));
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZEPH_UPDATER_BINARY), install + u"/zeph-update"_qs));
        for (const char* language : {"English.lng", "Chinese.lng"}) {
            const QString name = u"/Languages/"_qs + QString::fromLatin1(language);
            ASSERT_TRUE(QFile::copy(QStringLiteral(ZEPH_ASSETS_DIR) + name, install + name));
            ASSERT_TRUE(QFile::copy(QStringLiteral(ZEPH_ASSETS_DIR) + name, tree + name));
        }
        ASSERT_TRUE(WriteAll(install + u"/portable"_qs, ""));
        ASSERT_TRUE(WriteAll(install + u"/readme.txt"_qs, "old readme"));

        // The new version: zeph with a section of its own, a new readme, skins.
        ASSERT_TRUE(WriteAll(dir.filePath(u"marker"_qs), "zeph update test build"));
        QString out;
        ASSERT_TRUE(RunTool(u"objcopy"_qs, {u"--add-section"_qs, u".zeph_update_test="_qs + dir.filePath(u"marker"_qs),
                                            install + u"/zeph"_qs, tree + u"/zeph"_qs},
                            &out)) << out.toStdString();
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZEPH_UPDATER_BINARY), tree + u"/zeph-update"_qs));
        ASSERT_TRUE(WriteAll(tree + u"/readme.txt"_qs, "new readme"));
        ASSERT_TRUE(WriteAll(tree + u"/Skins/US/main.skin"_qs, "the US skin"));
        ASSERT_TRUE(WriteAll(tree + u"/Skins/US/images/logo.png"_qs, "a logo"));
        keyFile = dir.filePath(u"test.key"_qs);
        ASSERT_TRUE(WriteAll(keyFile, signer.Key.PrivatePem));
        newZeph = DigestHex(TDigestKind::SHA256, ReadAll(tree + u"/zeph"_qs));
        oldZeph = DigestHex(TDigestKind::SHA256, ReadAll(install + u"/zeph"_qs));
        ASSERT_NE(newZeph, oldZeph);
    }

    void TearDown() override
    {
        for (qint64 pid : started)
            endProcess(pid);
    }

    // Publishes the tree with mkupdate and serves it.
    void publish(quint64 serial, const TUpdateServer::TOptions& options = {})
    {
        QDir(served).removeRecursively();
        QString out;
        ASSERT_TRUE(RunTool(QStringLiteral(ZEPH_MKUPDATE_BINARY),
                            {u"--key"_qs, keyFile, u"--serial"_qs, QString::number(serial), tree, served}, &out))
            << out.toStdString();
        ASSERT_TRUE(server.Start(served, options)) << server.LastError().toStdString();
        siteSettings(server.BaseUrl());
    }

    void siteSettings(const QString& url)
    {
        ASSERT_TRUE(WriteAll(install + u"/US.ini"_qs, "[im]\nhost=localhost\nserver=localhost\n[update]\nurl=" +
                                                          url.toUtf8() + "\npubkey=" + signer.PublicText().toLatin1() + "\n"));
    }

    static QProcessEnvironment environment()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
        return env;
    }

    // Starts the installed zeph as a user would (plus the test CA).
    void startZeph(QProcess& zeph)
    {
        zeph.setProcessEnvironment(environment());
        zeph.setWorkingDirectory(install);
        zeph.setProcessChannelMode(QProcess::MergedChannels);
        zeph.start(install + u"/zeph"_qs, {u"--ca-file"_qs, server.CAFile()});
        ASSERT_TRUE(zeph.waitForStarted(10000));
    }

    int runUpdater(const QStringList& args)
    {
        QProcess updater;
        updater.setProcessEnvironment(environment());
        updater.start(install + u"/zeph-update"_qs, args);
        EXPECT_TRUE(updater.waitForFinished(kWaitMs));
        return updater.exitCode();
    }

    QString updaterLog() const { return QString::fromUtf8(ReadAll(install + u"/zeph-update.log"_qs)); }

    // The process id of the n-th start of zeph by the updater (1-based).
    qint64 waitForRestart(int n)
    {
        static const QRegularExpression line(QStringLiteral("started (\\S+)/zeph \\(process (\\d+)\\)"));
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            auto it = line.globalMatch(updaterLog());
            for (int seen = 0; it.hasNext();) {
                const auto m = it.next();
                if (++seen == n) {
                    started << m.captured(2).toLongLong();
                    return started.last();
                }
            }
            QThread::msleep(100);
        }
        ADD_FAILURE() << "zeph was not started again:\n" << updaterLog().toStdString();
        return 0;
    }

    // What the process runs, once it has had time to start running it.
    QString executableOf(qint64 pid)
    {
        const QString zeph = QFileInfo(install + u"/zeph"_qs).canonicalFilePath();
        QDeadlineTimer deadline(10000);
        QString exe;
        while (!deadline.hasExpired() && (exe = ProcessExecutable(pid)) != zeph)
            QThread::msleep(50);
        return exe;
    }

    static void endProcess(qint64 pid)
    {
        if (pid <= 0 || !ProcessAlive(pid))
            return;
        ::kill(pid_t(pid), SIGTERM);
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired() && ProcessAlive(pid))
            QThread::msleep(50);
        if (ProcessAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
        ::waitpid(pid_t(pid), nullptr, WNOHANG);  // ours when the harness adopted it
    }

    QString digestOf(const QString& name) const { return DigestHex(TDigestKind::SHA256, ReadAll(install + u'/' + name)); }

    QTemporaryDir dir;
    QString install;
    QString tree;
    QString served;
    QString keyFile;
    QString newZeph;
    QString oldZeph;
    TSigner signer;
    TUpdateServer server;
    QList<qint64> started;
};

TEST_F(EndToEnd, ZephFindsFetchesAndHandsOverAndTheNewOneRuns)
{
    publish(100);
    QProcess zeph;
    startZeph(zeph);
    ASSERT_TRUE(zeph.waitForFinished(kWaitMs)) << "zeph did not hand over";
    const QString output = QString::fromUtf8(zeph.readAll());
    EXPECT_EQ(zeph.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(zeph.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(u"started the updater"_qs)) << output.toStdString();

    const qint64 pid = waitForRestart(1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(executableOf(pid), QFileInfo(install + u"/zeph"_qs).canonicalFilePath());
    EXPECT_EQ(digestOf(u"zeph"_qs), newZeph) << updaterLog().toStdString();
    // The running process is the new file, not the old one it replaced.
    EXPECT_EQ(DigestHex(TDigestKind::SHA256, ReadAll(u"/proc/"_qs + QString::number(pid) + u"/exe"_qs)), newZeph);
    EXPECT_EQ(ModeOf(install + u"/zeph"_qs), ModeOf(QStringLiteral(ZEPH_BINARY)));
    EXPECT_EQ(ReadAll(install + u"/readme.txt"_qs), "new readme");
    EXPECT_EQ(ReadAll(install + u"/Skins/US/main.skin"_qs), "the US skin");
    EXPECT_EQ(ReadAll(install + u"/Skins/US/images/logo.png"_qs), "a logo");
    EXPECT_EQ(ReadAll(install + u"/Update.txt"_qs), ReadAll(served + u"/Update.txt"_qs));
    EXPECT_EQ(ReadAll(install + u"/Update.txt.sig"_qs), ReadAll(served + u"/Update.txt.sig"_qs));
    EXPECT_TRUE(QDir(install + u"/Update"_qs).isEmpty());
    const QString log = updaterLog();
    EXPECT_TRUE(log.contains(u"has ended"_qs)) << log.toStdString();
    EXPECT_TRUE(log.contains(u"installed update 100"_qs)) << log.toStdString();
    EXPECT_TRUE(log.contains(u"archive Skins_US.dir"_qs)) << log.toStdString();
    EXPECT_FALSE(log.contains(u"is asked to end"_qs)) << "zeph ended by itself";
}

TEST_F(EndToEnd, ATargetThatCannotBeReplacedLeavesTheOldZephRunning)
{
    publish(100);
    ASSERT_TRUE(WriteAll(install + u"/Skins/US/main.skin/in-the-way.txt"_qs, "a folder where a file goes"));
    const auto before = Snapshot(install);
    QProcess zeph;
    startZeph(zeph);
    ASSERT_TRUE(zeph.waitForFinished(kWaitMs));
    const qint64 pid = waitForRestart(1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(executableOf(pid), QFileInfo(install + u"/zeph"_qs).canonicalFilePath());
    EXPECT_EQ(digestOf(u"zeph"_qs), oldZeph);
    EXPECT_EQ(DigestHex(TDigestKind::SHA256, ReadAll(u"/proc/"_qs + QString::number(pid) + u"/exe"_qs)), oldZeph);
    EXPECT_TRUE(updaterLog().contains(u"rolled back"_qs)) << updaterLog().toStdString();
    EXPECT_EQ(ReadAll(install + u"/Update.failed"_qs), "100\n");
    // Apart from what the runs write for the user, the folder is as it was.
    auto after = Snapshot(install);
    for (const QString& own : after.keys())
        if (!before.contains(own) && (own.startsWith(u"Update"_qs) || own.endsWith(u".log"_qs) || own.endsWith(u".xml"_qs) ||
                                      own.startsWith(u"."_qs) || own.startsWith(u"tmp"_qs) || own.endsWith(u".key"_qs)))
            after.remove(own);
    EXPECT_EQ(SnapshotDiff(before, after), "");
}

TEST_F(EndToEnd, AZephThatDoesNotLeaveIsEndedByItsId)
{
    // This zeph finds no update (nobody serves one) and keeps running.
    publish(100);
    QProcess zeph;
    siteSettings(u"https://127.0.0.1:1/"_qs);
    startZeph(zeph);
    QString output;
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired() && !output.contains(u"no update"_qs)) {
        zeph.waitForReadyRead(200);
        output += QString::fromUtf8(zeph.readAll());
    }
    ASSERT_TRUE(output.contains(u"no update"_qs)) << output.toStdString();
    ASSERT_EQ(zeph.state(), QProcess::Running);
    ASSERT_TRUE(RunTool(u"cp"_qs, {u"-r"_qs, served, install + u"/Update"_qs}));

    const QString client = install + u"/zeph"_qs;
    EXPECT_EQ(runUpdater({u"-r"_qs, client, u"-p"_qs, client, u"-pid"_qs, QString::number(zeph.processId())}), 0)
        << updaterLog().toStdString();
    EXPECT_TRUE(zeph.waitForFinished(10000));
    EXPECT_EQ(zeph.exitStatus(), QProcess::NormalExit) << "asked to end, zeph closes in order";
    EXPECT_TRUE(updaterLog().contains(u"is asked to end"_qs)) << updaterLog().toStdString();
    const qint64 pid = waitForRestart(1);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(DigestHex(TDigestKind::SHA256, ReadAll(u"/proc/"_qs + QString::number(pid) + u"/exe"_qs)), newZeph);
}

TEST_F(EndToEnd, ForeignProcessesAreLeftAlone)
{
    publish(100);
    ASSERT_TRUE(RunTool(u"cp"_qs, {u"-r"_qs, served, install + u"/Update"_qs}));
    // sleep under zeph's name in another folder, and a sleep named as the
    // client's process id.
    const QString elsewhere = dir.filePath(u"elsewhere"_qs);
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::copy(FindProgram(u"sleep"_qs), elsewhere + u"/zeph"_qs));
    QProcess lookalike;
    lookalike.start(elsewhere + u"/zeph"_qs, {u"600"_qs});
    QProcess foreign;
    foreign.start(FindProgram(u"sleep"_qs), {u"600"_qs});
    ASSERT_TRUE(lookalike.waitForStarted() && foreign.waitForStarted());

    const QString client = install + u"/zeph"_qs;
    EXPECT_EQ(runUpdater({u"-r"_qs, client, u"-p"_qs, client, u"-pid"_qs, QString::number(foreign.processId())}), 0);
    EXPECT_TRUE(updaterLog().contains(u"left alone"_qs)) << updaterLog().toStdString();
    const qint64 first = waitForRestart(1);
    ASSERT_GT(first, 0);
    EXPECT_EQ(digestOf(u"zeph"_qs), newZeph);

    // Without an id the updater looks for this folder's zeph: it ends the
    // one it started, and only that.
    ASSERT_EQ(executableOf(first), QFileInfo(client).canonicalFilePath());
    ASSERT_TRUE(WriteAll(tree + u"/readme.txt"_qs, "newer readme"));
    server.Stop();
    publish(101);
    ASSERT_TRUE(RunTool(u"cp"_qs, {u"-r"_qs, served + u"/."_qs, install + u"/Update"_qs}));
    EXPECT_EQ(runUpdater({u"-r"_qs, client}), 0) << updaterLog().toStdString();
    EXPECT_FALSE(ProcessAlive(first));
    EXPECT_EQ(ReadAll(install + u"/readme.txt"_qs), "newer readme");
    EXPECT_GT(waitForRestart(2), 0);

    EXPECT_EQ(lookalike.state(), QProcess::Running);
    EXPECT_EQ(foreign.state(), QProcess::Running);
    lookalike.kill();
    foreign.kill();
    lookalike.waitForFinished();
    foreign.waitForFinished();
}

}  // namespace
