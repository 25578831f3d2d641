#include "Transport/SocketThread.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QLoggingCategory>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcSocket, "zeph.socket")

namespace zeph {

namespace {

constexpr qint64 kReceiveBuffer = 1024 * 1024;
// Sent text the server has not taken yet. A server that stops reading while
// it goes on asking (each request gets its answer) would otherwise make the
// client buffer without end.
constexpr qint64 kMaxUnsent = 32 * 1024 * 1024;
// Read at a time, and so scanned between two looks at the room left.
constexpr qint64 kReadChunk = 64 * 1024;
// A read this small means the server sends little at a time: the moment to
// acknowledge at once (see quickAck). Big reads need no such help.
constexpr qsizetype kSmallRead = 4096;

const QString kTlsNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-tls");
const QString kCompressNs = QStringLiteral("http://jabber.org/protocol/compress");

// How many bytes at the end begin a UTF-8 character whose rest is still to
// come; such bytes wait, so that received text shows whole characters.
qsizetype incompleteTail(const QByteArray& bytes)
{
    for (qsizetype back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue;  // a continuation byte: look further back
        const qsizetype length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

const QList<QSslCertificate>& TSocketThread::SystemRoots()
{
    // Reading the system's certificate store takes a good part of a login;
    // it does not change while the program runs.
    static const QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    return roots;
}

TSocketThread::TSocketThread(TSocketParams params, std::shared_ptr<TNoticeChannel> channel)
    : params_(std::move(params)), outbox_(std::move(channel)),
      scanner_(std::make_unique<TFragmentScanner>(params_.RootName))
{
    scanner_->SetMaxElementSize(params_.MaxElementSize);
}

TSocketThread::~TSocketThread() { Shutdown(); }

void TSocketThread::Start()
{
    socket_ = new QSslSocket(this);
    // Proxies are our own handshake; the platform's must not interfere.
    socket_->setProxy(QNetworkProxy::NoProxy);
    socket_->setReadBufferSize(kReceiveBuffer);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QList<QSslCertificate> roots = SystemRoots();
    roots += params_.ExtraCaCertificates;
    tls.setCaCertificates(roots);
    if (!params_.ClientCertificate.isNull()) {
        tls.setLocalCertificate(params_.ClientCertificate);
        tls.setPrivateKey(params_.ClientKey);
    }
    socket_->setSslConfiguration(tls);
    socket_->setPeerVerifyName(params_.ServerName);

    connect(socket_, &QSslSocket::connected, this, &TSocketThread::onConnected);
    connect(socket_, &QSslSocket::readyRead, this, &TSocketThread::onReadyRead);
    connect(socket_, &QSslSocket::disconnected, this, &TSocketThread::onDisconnected);
    connect(socket_, &QSslSocket::errorOccurred, this, &TSocketThread::onError);
    connect(socket_, &QSslSocket::encrypted, this, &TSocketThread::onEncrypted);
    connect(socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Problems are judged and reported by the stream; the user decides.
        sslErrors_ = errors;
        socket_->ignoreSslErrors();
    });

    connectTimer_ = new QTimer(this);
    connectTimer_->setSingleShot(true);
    connect(connectTimer_, &QTimer::timeout, this, [this] {
        if (phase_ == TPhase::Connecting || phase_ == TPhase::Proxy || phase_ == TPhase::Handshake)
            fail(TStreamNotice::kTimeOut, QStringLiteral("Connection timed out"));
    });
    connectTimer_->start(params_.ConnectTimeoutMs);

    phase_ = TPhase::Connecting;
    if (params_.Proxy)
        socket_->connectToHost(params_.ProxyHost, params_.ProxyPort);
    else
        socket_->connectToHost(params_.Host, params_.Port);
}

void TSocketThread::onConnected()
{
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
#ifdef Q_OS_LINUX
    // The socket layer reports a reset like an orderly close. A second
    // handle on the connection lets us look at how it really ended.
    watchFd_ = ::fcntl(int(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
#endif
    if (!params_.Proxy) {
        tunnelUp();
        return;
    }
    phase_ = TPhase::Proxy;
    TProxyHandshake::TSettings settings = *params_.Proxy;
    if (settings.Kind == TProxyHandshake::TKind::Socks4 && settings.TargetAddress.isNull()) {
        // SOCKS 4 carries an IPv4 address: look the server up first.
        QHostInfo::lookupHost(params_.Host, this, [this](const QHostInfo& info) {
            if (phase_ != TPhase::Proxy)
                return;
            TProxyHandshake::TSettings resolved = *params_.Proxy;
            for (const QHostAddress& a : info.addresses())
                if (a.protocol() == QAbstractSocket::IPv4Protocol && resolved.TargetAddress.isNull())
                    resolved.TargetAddress = a;
            if (resolved.TargetAddress.isNull()) {
                fail(TStreamNotice::kClosed, QStringLiteral("cannot resolve ") + params_.Host);
                return;
            }
            proxy_ = std::make_unique<TProxyHandshake>(resolved);
            write(proxy_->Start());
        });
        return;
    }
    proxy_ = std::make_unique<TProxyHandshake>(settings);
    write(proxy_->Start());
}

void TSocketThread::tlsStatus(const QString& status)
{
    // The TLS layer's own progress shows with the received text, as the
    // debug window has always shown it.
    TStreamNotice data;
    data.Code = TStreamNotice::kData;
    data.Text = QStringLiteral("SSL status: \"%1\"").arg(status);
    post(std::move(data));
}

void TSocketThread::tunnelUp()
{
    if (params_.SslFromStart) {
        phase_ = TPhase::Handshake;
        tlsStatus(QStringLiteral("before/connect initialization"));
        flush();
        socket_->startClientEncryption();
        return;
    }
    phase_ = TPhase::Open;
    connectTimer_->stop();
    TStreamNotice connected;
    connected.Code = TStreamNotice::kConnected;
    connected.Info = std::make_shared<TConnectionInfo>();
    connected.Info->LocalIP = socket_->localAddress().toString();
    post(std::move(connected));
    flush();
}

void TSocketThread::onEncrypted()
{
    quickAck();
    const QSslCipher cipher = socket_->sessionCipher();
    tlsStatus(QStringLiteral("SSL negotiation finished successfully: %1, %2")
                  .arg(cipher.protocolString(), cipher.name()));
    TStreamNotice notice;
    notice.Info = std::make_shared<TConnectionInfo>();
    notice.Info->Certificate = socket_->peerCertificate();
    notice.Info->CertificateErrors = sslErrors_;
    notice.Info->LocalIP = socket_->localAddress().toString();
    if (phase_ == TPhase::Handshake) {
        phase_ = TPhase::Open;
        connectTimer_->stop();
        notice.Code = TStreamNotice::kConnected;
    } else {
        startTlsPending_ = false;
        paused_ = false;
        notice.Code = TStreamNotice::kTlsStarted;
    }
    post(std::move(notice));
    flush();
    if (!heldForTls_.isEmpty())
        Send(std::exchange(heldForTls_, QByteArray()));
    pump();
}

void TSocketThread::quickAck()
{
#ifdef Q_OS_LINUX
    // Answer with an acknowledgement at once: a server that holds a short
    // write until its previous one is acknowledged (TLS session tickets
    // right before the stream header) would otherwise wait out the delayed
    // acknowledgement, some 40 ms, at every step of a login.
    const int one = 1;
    ::setsockopt(int(socket_->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
}

void TSocketThread::onReadyRead()
{
    if (!socket_ || phase_ == TPhase::Closed)
        return;
    quickAck();
    if (phase_ == TPhase::Proxy) {
        if (!proxy_)
            return;  // still looking the server up
        proxyBuffer_ += socket_->readAll();
        QByteArray reply;
        const TProxyHandshake::TResult result = proxy_->Feed(proxyBuffer_, reply);
        if (!reply.isEmpty())
            write(reply);
        if (result == TProxyHandshake::TResult::Failed) {
            qCInfo(lcSocket) << "proxy handshake failed:" << proxy_->Error();
            fail(TStreamNotice::kClosed, proxy_->Error());
        } else if (result == TProxyHandshake::TResult::Done) {
            const QByteArray early = std::exchange(proxyBuffer_, QByteArray());
            tunnelUp();
            if (!early.isEmpty() && phase_ == TPhase::Open) {
                try {
                    scan(early);
                } catch (const EXMLStream& e) {
                    streamFailed(e);
                }
                pump();
            }
        }
        return;
    }
    pump();
}

void TSocketThread::Resume()
{
    outbox_.ReleaseSpent();
    pump();
}

// Reads, inflates and scans for as long as data is there and the main
// thread keeps up. When it lags too far behind, nothing more is read (and
// nothing inflated) until it has caught up: the socket's buffer fills, and
// TCP flow control holds the server back.
void TSocketThread::pump()
{
    // During the TLS handshakes the socket is QSslSocket's alone.
    if (pumping_ || !socket_)
        return;
    if (!reading()) {
        // Waiting for TLS or compression to start on a connection the
        // server has closed: nothing more can come.
        if (closeAfterData_ && phase_ == TPhase::Open)
            closeNow();
        return;
    }
    pumping_ = true;
    try {
        while (reading()) {
            if (outbox_.MustStop())
                break;
            if (scannerHeld_) {
                scannerHeld_ = false;
                scan(QByteArray());
                continue;
            }
            if (zlib_ && zlib_->HasInput()) {
                const QByteArrayView plain = zlib_->Pull();
                if (!plain.isEmpty()) {
                    scan(plain.toByteArray());
                    continue;
                }
            }
            const QByteArray bytes = socket_->read(kReadChunk);
            if (bytes.isEmpty())
                break;
            if (bytes.size() < kSmallRead)
                quickAck();
            if (zlib_)
                zlib_->Push(bytes);
            else
                scan(bytes);
        }
    } catch (const EXMLStream& e) {
        streamFailed(e);
    } catch (const std::exception& e) {
        fail(TStreamNotice::kStreamError, QString::fromUtf8(e.what()));
    }
    pumping_ = false;
    if (closeAfterData_ && phase_ == TPhase::Open && (!dataLeft() || !reading()))
        closeNow();
    flush();
}

void TSocketThread::closeNow()
{
    closeAfterData_ = false;
    phase_ = TPhase::Closed;
    TStreamNotice closed;
    closed.Code = TStreamNotice::kClosed;
    post(std::move(closed));
    flush();
}

bool TSocketThread::dataLeft() const
{
    return scannerHeld_ || (zlib_ && zlib_->HasInput()) || (socket_ && socket_->bytesAvailable() > 0);
}

void TSocketThread::scan(const QByteArray& plain)
{
    if (!plain.isEmpty()) {
        // Received text for the raw-data listeners, in whole characters.
        TStreamNotice data;
        data.Code = TStreamNotice::kData;
        data.Raw = heldUtf8_.isEmpty() ? plain : std::exchange(heldUtf8_, QByteArray()) + plain;
        if (const qsizetype tail = incompleteTail(data.Raw)) {
            heldUtf8_ = data.Raw.right(tail);
            data.Raw.chop(tail);
        }
        if (!data.Raw.isEmpty())
            post(std::move(data));
    }
    // The scanner gets the bytes as they are; it keeps what it cannot cut yet
    // (and what comes behind "compressed" is not text at all).
    scanner_->FeedBytes(plain, [this](TXMLTagPtr element) { onElement(std::move(element)); });
}

void TSocketThread::onElement(TXMLTagPtr element)
{
    // After our own request the stream changes right behind the answer:
    // stop until it has. Unasked, they are ordinary elements.
    if (awaitTls_ && element->GetAttribute(u"xmlns") == kTlsNs) {
        awaitTls_ = false;
        if (element->Name == QLatin1String("proceed")) {
            paused_ = true;
            scanner_->RequestStop();
        }
    } else if (awaitCompression_ && element->GetAttribute(u"xmlns") == kCompressNs) {
        awaitCompression_ = false;
        if (element->Name == QLatin1String("compressed")) {
            paused_ = true;
            scanner_->RequestStop();
        }
    }
    TStreamNotice tag;
    tag.Code = TStreamNotice::kTagReady;
    tag.Bytes = scanner_->LastFragmentSize();
    tag.Element = std::move(element);
    post(std::move(tag));
    if (!paused_ && outbox_.MustStop()) {
        // The rest of the text waits in the scanner.
        scannerHeld_ = true;
        scanner_->RequestStop();
    }
}

void TSocketThread::streamFailed(const EXMLStream& e)
{
    // The server is told why, unless it ended the stream itself.
    if (*e.Condition() && socket_ && phase_ == TPhase::Open && !startTlsPending_) {
        const QByteArray text =
            TXMLStream::StreamErrorText(QString::fromLatin1(e.Condition()), params_.RootName).toUtf8();
        try {
            write(zlib_ ? zlib_->Send(text) : text);
        } catch (const std::exception&) {
        }
    }
    fail(TStreamNotice::kStreamError, QString::fromUtf8(e.what()));
}

bool TSocketThread::endedByReset()
{
    bool reset = false;
#ifdef Q_OS_LINUX
    if (watchFd_ >= 0) {
        struct tcp_info info {};
        socklen_t length = sizeof info;
        reset = ::getsockopt(watchFd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE;
    }
#endif
    releaseWatch();
    return reset;
}

void TSocketThread::releaseWatch()
{
#ifdef Q_OS_LINUX
    if (watchFd_ >= 0)
        ::close(watchFd_);
#endif
    watchFd_ = -1;
}

void TSocketThread::onDisconnected()
{
    if (phase_ == TPhase::Closed) {
        releaseWatch();
        return;
    }
    const bool reset = !closing_ && endedByReset();
    if (!reset && (socket_->error() == QAbstractSocket::RemoteHostClosedError || closing_ ||
                   socket_->error() == QAbstractSocket::UnknownSocketError)) {
        // Closed by us or closed cleanly by the server. What the server
        // sent before it closed is read first, as fast as the main thread
        // takes it.
        if (!closing_ && reading() && dataLeft()) {
            closeAfterData_ = true;
            pump();
            return;
        }
        closeNow();
        return;
    }
    fail(TStreamNotice::kStreamError, socket_->errorString());
}

void TSocketThread::onError()
{
    if (phase_ == TPhase::Closed)
        return;
    const QAbstractSocket::SocketError error = socket_->error();
    if (phase_ != TPhase::Open) {
        if (startTlsPending_ || phase_ == TPhase::Handshake)
            qCInfo(lcSocket) << "TLS handshake failed:" << socket_->errorString();
        // A connection that never came up is reported as gone, nothing more.
        fail(TStreamNotice::kClosed, socket_->errorString());
        return;
    }
    if (startTlsPending_) {
        startTlsPending_ = false;
        TStreamNotice tls;
        tls.Code = TStreamNotice::kTlsFailed;
        tls.Text = socket_->errorString();
        post(std::move(tls));
        fail(TStreamNotice::kClosed, socket_->errorString());
        return;
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // disconnected() follows and reports it.
        if (socket_->state() == QAbstractSocket::UnconnectedState)
            onDisconnected();
        return;
    }
    fail(TStreamNotice::kStreamError, socket_->errorString());
}

void TSocketThread::fail(int code, const QString& text)
{
    if (phase_ == TPhase::Closed)
        return;
    phase_ = TPhase::Closed;
    if (connectTimer_)
        connectTimer_->stop();
    TStreamNotice notice;
    notice.Code = code;
    notice.Text = text;
    post(std::move(notice));
    flush();
    releaseWatch();
    if (socket_)
        socket_->abort();
}

void TSocketThread::write(const QByteArray& bytes)
{
    if (!socket_ || bytes.isEmpty())
        return;
    socket_->write(bytes);
    socket_->flush();
    if (socket_->bytesToWrite() > kMaxUnsent) {
        fail(TStreamNotice::kStreamError, QStringLiteral("the server takes nothing of what is sent"));
        return;
    }
    // Sending makes the kernel delay its next acknowledgement; what the
    // server sends right now must not wait for it.
    quickAck();
}

void TSocketThread::Send(const QByteArray& utf8)
{
    if (!socket_ || phase_ != TPhase::Open)
        return;
    if (startTlsPending_) {
        // Held until the handshake is over, then sent at once.
        heldForTls_ += utf8;
        return;
    }
    try {
        write(zlib_ ? zlib_->Send(utf8) : utf8);
    } catch (const std::exception& e) {
        fail(TStreamNotice::kStreamError, QString::fromUtf8(e.what()));
    }
}

void TSocketThread::StartTLS()
{
    if (!socket_ || phase_ != TPhase::Open || socket_->isEncrypted())
        return;
    // Nothing may have come after "proceed": the server waits for our hello.
    if (!scanner_->TakeBufferedBytes().trimmed().isEmpty()) {
        fail(TStreamNotice::kStreamError, QStringLiteral("data after the TLS proceed"));
        return;
    }
    startTlsPending_ = true;
    scannerHeld_ = false;
    heldUtf8_.clear();
    tlsStatus(QStringLiteral("before/connect initialization"));
    flush();
    socket_->startClientEncryption();
}

void TSocketThread::StartCompression()
{
    if (!socket_ || phase_ != TPhase::Open || zlib_)
        return;
    zlib_ = std::make_unique<TZlibIOHandler>();
    paused_ = false;
    scannerHeld_ = false;
    heldUtf8_.clear();
    // Whatever came behind "compressed" is already compressed.
    zlib_->Push(scanner_->TakeBufferedBytes());
    pump();
}

void TSocketThread::RenewParser() { scanner_->RenewParser(); }

void TSocketThread::AwaitStreamChange(TStreamChange change)
{
    (change == TStreamChange::TLS ? awaitTls_ : awaitCompression_) = true;
}

void TSocketThread::Disconnect()
{
    closing_ = true;
    releaseWatch();
    if (!socket_)
        return;
    if (phase_ == TPhase::Open && socket_->state() == QAbstractSocket::ConnectedState) {
        socket_->disconnectFromHost();
        return;
    }
    // Not up yet: give up quietly.
    phase_ = TPhase::Closed;
    socket_->abort();
}

void TSocketThread::Shutdown()
{
    phase_ = TPhase::Closed;
    releaseWatch();
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        delete socket_;
        socket_ = nullptr;
    }
    if (connectTimer_) {
        delete connectTimer_;
        connectTimer_ = nullptr;
    }
}

}  // namespace zeph
