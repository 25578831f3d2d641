// zeph-update: started by the client after it has fetched an update into
// "Update/". Ends that client, installs the update as one transaction and
// starts the client again. It shows nothing; every step and refusal goes to
// "zeph-update.log" in the user's data folder.
//
//   zeph-update ... -r CLIENT [-p CLIENT] [-pid PID] ...
//
// Without "-r" followed by a value the program does nothing at all.
#include "InstallLock.h"
#include "ProcessControl.h"
#include "UpdateConfig.h"
#include "UpdateInstaller.h"
#include "UpdateLog.h"
#include "UpdateNames.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <csignal>

using namespace zeph;

namespace {

constexpr int kLockWaitMs = 60000;

// The value after `option` (compared in lower case) among all arguments but
// the last; empty when there is none.
QString optionValue(const QStringList& args, const char* option)
{
    for (qsizetype i = 0; i + 1 < args.size(); ++i)
        if (args[i].toLower() == QLatin1String(option))
            return args[i + 1];
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    // Whoever started the client may have gone with the standard output.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Zeph"));
    const QStringList args = app.arguments().mid(1);
    const QString clientArgument = optionValue(args, "-r");
    if (clientArgument.isEmpty())
        return 0;

    const QString folder = FolderWithSlash(QCoreApplication::applicationDirPath());
    TUpdateLog log(UpdaterUserDataFolder(folder) + QStringLiteral("zeph-update.log"));
    log.Write(QStringLiteral("zeph-update %1 started in %2 with: %3").arg(QStringLiteral(ZEPH_VERSION), folder, args.join(u' ')));

    const QString client = folder + QLatin1String(kClientFile);
    const QString executable = QFileInfo(client).canonicalFilePath();
    if (QFileInfo(clientArgument).canonicalFilePath() != executable)
        log.Write(QStringLiteral("the client named, %1, is not this folder's %2; only that one is ended").arg(clientArgument, client));

    const QString pidText = optionValue(args, "-pid");
    bool pidOk = false;
    const qint64 pid = pidText.toLongLong(&pidOk);
    if (!pidText.isEmpty() && (!pidOk || pid <= 0))
        log.Write(QStringLiteral("ignoring \"-pid %1\", which is no process id").arg(pidText));
    if (pidOk && pid > 0) {
        if (EndClientProcess(pid, executable, TEndTimes(), log.Sink()) == TEndResult::NotRunning)
            log.Write(QStringLiteral("the client (process %1) is not running").arg(pid));
    } else {
        log.Write(QStringLiteral("%1 client processes ended").arg(EndClientProcesses(executable, TEndTimes(), log.Sink())));
    }

    TInstallLock lock;
    if (!lock.Acquire(folder, kLockWaitMs)) {
        // Whoever holds it installs, or is a client that will start its own updater.
        log.Write(QStringLiteral("another install is under way; leaving it alone"));
        return 1;
    }
    TUpdateInstaller installer(folder, TUpdateConfig::ForProgramFolder(folder), log.Sink());
    const TUpdateInstaller::TResult result = installer.InstallFromUpdateFolder();
    lock.Release();

    // The client starts as from the desktop, not tied to where this ran.
    QProcess restart;
    restart.setProgram(client);
    restart.setWorkingDirectory(folder);
    restart.setStandardInputFile(QProcess::nullDevice());
    restart.setStandardOutputFile(QProcess::nullDevice());
    restart.setStandardErrorFile(QProcess::nullDevice());
    qint64 started = 0;
    if (restart.startDetached(&started))
        log.Write(QStringLiteral("started %1 (process %2)").arg(client).arg(started));
    else
        log.Write(QStringLiteral("cannot start %1").arg(client));
    return result == TUpdateInstaller::TResult::Installed || result == TUpdateInstaller::TResult::NothingToDo ? 0 : 1;
}
