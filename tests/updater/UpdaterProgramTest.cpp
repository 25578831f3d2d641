// The zeph-update program in a real program folder: its command line, the
// log it writes, and the client started again whatever happened.
#include "ListSignature.h"
#include "UpdateFixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

using namespace zeph;
using namespace zephtest;

namespace {

// Each test gets its own temporary program folder. It holds a copy of the built updater, a
// shell-script client that appends "started" and its argument count to started.txt, an empty
// portable file, a US.ini carrying the signer's public key, and update 3 published in Update,
// which replaces data.txt and unpacks Skins_US.dir into Skins/US.
class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.path();
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZEPH_UPDATER_BINARY), folder + QStringLiteral("/zeph-update")));
        // A stand-in client that notes each start and its arguments.
        ASSERT_TRUE(WriteAll(folder + QStringLiteral("/zeph"),
                             "#!/bin/sh\necho \"started $#\" >> \"$(dirname \"$0\")/started.txt\"\n"));
        // The script client needs its owner execute bit to be started.
        QFile::setPermissions(folder + QStringLiteral("/zeph"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_TRUE(WriteAll(folder + QStringLiteral("/portable"), ""));
        ASSERT_TRUE(WriteAll(folder + QStringLiteral("/US.ini"),
                             "[update]\npubkey=" + signer.PublicText().toLatin1() + "\n"));
        ASSERT_TRUE(WriteAll(folder + QStringLiteral("/data.txt"), "old data"));
        Publish(folder + QStringLiteral("/Update"),
                {{QStringLiteral("data.txt"), "new data"}, {QStringLiteral("Skins_US.dir"), Archive({{"a.skin", "skin"}})}},
                3, signer);
    }

    // Runs the updater to its end; its exit code.
    int run(const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(folder);
        p.start(folder + QStringLiteral("/zeph-update"), args);
        // Waits up to 60 seconds. A crash or kill gives -1, so it is never mistaken for an exit
        // code.
        EXPECT_TRUE(p.waitForFinished(60000));
        stderrText = QString::fromUtf8(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // The client's starts, once they have happened.
    QByteArray starts(int expected)
    {
        // The client may start after the updater has exited, so started.txt is polled every 20 ms
        // for up to 20 seconds until it has the expected number of lines. A further 200 ms wait
        // and a reread let any extra start show up in the result.
        QDeadlineTimer deadline(20000);
        QByteArray text;
        while (!deadline.hasExpired()) {
            text = ReadAll(folder + QStringLiteral("/started.txt"));
            if (text.count('\n') >= expected)
                break;
            QThread::msleep(20);
        }
        QThread::msleep(200);  // and no more
        return ReadAll(folder + QStringLiteral("/started.txt"));
    }

    QString logText() const { return QString::fromUtf8(ReadAll(folder + QStringLiteral("/zeph-update.log"))); }
    QString client() const { return folder + QStringLiteral("/zeph"); }

    QTemporaryDir dir;
    QString folder;
    TSigner signer;
    QString stderrText;
};

TEST_F(UpdaterProgram, WithoutAClientNamedItDoesNothing)
{
    const auto before = Snapshot(folder);
    // None of these argument sets names a client to start. Each exits 0 and starts nothing. The
    // folder snapshot shows no change at all, not even a log file or the pending update being
    // installed.
    for (const QStringList& args : {QStringList{}, QStringList{QStringLiteral("-r")},
                                    QStringList{QStringLiteral("-p"), client(), QStringLiteral("-r")},
                                    QStringList{QStringLiteral("-pid"), QStringLiteral("1")}}) {
        EXPECT_EQ(run(args), 0) << args.join(u' ').toStdString();
        EXPECT_EQ(SnapshotDiff(before, Snapshot(folder)), "") << args.join(u' ').toStdString();
    }
    EXPECT_EQ(starts(0), QByteArray());
}

TEST_F(UpdaterProgram, InstallsAndStartsTheClientWithoutArguments)
{
    // The client is started with no arguments ("started 0"), the Update folder is emptied, and the
    // log records the signature check, the installed update number and the start.
    EXPECT_EQ(run({QStringLiteral("-x"), QStringLiteral("-R"), client(), QStringLiteral("-p"), client()}), 0) << stderrText.toStdString();
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/data.txt")), "new data");
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/Skins/US/a.skin")), "skin");
    EXPECT_EQ(starts(1), "started 0\n");
    EXPECT_TRUE(QDir(folder + QStringLiteral("/Update")).isEmpty());
    const QString log = logText();
    EXPECT_TRUE(log.contains(u"signature good")) << log.toStdString();
    EXPECT_TRUE(log.contains(u"installed update 3")) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("started ") + client())) << log.toStdString();

    // Nothing left to install: the client is started all the same.
    EXPECT_EQ(run({QStringLiteral("-r"), client()}), 0);
    EXPECT_EQ(starts(2), "started 0\nstarted 0\n");
    EXPECT_TRUE(logText().contains(u"nothing to install"));
}

TEST_F(UpdaterProgram, ARefusedOrFailedUpdateStillStartsTheClient)
{
    // The list and number are signed with a key other than the one in US.ini. The run exits 1,
    // data.txt keeps its old text, and the client is still started.
    TSigner other;
    const QByteArray list = ReadAll(folder + QStringLiteral("/Update/Update.txt"));
    ASSERT_TRUE(WriteAll(folder + QStringLiteral("/Update/Update.txt.sig"), SignList(other.Key.PrivatePem, 3, list).Format()));
    EXPECT_EQ(run({QStringLiteral("-r"), client(), QStringLiteral("-p"), client()}), 1);
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/data.txt")), "old data");
    EXPECT_EQ(starts(1), "started 0\n");
    EXPECT_TRUE(logText().contains(u"refused: the signature does not match")) << logText().toStdString();

    // A folder where the archive's file goes: rolled back.
    Publish(folder + QStringLiteral("/Update"),
            {{QStringLiteral("data.txt"), "new data"}, {QStringLiteral("Skins_US.dir"), Archive({{"a.skin", "skin"}})}}, 3,
            signer);
    // A file at Skins/US/a.skin/x makes a.skin a folder, so the archive's file cannot be placed.
    // The run exits 1, data.txt still reads "old data", and Update.failed holds the failed number.
    ASSERT_TRUE(WriteAll(folder + QStringLiteral("/Skins/US/a.skin/x"), "in the way"));
    EXPECT_EQ(run({QStringLiteral("-r"), client(), QStringLiteral("-p"), client()}), 1);
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/data.txt")), "old data");
    EXPECT_EQ(starts(2), "started 0\nstarted 0\n");
    EXPECT_TRUE(logText().contains(u"rolled back")) << logText().toStdString();
    EXPECT_EQ(ReadAll(folder + QStringLiteral("/Update.failed")), "3\n");
}

}  // namespace
