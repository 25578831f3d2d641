/*
 * Appends timestamped lines to standard error and to a log file, moving an oversized file aside to
 * ".old" once when the log is opened.
 */
#include "UpdateLog.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>

namespace zeph {

TUpdateLog::TUpdateLog(const QString& path) : file_(path)
{
    const QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    // The size is checked only here, so one run may grow the file past kMaxBytes.
    if (info.exists() && info.size() > kMaxBytes) {
        QFile::remove(path + QStringLiteral(".old"));
        QFile::rename(path, path + QStringLiteral(".old"));
    }
    // A log that cannot be opened is only reported; Write still reaches standard error.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        std::fprintf(stderr, "zeph-update: cannot write the log %s\n", qPrintable(path));
}

void TUpdateLog::Write(const QString& line)
{
    const QByteArray text = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")).toUtf8() +
                            line.toUtf8() + '\n';
    std::fputs(text.constData(), stderr);
    if (file_.isOpen()) {
        file_.write(text);
        file_.flush();
    }
}

QString UpdaterUserDataFolder(const QString& programFolder)
{
    // A "portable" file keeps the log beside the program instead of the per-user folder.
    if (QFileInfo::exists(FolderWithSlash(programFolder) + QStringLiteral("portable")))
        return FolderWithSlash(programFolder);
    return FolderWithSlash(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

}  // namespace zeph
