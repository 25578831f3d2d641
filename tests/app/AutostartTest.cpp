/*
 * Tests the run-at-logon desktop entry: where it lives, writing, querying and removing it,
 * treating disabled entries as off, and quoting paths for its Exec line. SetUp and TearDown remove
 * the entry inside the private test home, so each test starts and ends without one.
 */
#include "Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace zeph;

namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test main gives every test program a private home; never touch
        // a real user's autostart folder.
        ASSERT_TRUE(AutostartFile().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
        ASSERT_TRUE(qEnvironmentVariable("HOME").contains(QStringLiteral("zeph-test-home-")));
        // Starts each test with no entry, whatever an earlier test left behind.
        RemoveRunAtLogon();
    }
    void TearDown() override { RemoveRunAtLogon(); }

    static QByteArray readEntry()
    {
        QFile f(AutostartFile());
        // Empty when the file is missing or unreadable.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

}  // namespace

TEST_F(AutostartTest, FileIsZephDesktopInTheAutostartFolder)
{
    // GenericConfigLocation follows XDG_CONFIG_HOME, which the test main points into the private
    // home.
    EXPECT_EQ(AutostartFile(), QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                                   QStringLiteral("/autostart/zeph.desktop"));
}

TEST_F(AutostartTest, SetQueryRemove)
{
    EXPECT_FALSE(QueryRunAtLogon());
    ASSERT_TRUE(SetRunAtLogon(QStringLiteral("/usr/bin/zeph")));
    EXPECT_TRUE(QueryRunAtLogon());
    EXPECT_EQ(readEntry(), QByteArray("[Desktop Entry]\n"
                                      "Type=Application\n"
                                      "Name=Zeph\n"
                                      "Exec=\"/usr/bin/zeph\"\n"
                                      "X-GNOME-Autostart-enabled=true\n"
                                      "Hidden=false\n"));
    // 0x0077 covers Qt's group (0x0070) and other (0x0007) permission bits; the entry must have
    // none of them set.
    EXPECT_EQ(QFileInfo(AutostartFile()).permissions().toInt() & 0x0077, 0) << "readable by others";
    // Setting again replaces the entry.
    ASSERT_TRUE(SetRunAtLogon(QStringLiteral("/opt/zeph/zeph")));
    EXPECT_TRUE(readEntry().contains("\nExec=\"/opt/zeph/zeph\"\n"));
    RemoveRunAtLogon();
    EXPECT_FALSE(QueryRunAtLogon());
    EXPECT_FALSE(QFileInfo::exists(AutostartFile()));
    RemoveRunAtLogon();  // nothing to remove: fine
}

TEST_F(AutostartTest, DisabledEntriesDoNotCount)
{
    QDir().mkpath(QFileInfo(AutostartFile()).path());
    // Either Hidden=true or X-GNOME-Autostart-enabled=false alone makes an existing entry count as
    // not set.
    for (const char* content : {"[Desktop Entry]\nType=Application\nExec=zeph\nHidden=true\n",
                                "[Desktop Entry]\nType=Application\nExec=zeph\nX-GNOME-Autostart-enabled=false\n"}) {
        QFile f(AutostartFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
        f.close();
        EXPECT_FALSE(QueryRunAtLogon()) << content;
    }
}

TEST_F(AutostartTest, PathsWithSpacesQuotesAndSpecialCharactersAreQuoted)
{
    // Exec holds the path in double quotes. A quote, $ or backtick gets two backslashes before it,
    // a backslash becomes four, % becomes %%, and spaces and apostrophes stay as they are. These
    // counts are of characters in the file, half the backslashes in the C++ literals.
    struct Case {
        QString path;
        QString exec;
    } cases[] = {
        {QStringLiteral("/home/a b/Zeph App/zeph"), QStringLiteral("\"/home/a b/Zeph App/zeph\"")},
        {QStringLiteral("/home/\"q\"/zeph"), QStringLiteral("\"/home/\\\\\"q\\\\\"/zeph\"")},
        {QStringLiteral("/opt/it's/zeph"), QStringLiteral("\"/opt/it's/zeph\"")},
        {QStringLiteral("/opt/$x`y`/zeph"), QStringLiteral("\"/opt/\\\\$x\\\\`y\\\\`/zeph\"")},
        // A literal backslash takes four in the file.
        {QStringLiteral("/opt/back\\slash/zeph"), QStringLiteral("\"/opt/back\\\\\\\\slash/zeph\"")},
        {QStringLiteral("/opt/100%/zeph"), QStringLiteral("\"/opt/100%%/zeph\"")},
    };
    for (const Case& c : cases) {
        // Each case is checked both through DesktopExecArgument directly and in the written entry,
        // which must still read as set.
        EXPECT_EQ(DesktopExecArgument(c.path), c.exec) << c.path.toStdString();
        ASSERT_TRUE(SetRunAtLogon(c.path));
        EXPECT_TRUE(readEntry().contains(("\nExec=" + c.exec + "\n").toUtf8())) << readEntry().toStdString();
        EXPECT_TRUE(QueryRunAtLogon());
    }
}
