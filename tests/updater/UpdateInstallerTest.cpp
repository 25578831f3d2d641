// Installing the contents of "Update/" into a real program folder: what is
// installed and with which modes, every refusal leaving the folder as it
// was, failures and crashes at every step rolled back, nothing written
// outside the program folder.
#include "ServerProcess.h"
#include "UpdateConfig.h"
#include "UpdateFixture.h"
#include "UpdateInstaller.h"

#include <QSet>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zeph;
using namespace zephtest;

namespace {

class Installer : public ::testing::Test {
public:  // the refusal table's lambdas work on the fixture
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        program = dir.filePath(QStringLiteral("program"));
        outside = dir.filePath(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(outside));
        ASSERT_TRUE(WriteAll(outside + QStringLiteral("/keep.txt"), "outside"));
        const QList<std::pair<QString, QByteArray>> files{
            {QStringLiteral("zeph"), "old zeph"},
            {QStringLiteral("zeph-update"), "old updater"},
            {QStringLiteral("readme.txt"), "old readme"},
            {QStringLiteral("unchanged.txt"), "same in both"},
            {QStringLiteral("Skins/US/main.skin"), "old skin"},
        };
        for (const auto& [name, data] : files)
            ASSERT_TRUE(WriteAll(program + u'/' + name, data));
        QFile::setPermissions(program + QStringLiteral("/zeph"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                     QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                                     QFileDevice::ExeGroup);
        QFile::setPermissions(program + QStringLiteral("/readme.txt"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // What the previous update installed (serial 5).
        const QList<TPublishedFile> before{{QStringLiteral("zeph"), "old zeph"},
                                           {QStringLiteral("readme.txt"), "old readme"},
                                           {QStringLiteral("unchanged.txt"), "same in both"}};
        const QByteArray list = ListFor(before);
        ASSERT_TRUE(WriteAll(program + QStringLiteral("/Update.txt"), list));
        ASSERT_TRUE(WriteAll(program + QStringLiteral("/Update.txt.sig"), SignList(signer.Key.PrivatePem, 5, list).Format()));

        update = {{QStringLiteral("zeph"), "new zeph"},
                  {QStringLiteral("readme.txt"), "new readme"},
                  {QStringLiteral("unchanged.txt"), "same in both"},
                  {QStringLiteral("new.txt"), "brand new"},
                  {QStringLiteral("docs\\guide.txt"), "a guide in a new folder"},
                  {QStringLiteral("Skins_US.dir"), Archive({{"main.skin", "new skin"}, {"img/logo.png", "png"}})},
                  {QStringLiteral("a_b_c.dir"), Archive({{"x.txt", "in a/b_c"}})},
                  {QStringLiteral("Extra.dir"), Archive({})}};
        config.PublicKey = signer.Key.PublicKey;
    }

    QString updateFolder() const { return program + QStringLiteral("/Update"); }

    // Publishes `update` into "Update/", leaving out the files named.
    void publish(quint64 serial = 6, const QStringList& notDownloaded = {QStringLiteral("unchanged.txt")})
    {
        Publish(updateFolder(), update, serial, signer);
        for (const QString& name : notDownloaded)
            QFile::remove(updateFolder() + u'/' + name);
    }

    TUpdateInstaller::TResult install(const std::function<bool(const QString&)>& hook = {})
    {
        TUpdateInstaller installer(program, config, [this](const QString& line) { log << line; });
        installer.FaultHook = hook;
        return installer.InstallFromUpdateFolder();
    }

    // The failure note is checked on its own.
    QMap<QString, QString> programState() const
    {
        return Snapshot(program, {QStringLiteral("Update"), QStringLiteral("Update.failed")});
    }

    void expectUpdateFolderEmpty() const
    {
        EXPECT_TRUE(QDir(updateFolder()).isEmpty()) << QDir(updateFolder()).entryList().join(u' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(program + QStringLiteral("/.zeph-update-work")));
    }

    std::string logText() const { return log.join(u'\n').toStdString(); }

    QTemporaryDir dir;
    QString program;
    QString outside;
    TSigner signer;
    TUpdateConfig config;
    QList<TPublishedFile> update;
    QStringList log;
};

TEST_F(Installer, InstallsFilesAndArchivesWithTheirModes)
{
    publish();
    const QByteArray list = ReadAll(updateFolder() + QStringLiteral("/Update.txt"));
    const QByteArray sig = ReadAll(updateFolder() + QStringLiteral("/Update.txt.sig"));
    ASSERT_TRUE(WriteFailedSerial(program, 3));
    ASSERT_EQ(install(), TUpdateInstaller::TResult::Installed) << logText();

    EXPECT_EQ(ReadAll(program + QStringLiteral("/zeph")), "new zeph");
    EXPECT_EQ(ReadAll(program + QStringLiteral("/readme.txt")), "new readme");
    EXPECT_EQ(ReadAll(program + QStringLiteral("/new.txt")), "brand new");
    EXPECT_EQ(ReadAll(program + QStringLiteral("/docs/guide.txt")), "a guide in a new folder");
    EXPECT_EQ(ReadAll(program + QStringLiteral("/Skins/US/main.skin")), "new skin");
    EXPECT_EQ(ReadAll(program + QStringLiteral("/Skins/US/img/logo.png")), "png");
    EXPECT_EQ(ReadAll(program + QStringLiteral("/a/b_c/x.txt")), "in a/b_c");
    EXPECT_TRUE(QFileInfo(program + QStringLiteral("/Extra")).isDir()) << "an empty archive makes its folder";
    EXPECT_TRUE(QDir(program + QStringLiteral("/Extra")).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(program + QStringLiteral("/Skins_US.dir")));
    EXPECT_EQ(ReadAll(program + QStringLiteral("/zeph-update")), "old updater");
    // Replaced files keep their mode; new ones are 0644.
    EXPECT_EQ(ModeOf(program + QStringLiteral("/zeph")), 0750);
    EXPECT_EQ(ModeOf(program + QStringLiteral("/readme.txt")), 0600);
    EXPECT_EQ(ModeOf(program + QStringLiteral("/new.txt")), 0644);
    EXPECT_EQ(ModeOf(program + QStringLiteral("/Skins/US/img/logo.png")), 0644);
    // The list is the installed one now, and nothing failed.
    EXPECT_EQ(ReadAll(program + QStringLiteral("/Update.txt")), list);
    EXPECT_EQ(ReadAll(program + QStringLiteral("/Update.txt.sig")), sig);
    EXPECT_EQ(InstalledSerial(program), 6u);
    EXPECT_FALSE(FailedSerial(program));
    expectUpdateFolderEmpty();
    EXPECT_EQ(ReadAll(outside + QStringLiteral("/keep.txt")), "outside");
}

TEST_F(Installer, NewProgramsAreExecutable)
{
    QFile::remove(program + QStringLiteral("/zeph"));
    QFile::remove(program + QStringLiteral("/zeph-update"));
    update = {{QStringLiteral("zeph"), "zeph"}, {QStringLiteral("zeph-update"), "updater"},
              {QStringLiteral("lib/zeph"), "not the program"}, {QStringLiteral("lib.so"), "lib"}};
    publish(6, {});
    ASSERT_EQ(install(), TUpdateInstaller::TResult::Installed) << logText();
    EXPECT_EQ(ModeOf(program + QStringLiteral("/zeph")), 0755);
    EXPECT_EQ(ModeOf(program + QStringLiteral("/zeph-update")), 0755);
    EXPECT_EQ(ModeOf(program + QStringLiteral("/lib/zeph")), 0644);
    EXPECT_EQ(ModeOf(program + QStringLiteral("/lib.so")), 0644);
}

TEST_F(Installer, AcceptsMd5ListsUnderAValidSignature)
{
    Publish(updateFolder(), update, 6, signer, TDigestKind::MD5);
    ASSERT_EQ(install(), TUpdateInstaller::TResult::Installed) << logText();
    EXPECT_EQ(ReadAll(program + QStringLiteral("/zeph")), "new zeph");
}

TEST_F(Installer, FilesNotFetchedMustBeInstalledAlready)
{
    // The client put the new updater in place itself: its file matches.
    update.append({QStringLiteral("zeph-update"), "new updater"});
    ASSERT_TRUE(WriteAll(program + QStringLiteral("/zeph-update"), "new updater"));
    publish(6, {QStringLiteral("unchanged.txt"), QStringLiteral("zeph-update")});
    EXPECT_EQ(install(), TUpdateInstaller::TResult::Installed) << logText();

    // A file neither fetched nor installed as listed refuses the update.
    update[0].Data = "newer zeph";
    publish(7, {QStringLiteral("zeph")});
    const auto before = programState();
    EXPECT_EQ(install(), TUpdateInstaller::TResult::Refused);
    EXPECT_EQ(SnapshotDiff(before, programState()), "");
    expectUpdateFolderEmpty();
}

TEST_F(Installer, RefusalsLeaveTheProgramFolderAsItWas)
{
    TSigner other;
    struct TCase {
        const char* What;
        std::function<void(Installer&)> Spoil;
    };
    const auto setFile = [](const char* name, QByteArray data) {
        return [=](Installer& t) { ASSERT_TRUE(WriteAll(t.updateFolder() + u'/' + QString::fromLatin1(name), data)); };
    };
    const auto republish = [](QList<TPublishedFile> extra) {
        return [=](Installer& t) {
            t.update += extra;
            QDir(t.updateFolder()).removeRecursively();
            t.publish();
        };
    };
    const TCase cases[] = {
        {"no signature", [](Installer& t) { QFile::remove(t.updateFolder() + QStringLiteral("/Update.txt.sig")); }},
        {"signature by another key",
         [&](Installer& t) {
             const QByteArray list = ReadAll(t.updateFolder() + QStringLiteral("/Update.txt"));
             WriteAll(t.updateFolder() + QStringLiteral("/Update.txt.sig"), SignList(other.Key.PrivatePem, 6, list).Format());
         }},
        {"a byte of the list changed",
         [](Installer& t) {
             QByteArray list = ReadAll(t.updateFolder() + QStringLiteral("/Update.txt"));
             list[list.size() - 2] = list[list.size() - 2] == 'a' ? 'b' : 'a';
             WriteAll(t.updateFolder() + QStringLiteral("/Update.txt"), list);
         }},
        {"truncated signature", [](Installer& t) {
             const QByteArray sig = ReadAll(t.updateFolder() + QStringLiteral("/Update.txt.sig"));
             WriteAll(t.updateFolder() + QStringLiteral("/Update.txt.sig"), sig.left(sig.size() / 2));
         }},
        {"older serial", [](Installer& t) {
             QDir(t.updateFolder()).removeRecursively();
             t.publish(4);
         }},
        {"a file that does not match its digest", setFile("new.txt", "brand neW")},
        {"a file grown", setFile("readme.txt", "new readme and more")},
        {"a file that is a link",
         [](Installer& t) {
             QFile::remove(t.updateFolder() + QStringLiteral("/new.txt"));
             QFile::link(t.outside + QStringLiteral("/keep.txt"), t.updateFolder() + QStringLiteral("/new.txt"));
         }},
        {"a damaged archive", republish({{QStringLiteral("Broken.dir"), QByteArray("not an archive")}})},
        {"an archive reaching out", republish({{QStringLiteral("Evil.dir"), Archive({{"../../outside/x", "evil"}})}})},
        {"an archive with an absolute name", republish({{QStringLiteral("Evil.dir"), Archive({{"/tmp/x", "evil"}})}})},
        {"an archive into the download folder", republish({{QStringLiteral("Update_x.dir"), Archive({{"a", "b"}})}})},
        {"an archive with a count beyond its data",
         republish({{QStringLiteral("Count.dir"), QByteArray::fromHex("789c636560606004e24410910400030b00cb")}})},
        {"a file installed twice", republish({{QStringLiteral("Skins/US/main.skin"), "twice"}})},
        {"an archive bomb", republish({{QStringLiteral("Bomb.dir"), Archive({{"zeros", QByteArray(8 << 20, '\0')}})}})},
    };
    config.MaxFileBytes = 1 << 20;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        QDir(updateFolder()).removeRecursively();
        update.resize(8);
        publish();
        c.Spoil(*this);
        const auto before = programState();
        log.clear();
        EXPECT_EQ(install(), TUpdateInstaller::TResult::Refused) << logText();
        EXPECT_EQ(SnapshotDiff(before, programState()), "") << logText();
        EXPECT_TRUE(log.join(u'\n').contains(u"refused")) << logText();
        expectUpdateFolderEmpty();
        EXPECT_EQ(ReadAll(outside + QStringLiteral("/keep.txt")), "outside");
        EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 1);
    }

    config.MaxFileBytes = 5;
    QDir(updateFolder()).removeRecursively();
    update.resize(8);
    publish();
    const auto before = programState();
    EXPECT_EQ(install(), TUpdateInstaller::TResult::Refused) << "larger than the limit";
    EXPECT_EQ(SnapshotDiff(before, programState()), "");

    // No list at all: nothing to do, and nothing refused.
    log.clear();
    EXPECT_EQ(install(), TUpdateInstaller::TResult::NothingToDo);
}

TEST_F(Installer, LinksInTheProgramFolderAreNeverFollowed)
{
    // "Skins" leads outside: the archive may not write through it.
    QDir(program + QStringLiteral("/Skins")).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(outside + QStringLiteral("/US")));
    ASSERT_TRUE(QFile::link(outside, program + QStringLiteral("/Skins")));
    publish();
    const auto before = programState();
    const auto outsideBefore = Snapshot(outside);
    EXPECT_EQ(install(), TUpdateInstaller::TResult::RolledBack) << logText();
    EXPECT_EQ(SnapshotDiff(before, programState()), "") << logText();
    EXPECT_EQ(SnapshotDiff(outsideBefore, Snapshot(outside)), "");
    EXPECT_EQ(FailedSerial(program), 6u);
    expectUpdateFolderEmpty();

    // A link in a file's place is replaced, its target left alone.
    QFile::remove(program + QStringLiteral("/Skins"));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/keep.txt"), program + QStringLiteral("/new.txt")));
    publish();
    ASSERT_EQ(install(), TUpdateInstaller::TResult::Installed) << logText();
    EXPECT_FALSE(QFileInfo(program + QStringLiteral("/new.txt")).isSymLink());
    EXPECT_EQ(ReadAll(program + QStringLiteral("/new.txt")), "brand new");
    EXPECT_EQ(ReadAll(outside + QStringLiteral("/keep.txt")), "outside");
}

TEST_F(Installer, WhatIsInstalledIsTheUpdatersOwnCheckedCopy)
{
    // Whoever wrote a file into "Update/" may still reach it after the
    // updater checked it: through an open descriptor, a second link, or as
    // its owner. None of that may reach the installed file.
    struct TCase {
        const char* What;
        const char* Name;
        std::function<void(Installer&, const QString& downloaded)> Plant;
        std::function<void(Installer&)> AfterCheck;  // at the file's backup or rename step
    };
    int held = -1;
    const auto evil = [](const QString& path) { ASSERT_TRUE(WriteAll(path, "evil")); };
    const TCase cases[] = {
        {"rewritten through a descriptor kept open", "zeph",
         [&](Installer&, const QString& downloaded) {
             held = ::open(QFile::encodeName(downloaded).constData(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(held, 0);
         },
         [&](Installer&) {
             ASSERT_EQ(::ftruncate(held, 0), 0);
             ASSERT_EQ(::pwrite(held, "evil", 4, 0), 4);
         }},
        {"rewritten through a link kept outside", "new.txt",
         [](Installer& t, const QString& downloaded) {
             ASSERT_TRUE(::link(QFile::encodeName(downloaded).constData(),
                                QFile::encodeName(t.outside + QStringLiteral("/link")).constData()) == 0);
         },
         [&](Installer& t) { evil(t.outside + QStringLiteral("/link")); }},
        {"owned by another user", "new.txt",
         [](Installer&, const QString& downloaded) {
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(QFile::encodeName(downloaded).constData(), 65534, 65534), 0);
             }
             ::chmod(QFile::encodeName(downloaded).constData(), 0666);
         },
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const QString name = QString::fromLatin1(c.Name);
        QDir(updateFolder()).removeRecursively();
        QFile::remove(outside + QStringLiteral("/link"));
        QFile::remove(program + QStringLiteral("/new.txt"));
        publish(6 + quint64(&c - cases));
        c.Plant(*this, updateFolder() + u'/' + name);
        bool reached = false;
        const auto result = install([&](const QString& step) {
            if (c.AfterCheck && !reached && (step == u"backup "_qs + name || step == u"rename "_qs + name)) {
                reached = true;
                c.AfterCheck(*this);
            }
            return true;
        });
        if (held >= 0)
            ::close(held);
        held = -1;
        ASSERT_EQ(result, TUpdateInstaller::TResult::Installed) << logText();
        EXPECT_TRUE(reached || !c.AfterCheck);
        const QString installedFile = program + u'/' + name;
        const QByteArray expected = std::find_if(update.begin(), update.end(), [&](const TPublishedFile& f) {
                                        return f.Name == name;
                                    })->Data;
        EXPECT_EQ(ReadAll(installedFile), expected);
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(installedFile).constData(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, name == u"zeph" ? 0750u : 0644u);
        if (QFileInfo::exists(outside + QStringLiteral("/link"))) {
            evil(outside + QStringLiteral("/link"));
            EXPECT_EQ(ReadAll(installedFile), expected) << "a link kept outside reaches the installed file";
        }
    }
}

TEST_F(Installer, ATargetThatCannotBeReplacedRollsEverythingBack)
{
    // The archive comes after zeph: zeph is replaced before the failure.
    ASSERT_TRUE(WriteAll(program + QStringLiteral("/Skins/US/img/logo.png/inside.txt"), "a folder, not a file"));
    publish();
    const auto before = programState();
    EXPECT_EQ(install(), TUpdateInstaller::TResult::RolledBack) << logText();
    EXPECT_EQ(SnapshotDiff(before, programState()), "") << logText();
    EXPECT_TRUE(log.join(u'\n').contains(u"rollback: restored zeph")) << logText();
    EXPECT_EQ(FailedSerial(program), 6u);
    EXPECT_EQ(InstalledSerial(program), 5u);
    expectUpdateFolderEmpty();
}

TEST_F(Installer, AFailureAtAnyStepRollsBack)
{
    const auto original = programState();
    publish();
    QStringList steps;
    {
        // A dry run on a copy learns the steps.
        QTemporaryDir copy;
        ASSERT_TRUE(RunTool(QStringLiteral("cp"), {QStringLiteral("-a"), program + QStringLiteral("/."), copy.path()}));
        TUpdateInstaller installer(copy.path(), config, {});
        installer.FaultHook = [&](const QString& step) {
            steps << step;
            return true;
        };
        ASSERT_EQ(installer.InstallFromUpdateFolder(), TUpdateInstaller::TResult::Installed);
    }
    ASSERT_GT(steps.size(), 15) << steps.join(u", ").toStdString();
    EXPECT_TRUE(steps.contains(u"mkdir docs"_qs));
    EXPECT_TRUE(steps.contains(u"backup zeph"_qs));
    EXPECT_TRUE(steps.contains(u"rename Skins/US/img/logo.png"_qs));
    EXPECT_EQ(steps.last(), u"commit");

    for (const QString& failing : steps) {
        SCOPED_TRACE(failing.toStdString());
        QDir(updateFolder()).removeRecursively();
        ClearFailedSerial(program);
        publish();
        log.clear();
        const auto result = install([&](const QString& step) { return step != failing; });
        EXPECT_EQ(result, failing.startsWith(u"stage") ? TUpdateInstaller::TResult::Refused
                                                        : TUpdateInstaller::TResult::RolledBack) << logText();
        EXPECT_EQ(SnapshotDiff(original, programState()), "") << logText();
        expectUpdateFolderEmpty();
    }
}

TEST_F(Installer, ACrashAtAnyStepIsRolledBackNextTime)
{
    const auto original = programState();
    publish();
    QStringList steps;
    {
        QTemporaryDir copy;
        ASSERT_TRUE(RunTool(QStringLiteral("cp"), {QStringLiteral("-a"), program + QStringLiteral("/."), copy.path()}));
        TUpdateInstaller installer(copy.path(), config, {});
        installer.FaultHook = [&](const QString& step) {
            steps << step;
            return true;
        };
        ASSERT_EQ(installer.InstallFromUpdateFolder(), TUpdateInstaller::TResult::Installed);
    }
    for (const QString& crashing : steps) {
        if (crashing.startsWith(u"stage"))
            continue;  // nothing has changed yet
        SCOPED_TRACE(crashing.toStdString());
        QDir(updateFolder()).removeRecursively();
        ClearFailedSerial(program);
        publish();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TUpdateInstaller installer(program, config, {});
            installer.FaultHook = [&](const QString& step) {
                if (step == crashing)
                    ::_exit(42);
                return true;
            };
            installer.InstallFromUpdateFolder();
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the child did not reach the step";
        ASSERT_TRUE(QFileInfo::exists(program + QStringLiteral("/.zeph-update-work/journal")));

        log.clear();
        EXPECT_TRUE(TUpdateInstaller::RecoverInterrupted(program, [this](const QString& l) { log << l; }));
        EXPECT_EQ(SnapshotDiff(original, programState()), "") << logText();
        EXPECT_EQ(FailedSerial(program), 6u);
        ClearFailedSerial(program);
        EXPECT_FALSE(TUpdateInstaller::RecoverInterrupted(program, {})) << "once only";
    }
}

TEST_F(Installer, AFinishedJournalIsNotRolledBack)
{
    publish();
    ASSERT_EQ(install(), TUpdateInstaller::TResult::Installed);
    const auto installed = programState();
    ASSERT_TRUE(WriteAll(program + QStringLiteral("/.zeph-update-work/journal"),
                         "zeph-update journal 1\nserial 6\nreplace 0 zeph\ncommit\n"));
    ASSERT_TRUE(WriteAll(program + QStringLiteral("/.zeph-update-work/backup/0"), "old zeph"));
    EXPECT_FALSE(TUpdateInstaller::RecoverInterrupted(program, [this](const QString& l) { log << l; }));
    EXPECT_EQ(SnapshotDiff(installed, programState()), "") << logText();
}

TEST_F(Installer, AnUnreadableJournalIsKeptAndBlocksInstalls)
{
    const QString journal = program + QStringLiteral("/.zeph-update-work/journal");
    for (const QByteArray& text : {QByteArray("something else\n"), QByteArray("zeph-update journal 1\nnew 0 ../../x\n"),
                                   QByteArray("zeph-update journal 1\nreplace zeph\n")}) {
        ASSERT_TRUE(WriteAll(journal, text));
        EXPECT_FALSE(TUpdateInstaller::RecoverInterrupted(program, {}));
        EXPECT_TRUE(QFileInfo::exists(journal));
        publish();
        const auto before = programState();
        EXPECT_EQ(install(), TUpdateInstaller::TResult::Refused) << logText();
        EXPECT_EQ(SnapshotDiff(before, programState()), "");
        EXPECT_TRUE(QFileInfo::exists(journal));
    }
    // A record cut short by the crash was never acted on: it is skipped.
    ASSERT_TRUE(WriteAll(program + QStringLiteral("/zeph"), "half-installed zeph"));
    ASSERT_TRUE(WriteAll(program + QStringLiteral("/.zeph-update-work/backup/0"), "old zeph"));
    ASSERT_TRUE(WriteAll(journal, "zeph-update journal 1\nserial 9\nreplace 0 zeph\nnew 1 readme"));
    EXPECT_TRUE(TUpdateInstaller::RecoverInterrupted(program, {}));
    EXPECT_EQ(ReadAll(program + QStringLiteral("/zeph")), "old zeph");
    EXPECT_EQ(ReadAll(program + QStringLiteral("/readme.txt")), "old readme");
    EXPECT_FALSE(QFileInfo::exists(journal));
}

}  // namespace
