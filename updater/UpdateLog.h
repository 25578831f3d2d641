// The updater shows nothing; it writes each step and each refusal to a log
// file in the user's data folder, and to standard error.
#pragma once

#include "UpdateConfig.h"

#include <QFile>
#include <QString>

namespace zeph {

class TUpdateLog {
public:
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    // Appends to `path`; a file grown beyond kMaxBytes is moved to
    // path + ".old" first.
    explicit TUpdateLog(const QString& path);
    void Write(const QString& line);
    TUpdateLogSink Sink()
    {
        return [this](const QString& line) { Write(line); };
    }
    QString Path() const { return file_.fileName(); }

private:
    QFile file_;
};

// Where the user's files go: the program folder when it holds a file
// "portable", otherwise the per-user data folder of Zeph.
QString UpdaterUserDataFolder(const QString& programFolder);

}  // namespace zeph
