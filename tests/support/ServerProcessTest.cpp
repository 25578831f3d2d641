/*
 * Tests the process and network helpers the integration harnesses use. Small `/bin/sh -c` scripts
 * play the server, so each test can pick how the child behaves: printing to both streams, ignoring
 * SIGTERM, forking children or exiting at once. Output and forked children appear asynchronously,
 * so the tests poll with WaitUntil rather than sleeping for fixed times. Timing checks show which
 * path Stop took: SIGTERM alone, or SIGKILL after the grace period.
 */
#include "EchoServer.h"
#include "ServerProcess.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <set>

using namespace zephtest;

namespace {

// Blocks the calling thread and checks `condition` every 10 ms, with no event loop. The condition
// is checked at least once even when `timeoutMs` is 0.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QThread::msleep(10);
    }
    return true;
}

}  // namespace

TEST(ServerProcess, FreeTcpPortsAreDistinctAndBindable)
{
    std::set<quint16> ports;
    // Twenty ports in a row must all be different. `insert(...).second` is false for a duplicate.
    for (int i = 0; i < 20; ++i) {
        const quint16 port = FreeTcpPort();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(ports.insert(port).second) << port;
    }
    QTcpServer server;
    // `*ports.begin()` is the smallest port handed out. Binding it shows the port is actually
    // free, not just a new number.
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, *ports.begin())) << qPrintable(server.errorString());
}

TEST(ServerProcess, WaitForPort)
{
    QTcpServer server;
    // Port 0 lets the kernel choose the port.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    EXPECT_TRUE(WaitForPort(server.serverPort(), 1000));
    const quint16 closed = FreeTcpPort();
    QElapsedTimer timer;
    timer.start();
    // Nobody listens on `closed`. The timer check below proves WaitForPort keeps polling for the
    // full 150 ms before it gives up.
    EXPECT_FALSE(WaitForPort(closed, 150));
    EXPECT_GE(timer.elapsed(), 150);
}

TEST(ServerProcess, CapturesOutputAndStops)
{
    TServerProcess process;
    // `exec` replaces the shell with `sleep`, so Pid() is the sleeping process itself and SIGTERM
    // reaches it directly.
    ASSERT_TRUE(process.Start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("echo to-stdout; echo to-stderr >&2; exec sleep 30")}))
        << qPrintable(process.LastError());
    const qint64 pid = process.Pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process.IsRunning());
    EXPECT_TRUE(ProcessAlive(pid));
    // stdout and stderr go to the same log. The stderr line is written last, so once it appears
    // the stdout line is there too.
    EXPECT_TRUE(WaitUntil([&] { return process.LogText().contains(QLatin1String("to-stderr")); }, 10000));
    EXPECT_TRUE(process.LogText().contains(QLatin1String("to-stdout")));
    QElapsedTimer timer;
    timer.start();
    process.Stop(8000);
    // This bound is below the 8000 ms grace, so the process ended without needing SIGKILL.
    EXPECT_LT(timer.elapsed(), 7000);  // SIGTERM was enough
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(process.Pid(), 0);
    EXPECT_FALSE(ProcessAlive(pid));
    // Signal 0 still succeeds on a zombie, so -1 means the process was also reaped.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);  // reaped, not a zombie of ours
}

TEST(ServerProcess, KillsWhatIgnoresSigterm)
{
    TServerProcess process;
    // Ignored signals stay ignored across `exec`, so the `sleep` ignores SIGTERM too. Waiting for
    // "ready" ensures the trap is set before Stop runs.
    ASSERT_TRUE(process.Start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"),
                               QStringLiteral("trap '' TERM; echo ready; exec sleep 30")}));
    ASSERT_TRUE(WaitUntil([&] { return process.LogText().contains(QLatin1String("ready")); }, 10000));
    const qint64 pid = process.Pid();
    QElapsedTimer timer;
    timer.start();
    process.Stop(200);
    // Stop must wait out the full grace period before it sends SIGKILL.
    EXPECT_GE(timer.elapsed(), 200);
    EXPECT_LT(timer.elapsed(), 8000);  // not the default grace
    EXPECT_FALSE(ProcessAlive(pid));
    EXPECT_EQ(process.ExitCode(), -1);  // killed
}

TEST(ServerProcess, LeavesNoChildrenBehind)
{
    TServerProcess process;
    // The shell dies of SIGTERM, its children would not.
    ASSERT_TRUE(process.Start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("sleep 30 & sleep 30 & wait")}));
    QList<qint64> children;
    // The children fork asynchronously, so this polls until exactly two show up. Their pids are
    // kept because the shell's pid is gone after Stop.
    ASSERT_TRUE(WaitUntil(
        [&] {
            children = DescendantPids(process.Pid());
            return children.size() == 2;
        },
        10000));
    for (qint64 child : children)
        EXPECT_TRUE(ProcessAlive(child));
    process.Stop(300);
    for (qint64 child : children) {
        EXPECT_FALSE(ProcessAlive(child)) << child;
        EXPECT_EQ(::kill(static_cast<pid_t>(child), 0), -1) << "not reaped: " << child;
    }
}

TEST(ServerProcess, KillsChildrenThatIgnoreSigterm)
{
    TServerProcess process;
    // The ignored TERM is inherited by the background `sleep`, so neither the shell nor its child
    // dies of SIGTERM.
    ASSERT_TRUE(process.Start(QStringLiteral("/bin/sh"),
                              {QStringLiteral("-c"), QStringLiteral("trap '' TERM; sleep 30 & wait")}));
    QList<qint64> children;
    ASSERT_TRUE(WaitUntil(
        [&] {
            children = DescendantPids(process.Pid());
            return children.size() == 1;
        },
        10000));
    QElapsedTimer timer;
    timer.start();
    process.Stop(150);
    // Two grace periods of 150 ms each: one before the shell is killed, and another before its
    // surviving child is killed.
    EXPECT_GE(timer.elapsed(), 300);  // the grace, once for the shell and once for its child
    EXPECT_FALSE(ProcessAlive(children[0]));
    EXPECT_EQ(::kill(static_cast<pid_t>(children[0]), 0), -1) << "not reaped";
}

TEST(ServerProcess, ReportsEarlyExit)
{
    TServerProcess process;
    ASSERT_TRUE(process.Start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo bye; exit 3")}));
    QElapsedTimer timer;
    timer.start();
    // The shell exits with code 3 right away. WaitForPort must notice the exit and return long
    // before its 10 s timeout.
    EXPECT_FALSE(process.WaitForPort(FreeTcpPort(), 10000));
    EXPECT_LT(timer.elapsed(), 8000);  // the exit ended the wait
    EXPECT_EQ(process.ExitCode(), 3);
    EXPECT_TRUE(process.LastError().contains(QLatin1String("exit code 3"))) << qPrintable(process.LastError());
    EXPECT_TRUE(process.LogTail(1).contains(QLatin1String("bye")));
}

TEST(ServerProcess, MissingProgram)
{
    TServerProcess process;
    EXPECT_FALSE(process.Start(QStringLiteral("/nonexistent/zeph-server"), {}));
    EXPECT_FALSE(process.LastError().isEmpty());
    EXPECT_FALSE(process.IsRunning());
}

TEST(ServerProcess, RunTool)
{
    QString output;
    EXPECT_TRUE(RunTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo fine")}, &output));
    EXPECT_EQ(output.trimmed(), QStringLiteral("fine"));
    // The call fails because the exit status is non-zero. The stderr text is still captured in
    // `output`.
    EXPECT_FALSE(RunTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo bad >&2; exit 1")}, &output));
    EXPECT_TRUE(output.contains(QLatin1String("bad")));
}

TEST(ServerProcess, TailLines)
{
    // The trailing newline does not count as an empty last line. Asking for more lines than the
    // text has returns the whole text.
    EXPECT_EQ(TailLines(QStringLiteral("a\nb\nc\n"), 2), QStringLiteral("b\nc"));
    EXPECT_EQ(TailLines(QStringLiteral("a"), 5), QStringLiteral("a"));
}

TEST(EchoServer, EchoesOnItsOwnThread)
{
    TEchoServer echo;
    ASSERT_TRUE(echo.Start());
    ASSERT_NE(echo.Port(), 0);
    // Two rounds check that the server keeps accepting connections after the first one closes.
    for (int round = 0; round < 2; ++round) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, echo.Port());
        ASSERT_TRUE(socket.waitForConnected(2000));
        socket.write("hello");
        QByteArray got;
        // The echo can arrive in several pieces, so reading continues until all five bytes are in
        // or a read times out.
        while (got.size() < 5 && socket.waitForReadyRead(2000))
            got += socket.readAll();
        EXPECT_EQ(got, QByteArray("hello"));
    }
    EXPECT_EQ(echo.Connections(), 2);
    const quint16 port = echo.Port();
    echo.Stop();
    EXPECT_FALSE(WaitForPort(port, 0));
}
