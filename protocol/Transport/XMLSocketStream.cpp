/*
 * Connects a Jabber profile over TCP by turning it into TSocketParams (host, port, proxy, client
 * certificate, the process-wide extra CAs) and handing them to a TSocketThread that lives on a
 * QThread of its own. Calls from the main thread (send, STARTTLS, compression, disconnect) cross
 * to that worker as queued calls through toThread. The worker's notices come back through the
 * poster from makePoster and are dispatched by the base class, which this class extends with
 * certificate checks and a keep-alive timer. Connect and teardown both bump generation_, so
 * notices still queued from an earlier worker are ignored.
 */
#include "Transport/XMLSocketStream.h"

#include "Transport/CertificateCheck.h"
#include "Settings/JabberProfile.h"
#include "Settings/PrefController.h"
#include "Transport/SocketThread.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>

Q_LOGGING_CATEGORY(lcStream, "zeph.stream")

namespace zeph {

namespace {

// Shared by every socket stream in the process; each access below takes the mutex.
struct TrustedCas {
    QMutex lock;
    QList<QSslCertificate> certificates;
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
TrustedCas& trusted()
{
    static TrustedCas cas;
    return cas;
}

// A client certificate file holds the certificate and its key (PEM).
void loadClientCertificate(const QString& path, TSocketParams& params)
{
    // An unreadable file is logged and leaves params untouched; a file without a certificate is
    // ignored without a message.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcStream) << "cannot read the client certificate" << path;
        return;
    }
    const QByteArray pem = file.readAll();
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certificates.isEmpty())
        return;
    params.ClientCertificate = certificates.first();
    // The key's algorithm is not known here, so RSA, EC and DSA are tried in turn with an empty
    // passphrase. If none parses, ClientCertificate is already set but ClientKey stays unset.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, QByteArray());
        if (!key.isNull()) {
            params.ClientKey = key;
            return;
        }
    }
}

}  // namespace

// Appends without checking for duplicates; only connections started afterwards see the new
// certificates, since Connect copies the list.
void TXMLSocketStream::AddTrustedCaCertificates(const QList<QSslCertificate>& certificates)
{
    QMutexLocker locker(&trusted().lock);
    trusted().certificates += certificates;
}

QList<QSslCertificate> TXMLSocketStream::TrustedCaCertificates()
{
    QMutexLocker locker(&trusted().lock);
    return trusted().certificates;
}

TXMLSocketStream::TXMLSocketStream(const TPrefController* prefs, QObject* parent)
    : TXMLStream(QStringLiteral("stream:stream"), parent), prefs_(prefs)
{
    keepAlive_.setInterval(kKeepAliveMs);
    // Four blanks are whitespace between stanzas, so they keep the connection busy without
    // changing the stream; nothing is sent without a worker or while not running.
    connect(&keepAlive_, &QTimer::timeout, this, [this] {
        if (!worker_ || !running_)
            return;
        const QString blanks = QStringLiteral("    ");
        raiseRawData(true, blanks);
        toThread(&TSocketThread::Send, blanks.toUtf8());
    });
}

TXMLSocketStream::~TXMLSocketStream() { teardown(); }

// The arguments are moved or copied into the lambda, so they outlive the caller; the member call
// then runs on the worker's thread. Without a worker the call is dropped.
template <class Method, class... Args>
void TXMLSocketStream::toThread(Method method, Args&&... args)
{
    if (!worker_)
        return;
    QMetaObject::invokeMethod(
        worker_, [w = worker_, method, ... a = std::forward<Args>(args)]() mutable { (w->*method)(a...); },
        Qt::QueuedConnection);
}

void TXMLSocketStream::Connect(TJabberProfile& profile)
{
    // A second Connect while running is ignored; otherwise any earlier worker is stopped first.
    if (running_)
        return;
    teardown();
    running_ = true;
    connected_ = false;
    localIP_.clear();
    profile_ = &profile;
    sslFromStart_ = profile.SSL == 2;
    tlsActive_ = false;
    compressed_ = false;
    certProblem_.clear();

    TSocketParams params;
    // Example: ResolvedHost "a" and Host "b" give "a"; with both empty the profile's Server is
    // used. The port likewise prefers ResolvedPort when it is above 0.
    params.Host = !profile.ResolvedHost.isEmpty() ? profile.ResolvedHost
                  : !profile.Host.isEmpty()        ? profile.Host
                                                   : profile.Server;
    params.Port = quint16(profile.ResolvedPort > 0 ? profile.ResolvedPort : profile.Port);
    params.ServerName = profile.Server;
    params.SslFromStart = sslFromStart_;
    params.RootName = rootName_;
    params.MaxElementSize = maxElementSize_;
    params.ConnectTimeoutMs = connectTimeoutMs_;
    {
        // Copied under the lock, so later additions leave this connection's list as it is.
        QMutexLocker locker(&trusted().lock);
        params.ExtraCaCertificates = trusted().certificates;
    }
    if (!profile.SSLCert.isEmpty())
        loadClientCertificate(profile.SSLCert, params);

    bool proxyUsable = true;
    QString proxyProblem;
    // SocksType 1 is SOCKS 4, 2 is SOCKS 4A, 3 is SOCKS 5 and 4 is the HTTP proxy from the
    // preferences; any other value connects directly. TargetHost and TargetPort are what the proxy
    // is asked to reach.
    if (profile.SocksType >= 1 && profile.SocksType <= 4) {
        TProxyHandshake::TSettings proxy;
        proxy.TargetHost = params.Host;
        proxy.TargetPort = params.Port;
        if (profile.SocksType == 4) {
            proxy.Kind = TProxyHandshake::TKind::Http;
            // A failure to read the HTTP proxy is only logged; ProxyHost then stays as it was, and
            // proxyUsable below decides.
            try {
                const THttpProxy http = prefs_ ? prefs_->GetHttpProxy() : THttpProxy();
                params.ProxyHost = http.Host;
                params.ProxyPort = quint16(http.Port);
            } catch (const EPrefError& e) {
                qCWarning(lcStream) << e.what();
            }
            proxyUsable = !params.ProxyHost.isEmpty();
            if (prefs_ && prefs_->GetBool(QStringLiteral("http_proxy_auth"))) {
                proxy.Auth = true;
                proxy.User = prefs_->GetString(QStringLiteral("http_proxy_user"));
                proxy.Password = prefs_->GetString(QStringLiteral("http_proxy_password"));
            }
        } else {
            proxy.Kind = profile.SocksType == 1   ? TProxyHandshake::TKind::Socks4
                         : profile.SocksType == 2 ? TProxyHandshake::TKind::Socks4A
                                                  : TProxyHandshake::TKind::Socks5;
            params.ProxyHost = profile.SocksHost;
            params.ProxyPort = quint16(profile.SocksPort);
            proxy.Auth = profile.SocksAuth;
            proxy.User = profile.SocksUsername;
            proxy.Password = profile.SocksPassword;
        }
        // Checked for every proxy kind; a non-empty text makes Connect refuse below.
        proxyProblem = TProxyHandshake::SettingsProblem(proxy);
        params.Proxy = proxy;
    }

    // Bumped before the poster is made, so the poster belongs to this connection.
    ++generation_;
    const auto poster = makePoster();

    // The thread and worker exist before either early return, so the notices posted below travel
    // the usual path and a later teardown finds a thread to stop.
    thread_ = new QThread();
    thread_->setObjectName(QStringLiteral("zeph-socket"));
    worker_ = new TSocketThread(std::move(params), poster);
    worker_->moveToThread(thread_);
    thread_->start();
    if (!proxyProblem.isEmpty()) {
        // Refused before anything is sent: said plainly, not as a failed connection.
        qCWarning(lcStream) << "not connecting:" << proxyProblem;
        // Through handleBatch and endWith, a kStreamError gives the text as received raw data,
        // then "commerror", then "disconnected".
        TNoticeBatch refused(1);
        refused[0].Code = TStreamNotice::kStreamError;
        refused[0].Text = proxyProblem;
        poster(std::move(refused));
        return;
    }
    if (!proxyUsable) {
        // No proxy to go through: the attempt fails like a refused connection.
        TNoticeBatch closed(1);
        // A kClosed gives only "disconnected".
        closed[0].Code = TStreamNotice::kClosed;
        poster(std::move(closed));
        return;
    }
    toThread(&TSocketThread::Start);
}

void TXMLSocketStream::teardown()
{
    keepAlive_.stop();
    connected_ = false;
    // Notices already queued from the old worker fail the generation check and are dropped.
    ++generation_;
    if (!thread_)
        return;
    // Blocks until Shutdown has run on the worker's thread, so it must not be called from that
    // thread. The thread is quit and waited for before the worker it hosts is deleted.
    QMetaObject::invokeMethod(worker_, [w = worker_] { w->Shutdown(); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete worker_;
    delete thread_;
    worker_ = nullptr;
    thread_ = nullptr;
}

void TXMLSocketStream::checkCertificate(const TStreamNotice& notice)
{
    // A notice without connection info leaves the last certificate and problem text as they were.
    if (!notice.Info)
        return;
    peerCertificate_ = notice.Info->Certificate;
    const TCertificateReport report = CheckServerCertificate(
        notice.Info->Certificate, profile_ ? profile_->Server : QString(), notice.Info->CertificateErrors);
    certProblem_ = report.Text;
    // Anything but kGood raises "ssl-error" with the report's element; the TXMLTagPtr keeps that
    // element alive until the callbacks return.
    if (report.Problem != TCertificateReport::kGood) {
        TXMLTagPtr ssl = report.SslElement();
        NotifyCallbacks(QStringLiteral("ssl-error"), ssl.get());
    }
}

void TXMLSocketStream::noticeConnected(TStreamNotice& notice)
{
    connected_ = true;
    // With TLS from the first byte the handshake is already done at "connected", so the
    // certificate is judged here. An "ssl-error" callback may delete the stream or reconnect it,
    // hence the check before the keep-alive and "connected".
    if (sslFromStart_) {
        tlsActive_ = true;
        QPointer<TXMLSocketStream> self(this);
        const quint64 generation = generation_;
        checkCertificate(notice);
        if (!self || generation_ != generation)
            return;
    }
    keepAlive_.start();
    TXMLStream::noticeConnected(notice);
}

void TXMLSocketStream::disposeBatch(TNoticeBatch&& batch)
{
    // Freed where it was made: the allocator's own thread does it fastest,
    // and the reading thread is the one that needs the memory again.
    if (!worker_) {
        batch.clear();
        return;
    }
    // The shared_ptr means the lambda holds no copy of the vector; reset() on the worker's thread
    // frees the memory there.
    auto spent = std::make_shared<TNoticeBatch>(std::move(batch));
    QMetaObject::invokeMethod(worker_, [spent]() mutable { spent.reset(); }, Qt::QueuedConnection);
}

void TXMLSocketStream::noticeTls(TStreamNotice& notice)
{
    // A finished STARTTLS makes Encrypted true and TLSAvailable false; a failed one goes to the
    // base class, which raises "tlserror".
    if (notice.Code == TStreamNotice::kTlsStarted) {
        tlsActive_ = true;
        checkCertificate(notice);
        return;
    }
    TXMLStream::noticeTls(notice);
}

void TXMLSocketStream::SendText(const QString& text)
{
    if (!worker_)
        return;
    raiseRawData(true, text);
    toThread(&TSocketThread::Send, text.toUtf8());
    if (running_)
        keepAlive_.start();
}

void TXMLSocketStream::Disconnect()
{
    keepAlive_.stop();
    if (!worker_)
        return;
    // When connected, the worker closes and its closing notice ends the stream through endWith.
    // Otherwise the stream is torn down at once, and no "disconnected" event follows.
    if (running_ && connected_) {
        // Connected: close, and the reading thread reports the end.
        toThread(&TSocketThread::Disconnect);
        return;
    }
    running_ = false;
    teardown();
}

bool TXMLSocketStream::TLSAvailable() const
{
    // Requires a TLS backend in Qt, a worker, and TLS neither active nor already in place from the
    // start.
    return QSslSocket::supportsSsl() && worker_ && !tlsActive_ && !sslFromStart_;
}

void TXMLSocketStream::StartTLS() { toThread(&TSocketThread::StartTLS); }

void TXMLSocketStream::StartCompression()
{
    // Set when asked, before the worker has switched.
    compressed_ = true;
    toThread(&TSocketThread::StartCompression);
}

void TXMLSocketStream::RenewParser() { toThread(&TSocketThread::RenewParser); }

}  // namespace zeph
