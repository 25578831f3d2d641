// The files and folders the program keeps for the user (preferences with
// their protected secrets, per-user configuration, error logs that hold
// received packets, later chat logs and caches) are the user's alone: mode
// 0600 for files, 0700 for folders, whatever the umask. A file that exists
// with a wider mode is tightened when it is next written.
#pragma once

#include <QByteArray>
#include <QString>

class QFileDevice;

namespace zeph {

// Creates `folder` with its missing parents; every folder made here and
// `folder` itself end with mode 0700. False when the folder is not there
// afterwards.
bool MakePrivateFolder(const QString& folder);

// Gives an open file (a QSaveFile's new file too) mode 0600.
bool MakePrivate(QFileDevice& file);

// Writes `data` to a new file of mode 0600 at `path`; never replaces an
// existing file (false then).
bool WriteNewPrivateFile(const QString& path, const QByteArray& data);

}  // namespace zeph
