// What the client and the updater must agree on: the key that signs update
// lists, the size limit of one file, and the state the last install left in
// the program folder (installed list, its serial, a failed update).
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace zeph {

using TUpdateLogSink = std::function<void(const QString&)>;

struct TUpdateConfig {
    static constexpr qint64 kDefaultMaxFileBytes = 512LL * 1024 * 1024;

    QByteArray PublicKey;  // 32 bytes; empty when neither source gives a usable key
    qint64 MaxFileBytes = kDefaultMaxFileBytes;

    // The site settings "US.ini" in `programFolder`: "update"/"pubkey"
    // (Base64) replaces the key built into the program, "update"/"maxfilemb"
    // the size limit of one file in MiB (1 to 4096).
    static TUpdateConfig ForProgramFolder(const QString& programFolder);
};

// The key the program was built with (assets/update-key.pub).
QByteArray BuiltInUpdateKey();

// One value of an ini file, read as the site settings reader does: section
// and key without regard to case, the first occurrence wins, blanks and a
// pair of quotes around the value dropped, ";" and "#" lines skipped.
std::optional<QString> ReadIniValue(const QByteArray& iniText, const QString& section, const QString& key);

// The serial of the installed list's signature; 0 when there is none.
quint64 InstalledSerial(const QString& programFolder);
// The serial of an update that failed to install, if one did.
std::optional<quint64> FailedSerial(const QString& programFolder);
bool WriteFailedSerial(const QString& programFolder, quint64 serial);
void ClearFailedSerial(const QString& programFolder);

// Reads at most `limit` bytes of a regular file, without following a
// symbolic link in its last component; nullopt when that fails or the file is
// larger.
std::optional<QByteArray> ReadSmallFile(const QString& path, qint64 limit);

// Replaces the file at `path` with `data` through a new file beside it and a
// rename, so that a reader sees the old or the new file and a symbolic link
// planted at `path` is replaced, never written through.
bool WriteFileAtomically(const QString& path, const QByteArray& data);

// Appends "/" unless the text already ends in one.
QString FolderWithSlash(const QString& folder);

}  // namespace zeph
