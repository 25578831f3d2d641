// Installs the update waiting in "Update/" as one transaction: the signed
// list and every file are checked first, everything is staged inside the
// program folder, and each file replaces its target by rename under a
// journal, with a backup of what it replaced. A failure restores everything
// in reverse; a journal left by a crash is rolled back the next time.
#pragma once

#include "UpdateConfig.h"

#include <QString>

#include <functional>

namespace zeph {

class TUpdateInstaller {
public:
    enum class TResult {
        NothingToDo,  // no list in "Update/"
        Refused,      // the list, its signature or a file did not pass; nothing changed
        RolledBack,   // the install failed part way; everything was restored
        Installed,
    };

    TUpdateInstaller(const QString& programFolder, const TUpdateConfig& config, TUpdateLogSink log);

    // Checks "Update/" against its signed list and installs it. The list and
    // its signature become the installed ones only with a complete install;
    // "Update/" is emptied either way. A failed install notes its serial
    // (FailedSerial) so that the client does not fetch it again.
    TResult InstallFromUpdateFolder();

    // Rolls back what the journal of an interrupted install records; true
    // when there was such an install.
    static bool RecoverInterrupted(const QString& programFolder, const TUpdateLogSink& log);

    // Removes "Update/" and everything in it, never following a link, and
    // makes it anew, empty; false when it cannot be made.
    static bool EmptyUpdateFolder(const QString& programFolder);

    // Called before every change to the program folder with a short name of
    // the step ("stage NAME", "mkdir PATH", "backup PATH", "rename PATH",
    // "commit"); returning false makes that step fail. For tests.
    std::function<bool(const QString& step)> FaultHook;

private:
    struct TPlan;
    bool prepare(TPlan& plan);
    bool stage(TPlan& plan);
    bool apply(TPlan& plan);

    QString folder_;
    TUpdateConfig config_;
    TUpdateLogSink log_;
};

}  // namespace zeph
