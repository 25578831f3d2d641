// The Jabber stream over HTTP polling, for where no direct connection is
// possible: a session cookie and a chain of SHA-1 keys, one POST per poll.
#pragma once

#include "XML/FragmentScanner.h"
#include "Transport/XMLStream.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QThread;
class QTimer;

namespace zeph {

class TPrefController;

// The chain of keys that proves each request comes from the client that
// opened the session: K[0] = Base64(SHA-1(seed)), K[i] = Base64(SHA-1(K[i-1])),
// used from the last made to the first.
class TPollKeyChain {
public:
    explicit TPollKeyChain(int count);
    // The head of the next request: "sid;key", or "sid;key;newkey" when the
    // chain has run out and a new one begins.
    QByteArray NextHead(const QByteArray& sessionId);
    // A chain from a given seed (tests).
    void Make(const QByteArray& seed);
    const QList<QByteArray>& Keys() const { return keys_; }
    int Index() const { return index_; }

private:
    void makeRandom();

    int count_;
    QList<QByteArray> keys_;
    int index_ = -1;
};

// The value of an "ID" cookie that ends the session: empty, another session's,
// or an error value (its first ":0" ends it, or a single character).
bool PollCookieIsError(const QByteArray& value, const QByteArray& sessionId);

// The next wait after an answer: 250 ms after data, otherwise 1.5 times
// longer, up to `longest`.
int NextPollInterval(int current, bool gotData, int longest);

struct TPollParams {
    QUrl Url;
    std::optional<QNetworkProxy> Proxy;
    int LongestPoll = 10;
    int KeyCount = 256;
    QString RootName;
    qsizetype MaxElementSize = TFragmentScanner::kDefaultMaxElementSize;
    std::optional<QSslConfiguration> Tls;  // for an https address
};

class THttpThread : public QObject {
    Q_OBJECT
public:
    using TPoster = std::function<void(TNoticeBatch)>;

    THttpThread(TPollParams params, TPoster post);
    ~THttpThread() override;

    // Each runs on the polling thread.
    void Start();
    void Queue(const QByteArray& utf8);
    // Sends the closing text in one last request and ends the thread.
    void Close(const QByteArray& closing);

    int PollInterval() const { return interval_; }

private:
    void poll();
    void answered(QNetworkReply* reply);
    void fail(const QString& why);
    void flush();
    void finish();

    TPollParams params_;
    TPoster poster_;
    TNoticeBatch batch_;
    QNetworkAccessManager* http_ = nullptr;
    QTimer* wait_ = nullptr;
    QNetworkReply* inFlight_ = nullptr;
    QByteArray received_;
    TPollKeyChain keys_;
    QByteArray sessionId_ = "0";
    QList<QByteArray> outgoing_;
    int interval_ = 250;
    std::unique_ptr<TFragmentScanner> scanner_;
    QStringDecoder decoder_{QStringDecoder::Utf8};
    bool stopping_ = false;
    bool done_ = false;
    QSslCertificate certificate_;  // the last one reported
};

class TXMLHttpStream : public TXMLStream {
    Q_OBJECT
public:
    explicit TXMLHttpStream(const TPrefController* prefs = nullptr, QObject* parent = nullptr);
    ~TXMLHttpStream() override;

    void Connect(TJabberProfile& profile) override;
    void SendText(const QString& text) override;
    void Disconnect() override;
    bool TLSAvailable() const override { return false; }
    // An https address, once its server has answered.
    bool Encrypted() const override { return encrypted_; }
    QString CertProblem() const { return certProblem_; }
    // Polling carries no TLS or compression of its own; asking is a mistake.
    void StartTLS() override;
    void StartCompression() override;
    void RenewParser() override {}

protected:
    void teardown() override;
    // Each certificate the https server presents is judged like the socket
    // stream's; a problem is reported as "ssl-error".
    void noticeTls(TStreamNotice& notice) override;

private:
    // Lets the polling thread finish on its own; it is waited for when the
    // stream goes.
    void releaseThread();

    const TPrefController* prefs_;
    QThread* thread_ = nullptr;
    THttpThread* worker_ = nullptr;
    QList<QThread*> retiring_;
    QString host_;
    bool encrypted_ = false;
    QString certProblem_;
};

}  // namespace zeph
