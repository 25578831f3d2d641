/*
 * Carries an XML stream over HTTP polling: each request posts queued text, and each answer's text
 * is parsed into stream elements. A worker object on its own thread owns the network manager, the
 * poll timer, the key chain and the scanner, and sends its results to the main thread in batches.
 * The main-thread stream object starts the worker by queued call, forwards text and the closing
 * tag the same way, and handles certificate notices. A retired worker quits its thread once its
 * last request is answered and is deleted when that thread finishes.
 */
#include "Transport/XMLHttpStream.h"

#include "Settings/JabberProfile.h"
#include "Settings/PrefController.h"
#include "Transport/CertificateCheck.h"
#include "Transport/SocketThread.h"
#include "Transport/XMLSocketStream.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <stdexcept>

Q_LOGGING_CATEGORY(lcPolling, "zeph.polling")

namespace zeph {

namespace {

// Milliseconds: the wait after an answer that carried text, and the longest poll when the profile
// gives none.
constexpr int kFirstInterval = 250;

}  // namespace

// ---- keys, cookies, intervals ---------------------------------------------

TPollKeyChain::TPollKeyChain(int count) : count_(count > 0 ? count : 256) {}

// Each key is the Base64 SHA-1 of the one before it, so keys_[i] hashes from keys_[i-1].
void TPollKeyChain::Make(const QByteArray& seed)
{
    keys_.clear();
    QByteArray key = seed;
    for (int i = 0; i < count_; ++i) {
        key = QCryptographicHash::hash(key, QCryptographicHash::Sha1).toBase64();
        keys_ << key;
    }
    // Keys are handed out from the last one down, so each key sent hashes to the key sent before
    // it.
    index_ = count_ - 1;
}

void TPollKeyChain::makeRandom()
{
    // 21 printable ASCII characters, codes 32 to 126.
    QByteArray seed(21, '\0');
    for (char& c : seed)
        c = char(32 + QRandomGenerator::system()->bounded(95));
    Make(seed);
}

QByteArray TPollKeyChain::NextHead(const QByteArray& sessionId)
{
    if (keys_.isEmpty())
        makeRandom();
    QByteArray head = sessionId + ';' + keys_[index_--];
    // When the chain runs out, a fresh one is made and its first key follows on the same head.
    // With 256 keys, the 256th request uses keys_[0], then adds the new keys_[255] and leaves
    // index_ at 254.
    if (index_ < 0) {
        makeRandom();
        head += ';' + keys_[index_--];
    }
    return head;
}

bool PollCookieIsError(const QByteArray& value, const QByteArray& sessionId)
{
    if (value.isEmpty() || value != sessionId)
        return true;
    // Also an error when the first ":0" ends the value: for "abc:0", indexOf gives 3, position is
    // 4, and 4 + 1 equals the size 5.
    const qsizetype position = value.indexOf(":0") + 1;  // counted from 1; 0 when absent
    return position + 1 == value.size();
}

int NextPollInterval(int current, bool gotData, int longest)
{
    if (gotData)
        return kFirstInterval;
    if (current == longest)
        return current;
    // Without data the wait grows by half and stops at the longest: 250, 375, 562, 843, and so on.
    return qMin(int(current * 1.5), longest);
}

// ---- polling thread ---------------------------------------------------------

THttpThread::THttpThread(TPollParams params, TPoster post)
    : params_(std::move(params)), poster_(std::move(post)), keys_(params_.KeyCount),
      scanner_(std::make_unique<TFragmentScanner>(params_.RootName))
{
    scanner_->SetMaxElementSize(params_.MaxElementSize);
}

THttpThread::~THttpThread() = default;

void THttpThread::Start()
{
    // Runs on the polling thread by queued call, so the manager and the timer belong to that
    // thread.
    http_ = new QNetworkAccessManager(this);
    http_->setProxy(params_.Proxy ? *params_.Proxy : QNetworkProxy(QNetworkProxy::NoProxy));
    wait_ = new QTimer(this);
    wait_->setSingleShot(true);
    connect(wait_, &QTimer::timeout, this, &THttpThread::poll);
    poll();
}

void THttpThread::Queue(const QByteArray& utf8)
{
    if (done_ || stopping_)
        return;
    outgoing_ << utf8;
    // Queued text does not wait for the interval.
    if (!inFlight_ && wait_) {
        wait_->stop();
        poll();
    }
}

void THttpThread::Close(const QByteArray& closing)
{
    if (done_)
        return;
    stopping_ = true;
    if (!closing.isEmpty())
        outgoing_ << closing;
    // With a request in flight, answered() sends what is left or calls finish().
    if (inFlight_)
        return;  // the answer finishes the job
    if (!outgoing_.isEmpty() && http_) {
        wait_->stop();
        poll();
    } else {
        finish();
    }
}

void THttpThread::poll()
{
    if (inFlight_ || done_ || !http_)
        return;
    // The body is the key head, a comma, then each queued text followed by CRLF.
    QByteArray body = keys_.NextHead(sessionId_) + ',';
    for (const QByteArray& text : std::as_const(outgoing_))
        body += text + "\r\n";
    outgoing_.clear();
    QNetworkRequest request(params_.Url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
    // Cookies are read from each answer's Set-Cookie header below and are not kept by the manager.
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (params_.Tls)
        request.setSslConfiguration(*params_.Tls);
    received_.clear();
    inFlight_ = http_->post(request, body);
    // The reply is captured so that the size check covers only this request's bytes.
    connect(inFlight_, &QNetworkReply::readyRead, this, [this, reply = inFlight_] {
        received_ += reply->readAll();
        // An answer is never bigger than what the stream may buffer.
        if (received_.size() > params_.MaxElementSize)
            fail(QStringLiteral("the polling answer exceeds the size limit"));
    });
    connect(inFlight_, &QNetworkReply::finished, this, [this, reply = inFlight_] { answered(reply); });
}

void THttpThread::answered(QNetworkReply* reply)
{
    reply->deleteLater();
    // fail() clears inFlight_ before it aborts, so an aborted or older reply ends here.
    if (reply != inFlight_)
        return;
    inFlight_ = nullptr;
    if (done_)
        return;
    // After Close the answer is not parsed. Any text still queued is sent, and otherwise the
    // thread ends.
    if (stopping_) {
        if (!outgoing_.isEmpty())
            poll();
        else
            finish();
        return;
    }
    received_ += reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A status of 0 means no HTTP answer arrived at all. An HTTP error keeps its status and is
    // reported by the check below.
    if (reply->error() != QNetworkReply::NoError && status == 0) {
        fail(reply->errorString());
        return;
    }
    if (status != 200) {
        fail(QStringLiteral("HTTP status %1").arg(status));
        return;
    }
    QByteArray id;
    bool hasId = false;
    const QList<QNetworkCookie> cookies =
        qvariant_cast<QList<QNetworkCookie>>(reply->header(QNetworkRequest::SetCookieHeader));
    // If several ID cookies come, the last one counts.
    for (const QNetworkCookie& cookie : cookies) {
        if (cookie.name() == "ID") {
            id = cookie.value();
            hasId = true;
        }
    }
    if (!hasId) {
        fail(QStringLiteral("the polling answer carries no session cookie"));
        return;
    }
    // The first ID the server gives becomes the session; after that, every answer must repeat it.
    if (sessionId_ == "0")
        sessionId_ = id;
    if (PollCookieIsError(id, sessionId_)) {
        fail(QStringLiteral("the polling session ended: ID=") + QString::fromLatin1(id));
        return;
    }

    if (params_.Tls) {
        // The chain was verified by the TLS layer; the name and dates are
        // judged by the stream, for every certificate the server presents.
        const QSslCertificate certificate = reply->sslConfiguration().peerCertificate();
        if (certificate.isNull()) {
            fail(QStringLiteral("the https answer came without a certificate"));
            return;
        }
        // Only a certificate that differs from the last one is reported, so one is reported per
        // change and not per answer.
        if (certificate != certificate_) {
            certificate_ = certificate;
            TStreamNotice tls;
            tls.Code = TStreamNotice::kTlsStarted;
            tls.Info = std::make_shared<TConnectionInfo>();
            tls.Info->Certificate = certificate;
            batch_.push_back(std::move(tls));
        }
    }

    const QByteArray bytes = std::exchange(received_, QByteArray());
    const QString text = decoder_.decode(bytes);
    if (!text.isEmpty()) {
        TStreamNotice data;
        data.Code = TStreamNotice::kData;
        data.Text = text;
        batch_.push_back(std::move(data));
        try {
            // The scanner gets the raw bytes and keeps any partial element for the next answer.
            scanner_->FeedBytes(bytes, [this](TXMLTagPtr element) {
                TStreamNotice tag;
                tag.Code = TStreamNotice::kTagReady;
                tag.Element = std::move(element);
                batch_.push_back(std::move(tag));
            });
        } catch (const std::exception& e) {
            fail(QString::fromUtf8(e.what()));
            return;
        }
    }
    // An answer with text drops the wait back to 250 ms; an empty one lengthens it.
    interval_ = NextPollInterval(interval_, !text.isEmpty(), params_.LongestPoll);
    flush();
    if (!outgoing_.isEmpty())
        poll();
    else
        wait_->start(interval_);
}

void THttpThread::fail(const QString& why)
{
    if (done_)
        return;
    qCInfo(lcPolling) << "polling stream failed:" << why;
    TStreamNotice error;
    error.Code = TStreamNotice::kStreamError;
    error.Text = why;
    batch_.push_back(std::move(error));
    flush();
    // inFlight_ is cleared first, so the aborted reply's finished signal is ignored by answered().
    if (inFlight_) {
        QNetworkReply* reply = std::exchange(inFlight_, nullptr);
        reply->abort();
    }
    finish();
}

void THttpThread::flush()
{
    // Once Close has been called, results are dropped rather than posted.
    if (batch_.empty() || stopping_)
        return;
    poster_(std::move(batch_));
    batch_.clear();
}

void THttpThread::finish()
{
    done_ = true;
    if (wait_)
        wait_->stop();
    // Must run on the worker's thread, and it ends that thread's event loop. The finished signal
    // then deletes the worker (see releaseThread).
    QThread::currentThread()->quit();
}

// ---- the stream -------------------------------------------------------------

TXMLHttpStream::TXMLHttpStream(const TPrefController* prefs, QObject* parent)
    : TXMLStream(QStringLiteral("stream:stream"), parent), prefs_(prefs)
{
}

TXMLHttpStream::~TXMLHttpStream()
{
    ++generation_;
    releaseThread();
    // Threads still sending their last request get a little time, then stop.
    for (QThread* thread : std::as_const(retiring_)) {
        // Retired threads are deleted only here. Each gets three seconds to end by itself before
        // its loop is quit and waited for.
        if (!thread->wait(QDeadlineTimer(3000))) {
            thread->quit();
            thread->wait();
        }
        delete thread;
    }
}

void TXMLHttpStream::Connect(TJabberProfile& profile)
{
    if (running_)
        return;
    teardown();
    TPollParams params;
    params.Url = QUrl(profile.URL);
    // Zero or a negative value falls back to 250 ms.
    params.LongestPoll = profile.Poll > 0 ? profile.Poll : kFirstInterval;
    params.KeyCount = profile.NumPollKeys;
    params.RootName = rootName_;
    params.MaxElementSize = maxElementSize_;
    host_ = params.Url.host();
    encrypted_ = false;
    certProblem_.clear();
    if (params.Url.scheme() == u"https") {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        // The system roots plus the stream's trusted CAs verify the chain; the name and dates are
        // checked in noticeTls.
        tls.setCaCertificates(TSocketThread::SystemRoots() + TXMLSocketStream::TrustedCaCertificates());
        params.Tls = tls;
    }
    if (prefs_) {
        try {
            // If the proxy settings throw, the error is logged and the worker connects directly.
            params.Proxy = prefs_->HttpProxy();
        } catch (const std::exception& e) {
            qCWarning(lcPolling) << e.what();
        }
    }
    ++generation_;
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("zeph-polling"));
    worker_ = new THttpThread(std::move(params), makePoster());
    worker_->moveToThread(thread_);
    thread_->start();
    // The worker is created here and moved first; Start then runs on the polling thread, so its
    // objects live there.
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->Start(); }, Qt::QueuedConnection);
    running_ = true;
    NotifyCallbacks(QStringLiteral("connected"), nullptr);
}

void TXMLHttpStream::SendText(const QString& text)
{
    if (!worker_)
        return;
    // The raw text is shown on the main thread at once, before the worker queues it.
    raiseRawData(true, text);
    QMetaObject::invokeMethod(worker_, [w = worker_, utf8 = text.toUtf8()] { w->Queue(utf8); },
                              Qt::QueuedConnection);
}

void TXMLHttpStream::Disconnect()
{
    if (!worker_)
        return;
    const QString closing = QStringLiteral("</") + rootName_ + u'>';
    raiseRawData(true, closing);
    // Queued ahead of releaseThread's empty Close, so the closing tag is sent before the worker
    // stops.
    QMetaObject::invokeMethod(worker_, [w = worker_, utf8 = closing.toUtf8()] { w->Close(utf8); },
                              Qt::QueuedConnection);
    running_ = false;
    teardown();
    NotifyCallbacks(QStringLiteral("disconnected"), nullptr);
}

void TXMLHttpStream::StartTLS() { throw std::logic_error("TLS is not available on HTTP polling"); }

void TXMLHttpStream::StartCompression()
{
    throw std::logic_error("compression is not available on HTTP polling");
}

void TXMLHttpStream::noticeTls(TStreamNotice& notice)
{
    // Only this stream's certificate notices are judged here; any other notice goes to the base
    // class.
    if (notice.Code != TStreamNotice::kTlsStarted || !notice.Info) {
        TXMLStream::noticeTls(notice);
        return;
    }
    encrypted_ = true;
    const TCertificateReport report =
        CheckServerCertificate(notice.Info->Certificate, host_, notice.Info->CertificateErrors);
    certProblem_ = report.Text;
    if (report.Problem != TCertificateReport::kGood) {
        TXMLTagPtr ssl = report.SslElement();
        NotifyCallbacks(QStringLiteral("ssl-error"), ssl.get());
    }
}

void TXMLHttpStream::teardown()
{
    ++generation_;
    releaseThread();
}

void TXMLHttpStream::releaseThread()
{
    if (!thread_)
        return;
    THttpThread* worker = std::exchange(worker_, nullptr);
    QThread* thread = std::exchange(thread_, nullptr);
    // The worker is deleted on its own thread when that ends.
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    QMetaObject::invokeMethod(worker, [worker] { worker->Close(QByteArray()); }, Qt::QueuedConnection);
    retiring_ << thread;
}

}  // namespace zeph
