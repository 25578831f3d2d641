/*
 * Tests the error log that is written when a signal listener throws. Each fixture points the user
 * data folder at a temporary directory, installs the standard signal tree and registers one
 * listener on /session/x that throws on every call. OnListenerException passes the report lines
 * and the dispatcher to WriteErrorLog and records the returned path in written, so the tests
 * expect one entry per Deliver. The tests check the numbered file names in the folder's tmp
 * subfolder, owner-only permissions, the order of the report's sections, the per-listener dump
 * lines and the empty path returned when the folder cannot be made.
 */
#include "ErrorLog.h"

#include "Settings/AppPaths.h"
#include "Events/Signals.h"
#include "XML/TextHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

#include <sys/stat.h>

using namespace zeph;

namespace {

// A line of 39 hyphens that separates the sections of a report; tests compare whole lines against
// it.
const QString kRule = QString(39, u'-');

class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder must exist before it becomes the user data folder, or WriteErrorLog would
        // write outside the test's own directory.
        ASSERT_TRUE(program.isValid());
        SetUserDataFolder(program.path());
        dispatcher.InstallStandardSignals();
        // Every returned path is appended, even an empty one, so a failed write still shows as one
        // entry in written.
        dispatcher.OnListenerException = [this](const QStringList& lines) {
            written << WriteErrorLog(lines, dispatcher);
        };
        // The class and method names given here are what the report prints under Listener
        // Classname and Listener Methodname.
        listenerId = dispatcher.RegisterHandler(
            QStringLiteral("/session/x"),
            TSignalMethod{[](const QString&, TXMLTag*) { throw std::runtime_error("boom"); },
                          QStringLiteral("TfrmTest"), QStringLiteral("OnEvent")});
        // The dump tests build their expected LID lines from this id, so registration has to
        // succeed.
        ASSERT_GE(listenerId, 0);
    }

    // Clears the folder so later tests do not write into this fixture's deleted temporary
    // directory.
    void TearDown() override { SetUserDataFolder(QString()); }

    // Ends with a slash so a file name can be appended directly.
    QString logFolder() const { return program.path() + QStringLiteral("/tmp/"); }

    // Returns no lines when the file cannot be opened, which then fails the callers' size
    // assertions. It also checks that the file uses only LF line ends and ends with one.
    static QStringList readLines(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray content = f.readAll();
        EXPECT_TRUE(content.endsWith('\n'));
        EXPECT_FALSE(content.contains('\r'));
        QStringList lines = QString::fromUtf8(content).split(u'\n');
        // Splitting on the final newline leaves an empty last element: "a\nb\n" gives "a", "b",
        // "", and removing it leaves two lines.
        lines.removeLast();  // after the final line end
        return lines;
    }

    QTemporaryDir program;  // the user data folder
    TSignalDispatcher dispatcher;
    int listenerId = -1;
    QStringList written;
};

}  // namespace

TEST_F(ErrorLogTest, NumbersFurtherLogsInTheUsersTmpFolder)
{
    ASSERT_FALSE(QFileInfo::exists(logFolder()));
    for (int i = 0; i < 3; ++i)
        dispatcher.Deliver(QStringLiteral("/session/x"), nullptr);

    // Three failures give three files: the first has no number, the later ones get -1 and -2.
    ASSERT_EQ(written.size(), 3);
    EXPECT_EQ(written[0], logFolder() + QStringLiteral("Zeph error log.txt"));
    EXPECT_EQ(written[1], logFolder() + QStringLiteral("Zeph error log-1.txt"));
    EXPECT_EQ(written[2], logFolder() + QStringLiteral("Zeph error log-2.txt"));
    for (const QString& path : written)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
}

TEST_F(ErrorLogTest, LogsAreTheUsersAlone)
{
    // A report holds received packets: owner-only whatever the umask.
    const mode_t previous = ::umask(022);
    // Under a 022 umask the defaults would be 0755 and 0644, so the modes checked below must be
    // set by the writer itself.
    dispatcher.Deliver(QStringLiteral("/session/x"), nullptr);
    ::umask(previous);
    ASSERT_EQ(written.size(), 1);
    // Returns only the permission bits, or -1 when stat fails, so a missing path fails the
    // comparison.
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    EXPECT_EQ(mode(logFolder()), 0700);
    EXPECT_EQ(mode(written[0]), 0600);
}

TEST_F(ErrorLogTest, TakesTheFirstFreeNumber)
{
    // Empty files take the unnumbered name and -1, so the writer has to skip both.
    QDir().mkpath(logFolder());
    for (const char* name : {"Zeph error log.txt", "Zeph error log-1.txt"}) {
        QFile f(logFolder() + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    dispatcher.Deliver(QStringLiteral("/session/x"), nullptr);
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written[0], logFolder() + QStringLiteral("Zeph error log-2.txt"));
}

TEST_F(ErrorLogTest, HeaderReportPluginsAndDispatcherDumpInOrder)
{
    TXMLTag packet(QStringLiteral("message"));
    dispatcher.Deliver(QStringLiteral("/session/x"), &packet);
    ASSERT_EQ(written.size(), 1);
    const QStringList lines = readLines(written[0]);
    // There are 14 fixed lines, and the dump adds at least one SIGNAL line and its rule, so 16 is
    // the minimum.
    ASSERT_GE(lines.size(), 16);

    EXPECT_EQ(lines[0], OperatingSystemText());
    EXPECT_EQ(lines[1], QStringLiteral("Corvane ver: ") + ReadFileVersion());
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("Date, Time: "))) << lines[2].toStdString();
    // "Date, Time: " is 12 characters, so a longer line has a value after the label.
    EXPECT_GT(lines[2].size(), 12);
    EXPECT_EQ(lines[3], kRule);

    // The Exception line carries the message of the thrown exception.
    EXPECT_EQ(lines[4], QStringLiteral("Exception: boom"));
    EXPECT_EQ(lines[5], QStringLiteral("Signal Class: TBasicSignal"));
    EXPECT_EQ(lines[6], QStringLiteral("Event: /session/x"));
    EXPECT_EQ(lines[7], QStringLiteral("Listener Classname: TfrmTest"));
    EXPECT_EQ(lines[8], QStringLiteral("Listener Methodname: OnEvent"));
    // Only the prefix is pinned, so the packet's exact serialization is not part of the test.
    EXPECT_TRUE(lines[9].startsWith(QStringLiteral("XML Packet: <message"))) << lines[9].toStdString();

    EXPECT_EQ(lines[10], kRule);
    // Plugins: is followed directly by a rule, so no plugin lines appear in this fixture.
    EXPECT_EQ(lines[11], QStringLiteral("Plugins:"));
    EXPECT_EQ(lines[12], kRule);
    EXPECT_EQ(lines[13], QStringLiteral("Dispatcher Dump"));

    // The expected dump comes from the dispatcher's own signal list: a SIGNAL line and a rule for
    // each signal, with listener lines only after /session, the one signal with a listener. With
    // id 0 that part reads "SIGNAL: /session of class: TBasicSignal", the rule, then "LID: 0,
    // /session/x, TfrmTest, OnEvent".
    QStringList expected;
    for (int i = 0; i < dispatcher.SignalCount(); ++i) {
        const TSignal* signal = dispatcher.Signals(i);
        expected << QStringLiteral("SIGNAL: ") + signal->Name + QStringLiteral(" of class: ") + signal->ClassName()
                 << kRule;
        if (signal->Name == QStringLiteral("/session"))
            expected << QStringLiteral("LID: %1, /session/x, TfrmTest, OnEvent").arg(listenerId);
    }
    EXPECT_EQ(lines.mid(14), expected);

    // The standard tree, in installation order.
    const QStringList signalLines = lines.filter(QStringLiteral("SIGNAL: "));
    // The standard tree has 11 signals. Only the first and the last six are pinned, so the order
    // of the four in between is left open.
    ASSERT_EQ(signalLines.size(), 11);
    EXPECT_EQ(signalLines[0], QStringLiteral("SIGNAL: /log of class: TPacketSignal"));
    EXPECT_EQ(signalLines[5], QStringLiteral("SIGNAL: /unhandled of class: TBasicSignal"));
    EXPECT_EQ(signalLines[6], QStringLiteral("SIGNAL: /session of class: TBasicSignal"));
    EXPECT_EQ(signalLines[7], QStringLiteral("SIGNAL: /roster of class: TRosterSignal"));
    EXPECT_EQ(signalLines[8], QStringLiteral("SIGNAL: /presence of class: TPresenceSignal"));
    EXPECT_EQ(signalLines[9], QStringLiteral("SIGNAL: /data of class: TStringSignal"));
    EXPECT_EQ(signalLines[10], QStringLiteral("SIGNAL: /windows of class: TPacketSignal"));
}

TEST_F(ErrorLogTest, WithoutAPacketThereIsNoPacketLine)
{
    dispatcher.Deliver(QStringLiteral("/session/x"), nullptr);
    ASSERT_EQ(written.size(), 1);
    const QStringList lines = readLines(written[0]);
    ASSERT_GE(lines.size(), 11);
    EXPECT_EQ(lines[8], QStringLiteral("Listener Methodname: OnEvent"));
    // Without a packet the Listener lines are followed directly by the rule.
    EXPECT_EQ(lines[9], kRule);
    EXPECT_EQ(lines[10], QStringLiteral("Plugins:"));
    EXPECT_TRUE(lines.filter(QStringLiteral("XML Packet:")).isEmpty());
}

TEST_F(ErrorLogTest, PacketListenersShowTheirPatternAndEveryListenerIsListed)
{
    const int packetId = dispatcher.RegisterHandler(
        QStringLiteral("/packet/message[@type=\"chat\"]"),
        TSignalMethod{[](const QString&, TXMLTag*) {}, QStringLiteral("TfrmChat"), QStringLiteral("OnMessage")});
    const int secondId = dispatcher.RegisterHandler(
        QStringLiteral("/session/y"),
        TSignalMethod{[](const QString&, TXMLTag*) {}, QStringLiteral("TfrmOther"), QStringLiteral("OnOther")});
    dispatcher.Deliver(QStringLiteral("/session/x"), nullptr);
    ASSERT_EQ(written.size(), 1);
    const QStringList lines = readLines(written[0]);

    const qsizetype packet = lines.indexOf(QStringLiteral("SIGNAL: /packet of class: TPacketSignal"));
    ASSERT_GE(packet, 0);
    // The packet listener's pattern, quotes included, is printed as registered. value() returns an
    // empty string past the end, so a short dump fails the comparison instead of reading out of
    // range.
    EXPECT_EQ(lines.value(packet + 2),
              QStringLiteral("LID: %1, /packet/message[@type=\"chat\"], TfrmChat, OnMessage").arg(packetId));
    const qsizetype session = lines.indexOf(QStringLiteral("SIGNAL: /session of class: TBasicSignal"));
    ASSERT_GE(session, 0);
    EXPECT_EQ(lines.value(session + 2), QStringLiteral("LID: %1, /session/x, TfrmTest, OnEvent").arg(listenerId));
    // Listeners on one signal are listed in registration order, and the list ends before /roster
    // begins.
    EXPECT_EQ(lines.value(session + 3), QStringLiteral("LID: %1, /session/y, TfrmOther, OnOther").arg(secondId));
    EXPECT_TRUE(lines.value(session + 4).startsWith(QStringLiteral("SIGNAL: /roster")));
}

TEST_F(ErrorLogTest, UnwritableFolderGivesAnEmptyPath)
{
    // A file where the folder should be: the log cannot be created.
    QFile blocker(program.path() + QStringLiteral("/tmp"));
    // A plain file named tmp occupies the log folder's path, so the folder cannot be created.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    dispatcher.Deliver(QStringLiteral("/session/x"), nullptr);
    ASSERT_EQ(written.size(), 1);
    // The callback still fires, and WriteErrorLog reports the failure with an empty path.
    EXPECT_TRUE(written[0].isEmpty());
}

TEST(OperatingSystemText, NamesKernelAndArchitecture)
{
    const QString text = OperatingSystemText();
#ifdef Q_OS_LINUX
    // The Linux prefix is checked only on Linux; the kernel part and the trailing CPU architecture
    // are checked on every platform.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Linux: "))) << text.toStdString();
#endif
    EXPECT_TRUE(text.contains(QStringLiteral(", kernel ") + QSysInfo::kernelType() + u' ' + QSysInfo::kernelVersion()))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral(", ") + QSysInfo::currentCpuArchitecture())) << text.toStdString();
}
