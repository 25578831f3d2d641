// Running the real servers that integration tests talk to: a child process
// whose output lands in a log file, that is stopped politely (SIGTERM, then
// SIGKILL) and never outlives the test program, together with the port
// helpers every harness needs. Everything here blocks; that is fine in test
// code and spares the callers a nested event loop.
//
// Side effects on the test program: the first Start() makes it a child
// subreaper (PR_SET_CHILD_SUBREAPER), so that workers a server forked and
// left behind can be reaped by Stop(); and every server gets SIGTERM when the
// thread that started it dies, should the test program crash.
#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace zephtest {

// A TCP port on 127.0.0.1 that nobody listened on a moment ago. Another
// process may grab it before the caller binds it; the harnesses retry with
// a fresh port when a server fails to start. Within this program the same
// port is never handed out twice.
quint16 FreeTcpPort();

// Polls until something accepts connections on 127.0.0.1:port.
bool WaitForPort(quint16 port, int timeoutMs);

// True while the process exists and has not exited (a zombie counts as gone).
bool ProcessAlive(qint64 pid);

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...) and the parent;
// false if the process does not exist. Either pointer may be null.
bool ReadStat(qint64 pid, char* state, qint64* parent);

// Every process below `pid` in the process tree, children first.
QList<qint64> DescendantPids(qint64 pid);

// Set ZEPH_TEST_KEEP_DIRS=1 to keep the servers' temporary folders (configs,
// logs, data) after the test for a post-mortem.
bool KeepTempDirs();

// A temporary folder for one server run; `prefix` names it in /tmp.
std::unique_ptr<QTemporaryDir> MakeTempDir(const QString& prefix);

// Full path of a program, also looking in the sbin folders that are not on
// every user's PATH; empty if it is not installed.
QString FindProgram(const QString& name);

class TServerProcess {
public:
    struct TOptions {
        QProcessEnvironment Environment = QProcessEnvironment::systemEnvironment();
        QString WorkingDirectory;
        // Where stdout and stderr go (merged). Empty: a file in a temporary
        // folder of this object.
        QString LogFile;
    };

    TServerProcess();
    ~TServerProcess();
    TServerProcess(const TServerProcess&) = delete;
    TServerProcess& operator=(const TServerProcess&) = delete;

    // False if the program could not be executed; see LastError().
    bool Start(const QString& program, const QStringList& arguments, const TOptions& options);
    bool Start(const QString& program, const QStringList& arguments) { return Start(program, arguments, TOptions()); }

    // Waits for the port like zephtest::WaitForPort, but gives up as soon as
    // the process has ended (a server that cannot bind usually exits).
    bool WaitForPort(quint16 port, int timeoutMs);

    // SIGTERM, then SIGKILL once `graceMs` has passed. Processes the server
    // forked are waited for as well, and killed if they linger.
    void Stop(int graceMs = 3000);

    bool IsRunning() const;
    qint64 Pid() const;  // 0 when not running
    // Exit code of the last run, -1 if it crashed or is still running.
    int ExitCode() const;

    QString Program() const { return program_; }
    QString LogFile() const { return logFile_; }
    QString LogText() const;
    // The last `lines` lines of the log, for failure messages.
    QString LogTail(int lines = 40) const;
    QString LastError() const { return error_; }

private:
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<QTemporaryDir> ownDir_;
    QString program_;
    QString logFile_;
    QString error_;
    mutable int exitCode_ = -1;
};

// Runs a short helper program to completion (key generators, admin tools).
// Returns false if it could not start, timed out or exited with non-zero
// status; `output` receives stdout and stderr.
bool RunTool(const QString& program, const QStringList& arguments, QString* output = nullptr,
             int timeoutMs = 20000, const QString& workingDirectory = {});

// The last `lines` lines of `text`.
QString TailLines(const QString& text, int lines);

}  // namespace zephtest
