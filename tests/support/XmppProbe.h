// A deliberately dumb, blocking XMPP client for checking what a test server
// does, or for playing the other party in an integration test ("bob sends a
// message"). It works on raw text with regular expressions: good enough
// against Prosody, and independent of the client code under test.
#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslError>
#include <QString>

#include <memory>

class QSslSocket;

namespace zephtest {

class TXmppProbe {
public:
    enum class TSecurity {
        Plain,      // no TLS at all
        StartTls,   // STARTTLS on the c2s port; fails if the server does not offer it
        DirectTls,  // TLS from the first byte (c2s_direct_tls)
    };

    // `domain` is the stream's "to" and the name the certificate must match;
    // `trustedCAs` (PEM) replace the system's CAs for verification.
    TXmppProbe(const QString& domain, const QByteArray& trustedCAs);
    ~TXmppProbe();
    TXmppProbe(const TXmppProbe&) = delete;
    TXmppProbe& operator=(const TXmppProbe&) = delete;

    // Connects to 127.0.0.1:port, secures the stream as asked and waits for
    // the stream features. A certificate problem is a failure; see SslErrors().
    bool Connect(quint16 port, TSecurity security, int timeoutMs = 5000);
    // SASL PLAIN, stream restart and resource binding.
    bool Login(const QString& user, const QString& password, const QString& resource = QStringLiteral("probe"));
    void Close();

    bool IsEncrypted() const;
    QString Features() const { return features_; }  // the latest <stream:features/>
    QString Jid() const { return jid_; }            // full JID after Login()
    QList<QSslError> SslErrors() const { return sslErrors_; }
    QSslCertificate PeerCertificate() const;
    QString LastError() const { return error_; }

    bool Send(const QString& xml);
    // Waits until what the server sent (since the previous match) matches
    // `pattern`; returns everything up to the end of the match and drops it.
    // Empty on timeout or when the connection closed.
    QString WaitFor(const QRegularExpression& pattern, int timeoutMs = 5000);
    // Sends an <iq/> (which must carry id='`id`') and returns the reply with that id.
    QString Query(const QString& iq, const QString& id, int timeoutMs = 5000);

private:
    bool openStream(int timeoutMs);
    bool fail(const QString& why);

    std::unique_ptr<QSslSocket> socket_;
    QString domain_;
    QList<QSslCertificate> trusted_;
    QByteArray buffer_;
    QString features_;
    QString jid_;
    QList<QSslError> sslErrors_;
    QString error_;
};

}  // namespace zephtest
