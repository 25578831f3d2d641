/*
 * Ends client processes through pidfds. Each candidate is opened as a pidfd and its /proc
 * executable compared with the client's path; signals go through that pidfd, and only after a
 * fresh comparison. EndClientProcess first waits for the client to leave by itself, then sends
 * SIGTERM and SIGKILL, each followed by its own wait. EndClientProcesses repeats /proc walks until
 * one finds no client or the walk limit is reached.
 */
#include "ProcessControl.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace zeph {

namespace {

// True once the process behind the pidfd has ended (or `ms` passed first: false).
bool waitEnded(int pidfd, int ms)
{
    // A pidfd becomes readable when its process ends, so poll waits for the exit; a timeout of 0
    // only checks.
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, ms);
        // An interrupted poll restarts with the full timeout.
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

bool runs(const QString& actual, const QString& executable)
{
    // A client whose file has been replaced meanwhile still counts.
    return !executable.isEmpty() && (actual == executable || actual == executable + QStringLiteral(" (deleted)"));
}

}  // namespace

QString ProcessExecutable(qint64 pid)
{
    char buffer[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    // readlink does not terminate the text, and a result that fills the buffer may be cut short,
    // so both an error and a full buffer give empty.
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    if (n <= 0 || size_t(n) >= sizeof buffer)
        return {};
    return QFile::decodeName(QByteArray(buffer, int(n)));
}

TEndResult EndClientProcess(qint64 pid, const QString& executable, const TEndTimes& times, const TUpdateLogSink& log)
{
    // Ids of zero or below, and this process itself, are never targeted.
    if (pid <= 0 || pid == ::getpid())
        return TEndResult::Refused;
    const int fd = ::pidfd_open(pid_t(pid), 0);
    if (fd < 0) {
        // ESRCH means the process is already gone; any other error leaves its state unknown,
        // reported as still running.
        if (errno == ESRCH)
            return TEndResult::NotRunning;
        log(QStringLiteral("cannot watch process %1: %2").arg(pid).arg(QString::fromLocal8Bit(strerror(errno))));
        return TEndResult::StillRunning;
    }
    const QString actual = ProcessExecutable(pid);
    // Still running after the look at /proc: the id was not reused meanwhile.
    TEndResult result = TEndResult::StillRunning;
    // When it has already ended, the executable read above no longer matters.
    if (waitEnded(fd, 0)) {
        result = TEndResult::NotRunning;
    } else if (!runs(actual, executable)) {
        log(QStringLiteral("process %1 runs %2, not %3: left alone")
                .arg(pid)
                .arg(actual.isEmpty() ? QStringLiteral("an unknown program") : actual, executable));
        result = TEndResult::Refused;
    } else if (waitEnded(fd, times.OwnExitMs)) {
        log(QStringLiteral("the client (process %1) has ended").arg(pid));
        result = TEndResult::Ended;
    } else {
        log(QStringLiteral("the client (process %1) is still running").arg(pid));
        // What runs under the id may have changed (exec) while we waited:
        // look again before every signal.
        const auto signalIfClient = [&](int sig, const QString& what) {
            // As above, the name is read before the end check, so a process still alive afterwards
            // is the one the name was read from.
            const QString now = ProcessExecutable(pid);
            if (waitEnded(fd, 0))
                return true;
            if (!runs(now, executable)) {
                log(QStringLiteral("process %1 now runs %2, not %3: left alone")
                        .arg(pid)
                        .arg(now.isEmpty() ? QStringLiteral("an unknown program") : now, executable));
                result = TEndResult::Refused;
                // Returning false with result set to Refused also skips the SIGKILL step.
                return false;
            }
            log(QStringLiteral("the client (process %1) %2").arg(pid).arg(what));
            return ::pidfd_send_signal(fd, sig, nullptr, 0) == 0;
        };
        // If the process ended before SIGTERM was sent, the lambda returns true and this wait
        // returns at once as Ended. Otherwise SIGKILL follows when SIGTERM failed or the process
        // outlived AfterTermMs, unless the executable check refused it.
        if (signalIfClient(SIGTERM, QStringLiteral("is asked to end")) && waitEnded(fd, times.AfterTermMs)) {
            result = TEndResult::Ended;
        } else if (result != TEndResult::Refused) {
            if (signalIfClient(SIGKILL, QStringLiteral("did not end: killing it")) && waitEnded(fd, times.AfterKillMs))
                result = TEndResult::Ended;
        }
        if (result == TEndResult::Ended)
            log(QStringLiteral("the client (process %1) has ended").arg(pid));
        else if (result != TEndResult::Refused)
            log(QStringLiteral("the client (process %1) could not be ended").arg(pid));
    }
    ::close(fd);
    return result;
}

int EndClientProcesses(const QString& executable, const TEndTimes& times, const TUpdateLogSink& log, int maxWalks)
{
    int ended = 0;
    for (int walk = 0; walk < maxWalks; ++walk) {
        bool found = false;
        // Each numeric directory in /proc is a process id; other names fail the number test below.
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& name : entries) {
            bool number = false;
            const qint64 pid = name.toLongLong(&number);
            // A cheap first check; EndClientProcess compares the executable again once it holds a
            // pidfd.
            if (!number || pid == ::getpid() || !runs(ProcessExecutable(pid), executable))
                continue;
            found = true;
            if (EndClientProcess(pid, executable, times, log) == TEndResult::Ended)
                ++ended;
        }
        // Processes found in one walk may start others, so walking stops only when a walk finds
        // none or maxWalks is used up.
        if (!found)
            break;
    }
    return ended;
}

}  // namespace zeph
