// Keeps installs apart: the client holds it while it fetches an update and
// until it ends, the updater while it installs. A lock on a file in the
// program folder (flock), released by the kernel when its holder ends.
#pragma once

#include <QString>

namespace zeph {

class TInstallLock {
public:
    TInstallLock() = default;
    ~TInstallLock() { Release(); }
    TInstallLock(const TInstallLock&) = delete;
    TInstallLock& operator=(const TInstallLock&) = delete;

    // Waits up to `waitMs` for the lock; false when another process keeps
    // it or the lock file cannot be opened.
    bool Acquire(const QString& programFolder, int waitMs);
    void Release();
    bool Held() const { return fd_ >= 0; }
    // Hands the lock to the end of this process.
    void KeepUntilExit() { fd_ = -1; }

private:
    int fd_ = -1;
};

}  // namespace zeph
