// The reading side of the socket stream. It lives in a thread of its own,
// owns the socket, runs the proxy handshake and TLS there, cuts and parses
// the received text, and hands the results to the main thread in batches
// that keep their order. The main thread never waits on the network.
#pragma once

#include "XML/FragmentScanner.h"
#include "Transport/ProxyHandshake.h"
#include "Transport/XMLStream.h"
#include "Transport/ZlibHandler.h"

#include <QByteArray>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>

#include <functional>
#include <memory>
#include <optional>

class QSslSocket;
class QTimer;

namespace zeph {

struct TSocketParams {
    QString Host;  // the server to reach (through the proxy, when there is one)
    quint16 Port = 0;
    std::optional<TProxyHandshake::TSettings> Proxy;
    QString ProxyHost;
    quint16 ProxyPort = 0;
    bool SslFromStart = false;
    QString ServerName;  // the name the certificate must carry
    QList<QSslCertificate> ExtraCaCertificates;
    QSslCertificate ClientCertificate;
    QSslKey ClientKey;
    QString RootName;
    qsizetype MaxElementSize = TFragmentScanner::kDefaultMaxElementSize;
    int ConnectTimeoutMs = 30000;
};

class TSocketThread : public QObject {
    Q_OBJECT
public:
    TSocketThread(TSocketParams params, std::shared_ptr<TNoticeChannel> channel);
    static const QList<QSslCertificate>& SystemRoots();
    ~TSocketThread() override;

    // Each runs on the reading thread (queued from the main thread).
    void Start();
    void Send(const QByteArray& utf8);
    void StartTLS();
    void StartCompression();
    void RenewParser();
    void AwaitStreamChange(TStreamChange change);
    void Disconnect();
    void Shutdown();
    // The main thread has made room: read on.
    void Resume();

private:
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onError();
    void onEncrypted();
    void tunnelUp();
    void tlsStatus(const QString& status);
    void pump();
    void scan(const QByteArray& plain);
    void onElement(TXMLTagPtr element);
    void streamFailed(const EXMLStream& e);
    void fail(int code, const QString& text);
    void closeNow();
    void post(TStreamNotice notice) { outbox_.Add(std::move(notice)); }
    void flush() { outbox_.Flush(); }
    void write(const QByteArray& bytes);
    bool endedByReset();
    void quickAck();
    void releaseWatch();
    bool reading() const { return phase_ == TPhase::Open && !paused_ && !startTlsPending_; }
    bool dataLeft() const;

    enum class TPhase { Idle, Connecting, Proxy, Handshake, Open, Closed };

    TSocketParams params_;
    TNoticeOutbox outbox_;
    QSslSocket* socket_ = nullptr;
    QTimer* connectTimer_ = nullptr;
    std::unique_ptr<TProxyHandshake> proxy_;
    QByteArray proxyBuffer_;
    std::unique_ptr<TFragmentScanner> scanner_;
    std::unique_ptr<TZlibIOHandler> zlib_;
    QByteArray heldUtf8_;  // the start of a character whose rest has not arrived
    QList<QSslError> sslErrors_;
    TPhase phase_ = TPhase::Idle;
    bool startTlsPending_ = false;
    bool paused_ = false;  // after our "proceed" or "compressed", until the stream says how to go on
    bool awaitTls_ = false;
    bool awaitCompression_ = false;
    bool scannerHeld_ = false;  // the scanner stopped for room with text left
    bool pumping_ = false;
    bool closeAfterData_ = false;  // the server closed; what it sent before is still being read
    bool closing_ = false;
    int watchFd_ = -1;
    QByteArray heldForTls_;
};

}  // namespace zeph
