/*
 * Exercises the per-user configuration file kept under the documents folder's Zeph directory, one
 * sub-folder per user name, and the global functions that hold a single open configuration at a
 * time. TConfigXml reads the file on construction, creating folder and empty root when absent, and
 * Write saves name/value entries in the order they were first set. The fixture closes any open
 * global configuration on teardown, before the base fixture's own teardown, so one test's open
 * configuration never carries into the next.
 */
#include "Settings/ConfigXml.h"
#include "SettingsFixture.h"

#include <QDirIterator>
#include <QStandardPaths>

using namespace zeph;

namespace {

class Config : public SettingsFixture {
protected:
    void TearDown() override
    {
        CloseConfig();
        SettingsFixture::TearDown();
    }
    static QString zephRoot()
    {
        // This is the folder the tests expect every user's configuration folder to sit directly
        // inside.
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + u"/Zeph"_qs;
    }
};

}  // namespace

TEST_F(Config, FirstOpenCreatesTheFolderAndAnEmptyRoot)
{
    TConfigXml config(u"newuser"_qs);
    EXPECT_EQ(config.FileName(), zephRoot() + u"/newuser/config.xml"_qs);
    EXPECT_EQ(readFile(config.FileName()).trimmed(), QByteArray("<ZephConfig/>"));
    EXPECT_EQ(config.Count(), 0);
}

TEST_F(Config, ValuesKeepTheirPlaceAndTheirText)
{
    {
        TConfigXml config(u"alice"_qs);
        config.SetBool(u"Autologin"_qs, true);
        config.SetString(u"reply"_qs, u"one|two|\u4e09"_qs);
        config.SetInt(u"main_left"_qs, -20);
        // A second set whose name differs only in case replaces the "Autologin" value in place,
        // keeping the first spelling and position, so the count stays 3, not 4.
        config.SetBool(u"autologin"_qs, false);  // names are matched without regard to case
        EXPECT_EQ(config.Count(), 3);
        EXPECT_TRUE(config.Write());
    }
    // FolderFor's result is joined straight to the file name, so it ends with a separator.
    auto doc = ParseXml(QString::fromUtf8(readFile(TConfigXml::FolderFor(u"alice"_qs) + u"config.xml"_qs)));
    EXPECT_EQ(doc->AsXML(), u"<ZephConfig><Config name=\"Autologin\" value=\"false\"/>"
                            "<Config name=\"reply\" value=\"one|two|\u4e09\"/><Config name=\"main_left\" value=\"-20\"/>"
                            "</ZephConfig>"_qs);
    TConfigXml again(u"alice"_qs);
    EXPECT_FALSE(again.GetBool(u"AUTOLOGIN"_qs, true));
    EXPECT_EQ(again.GetString(u"reply"_qs, QString()), u"one|two|\u4e09"_qs);
    EXPECT_EQ(again.GetInt(u"main_left"_qs, 0), -20);
    // A stored value that is not a number gives back the caller's default, 7 here.
    EXPECT_EQ(again.GetInt(u"reply"_qs, 7), 7);
    EXPECT_EQ(again.GetString(u"language"_qs, u"Chinese"_qs), u"Chinese"_qs);
    // Only exactly "true" is true.
    again.SetString(u"top_always"_qs, u"TRUE"_qs);
    EXPECT_FALSE(again.GetBool(u"top_always"_qs, false));
}

TEST_F(Config, OneOpenConfigurationAtATime)
{
    EXPECT_EQ(CurrentConfig(), nullptr);
    EXPECT_TRUE(ConfigGetBool(u"auto_accept"_qs, true));
    // With no configuration open, reads return the default and writes are lost, so "dropped" is
    // still missing after bob opens.
    ConfigSetString(u"dropped"_qs, u"x"_qs);  // nothing open: dropped
    OpenConfig(u"bob"_qs);
    ASSERT_NE(CurrentConfig(), nullptr);
    // A second OpenConfig while one is open keeps the first one.
    OpenConfig(u"carol"_qs);  // still bob's
    EXPECT_TRUE(CurrentConfig()->FileName().contains(u"/bob/"_qs));
    ConfigSetInt(u"main_width"_qs, 640);
    EXPECT_EQ(ConfigGetInt(u"main_width"_qs, 0), 640);
    EXPECT_EQ(ConfigGetString(u"dropped"_qs, u"none"_qs), u"none"_qs);
    CloseConfig();
    EXPECT_EQ(CurrentConfig(), nullptr);
    // After close and reopen the value set through ConfigSetInt is read back, so it was saved
    // without an explicit Write.
    OpenConfig(u"bob"_qs);
    EXPECT_EQ(ConfigGetInt(u"main_width"_qs, 0), 640);
}

TEST_F(Config, HostileUserNamesStayInsideTheTree)
{
    const QString outside = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString names[] = {
        u"../../../etc"_qs, u".."_qs, u"."_qs, u""_qs, u"a/b"_qs, u"..\\..\\x"_qs, u"/abs/path"_qs,
        u"%2e%2e"_qs, u"tab\there"_qs, u"nul\u0000byte"_qs, u"\u4e2d\u6587"_qs, u"Zeph/../../y"_qs,
    };
    QSet<QString> folders;
    for (const QString& name : names) {
        TConfigXml config(name);
        config.SetString(u"x"_qs, name);
        ASSERT_TRUE(config.Write()) << name;
        const QFileInfo file(config.FileName());
        // Each name must land in a direct child folder of the Zeph root: "../../../etc" or
        // "/abs/path" may not climb above it or leave it.
        EXPECT_EQ(QDir::cleanPath(file.absolutePath() + u"/.."_qs), QDir::cleanPath(zephRoot())) << name;
        folders.insert(file.absolutePath());
        // Every value reads back; a character XML cannot carry at all (NUL)
        // comes back as U+FFFD instead of spoiling the file.
        TConfigXml again(name);
        EXPECT_EQ(again.GetString(u"x"_qs, QString()), QString(name).replace(QChar(0), QChar(0xFFFD))) << name;
    }
    // Distinct names, distinct folders.
    EXPECT_EQ(folders.size(), int(std::size(names)));
    // Nothing was written anywhere else under the documents folder.
    QDirIterator it(outside, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        EXPECT_TRUE(path.startsWith(zephRoot() + u'/')) << path;
    }
}

TEST_F(Config, DamagedFileIsKeptAsideBeforeItIsReplaced)
{
    const QString folder = TConfigXml::FolderFor(u"dave"_qs);
    QDir().mkpath(folder);
    QFile f(folder + u"config.xml"_qs);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file stops mid-element: the first entry is complete, the second is cut off.
    f.write("<ZephConfig><Config name='language' value='English'/><Config name='bro");
    f.close();
    {
        TConfigXml config(u"dave"_qs);
        EXPECT_EQ(config.GetString(u"language"_qs, QString()), u"English"_qs);
        config.SetBool(u"Autologin"_qs, true);
        ASSERT_TRUE(config.Write());
    }
    // After Write exactly one "config.xml.damaged-*" copy is kept beside the new file, and the new
    // file holds both the salvaged and the new value.
    EXPECT_EQ(QDir(folder).entryList({u"config.xml.damaged-*"_qs}, QDir::Files).size(), 1);
    TConfigXml again(u"dave"_qs);
    EXPECT_TRUE(again.GetBool(u"Autologin"_qs, false));
    EXPECT_EQ(again.GetString(u"language"_qs, QString()), u"English"_qs);
}
