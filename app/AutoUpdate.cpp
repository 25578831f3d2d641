/*
 * Runs the start-up update. CheckForUpdates fetches the server's list and its signature side by
 * side, verifies the signature with the configured public key, and keeps the entries that differ
 * from the installed list, together with the exact verified bytes. DownloadUpdates must follow on
 * the same object: it streams each pending file into the program's "Update/" folder, checks each
 * file's digest, then writes the list and signature beside the files and moves a new updater into
 * place. Both steps share one network manager and one TLS configuration built in the constructor,
 * and await runs their downloads in a local event loop. RunStartUpUpdate chains the steps under an
 * install lock and hands over to the updater process.
 */
#include "AutoUpdate.h"

#include "AutoUpdateWindow.h"
#include "InstallLock.h"
#include "Settings/AppPaths.h"
#include "Settings/Language.h"
#include "Settings/SiteSettings.h"
#include "Splash.h"
#include "Transport/SocketThread.h"
#include "UpdateDownload.h"
#include "UpdateInstaller.h"
#include "UpdateNames.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

// Every message of the update goes under "zeph.update", so the category can be switched on or off
// as a whole through the usual Qt logging rules.
Q_LOGGING_CATEGORY(lcUpdate, "zeph.update")

namespace zeph {

namespace {

void writeNewFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // NewOnly makes the open fail when the file already exists, so an earlier file is never
    // overwritten. A short write or a failed flush counts the same as a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(data) != data.size() || !file.flush()) {
        qCWarning(lcUpdate) << "cannot write" << path << file.errorString();
        // The empty message makes the user see only the "UpdateFailed! " caption; the details are
        // in the log line above.
        throw EUpdateFailed(QString());
    }
}

// An empty "Update/": nothing planted in it and nothing left from an
// earlier try. A link in its place goes; what it leads to stays.
void freshFolder(const QString& programFolder)
{
    // Any failure to empty or make the folder ends the download with the same empty-message
    // EUpdateFailed as a failed write.
    if (!TUpdateInstaller::EmptyUpdateFolder(programFolder)) {
        qCWarning(lcUpdate) << "cannot make the folder" << programFolder + QLatin1String(kUpdateFolder);
        throw EUpdateFailed(QString());
    }
}

}  // namespace

TAutoUpdateSettings TAutoUpdateSettings::ForThisProgram(const QList<QSslCertificate>& extraCa)
{
    TAutoUpdateSettings s;
    s.Address = SiteSettings().UpdateUrl;
    s.ProgramFolder = zeph::ProgramFolder();
    // The list cache is per user, under the platform's writable cache location, so it does not
    // depend on the program folder being writable.
    s.CacheFolder = WithSlash(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)) + QStringLiteral("Update/");
    s.Config = TUpdateConfig::ForProgramFolder(s.ProgramFolder);
    s.ExtraCaCertificates = extraCa;
    return s;
}

TAutoUpdate::TAutoUpdate(TAutoUpdateSettings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), tls_(QSslConfiguration::defaultConfiguration())
{
    // Both folders are given a trailing slash here so that every later path can be formed by plain
    // concatenation, such as ProgramFolder + kListFile.
    settings_.ProgramFolder = WithSlash(settings_.ProgramFolder);
    settings_.CacheFolder = WithSlash(settings_.CacheFolder);
    // Trusted as for the Jabber stream: the system's roots and the ones the
    // command line adds.
    tls_.setProtocol(QSsl::TlsV1_2OrLater);
    tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // These are the only roots trusted: the system's roots plus those passed in settings, so a
    // server whose chain ends elsewhere fails the download.
    tls_.setCaCertificates(TSocketThread::SystemRoots() + settings_.ExtraCaCertificates);
    // The manager does not delete finished replies on its own.
    network_.setAutoDeleteReplies(false);
}

TAutoUpdate::~TAutoUpdate() = default;

QUrl TAutoUpdate::fileUrl(const QString& address, const QString& name) const
{
    // The name is percent-encoded with "/" left as it is, so that sub-folders stay path segments.
    // For example, "doc/a b.txt" becomes address + "doc/a%20b.txt". StrictMode rejects a malformed
    // result instead of correcting it.
    return QUrl(address + QString::fromLatin1(QUrl::toPercentEncoding(name, "/")), QUrl::StrictMode);
}

void TAutoUpdate::await(const QList<TUpdateDownload*>& downloads, int deadlineMs)
{
    // The start-up sequence needs the answer before it goes on, and no
    // window but the splash and the download window exists yet: a local
    // event loop keeps those painting while the network works, and the
    // time-outs bound it.
    QEventLoop loop;
    // The check runs over every download each time, so the loop ends only when the last one has
    // finished, in whatever order they finish.
    const auto allDone = [&] {
        return std::all_of(downloads.begin(), downloads.end(), [](const TUpdateDownload* d) { return d->IsFinished(); });
    };
    for (TUpdateDownload* d : downloads) {
        connect(d, &TUpdateDownload::Finished, &loop, [&] {
            if (allDone())
                loop.quit();
        });
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    // When the deadline passes, every download in the list is aborted with the same text. For
    // 60000 ms it reads "URL: no answer within 60 s".
    connect(&deadline, &QTimer::timeout, &loop, [&] {
        for (TUpdateDownload* d : downloads)
            d->Abort(QStringLiteral("%1: no answer within %2 s").arg(d->Url().toDisplayString()).arg(deadlineMs / 1000));
    });
    // A deadline of zero or less starts no timer, so the wait is then bounded only by each
    // download's own stall time.
    if (deadlineMs > 0)
        deadline.start(deadlineMs);
    for (TUpdateDownload* d : downloads)
        d->Start();
    // Downloads that finished inside Start, or an empty list, emit no later Finished. Entering the
    // loop then would never return, so the state is checked first.
    if (!allDone())
        loop.exec();
}

bool TAutoUpdate::CheckForUpdates(const QString& address)
{
    // Clearing this first means that every early false below leaves PendingUpdates null, so a
    // following DownloadUpdates does nothing.
    pending_.reset();
    if (!QDir().mkpath(settings_.CacheFolder)) {
        qCWarning(lcUpdate) << "no update check: cannot make the cache folder" << settings_.CacheFolder;
        return false;
    }
    TUpdateDownload list(network_, fileUrl(address, QLatin1String(kListFile)), {TUpdateList::kMaxBytes, settings_.StallMs}, tls_);
    TUpdateDownload sig(network_, fileUrl(address, QLatin1String(kSignatureFile)),
                        {TListSignature::kMaxBytes, settings_.StallMs}, tls_);
    // The list and the signature share one CheckMs budget in total, not one each; either failing
    // ends the check.
    await({&list, &sig}, settings_.CheckMs);
    for (const TUpdateDownload* d : {&list, &sig}) {
        if (!d->Succeeded()) {
            qCWarning(lcUpdate).noquote() << "no update:" << d->ErrorText();
            return false;
        }
    }
    // The server's list as fetched, kept in the user's own cache.
    const QString cache = settings_.CacheFolder + QLatin1String(kListFile);
    // The fetched list is cached before its signature has been checked. Nothing below reads it
    // back from this cache.
    if (!WriteFileAtomically(cache, list.Body())) {
        qCWarning(lcUpdate) << "no update: cannot write" << cache << strerror(errno);
        return false;
    }

    TListSignature signature;
    TUpdateList serverList;
    QString why;
    if (!TListSignature::Parse(sig.Body(), signature, &why)) {
        qCWarning(lcUpdate).noquote() << "no update: the list's signature is unusable:" << why;
        return false;
    }
    if (settings_.Config.PublicKey.isEmpty()) {
        qCWarning(lcUpdate) << "no update: no usable key to check update lists with";
        return false;
    }
    if (!VerifyListSignature(settings_.Config.PublicKey, list.Body(), signature)) {
        qCWarning(lcUpdate) << "no update: the signature does not match the list";
        return false;
    }
    if (!TUpdateList::Parse(list.Body(), serverList, &why)) {
        qCWarning(lcUpdate).noquote() << "no update: the signed list is refused:" << why;
        return false;
    }
    const quint64 installed = InstalledSerial(settings_.ProgramFolder);
    // An equal serial is allowed through to the entry comparison. For example, with 41 installed,
    // a server list of 40 is refused, while a list of 41 goes on and usually finds no changed
    // file.
    if (signature.Serial < installed) {
        qCWarning(lcUpdate) << "no update: the server's list" << signature.Serial << "is older than the installed"
                            << installed;
        return false;
    }
    // A serial recorded as failed is skipped until the server publishes a different one, so a
    // broken update is not retried at every start.
    if (FailedSerial(settings_.ProgramFolder) == signature.Serial) {
        qCWarning(lcUpdate) << "no update: update" << signature.Serial << "failed to install before";
        return false;
    }
    TUpdateList installedList;
    // A missing installed list leaves installedList default-constructed; an unreadable one is only
    // logged.
    if (const auto bytes = ReadSmallFile(settings_.ProgramFolder + QLatin1String(kListFile), TUpdateList::kMaxBytes)) {
        if (!TUpdateList::Parse(*bytes, installedList, &why))
            qCWarning(lcUpdate).noquote() << "the installed list is unreadable, every file is fetched:" << why;
    }
    QList<TUpdateEntry> pending;
    // Each server entry that the installed list does not hold the same way is fetched; entries
    // that appear only in the installed list are not considered.
    for (const TUpdateEntry& entry : serverList.Entries())
        if (!installedList.HoldsSame(entry))
            pending.append(entry);
    if (pending.isEmpty()) {
        qCInfo(lcUpdate) << "up to date with update" << signature.Serial;
        return false;
    }
    // The exact verified bytes are kept, not a re-serialized form, so that DownloadUpdates can
    // store a list and signature that still match each other.
    listBytes_ = list.Body();
    signatureBytes_ = sig.Body();
    signature_ = signature;
    pending_ = std::move(pending);
    qCInfo(lcUpdate) << "update" << signature.Serial << "has" << pending_->size() << "files to fetch";
    return true;
}

void TAutoUpdate::DownloadUpdates(const QString& address)
{
    // Without a successful CheckForUpdates there is nothing to fetch, and no window is shown.
    if (!pending_)
        return;
    window_ = std::make_unique<TfrmAutoUpdate>();
    window_->BaseUrl = address;
    window_->show();
    Q_EMIT WindowShown(window_.get());
    // The guard destroys the window on every exit, including each throw below, so Window() is null
    // again afterwards.
    const auto closeWindow = qScopeGuard([this] { window_.reset(); });

    const QString folder = settings_.ProgramFolder + QLatin1String(kUpdateFolder) + u'/';
    // The folder is emptied before the first file, so that files left by an earlier interrupted
    // attempt are never mixed into this update.
    freshFolder(settings_.ProgramFolder);
    for (const TUpdateEntry& entry : *pending_) {
        const QString path = folder + entry.Path;
        // Entry paths may contain sub-folders, and each file's parent is created on demand.
        if (!QDir().mkpath(QFileInfo(path).path())) {
            qCWarning(lcUpdate) << "cannot make the folder of" << path;
            throw EUpdateFailed(QString());
        }
        QFile file(path);
        // NewOnly makes a second entry with the same path fail here instead of overwriting the
        // first. Unbuffered passes the download's writes straight to the file.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            qCWarning(lcUpdate) << "cannot write" << path << file.errorString();
            throw EUpdateFailed(QString());
        }
        // Each file is capped at Config.MaxFileBytes and has its own stall time; it is hashed,
        // with the kind of digest its entry names, while it is written.
        TUpdateDownload download(network_, fileUrl(address, entry.Path), {settings_.Config.MaxFileBytes, settings_.StallMs}, tls_);
        download.SetFile(&file);
        download.SetDigest(DigestKindOf(entry.Digest));
        window_->FileName = entry.Name;
        window_->ShowProgress(entry.Name, 0, 0);
        connect(&download, &TUpdateDownload::Progress, window_.get(),
                [this, &entry](qint64 done, qint64 total) { window_->ShowProgress(entry.Name, done, total); });
        // A deadline of zero means a large file may take as long as it needs, provided that data
        // keeps arriving within StallMs.
        await({&download}, 0);
        // The file is closed before any check, so it is complete on disk whatever the outcome.
        file.close();
        if (!download.Succeeded()) {
            qCWarning(lcUpdate).noquote() << "update download failed:" << download.ErrorText();
            throw EUpdateFailed(Lang(QStringLiteral("NetWork")));
        }
        if (!SameDigest(download.DigestHex(), entry.Digest)) {
            qCWarning(lcUpdate).noquote() << "update download refused:" << entry.Name << "has the digest"
                                          << download.DigestHex() << "instead of" << entry.Digest;
            // On a digest mismatch the folder is emptied, so no file with an unexpected content is
            // left for the updater. After a network failure (the branch above), the files fetched
            // so far stay.
            freshFolder(settings_.ProgramFolder);
            throw EUpdateFailed(Lang(QStringLiteral("CheckSumError")));
        }
        qCInfo(lcUpdate).noquote() << "fetched" << entry.Name << download.Received() << "bytes";
    }
    // The list and signature are written only after every file has passed its digest check.
    writeNewFile(folder + QLatin1String(kListFile), listBytes_);
    writeNewFile(folder + QLatin1String(kSignatureFile), signatureBytes_);

    // The updater cannot replace itself while it runs: the verified new one
    // goes into place now.
    const QString updater = folder + QLatin1String(kUpdaterFile);
    // chmod makes the new updater executable before it is moved. rename then replaces the running
    // updater's path in one step, and either failure throws with errno logged.
    if (QFileInfo::exists(updater)) {
        const QString target = settings_.ProgramFolder + QLatin1String(kUpdaterFile);
        if (::chmod(QFile::encodeName(updater).constData(), 0755) != 0 ||
            ::rename(QFile::encodeName(updater).constData(), QFile::encodeName(target).constData()) != 0) {
            qCWarning(lcUpdate) << "cannot put the new updater in place:" << strerror(errno);
            throw EUpdateFailed(QString());
        }
        qCInfo(lcUpdate) << "the new updater is in place";
    }
}

bool StartUpdater(const QString& updaterPath, const QString& clientPath)
{
    // The client's own path is passed twice, after "-r" and after "-p", and this process's id
    // follows "-pid".
    const QStringList args{QStringLiteral("-r"), clientPath, QStringLiteral("-p"), clientPath, QStringLiteral("-pid"),
                           QString::number(QCoreApplication::applicationPid())};
    // The updater outlives this program and whatever reads its output: it
    // keeps its own log and writes nowhere else.
    QProcess process;
    process.setProgram(updaterPath);
    process.setArguments(args);
    // The updater starts in its own folder, whatever this program's current folder is.
    process.setWorkingDirectory(QFileInfo(updaterPath).path());
    // All three standard streams go to the null device, so the updater never writes to a pipe or
    // terminal that ends with this program.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    // startDetached lets the child outlive this process; pid is filled only for the log line.
    if (!process.startDetached(&pid)) {
        qCWarning(lcUpdate) << "cannot start the updater" << updaterPath;
        return false;
    }
    qCInfo(lcUpdate) << "started the updater" << updaterPath << "as process" << pid;
    return true;
}

bool RunStartUpUpdate(TfrmSplash* splash, const TAutoUpdateSettings& settings,
                      const std::function<void(const QString&, const QString&)>& showError)
{
    // Without a splash the steps run silently; the text is the application title joined with the
    // step's language key.
    const auto say = [splash](const char* key) {
        if (splash)
            splash->SetText(LangJoin({QStringLiteral("ApplicationTitle"), QString::fromLatin1(key)}, QString()));
    };
    say("CheckUpdate");
    WaitProcessingEvents(300);
    // A program folder that cannot be written can take no update, so the start goes on normally
    // without any network traffic.
    if (::access(QFile::encodeName(settings.ProgramFolder).constData(), W_OK) != 0) {
        qCInfo(lcUpdate) << "no update check: the program folder" << settings.ProgramFolder << "is not writable";
        return false;
    }
    TInstallLock lock;
    // When the lock is already held elsewhere, this start skips the update instead of waiting.
    if (!lock.Acquire(settings.ProgramFolder, 0)) {
        qCInfo(lcUpdate) << "no update check: another install is under way in" << settings.ProgramFolder;
        return false;
    }
    // Recovery runs under the lock and before the check, so the installed serial and list read
    // next reflect the recovered state.
    TUpdateInstaller::RecoverInterrupted(settings.ProgramFolder,
                                         [](const QString& line) { qCWarning(lcUpdate).noquote() << line; });
    TAutoUpdate update(settings);
    // A false check ends quietly; only failures of the download itself are shown to the user.
    if (!update.CheckForUpdates(settings.Address))
        return false;
    say("Downloading");
    // Every failure returns false, so the program starts normally after the error has been shown.
    // Without showError, a critical message box is used.
    const auto fail = [&](const QString& message) {
        const QString caption = Lang(QStringLiteral("UpdateFailed"));
        const QString text = caption + QStringLiteral("! ") + message;
        if (showError)
            showError(caption, text);
        else
            QMessageBox::critical(nullptr, caption, text);
        return false;
    };
    try {
        update.DownloadUpdates(settings.Address);
    } catch (const EUpdateFailed& e) {
        return fail(e.Message);
    }
    // A failed start shows only the caption. The files already fetched stay in "Update/".
    if (!StartUpdater(settings.ProgramFolder + QLatin1String(kUpdaterFile), QCoreApplication::applicationFilePath()))
        return fail(QString());
    // Held until this program has ended, so that no other start fetches
    // into "Update/" before the updater has it.
    lock.KeepUntilExit();
    // True tells the caller that the updater is running and that this program should end.
    return true;
}

}  // namespace zeph
