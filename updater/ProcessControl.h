// Ending the running client before its files are replaced. Only a process
// whose executable is the program folder's client is ever signalled, and
// always through a pidfd, so that a process id reused in the meantime is
// never hit. Nothing is ever ended by name.
#pragma once

#include "UpdateConfig.h"

#include <QString>

namespace zeph {

struct TEndTimes {
    int OwnExitMs = 10000;  // the client ends by itself after starting the updater
    int AfterTermMs = 5000;
    int AfterKillMs = 5000;
};

enum class TEndResult {
    NotRunning,  // no such process (any more)
    Ended,
    Refused,     // the process runs something else: left alone
    StillRunning,
};

// The executable of a process as the kernel names it; empty when it cannot
// be read.
QString ProcessExecutable(qint64 pid);

// Waits for `pid` to end, then asks it (SIGTERM), then forces it (SIGKILL),
// but only while it runs `executable` (an absolute, canonical path).
TEndResult EndClientProcess(qint64 pid, const QString& executable, const TEndTimes& times, const TUpdateLogSink& log);

// Walks the process list for processes running `executable` and ends each
// as above; walks again until a walk finds none, at most `maxWalks` times.
// Returns how many processes were ended.
int EndClientProcesses(const QString& executable, const TEndTimes& times, const TUpdateLogSink& log, int maxWalks = 10);

}  // namespace zeph
