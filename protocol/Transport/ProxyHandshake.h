// The client side of the proxy handshakes that open a tunnel to the Jabber
// server: SOCKS 4, 4A and 5 (with user name and password) and HTTP CONNECT.
// Pure byte work, so TLS always runs end to end through the tunnel on the
// same socket.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

namespace zeph {

class TProxyHandshake {
public:
    enum class TKind { Socks4, Socks4A, Socks5, Http };
    enum class TResult { NeedMore, Done, Failed };

    struct TSettings {
        TKind Kind = TKind::Socks5;
        QString TargetHost;
        quint16 TargetPort = 0;
        QHostAddress TargetAddress;  // SOCKS 4 only: the target's IPv4 address
        bool Auth = false;
        QString User;
        QString Password;
    };

    explicit TProxyHandshake(TSettings settings);

    // Why these settings cannot be carried by the handshake (a name or a
    // credential the protocol has no room for, or characters that would
    // change the request); empty when they can. Checked before connecting.
    static QString SettingsProblem(const TSettings& settings);

    // The first bytes to send once the proxy's connection is up.
    QByteArray Start();
    // Takes what the proxy sent: consumes the handshake's bytes from
    // `incoming` (what is left after Done belongs to the tunnel) and appends
    // any reply to `outgoing`.
    TResult Feed(QByteArray& incoming, QByteArray& outgoing);
    QString Error() const { return error_; }

private:
    enum class TStep { Greeting, Auth, Connect, Done };
    TResult fail(const QString& why);
    QByteArray socks5Connect() const;

    TSettings s_;
    TStep step_ = TStep::Greeting;
    QString error_;
};

}  // namespace zeph
