/*
 * Checks chat log files. SafeChatFileName turns peer keys into percent-encoded file names that are
 * distinct, limited in length and kept inside the log folder. TChatLog::Block writes an 80-column
 * framed header before the HTML. Append adds blocks to one file per bare peer address under
 * Documents/Zeph/<user>/<log folder>, reporting failures with false and a warning. ArchiveChatLogs
 * moves top-level text files into a folder named for the previous month.
 */
#include "ChatControl/ChatLog.h"

#include "ChatFixture.h"

#include <QDir>
#include <QSet>
#include <QStandardPaths>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace zeph;

namespace {

// User name, display name and full address of the logging account.
const TChatLogAccount kAccount{u"alice"_qs, u"Demo (alice)"_qs, u"alice@localhost/Zeph"_qs};
// The name of the log folder under each user's folder, given as UTF-8 bytes.
const QString kLogFolderName = QString::fromUtf8("\xE8\x81\x8A\xE5\xA4\xA9\xE8\xAE\xB0\xE5\xBD\x95");

class ChatLogs : public chattest::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        ASSERT_FALSE(documents.isEmpty());
        // Deletes every earlier log so each test starts with an empty Zeph documents folder.
        QDir(documents + u"/Zeph"_qs).removeRecursively();
    }
    QString documents;
};

}  // namespace

TEST(ChatLogNames, OneToOneAndInsideTheFolder)
{
    const struct {
        const char16_t* key;
        const char16_t* name;
    } cases[] = {
        {u"alice@example.com", u"alice@example.com"},
        {u"user_1-x@conf.example.org", u"user_1-x@conf.example.org"},
        {u"../../etc/passwd", u"%2E.%2F..%2Fetc%2Fpasswd"},
        {u".hidden", u"%2Ehidden"},
        {u"..", u"%2E."},
        {u"a/b\\c:d", u"a%2Fb%5Cc%3Ad"},
        {u"100%", u"100%25"},
        {u"Ann Lee", u"Ann%20Lee"},
        {u"\u674e\u56db@example.cn", u"%E6%9D%8E%E5%9B%9B@example.cn"},
        {u"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SafeChatFileName(QString::fromUtf16(c.key)), QString::fromUtf16(c.name));

    // Distinct keys stay distinct, also past the length limit.
    const QStringList keys = {u"a%2Fb"_qs, u"a/b"_qs, u"A/b"_qs, QString(u'x').repeated(300),
                              QString(u'x').repeated(299) + u'y', QString(u'/').repeated(100),
                              QString(u'x').repeated(150) + u"~"_qs + QString(u'0').repeated(40),
                              QString(u'\u00e9').repeated(120), QString(u'\u00e9').repeated(121)};
    QSet<QString> names;
    for (const QString& key : keys) {
        const QString name = SafeChatFileName(key);
        EXPECT_LE(name.toUtf8().size(), 200) << key.toStdString();
        EXPECT_FALSE(name.contains(u'/'));
        EXPECT_FALSE(name.startsWith(u'.'));
        names.insert(name);
    }
    EXPECT_EQ(names.size(), keys.size());
    // The peer key is the text before the first slash; a key without a slash is kept whole.
    EXPECT_EQ(ChatLogPeerKey(u"bob@x.org/Home/Desk"_qs), u"bob@x.org"_qs);
    EXPECT_EQ(ChatLogPeerKey(u"cid-42"_qs), u"cid-42"_qs);
}

TEST_F(ChatLogs, GoldenBlock)
{
    TChatLog log(kAccount, QDateTime(QDate(2024, 3, 5), QTime(9, 7)));
    // The header shows the date with month and day unpadded and no time, and every line ends in CR
    // LF. Names are escaped after padding, so "Bob <b>" pads as seven characters and its line runs
    // past column 80.
    const QByteArray block = log.Block(u"Bob <b>"_qs, u"bob@localhost/Home"_qs, u"<html><body>x</body></html>"_qs);
    const QByteArray expected =
        "<pre>+------------------------------------------------------------------------------+\r\n"
        "| DateTime: 2024-3-5                                                           |\r\n"
        "| Participant:                                                                 |\r\n"
        "|     Demo (alice) (alice@localhost/Zeph)                                      |\r\n"
        "|     Bob &lt;b&gt; (bob@localhost/Home)                                             |\r\n"
        "+------------------------------------------------------------------------------+\r\n"
        "</pre><html><body>x</body></html>\r\n";
    EXPECT_EQ(block, expected);
}

// Long texts are cut so that the bar stays in column 80, then escaped.
TEST_F(ChatLogs, LongNamesKeepTheFrame)
{
    TChatLogAccount account{u"u"_qs, QString(u'P').repeated(60), QString(u'j').repeated(30)};
    TChatLog log(account, QDateTime(QDate(2024, 12, 25), QTime(1, 0)));
    const QString peer = QString(u'<').repeated(90);
    const QList<QByteArray> lines = log.Block(peer, u"p@x"_qs, u"h"_qs).split('\n');
    // Splitting on "\n" leaves "\r" at the end of each line, and chopped(1) removes it.
    const QString line4 = QString::fromUtf8(lines[3]).chopped(1);
    EXPECT_EQ(line4.size(), 80);
    // Within the 80 columns, 6 for the indent and 1 for the bar leave 73. That is 60 P, then " (",
    // then 11 j, with the rest of the address cut.
    EXPECT_EQ(line4, u"|     "_qs + QString(u'P').repeated(60) + u" ("_qs + QString(u'j').repeated(11) + u'|');
    const QString line5 = QString::fromUtf8(lines[4]).chopped(1);
    // The 90 "<" are cut to 73 first and then escaped, so the line is far longer than 80.
    EXPECT_EQ(line5, u"|     "_qs + u"&lt;"_qs.repeated(73) + u'|');
}

TEST_F(ChatLogs, ConversationsAppendAndReadBack)
{
    TChatLog first(kAccount, QDateTime(QDate(2024, 1, 2), QTime(10, 0)));
    ASSERT_TRUE(first.Append(u"Bob"_qs, u"bob@localhost/Home"_qs, u"<html>one</html>"_qs));
    TChatLog second(kAccount, QDateTime(QDate(2024, 1, 3), QTime(10, 0)));
    ASSERT_TRUE(second.Append(u"Bob"_qs, u"bob@localhost/Work"_qs, u"<html>two</html>"_qs));
    // Empty HTML counts as success and writes nothing; the file below holds only the two earlier
    // blocks.
    EXPECT_TRUE(second.Append(u"Bob"_qs, u"bob@localhost"_qs, QString()));  // nothing to write

    const QString folder = documents + u"/Zeph/alice/"_qs + kLogFolderName + u'/';
    EXPECT_EQ(GetChatLogFolder(u"alice"_qs), folder);
    // Both Home and Work resources were logged under bob@localhost, so they share one file in the
    // order written. A peer with no file gives an empty string.
    const QString path = ChatLogFileOf(u"alice"_qs, u"bob@localhost"_qs);
    EXPECT_EQ(path, folder + u"bob@localhost.html"_qs);
    const QByteArray content = chattest::ReadFile(path);
    EXPECT_EQ(content, first.Block(u"Bob"_qs, u"bob@localhost/Home"_qs, u"<html>one</html>"_qs) +
                           second.Block(u"Bob"_qs, u"bob@localhost/Work"_qs, u"<html>two</html>"_qs));
    EXPECT_EQ(content.count("<pre>+---"), 2);
    EXPECT_EQ(ChatLogFileOf(u"alice"_qs, u"carol@localhost"_qs), QString());
    // A peer key with path characters stays inside the folder.
    TChatLog odd(kAccount);
    ASSERT_TRUE(odd.Append(u"x"_qs, u"../../escape"_qs, u"<p>x</p>"_qs));
    // "../../escape" is cut to "..", encoded as "%2E." and given ".html".
    EXPECT_TRUE(QFileInfo::exists(folder + u"%2E..html"_qs));  // the key ends at the first "/"
    // The user name is encoded the same way, so the user folder stays inside the Zeph folder.
    EXPECT_EQ(GetUserDataFolder(u"../alice"_qs, u"Images"_qs), documents + u"/Zeph/%2E.%2Falice/Images/"_qs);
}

TEST_F(ChatLogs, FailedWritesAreReportedAndEarlierBlocksStay)
{
    TChatLog log(kAccount, QDateTime(QDate(2024, 1, 2), QTime(10, 0)));
    ASSERT_TRUE(log.Append(u"Bob"_qs, u"bob@localhost"_qs, u"<p>kept</p>"_qs));
    const QString path = ChatLogFileOf(u"alice"_qs, u"bob@localhost"_qs);
    const QByteArray before = chattest::ReadFile(path);

    // A file size limit makes the next write fail part way.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // With SIGXFSZ ignored, writing past the size limit fails with an error instead of ending the
    // process. The limit is the current size plus 100, so the 5000-character block cannot fit.
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = rlim_t(before.size() + 100);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    chattest::TWarningCapture warnings;
    const bool written = log.Append(u"Bob"_qs, u"bob@localhost"_qs, QString(u'x').repeated(5000));
    // The old limit is restored before checking, so failures below run without it. The file must
    // read exactly as before, with no partial block left.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(written);
    EXPECT_TRUE(warnings.Contains(path)) << warnings.Warnings.join(u'|').toStdString();
    EXPECT_EQ(chattest::ReadFile(path), before);

    // A log folder that cannot be made: a file stands in its way.
    QDir(documents + u"/Zeph"_qs).removeRecursively();
    QDir().mkpath(documents + u"/Zeph/alice"_qs);
    writeProgramFile(u"blocker"_qs, "x");
    // A plain file takes the log folder's path, so the folder cannot be made; the warning must
    // name the target file.
    ASSERT_TRUE(QFile::copy(programFile(u"blocker"_qs), documents + u"/Zeph/alice/"_qs + kLogFolderName));
    chattest::TWarningCapture more;
    EXPECT_FALSE(log.Append(u"Bob"_qs, u"bob@localhost"_qs, u"<p>lost</p>"_qs));
    EXPECT_TRUE(more.Contains(u"bob@localhost.html"_qs));
}

TEST_F(ChatLogs, MonthlyArchiveMovesTextFilesOnce)
{
    const QString folder = GetChatLogFolder(u"alice"_qs);
    writeProgramFile(u"a.txt"_qs, "a");
    QFile::copy(programFile(u"a.txt"_qs), folder + u"old.txt"_qs);
    QFile::copy(programFile(u"a.txt"_qs), folder + u"keep.html"_qs);
    QDir().mkpath(folder + u"dir.txt"_qs);
    // Run in the first month of a year, so a top-level .txt file goes into the previous December's
    // year-month folder. HTML files and a folder ending in .txt stay where they are.
    ArchiveChatLogs(u"alice"_qs, QDate(2024, 1, 15));
    EXPECT_TRUE(QFileInfo::exists(folder + u"2023-12/old.txt"_qs));
    EXPECT_FALSE(QFileInfo::exists(folder + u"old.txt"_qs));
    EXPECT_TRUE(QFileInfo::exists(folder + u"keep.html"_qs));
    EXPECT_TRUE(QFileInfo(folder + u"dir.txt"_qs).isDir());
    // Later in the month nothing changes.
    QFile::copy(programFile(u"a.txt"_qs), folder + u"new.txt"_qs);
    // A later run in the same month leaves the new text file in place.
    ArchiveChatLogs(u"alice"_qs, QDate(2024, 1, 20));
    EXPECT_TRUE(QFileInfo::exists(folder + u"new.txt"_qs));
}
