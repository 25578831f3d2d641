// What the program writes for the user is the user's alone, whatever the
// umask: preferences, configuration, the data folders.
#include "Settings/AppPaths.h"
#include "Settings/ConfigXml.h"
#include "Settings/PrefController.h"
#include "Settings/PrivateFiles.h"
#include "SettingsFixture.h"

#include <QDir>
#include <QStandardPaths>

#include <sys/stat.h>

using namespace zeph;

namespace {

// The permission bits of a path; -1 when it is not there.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

class PrivateFiles : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        // The usual desktop umask, which leaves new files readable by all.
        previousMask = ::umask(022);
    }
    void TearDown() override
    {
        ::umask(previousMask);
        CloseConfig();
        SetUserDataFolder(QString());
        SettingsFixture::TearDown();
    }
    mode_t previousMask = 0;
};

}  // namespace

TEST_F(PrivateFiles, PreferencesAreWrittenOwnerOnly)
{
    // A new file, and one an older version left readable by everyone.
    const QString fresh = programFile(u"fresh/defaults.xml"_qs);
    ASSERT_TRUE(MakePrivateFolder(programFile(u"fresh"_qs)));
    const QString old = programFile(u"defaults.xml"_qs);
    writeProgramFile(u"defaults.xml"_qs, "<corvane version='0.9'><prefs/></corvane>");
    ASSERT_TRUE(QFile::setPermissions(old, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                               QFileDevice::ReadOther));
    ASSERT_EQ(modeOf(old), 0644);
    for (const QString& path : {fresh, old}) {
        TPrefController prefs(path);
        prefs.SetString(u"locale"_qs, u"fr"_qs);
        EXPECT_EQ(modeOf(path), 0600) << path;
        prefs.SetString(u"locale"_qs, u"de"_qs);  // and again, by replacing the file
        EXPECT_EQ(modeOf(path), 0600) << path;
    }
}

TEST_F(PrivateFiles, FoldersAreMadeOwnerOnly)
{
    // Every folder made on the way, and an existing one that is ours.
    const QString deep = programFile(u"a/b/c"_qs);
    ASSERT_TRUE(MakePrivateFolder(deep));
    for (const QString& folder : {programFile(u"a"_qs), programFile(u"a/b"_qs), deep})
        EXPECT_EQ(modeOf(folder), 0700) << folder;
    ASSERT_TRUE(QDir().mkpath(programFile(u"open"_qs)));
    ASSERT_EQ(modeOf(programFile(u"open"_qs)), 0755);
    ASSERT_TRUE(MakePrivateFolder(programFile(u"open"_qs)));
    EXPECT_EQ(modeOf(programFile(u"open"_qs)), 0700);
    // A file in the way is no folder.
    writeProgramFile(u"blocker"_qs, "x");
    EXPECT_FALSE(MakePrivateFolder(programFile(u"blocker/sub"_qs)));

    // The user data folder, the cache folder and a user's configuration.
    SetUserDataFolder(programFile(u"data/zeph"_qs));
    EXPECT_EQ(UserDataFolder(), programFile(u"data/zeph/"_qs));
    EXPECT_EQ(modeOf(programFile(u"data"_qs)), 0700);
    EXPECT_EQ(modeOf(programFile(u"data/zeph"_qs)), 0700);
    EXPECT_EQ(modeOf(GetAppDataFolder()), 0700) << GetAppDataFolder();

    OpenConfig(u"carol"_qs);
    ASSERT_NE(CurrentConfig(), nullptr);
    const QString config = CurrentConfig()->FileName();
    EXPECT_EQ(modeOf(config), 0600);
    EXPECT_EQ(modeOf(QFileInfo(config).path()), 0700);
    EXPECT_EQ(modeOf(QFileInfo(QFileInfo(config).path()).path()), 0700);  // the "Zeph" folder
    CloseConfig();
    EXPECT_EQ(modeOf(config), 0600);
}

TEST_F(PrivateFiles, NewFilesNeverReplaceOthers)
{
    const QString path = programFile(u"copy"_qs);
    ASSERT_TRUE(WriteNewPrivateFile(path, "first"));
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_FALSE(WriteNewPrivateFile(path, "second"));
    EXPECT_EQ(readFile(path), QByteArray("first"));
}
