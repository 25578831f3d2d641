/*
 * Creates folders and files that only their owner can use, through POSIX calls: a folder path with
 * mode 0700, mode 0600 on a file already open, and a new file that must not exist yet.
 */
#include "Settings/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcPrivateFiles, "zeph.files")

namespace zeph {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

}  // namespace

bool MakePrivateFolder(const QString& folder)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (path.isEmpty())
        return false;
    // Walk down from the root, creating what is missing with the private
    // mode from the start (mkdir can only narrow it through the umask).
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    QString current;
    for (const QString& part : parts) {
        current += u'/' + part;
        const QByteArray native = QFile::encodeName(current);
        // chmod after mkdir sets exactly 0700, whatever the umask removed; folders that already
        // exist are left as they are.
        if (::mkdir(native.constData(), kFolderMode) == 0) {
            ::chmod(native.constData(), kFolderMode);
            continue;
        }
        if (errno != EEXIST) {
            qCWarning(lcPrivateFiles) << "cannot create the folder" << current << ":" << ::strerror(errno);
            return false;
        }
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // A wrong mode on the final folder is corrected, but a failed chmod only warns and the result
    // stays true.
    if ((st.st_mode & 07777) != kFolderMode && ::chmod(native.constData(), kFolderMode) != 0)
        qCWarning(lcPrivateFiles) << "cannot make the folder" << path << "private:" << ::strerror(errno);
    return true;
}

bool MakePrivate(QFileDevice& file)
{
    const int fd = file.handle();
    if (fd < 0 || ::fchmod(fd, kFileMode) != 0) {
        qCWarning(lcPrivateFiles) << "cannot make" << file.fileName() << "private";
        return false;
    }
    return true;
}

bool WriteNewPrivateFile(const QString& path, const QByteArray& data)
{
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL fails on any existing name, a symlink included, so nothing already there is written.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, kFileMode) == 0;
    for (qsizetype done = 0; ok && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin.
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    ok = ::close(fd) == 0 && ok;
    // Only a file this call created is removed, so a failed write leaves no partial copy.
    if (!ok)
        ::unlink(native.constData());
    return ok;
}

}  // namespace zeph
