/*
 * Takes an exclusive flock on the lock file in the program folder, retrying every 50 ms until the
 * deadline. The open descriptor is the lock, so closing it in Release lets the kernel drop it.
 */
#include "InstallLock.h"

#include "UpdateConfig.h"
#include "UpdateNames.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zeph {

bool TInstallLock::Acquire(const QString& programFolder, int waitMs)
{
    // Any lock already held is given up first, so one object never keeps two descriptors.
    Release();
    const QByteArray path = QFile::encodeName(FolderWithSlash(programFolder) + QLatin1String(kLockFile));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    QDeadlineTimer deadline(waitMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        // Only contention or an interrupted call is retried; any other error ends the wait at
        // once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
            break;
        QThread::msleep(50);
    }
    ::close(fd);
    return false;
}

void TInstallLock::Release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace zeph
