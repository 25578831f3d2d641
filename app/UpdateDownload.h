// One file of an update fetched over HTTPS on the event loop: certificates
// checked as for the Jabber stream, no redirect to plain HTTP and at most
// five redirects, a size limit checked against the announced length before
// reading and against the bytes as they come, and a stall limit: a download
// that gets less than kMinBytesPerStall in that time ends, so that a server
// dripping a byte now and then cannot hold it open. The body goes to a file
// or to memory, digested on the way.
#pragma once

#include "Digest.h"

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <memory>

class QFile;
class QNetworkReply;

namespace zeph {

class TUpdateDownload : public QObject {
    Q_OBJECT
public:
    struct TLimits {
        qint64 MaxBytes = 0;
        int StallMs = 30000;
    };
    static constexpr int kMaxRedirects = 5;
    static constexpr qint64 kMinBytesPerStall = 1024;

    TUpdateDownload(QNetworkAccessManager& network, const QUrl& url, const TLimits& limits,
                    const QSslConfiguration& tls, QObject* parent = nullptr);
    ~TUpdateDownload() override;

    // The body is written to `file` (open for writing) instead of memory.
    void SetFile(QFile* file) { file_ = file; }
    void SetDigest(TDigestKind kind) { digestKind_ = kind; }

    void Start();
    // Ends the download as failed with `why` (nothing happens once finished).
    void Abort(const QString& why);

    bool IsFinished() const { return finished_; }
    bool Succeeded() const { return finished_ && error_.isEmpty(); }
    QString ErrorText() const { return error_; }
    QByteArray Body() const { return body_; }
    QString DigestHex() const { return digestHex_; }
    qint64 Received() const { return received_; }
    QUrl Url() const { return url_; }

Q_SIGNALS:
    void Progress(qint64 received, qint64 total);
    void Finished();

private:
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void onStallCheck();
    void finish(const QString& error);

    QNetworkAccessManager& network_;
    QUrl url_;
    TLimits limits_;
    QSslConfiguration tls_;
    QPointer<QNetworkReply> reply_;
    QFile* file_ = nullptr;
    TDigestKind digestKind_ = TDigestKind::None;
    std::unique_ptr<TDigest> digest_;
    QByteArray body_;
    QByteArray buffer_;
    QString digestHex_;
    QString error_;
    qint64 received_ = 0;
    qint64 receivedAtCheck_ = 0;
    QTimer stallCheck_;
    bool finished_ = false;
};

}  // namespace zeph
