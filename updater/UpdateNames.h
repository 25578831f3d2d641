// Names that come from outside (an update list, a folder archive, an
// archive's own name) and become paths below the program folder.
#pragma once

#include <QByteArray>
#include <QString>

namespace zeph {

// The download folder beside the program, the installer's work folder, the
// lock that keeps two installs apart, the installed list and its signature,
// and the note of an update that failed to install.
inline constexpr char kUpdateFolder[] = "Update";
inline constexpr char kWorkFolder[] = ".zeph-update-work";
inline constexpr char kLockFile[] = ".zeph-update.lock";
inline constexpr char kListFile[] = "Update.txt";
inline constexpr char kSignatureFile[] = "Update.txt.sig";
inline constexpr char kFailedFile[] = "Update.failed";
inline constexpr char kClientFile[] = "zeph";
inline constexpr char kUpdaterFile[] = "zeph-update";

// The name as a relative path with "/" separators, or an empty string when
// it is refused: empty, absolute, an empty, "." or ".." component, a control
// character, a component longer than 255 bytes or a path longer than 4096.
// "\" is a separator like "/".
QString NormalUpdateName(const QString& name);

// The same for raw bytes, which must be UTF-8.
QString NormalUpdateName(const QByteArray& name);

// True for paths that belong to the updater itself and may never be the
// target of a listed file or an archive entry: the download folder and
// everything in it, the work folder, the lock, the installed list, its
// signature and the failure note.
bool IsReservedUpdatePath(const QString& normalName);

// The folder an archive unpacks into: the first ".dir" removed, then the
// first "_" replaced by "/" ("Skins_US.dir" gives "Skins/US",
// "a_b_c.dir" gives "a/b_c"). Empty when the result is not an acceptable
// name or the name does not end in ".dir".
QString ArchiveTargetFolder(const QString& archiveName);

// The archive name that unpacks into `folder` (relative, "/" separated),
// or an empty string when no name can express it.
QString ArchiveNameForFolder(const QString& folder);

// True when the normalised name is a folder archive.
bool IsFolderArchive(const QString& normalName);

}  // namespace zeph
