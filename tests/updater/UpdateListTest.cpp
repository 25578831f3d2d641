// The update list: what parses, what is refused as a whole, and how entries
// compare with the installed list.
#include "UpdateList.h"

#include <gtest/gtest.h>

using namespace zeph;

namespace {

const QByteArray kMd5 = "0123456789abcdef0123456789abcdef";
const QByteArray kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The input opens with a UTF-8 byte order mark, mixes CRLF and LF endings and has a blank line.
// All of these are accepted, and blank lines add no entry, so three entries result.
TEST(UpdateList, ParsesNamesAndDigests)
{
    TUpdateList list;
    QString error;
    ASSERT_TRUE(TUpdateList::Parse("\xEF\xBB\xBFzeph|" + kSha + "\r\n\r\nSkins_US.dir|" + kMd5.toUpper() +
                                       "\nLanguages\\Chinese.lng|" + kSha + "\n",
                                   list, &error))
        << error.toStdString();
    ASSERT_EQ(list.Entries().size(), 3);
    EXPECT_EQ(list.Entries()[0].Name, u"zeph");
    EXPECT_EQ(list.Entries()[0].Digest, QString::fromLatin1(kSha));
    // The uppercased MD5 digest comes back uppercased, so digest text is stored exactly as
    // written.
    EXPECT_EQ(list.Entries()[1].Digest, QString::fromLatin1(kMd5.toUpper()));
    EXPECT_EQ(list.Entries()[2].Name, u"Languages\\Chinese.lng");
    // Name keeps the list's backslash spelling, while Path holds the form with slashes. Find
    // matches on Path only, so the backslash spelling finds nothing.
    EXPECT_EQ(list.Entries()[2].Path, u"Languages/Chinese.lng");
    ASSERT_NE(list.Find(QStringLiteral("Languages/Chinese.lng")), nullptr);
    EXPECT_EQ(list.Find(QStringLiteral("Languages\\Chinese.lng")), nullptr);

    // The same object that held three entries becomes empty, so Parse replaces earlier contents
    // rather than adding to them.
    ASSERT_TRUE(TUpdateList::Parse("", list));
    EXPECT_TRUE(list.IsEmpty());
}

TEST(UpdateList, RefusesTheWholeListForOneBadLine)
{
    const QByteArray good = "zeph|" + kSha + "\n";
    // Each case puts one bad line after a valid one. The cases cover a missing, wrong-length or
    // non-hex digest, names that are absolute or escape the folder, an empty name, the updater's
    // reserved paths, a name listed twice under either slash spelling, invalid UTF-8 and a control
    // character.
    const QByteArray cases[] = {
        good + "readme.txt\n",                       // no digest
        good + "readme.txt|\n",                      // empty digest
        good + "readme.txt|" + kSha.left(40) + "\n",  // SHA-1 length
        good + "readme.txt|" + kSha.left(63) + "g\n",
        good + "../zeph|" + kSha + "\n",
        good + "/usr/bin/zeph|" + kSha + "\n",
        good + "a\\..\\..\\x|" + kSha + "\n",
        good + "|" + kSha + "\n",
        good + "Update.txt|" + kSha + "\n",
        good + "Update/zeph|" + kSha + "\n",
        good + "zeph|" + kMd5 + "\n",                // listed twice
        good + "a/b|" + kSha + "\na\\b|" + kSha + "\n",
        good + "caf\xe9|" + kSha + "\n",              // not UTF-8
        good + "a\x01|" + kSha + "\n",
    };
    for (const QByteArray& text : cases) {
        TUpdateList list;
        QString error;
        // A failure must come with an error text and leave the list empty, so no part of a refused
        // list survives.
        EXPECT_FALSE(TUpdateList::Parse(text, list, &error)) << text.toStdString();
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(list.IsEmpty());
    }
    TUpdateList list;
    QByteArray big;
    // Lines with distinct names (each uses the current size) are added until the text is larger
    // than kMaxBytes. The whole text is refused even though every line on its own is valid.
    while (big.size() <= TUpdateList::kMaxBytes)
        big += "f" + QByteArray::number(big.size()) + "|" + kSha + "\n";
    EXPECT_FALSE(TUpdateList::Parse(big, list));
}

TEST(UpdateList, SameEntryMeansSameNameAndSameDigestText)
{
    TUpdateList installed;
    ASSERT_TRUE(TUpdateList::Parse("zeph|" + kMd5 + "\nSkins\\a|" + kMd5 + "\n", installed));
    TUpdateList server;
    ASSERT_TRUE(TUpdateList::Parse("zeph|" + kMd5 + "\nSkins/a|" + kMd5 + "\nnew|" + kMd5 + "\nzeph-update|" +
                                       kMd5.toUpper() + "\n",
                                   server));
    // HoldsSame needs the same name text and the same digest text. "Skins\\a" against "Skins/a"
    // fails even though both name one file, and "new" is not installed.
    EXPECT_TRUE(installed.HoldsSame(server.Entries()[0]));
    EXPECT_FALSE(installed.HoldsSame(server.Entries()[1]));  // same file, other spelling
    EXPECT_FALSE(installed.HoldsSame(server.Entries()[2]));
    TUpdateList upper;
    ASSERT_TRUE(TUpdateList::Parse("zeph|" + kMd5.toUpper() + "\n", upper));
    EXPECT_FALSE(installed.HoldsSame(upper.Entries()[0]));  // the case of the digest counts
}

}  // namespace
