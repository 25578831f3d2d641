// The update check at start-up: the server's signed list compared with the
// installed one, the changed files fetched into "Update/" and checked, and
// the hand-over to zeph-update, which installs them while the client is not
// running.
#pragma once

#include "UpdateConfig.h"
#include "UpdateList.h"
#include "ListSignature.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace zeph {

class TfrmAutoUpdate;
class TfrmSplash;
class TUpdateDownload;

// A failed download; the message is shown after "UpdateFailed! ".
class EUpdateFailed : public std::runtime_error {
public:
    explicit EUpdateFailed(const QString& message) : std::runtime_error(message.toStdString()), Message(message) {}
    QString Message;
};

struct TAutoUpdateSettings {
    QString Address;        // the update folder on the server ("update"/"url")
    QString ProgramFolder;  // with a trailing "/"
    QString CacheFolder;    // where the server's list is kept, with a trailing "/"
    TUpdateConfig Config;
    int StallMs = 30000;     // no data for this long ends a download
    int CheckMs = 60000;     // the list and its signature, all in all
    QList<QSslCertificate> ExtraCaCertificates;

    // This program's folders and site settings.
    static TAutoUpdateSettings ForThisProgram(const QList<QSslCertificate>& extraCa);
};

class TAutoUpdate : public QObject {
    Q_OBJECT
public:
    explicit TAutoUpdate(TAutoUpdateSettings settings, QObject* parent = nullptr);
    ~TAutoUpdate() override;

    // Fetches the list at `address` + "Update.txt" and its signature; true
    // when the signature is good, the serial not older than the installed
    // one (nor the one that last failed to install) and some file differs
    // from the installed list. Failures are logged and give false.
    bool CheckForUpdates(const QString& address);

    // Fetches every file PendingUpdates names into "Update/" and checks its
    // digest, then puts the verified list and signature beside them and the
    // new updater (if any) in its place. Throws EUpdateFailed.
    void DownloadUpdates(const QString& address);

    // The files to fetch; null when there is nothing to do.
    const QList<TUpdateEntry>* PendingUpdates() const { return pending_ ? &*pending_ : nullptr; }
    quint64 Serial() const { return signature_.Serial; }
    // The download window, while DownloadUpdates runs.
    TfrmAutoUpdate* Window() const { return window_.get(); }

Q_SIGNALS:
    void WindowShown(TfrmAutoUpdate* window);

private:
    // Runs the event loop until every download has finished, or aborts
    // them when `deadlineMs` (if positive) passes first.
    void await(const QList<TUpdateDownload*>& downloads, int deadlineMs);
    QUrl fileUrl(const QString& address, const QString& name) const;

    TAutoUpdateSettings settings_;
    QNetworkAccessManager network_;
    QSslConfiguration tls_;
    std::optional<QList<TUpdateEntry>> pending_;
    QByteArray listBytes_;
    QByteArray signatureBytes_;
    TListSignature signature_;
    std::unique_ptr<TfrmAutoUpdate> window_;
};

// Starts the updater with "-r" and "-p" naming the client, and "-pid" with
// this process's id; false when it cannot be started.
bool StartUpdater(const QString& updaterPath, const QString& clientPath);

// Steps 7 to 9 of the start: check, download and hand over. True when the
// updater is running and this program should end; false for a normal start
// (no update, a failure shown with `showError`, a folder that cannot be
// written, another install under way).
bool RunStartUpUpdate(TfrmSplash* splash, const TAutoUpdateSettings& settings,
                      const std::function<void(const QString& caption, const QString& text)>& showError = {});

}  // namespace zeph
