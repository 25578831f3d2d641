/*
 * Start checks the address, builds the request with the transfer time-out and redirect rules, and
 * wires the reply to the handlers. onMetaData and onReadyRead enforce the size limit, the stall
 * timer enforces the minimum rate, and onFinished judges the outcome. Every path ends in finish,
 * which records the error (empty for success), keeps the digest so far, detaches and drops the
 * reply, and emits Finished; the finished_ flag turns later calls into no-ops.
 */
#include "UpdateDownload.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace zeph {

namespace {

constexpr qsizetype kChunk = 256 * 1024;

}  // namespace

TUpdateDownload::TUpdateDownload(QNetworkAccessManager& network, const QUrl& url, const TLimits& limits,
                                 const QSslConfiguration& tls, QObject* parent)
    : QObject(parent), network_(network), url_(url), limits_(limits), tls_(tls)
{
    connect(&stallCheck_, &QTimer::timeout, this, &TUpdateDownload::onStallCheck);
}

TUpdateDownload::~TUpdateDownload()
{
    // Disconnecting first keeps the abort's own signals from reaching this object while it is
    // being destroyed.
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
}

void TUpdateDownload::Start()
{
    // A non-https or host-less address fails at once with no request made, and Finished is still
    // emitted.
    if (url_.scheme() != u"https" || url_.host().isEmpty()) {
        finish(QStringLiteral("%1 is not an https address").arg(url_.toDisplayString()));
        return;
    }
    if (digestKind_ != TDigestKind::None)
        digest_ = std::make_unique<TDigest>(digestKind_);
    QNetworkRequest request(url_);
    request.setSslConfiguration(tls_);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setTransferTimeout(limits_.StallMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // The bytes as published: the digest covers them, and nothing inflates
    // on the way.
    request.setRawHeader("Accept-Encoding", "identity");
    reply_ = network_.get(request);
    // 0 means an unbounded read buffer; onReadyRead drains it in kChunk steps as data arrives.
    reply_->setReadBufferSize(0);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &TUpdateDownload::onMetaData);
    connect(reply_, &QNetworkReply::readyRead, this, &TUpdateDownload::onReadyRead);
    connect(reply_, &QNetworkReply::finished, this, &TUpdateDownload::onFinished);
    connect(reply_, &QNetworkReply::downloadProgress, this, &TUpdateDownload::Progress);
    if (limits_.StallMs > 0)
        stallCheck_.start(limits_.StallMs);
}

void TUpdateDownload::Abort(const QString& why)
{
    if (finished_)
        return;
    finish(why);
}

void TUpdateDownload::onStallCheck()
{
    // The transfer time-out only sees whether anything came at all.
    onReadyRead();
    // Draining first counts bytes that arrived since the last readyRead. Once the reply has
    // finished, the verdict is left to onFinished.
    if (finished_ || (reply_ && reply_->isFinished()))
        return;
    // With the default 30000 ms, the body must grow by at least 1024 bytes in each 30 s period, or
    // the download ends.
    if (received_ - receivedAtCheck_ < kMinBytesPerStall) {
        finish(QStringLiteral("%1: less than %2 bytes in %3 s")
                   .arg(url_.toDisplayString())
                   .arg(kMinBytesPerStall)
                   .arg(limits_.StallMs / 1000.0));
        return;
    }
    receivedAtCheck_ = received_;
}

void TUpdateDownload::onMetaData()
{
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only a success response is held to its announced length; redirects and error pages may
    // announce anything.
    if (status >= 200 && status < 300 && length.isValid() && length.toLongLong() > limits_.MaxBytes)
        finish(QStringLiteral("%1 announces %2 bytes, more than the limit of %3")
                   .arg(url_.toDisplayString())
                   .arg(length.toLongLong())
                   .arg(limits_.MaxBytes));
}

void TUpdateDownload::onReadyRead()
{
    while (!finished_ && reply_ && reply_->bytesAvailable() > 0) {
        const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status < 200 || status >= 300) {
            reply_->skip(reply_->bytesAvailable());  // an error page: its text is not wanted
            return;
        }
        buffer_.resize(kChunk);
        const qint64 got = reply_->read(buffer_.data(), buffer_.size());
        if (got <= 0)
            return;
        // The check comes before counting, so the accepted body never exceeds MaxBytes; with
        // MaxBytes left at 0, the first byte ends the download.
        if (received_ + got > limits_.MaxBytes) {
            finish(QStringLiteral("%1 is larger than the limit of %2 bytes").arg(url_.toDisplayString()).arg(limits_.MaxBytes));
            return;
        }
        received_ += got;
        if (digest_)
            digest_->Add(buffer_.constData(), qsizetype(got));
        if (file_) {
            if (file_->write(buffer_.constData(), got) != got) {
                finish(QStringLiteral("cannot write %1: %2").arg(file_->fileName(), file_->errorString()));
                return;
            }
        } else {
            body_.append(buffer_.constData(), qsizetype(got));
        }
    }
}

void TUpdateDownload::onFinished()
{
    if (finished_)
        return;
    onReadyRead();
    if (finished_)
        return;
    if (reply_->error() == QNetworkReply::OperationCanceledError) {
        // Only the transfer time-out cancels a request that we did not end.
        finish(QStringLiteral("%1: no data for %2 s").arg(url_.toDisplayString()).arg(limits_.StallMs / 1000.0));
        return;
    }
    if (reply_->error() != QNetworkReply::NoError) {
        finish(QStringLiteral("%1: %2").arg(url_.toDisplayString(), reply_->errorString()));
        return;
    }
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only 200 succeeds; a body under another 2xx status was read and digested, but the download
    // still fails.
    if (status != 200) {
        finish(QStringLiteral("%1: HTTP status %2").arg(url_.toDisplayString()).arg(status));
        return;
    }
    if (file_ && !file_->flush()) {
        finish(QStringLiteral("cannot write %1: %2").arg(file_->fileName(), file_->errorString()));
        return;
    }
    finish(QString());
}

void TUpdateDownload::finish(const QString& error)
{
    finished_ = true;
    error_ = error;
    stallCheck_.stop();
    // The digest is taken on failure too, over whatever bytes were accepted.
    if (digest_)
        digestHex_ = digest_->Hex();
    if (reply_) {
        // Disconnecting before the abort keeps the reply's finished signal from reaching
        // onFinished again. deleteLater is used because finish may run inside one of the reply's
        // own signals.
        reply_->disconnect(this);
        if (!reply_->isFinished())
            reply_->abort();
        reply_->deleteLater();
        reply_ = nullptr;
    }
    buffer_.clear();
    Q_EMIT Finished();
}

}  // namespace zeph
