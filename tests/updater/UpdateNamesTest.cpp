// Names from update lists and archives: what becomes a path below the
// program folder, and where archives unpack.
#include "UpdateNames.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace zeph;

namespace {

// Each case pairs a name with its normalized form, or with the empty string when the name is
// refused.
struct TNameCase {
    const char* Name;
    const char* Normal;  // "" when refused
};

TEST(UpdateNames, NormalNames)
{
    // Backslashes become slashes, and names with leading dots, spaces or only dots pass, apart
    // from "." and "..". Refused are empty names, absolute paths, empty segments from doubled or
    // trailing separators, "." or ".." segments, and control characters.
    const TNameCase cases[] = {
        {"zeph", "zeph"},
        {"Languages/English.lng", "Languages/English.lng"},
        {"Skins\\US\\main.skin", "Skins/US/main.skin"},
        {"a b.txt", "a b.txt"},
        {".hidden", ".hidden"},
        {"...", "..."},
        {"", ""},
        {"/etc/passwd", ""},
        {"\\etc\\passwd", ""},
        {"a//b", ""},
        {"a/", ""},
        {"./a", ""},
        {"a/./b", ""},
        {"..", ""},
        {"../zeph", ""},
        {"a/../../zeph", ""},
        {"a\\..\\..\\zeph", ""},
        {"a\nb", ""},
        {"a\tb", ""},
        {"a\x7f", ""},
    };
    for (const TNameCase& c : cases)
        EXPECT_EQ(NormalUpdateName(QString::fromUtf8(c.Name)), QString::fromUtf8(c.Normal)) << c.Name;

    // One segment may have 255 characters but not 256. A whole name may not be longer than 4096:
    // twenty 200-character parts joined by slashes make 20 * 201 - 1 = 4019 characters and pass,
    // while twenty-one make 4220 and are refused.
    EXPECT_EQ(NormalUpdateName(QString(255, u'x')), QString(255, u'x'));
    EXPECT_TRUE(NormalUpdateName(QString(256, u'x')).isEmpty());
    const QString part(200, u'x');
    EXPECT_EQ(NormalUpdateName(QStringList(20, part).join(u'/')).size(), 20 * 201 - 1);
    EXPECT_TRUE(NormalUpdateName(QStringList(21, part).join(u'/')).isEmpty());  // longer than 4096
    EXPECT_TRUE(NormalUpdateName(QStringLiteral("a") + QChar(0x85)).isEmpty());  // C1 control
    EXPECT_TRUE(NormalUpdateName(QStringLiteral("a") + QChar(0xD800)).isEmpty());  // lone surrogate
    // Given bytes, the name is decoded as UTF-8, and bytes that are not valid UTF-8 refuse the
    // whole name.
    EXPECT_EQ(NormalUpdateName(QByteArray("caf\xc3\xa9")), QStringLiteral("café"));
    EXPECT_TRUE(NormalUpdateName(QByteArray("caf\xe9")).isEmpty());  // not UTF-8
}

TEST(UpdateNames, PathsOfTheUpdaterItselfAreReserved)
{
    // Matching is case-sensitive and applies only at the top of the folder. "update.txt",
    // "Skins/Update.txt" and "Updates/x" are therefore free, while anything inside "Update" is
    // reserved.
    for (const char* name : {"Update", "Update/x", "Update.txt", "Update.txt.sig", "Update.failed",
                             ".zeph-update.lock", ".zeph-update-work/journal"})
        EXPECT_TRUE(IsReservedUpdatePath(QString::fromLatin1(name))) << name;
    for (const char* name : {"zeph", "zeph-update", "update.txt", "Updates/x", "Skins/Update.txt"})
        EXPECT_FALSE(IsReservedUpdatePath(QString::fromLatin1(name))) << name;
}

TEST(UpdateNames, ArchiveTargets)
{
    // One ".dir" is stripped and only the first underscore becomes a folder separator, so
    // "a_b_c.dir" gives "a/b_c". An empty stem, a leading or trailing underscore, a name not
    // ending in ".dir", an escape from the folder, and targets in the reserved "Update" are
    // refused.
    const TNameCase cases[] = {
        {"Skins_US.dir", "Skins/US"},
        {"a_b_c.dir", "a/b_c"},
        {"Languages.dir", "Languages"},
        {"sub\\a_b.dir", "sub/a/b"},
        {"x.dir.dir", "x.dir"},
        {"a.dir", "a"},
        {".dir", ""},
        {"..dir", ""},
        {"_x.dir", ""},
        {"x_.dir", ""},
        {"Update_x.dir", ""},
        {"Update.dir", ""},
        {"skin.txt", ""},
        {"../a_b.dir", ""},
    };
    for (const TNameCase& c : cases)
        EXPECT_EQ(ArchiveTargetFolder(QString::fromUtf8(c.Name)), QString::fromUtf8(c.Normal)) << c.Name;
}

TEST(UpdateNames, ArchiveNamesForFolders)
{
    // This is the reverse of ArchiveTargetFolder. A folder whose first segment holds an underscore
    // is refused, because its archive name would read back as a different folder: "a_b/c" would
    // give "a_b_c.dir", which unpacks to "a/b_c".
    const TNameCase cases[] = {
        {"Skins/US", "Skins_US.dir"},
        {"Skins", "Skins.dir"},
        {"a/b_c", "a_b_c.dir"},
        {"a_b/c", ""},
        {"a_b", ""},
        {"Update", ""},
        {"../x", ""},
    };
    for (const TNameCase& c : cases)
        EXPECT_EQ(ArchiveNameForFolder(QString::fromUtf8(c.Name)), QString::fromUtf8(c.Normal)) << c.Name;
}

}  // namespace
