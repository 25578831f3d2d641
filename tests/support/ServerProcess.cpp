/*
 * Process and port utilities for the test servers. TServerProcess starts a program with QProcess
 * and logs its output to a file. It waits for its port, and on Stop ends the program and any
 * descendants it left. ReadStat parses /proc/pid/stat, and ProcessAlive and DescendantPids build
 * on it. FreeTcpPort hands out loopback ports chosen by the kernel, never the same one twice in a
 * process, while PortAccepts and WaitForPort probe ports by connecting. RunTool runs a short
 * command to completion, and TailLines trims log text for error messages.
 */
#include "ServerProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace zephtest {

namespace {

// Closes the descriptor on every return path of the port helpers. A negative value from a failed
// socket() is never closed.
class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in Loopback(quint16 port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

// After the last ')' come a space, the state letter and the parent pid, so fields[0] is the state
// and fields[1] the parent. For example, "42 (a) b) S 7 ..." gives state 'S' and parent 7. Returns
// false when the process is gone.
bool ReadStat(qint64 pid, char* state, qint64* parent)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray stat = file.readAll();
    // The command name is in parentheses and may itself hold ") ".
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return false;
    if (state)
        *state = fields[0][0];
    if (parent)
        *parent = fields[1].toLongLong();
    return true;
}

// Binding port 0 on loopback makes the kernel choose a free port, which getsockname reads back.
// The socket closes when fd goes out of scope, so the port is free but not reserved; that is why
// startWith retries. Gives up with 0 when socket() fails or after 50 tries that bind poorly or
// yield only already-issued ports.
quint16 FreeTcpPort()
{
    static std::mutex mutex;
    static std::set<quint16> handedOut;
    for (int attempt = 0; attempt < 50; ++attempt) {
        TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.Get() < 0)
            return 0;
        sockaddr_in addr = Loopback(0);
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            continue;
        socklen_t len = sizeof addr;
        if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            continue;
        const quint16 port = ntohs(addr.sin_port);
        std::lock_guard<std::mutex> lock(mutex);
        // The kernel hands recently closed ports out again; two servers of
        // one test must not be given the same one.
        if (handedOut.insert(port).second)
            return port;
    }
    return 0;
}

// True only when the connect succeeds; a refused connection or a failing socket() both give false.
static bool PortAccepts(quint16 port)
{
    TFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0)
        return false;
    sockaddr_in addr = Loopback(port);
    // A loopback connect is answered at once: accepted or refused.
    return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Polls every 10 ms. With timeoutMs 0 it checks exactly once, because the deadline has already
// expired after the first probe.
bool WaitForPort(quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (PortAccepts(port))
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
}

// Zombie (Z) and dead (X, x) states count as not alive, so an exited child that has not been
// reaped reads as gone. Non-positive pids and missing /proc entries do too.
bool ProcessAlive(qint64 pid)
{
    char state = 0;
    if (pid <= 0 || !ReadStat(pid, &state, nullptr))
        return false;
    return state != 'Z' && state != 'X' && state != 'x';
}

// Takes a snapshot of every /proc entry's parent, then walks breadth-first from pid. The result
// excludes pid itself and lists processes in the order found. A process that forks or exits during
// the scan can be missed.
QList<qint64> DescendantPids(qint64 pid)
{
    QMultiHash<qint64, qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 candidate = entry.toLongLong(&numeric);
        qint64 parent = 0;
        if (numeric && ReadStat(candidate, nullptr, &parent))
            children.insert(parent, candidate);
    }
    QList<qint64> result;
    QList<qint64> queue{pid};
    while (!queue.isEmpty()) {
        const qint64 current = queue.takeFirst();
        const QList<qint64> direct = children.values(current);
        result += direct;
        queue += direct;
    }
    return result;
}

bool KeepTempDirs()
{
    return qEnvironmentVariableIntValue("ZEPH_TEST_KEEP_DIRS") != 0;
}

// QTemporaryDir replaces the XXXXXX suffix with a unique name. Returns null when the folder cannot
// be created. Setting ZEPH_TEST_KEEP_DIRS to a non-zero number keeps the folders for inspection.
std::unique_ptr<QTemporaryDir> MakeTempDir(const QString& prefix)
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QLatin1Char('/') + prefix +
                                               QStringLiteral("-XXXXXX"));
    if (!dir->isValid())
        return nullptr;
    dir->setAutoRemove(!KeepTempDirs());
    return dir;
}

// Falls back to the sbin folders because daemons such as sshd and danted are often installed
// there, outside an ordinary user's PATH.
QString FindProgram(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
    return path;
}

TServerProcess::TServerProcess() = default;

TServerProcess::~TServerProcess()
{
    Stop();
}

// Stops any earlier process first and resets exitCode_ to -1. Without options.LogFile, a private
// temporary folder holds output.log. The log is opened for appending, so repeated starts with the
// same file keep the earlier output.
bool TServerProcess::Start(const QString& program, const QStringList& arguments, const TOptions& options)
{
    Stop();
    error_.clear();
    exitCode_ = -1;
    program_ = program;
    logFile_ = options.LogFile;
    if (logFile_.isEmpty()) {
        ownDir_ = MakeTempDir(QStringLiteral("zeph-process"));
        if (!ownDir_) {
            error_ = QStringLiteral("cannot create a temporary folder");
            return false;
        }
        logFile_ = ownDir_->filePath(QStringLiteral("output.log"));
    }
    // Creates the log file's folder, which QProcess would not do before redirecting output into
    // it.
    QDir().mkpath(QFileInfo(logFile_).absolutePath());

    // Processes a server forks and leaves behind are re-parented to us
    // instead of to init, so that Stop() can reap them: no zombies pile up,
    // even where init does not reap.
    static const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    Q_UNUSED(subreaper);

    process_ = std::make_unique<QProcess>();
    process_->setProgram(program);
    process_->setArguments(arguments);
    process_->setProcessEnvironment(options.Environment);
    if (!options.WorkingDirectory.isEmpty())
        process_->setWorkingDirectory(options.WorkingDirectory);
    // Output goes straight to a file: nothing to drain, so no event loop
    // is needed however much the server logs.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(logFile_, QIODevice::Append);
    process_->setStandardInputFile(QProcess::nullDevice());
    // A test program that crashes or is killed by the test runner's timeout
    // must not leave daemons behind.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec. It asks for SIGTERM when the parent dies, then
    // exits with 127 if the parent had already died before that request took effect.
    process_->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
    });
    process_->start();
    // On failure the QProcess is dropped, so Pid and IsRunning report no process.
    if (!process_->waitForStarted(10000)) {
        error_ = QStringLiteral("cannot run %1: %2").arg(program, process_->errorString());
        process_.reset();
        return false;
    }
    return true;
}

// Unlike the free WaitForPort, this gives up as soon as the process has exited. It reports the
// exit code, or "crashed" while exitCode_ is still -1. IsRunning is what fills in exitCode_.
bool TServerProcess::WaitForPort(quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (PortAccepts(port))
            return true;
        if (!IsRunning()) {
            error_ = QStringLiteral("%1 ended before port %2 opened (%3)")
                         .arg(QFileInfo(program_).fileName())
                         .arg(port)
                         .arg(exitCode_ >= 0 ? QStringLiteral("exit code %1").arg(exitCode_)
                                             : QStringLiteral("crashed"));
            return false;
        }
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("port %1 did not open within %2 ms").arg(port).arg(timeoutMs);
            return false;
        }
        QThread::msleep(10);
    }
}

// Descendants are listed before terminate, because once the server exits they are re-parented and
// no longer appear under its pid. The server gets SIGTERM and graceMs to exit, then SIGKILL.
// Survivors get the same two steps, and waitpid then reaps them as their subreaper.
void TServerProcess::Stop(int graceMs)
{
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        const qint64 pid = process_->processId();
        const QList<qint64> descendants = DescendantPids(pid);
        process_->terminate();
        if (!process_->waitForFinished(graceMs)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
        // Workers that outlived their server (dante keeps the ones with open
        // tunnels) get the same treatment; they are ours now, see Start().
        const auto lingering = [&] {
            QList<qint64> alive;
            for (qint64 child : descendants) {
                if (ProcessAlive(child))
                    alive += child;
            }
            return alive;
        };
        const auto waitForThem = [&](int timeoutMs) {
            QDeadlineTimer deadline(timeoutMs);
            while (!lingering().isEmpty() && !deadline.hasExpired())
                QThread::msleep(5);
        };
        for (qint64 child : lingering())
            ::kill(static_cast<pid_t>(child), SIGTERM);
        waitForThem(graceMs);
        for (qint64 child : lingering())
            ::kill(static_cast<pid_t>(child), SIGKILL);
        // SIGKILL is delivered asynchronously; return only once they are gone.
        waitForThem(2000);
        // WNOHANG, so a pid that is not our child or has already been reaped returns at once.
        for (qint64 child : descendants)
            ::waitpid(static_cast<pid_t>(child), nullptr, WNOHANG);
    }
    // A killed or crashed server has CrashExit status, which leaves exitCode_ at -1.
    if (process_->exitStatus() == QProcess::NormalExit)
        exitCode_ = process_->exitCode();
    process_.reset();
}

// Without an event loop Qt may not have noticed the exit. ProcessAlive reads a zombie as dead, and
// waitForFinished then collects its status and exit code.
bool TServerProcess::IsRunning() const
{
    if (!process_ || process_->state() == QProcess::NotRunning)
        return false;
    if (ProcessAlive(process_->processId()))
        return true;
    // It has exited but Qt has not noticed yet: collect the status now.
    process_->waitForFinished(1000);
    if (process_->state() == QProcess::NotRunning && process_->exitStatus() == QProcess::NormalExit)
        exitCode_ = process_->exitCode();
    return process_->state() != QProcess::NotRunning;
}

// 0 when no process was started or it is no longer running.
qint64 TServerProcess::Pid() const
{
    return process_ && process_->state() != QProcess::NotRunning ? process_->processId() : 0;
}

int TServerProcess::ExitCode() const
{
    return exitCode_;
}

QString TServerProcess::LogText() const
{
    QFile file(logFile_);
    if (logFile_.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QString TServerProcess::LogTail(int lines) const
{
    return TailLines(LogText(), lines);
}

// Output is merged and read after the process ends. On a timeout the process is killed and the
// result is false. True only for a normal exit with code 0. When a failure is reported, the
// process error string is appended to output.
bool RunTool(const QString& program, const QStringList& arguments, QString* output, int timeoutMs,
             const QString& workingDirectory)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start();
    bool ok = process.waitForStarted(10000);
    if (ok && !process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        ok = false;
    }
    if (output) {
        *output = QString::fromLocal8Bit(process.readAll());
        if (!ok)
            output->append(QStringLiteral("\n%1: %2").arg(program, process.errorString()));
    }
    return ok && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString TailLines(const QString& text, int lines)
{
    QStringList all = text.split(QLatin1Char('\n'));
    while (!all.isEmpty() && all.last().isEmpty())
        all.removeLast();
    if (all.size() > lines)
        all = all.mid(all.size() - lines);
    return all.join(QLatin1Char('\n'));
}

}  // namespace zephtest
