// The Jabber stream over one TCP connection: direct or through a SOCKS 4,
// 4A, 5 or HTTP proxy, with TLS from the first byte or after STARTTLS, with
// zlib compression, keep-alive, and a reading thread of its own.
#pragma once

#include "Transport/XMLStream.h"

#include <QList>
#include <QSslCertificate>
#include <QTimer>

#include <memory>

class QThread;

namespace zeph {

class TPrefController;
class TSocketThread;
class TJabberProfile;

class TXMLSocketStream : public TXMLStream {
    Q_OBJECT
public:
    static constexpr int kKeepAliveMs = 60000;

    // `prefs` supplies the HTTP proxy of profiles that use one.
    explicit TXMLSocketStream(const TPrefController* prefs = nullptr, QObject* parent = nullptr);
    ~TXMLSocketStream() override;

    void Connect(TJabberProfile& profile) override;
    void SendText(const QString& text) override;
    void Disconnect() override;
    bool TLSAvailable() const override;
    void StartTLS() override;
    void StartCompression() override;
    void RenewParser() override;
    bool Encrypted() const override { return tlsActive_; }

    bool Compressed() const { return compressed_; }
    QString CertProblem() const { return certProblem_; }
    QSslCertificate PeerCertificate() const { return peerCertificate_; }
    TJabberProfile* Profile() const { return profile_; }

    // Certificate authorities trusted besides the system's (a site's own CA,
    // the demo server's, a test's).
    static void AddTrustedCaCertificates(const QList<QSslCertificate>& certificates);
    static QList<QSslCertificate> TrustedCaCertificates();
    void SetConnectTimeout(int ms) { connectTimeoutMs_ = ms; }
    void SetKeepAliveInterval(int ms) { keepAlive_.setInterval(ms); }

protected:
    // Stops the reading thread; no notice of it is handled afterwards.
    void teardown() override;
    void noticeConnected(TStreamNotice& notice) override;
    void noticeTls(TStreamNotice& notice) override;
    void disposeBatch(TNoticeBatch&& batch) override;

private:
    void checkCertificate(const TStreamNotice& notice);
    template <class Method, class... Args>
    void toThread(Method method, Args&&... args);

    const TPrefController* prefs_;
    TJabberProfile* profile_ = nullptr;
    QThread* thread_ = nullptr;
    TSocketThread* worker_ = nullptr;
    QTimer keepAlive_;
    int connectTimeoutMs_ = 30000;
    bool connected_ = false;
    bool sslFromStart_ = false;
    bool tlsActive_ = false;
    bool compressed_ = false;
    QString certProblem_;
    QSslCertificate peerCertificate_;
};

}  // namespace zeph
