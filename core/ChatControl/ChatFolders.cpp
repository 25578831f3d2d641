/*
 * Keeps the folders whose pictures the conversation view may load and answers whether a path lies
 * in one. Added folders live in a function-local list behind a function-local mutex. The program's
 * own two folders are computed on each query rather than stored.
 */
#include "ChatControl/ChatFolders.h"

#include "Settings/AppPaths.h"

#include <QDir>
#include <QMutex>
#include <QMutexLocker>

namespace zeph {

namespace {

QMutex& foldersLock()
{
    static QMutex lock;
    return lock;
}

QStringList& addedFolders()
{
    static QStringList folders;
    return folders;
}

QString normalisedFolder(const QString& folder)
{
    return WithSlash(QDir::cleanPath(folder));
}

}  // namespace

QString ProgramImagePath(const QString& name) { return ProgramFolder() + QStringLiteral("Images/") + name; }

QString EmotionsFolder() { return ProgramFolder() + QStringLiteral("Emotions/"); }

void AllowPictureFolder(const QString& folder)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
        return;
    // Relative and empty folders were refused above. A folder that differs only in form, such as
    // "a/./b", is stored once.
    const QString normalised = normalisedFolder(folder);
    QMutexLocker locker(&foldersLock());
    if (!addedFolders().contains(normalised))
        addedFolders().append(normalised);
}

QStringList AllowedPictureFolders()
{
    // The program folders are built outside the lock. The caller gets a copy, so it can iterate
    // without holding the mutex.
    QStringList folders{normalisedFolder(EmotionsFolder()), normalisedFolder(ProgramImagePath(QString()))};
    QMutexLocker locker(&foldersLock());
    folders += addedFolders();
    return folders;
}

bool IsAllowedPicturePath(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return false;
    // cleanPath resolves "." and ".." first, so ".../Emotions/../x" is compared as ".../x". The
    // comparison is case-sensitive.
    const QString clean = QDir::cleanPath(path);
    for (const QString& folder : AllowedPictureFolders()) {
        if (clean.startsWith(folder) && clean.size() > folder.size())
            return true;
    }
    return false;
}

QString LocalFileUrl(const QString& path) { return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded); }

}  // namespace zeph
