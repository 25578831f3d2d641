/*
 * gtest cases that start each proxy from ProxyServers.h next to a TEchoServer, then speak raw
 * SOCKS 4, 4A, 5 and HTTP CONNECT through a TTunnel socket. A test passes when the bytes reach the
 * echo server and come back. The helper functions build requests byte by byte and return the reply
 * code, or -1 when the reply is short or has the wrong version. Each test also uses the echo
 * server's connection count to check which attempts actually got through, and ends with
 * ExpectCleanStop.
 */
#include "EchoServer.h"
#include "ProxyServers.h"

#include <QTcpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace zephtest;

namespace {

// Minimal client sides of the proxy handshakes, written from the protocol
// descriptions so that the harness is checked independently of the client.
class TTunnel {
public:
    // Blocking connect that waits up to 10 s. The outcome is kept for Connected().
    explicit TTunnel(quint16 proxyPort)
    {
        socket_.connectToHost(QHostAddress::LocalHost, proxyPort);
        connected_ = socket_.waitForConnected(10000);
    }
    bool Connected() const { return connected_; }

    // Blocks until the data is handed to the socket or 10 s pass.
    void Send(const QByteArray& data)
    {
        socket_.write(data);
        socket_.waitForBytesWritten(10000);
    }
    // Exactly `size` bytes, or fewer if the proxy closed the connection.
    QByteArray Read(int size)
    {
        // buffer_ keeps bytes that arrived beyond what a call asked for, so a later Read or
        // ReadHead still sees them. The loop ends when enough bytes are buffered, when the peer
        // closes, or after 10 s with nothing new.
        while (buffer_.size() < size && (socket_.bytesAvailable() > 0 || socket_.waitForReadyRead(10000)))
            buffer_ += socket_.readAll();
        const QByteArray head = buffer_.left(size);
        buffer_.remove(0, head.size());
        return head;
    }
    // An HTTP response head, up to the blank line.
    QByteArray ReadHead()
    {
        while (!buffer_.contains("\r\n\r\n") && (socket_.bytesAvailable() > 0 || socket_.waitForReadyRead(10000)))
            buffer_ += socket_.readAll();
        const int end = buffer_.indexOf("\r\n\r\n");
        // If no blank line arrived in time, the whole buffer is returned as the head.
        const QByteArray head = end < 0 ? buffer_ : buffer_.left(end + 4);
        buffer_.remove(0, head.size());
        return head;
    }
    // The tunnel reaches the echo server when our bytes come back.
    bool Echoes()
    {
        const QByteArray probe = "ping through the tunnel";
        Send(probe);
        // Passes only when the exact probe comes back. A short or different answer, or a closed
        // tunnel, fails.
        return Read(probe.size()) == probe;
    }
    bool ClosedByPeer()
    {
        // Asking for 1 MiB drains the socket until the peer closes or stays silent for 10 s. The
        // socket state then shows whether the proxy hung up.
        Read(1 << 20);
        return socket_.state() != QAbstractSocket::ConnectedState;
    }

private:
    QTcpSocket socket_;
    QByteArray buffer_;
    bool connected_ = false;
};

// Big-endian port as SOCKS expects it. For example, 8080 becomes the bytes 0x1f 0x90.
QByteArray Port(quint16 port)
{
    QByteArray bytes(2, '\0');
    qToBigEndian(port, bytes.data());
    return bytes;
}

// SOCKS 4 reply code (0x5a granted), or -1.
int Socks4(TTunnel& tunnel, quint16 port, const QByteArray& hostName = {})
{
    // 4A: the address 0.0.0.1 says a host name follows the user id.
    const QByteArray address = hostName.isEmpty() ? QByteArray("\x7f\0\0\1", 4) : QByteArray("\0\0\0\1", 4);
    // SOCKS 4 CONNECT request: version 4, command 1, the port, the address, and the user id "zeph"
    // ending in a NUL byte. For 4A, the NUL-terminated host name follows.
    QByteArray request = QByteArray("\4\1", 2) + Port(port) + address + "zeph" + '\0';
    if (!hostName.isEmpty())
        request += hostName + '\0';
    tunnel.Send(request);
    // The reply is 8 bytes and its first byte must be 0. Byte 1 is the status, and a short reply
    // counts as -1.
    const QByteArray reply = tunnel.Read(8);
    return reply.size() == 8 && reply[0] == 0 ? static_cast<unsigned char>(reply[1]) : -1;
}

// SOCKS 5 CONNECT after the method negotiation; the reply code (0 success) or -1.
int Socks5Connect(TTunnel& tunnel, quint16 port, const QByteArray& hostName = {})
{
    // Version 5, command 1 (CONNECT) and a reserved 0, then address type 1 (IPv4) or type 3 (a
    // host name with a one-byte length, so it must be under 256 bytes).
    QByteArray request("\5\1\0", 3);
    if (hostName.isEmpty())
        request += QByteArray("\1\x7f\0\0\1", 5);
    else
        request += QByteArray("\3", 1) + char(hostName.size()) + hostName;
    tunnel.Send(request + Port(port));
    const QByteArray head = tunnel.Read(4);
    if (head.size() != 4 || head[0] != 5)
        return -1;
    // The reply's address type decides how many bytes to skip: 4 for type 1, 16 for any other
    // type, or the length byte's value for type 3. Those bytes plus the 2 port bytes are
    // discarded, so the tunnel starts exactly at the echoed data. For IPv4 that is 4 + 2 = 6
    // bytes.
    const int type = head[3];
    int addressSize = type == 1 ? 4 : 16;
    if (type == 3) {
        const QByteArray length = tunnel.Read(1);
        addressSize = length.isEmpty() ? 0 : static_cast<unsigned char>(length[0]);
    }
    tunnel.Read(addressSize + 2);
    return static_cast<unsigned char>(head[1]);
}

// The method the server picked from those offered, or -1.
int Socks5Greet(TTunnel& tunnel, const QByteArray& methods)
{
    // For example, offering methods 0 and 2 sends 05 02 00 02. The server answers with the method
    // it picked, or 0xff when none is acceptable.
    tunnel.Send(QByteArray("\5", 1) + char(methods.size()) + methods);
    const QByteArray reply = tunnel.Read(2);
    return reply.size() == 2 && reply[0] == 5 ? static_cast<unsigned char>(reply[1]) : -1;
}

// RFC 1929 status (0 success), or -1.
int Socks5Password(TTunnel& tunnel, const QByteArray& user, const QByteArray& password)
{
    // Sub-negotiation version 1, then the user name and the password, each preceded by a one-byte
    // length.
    tunnel.Send(QByteArray("\1", 1) + char(user.size()) + user + char(password.size()) + password);
    const QByteArray reply = tunnel.Read(2);
    return reply.size() == 2 && reply[0] == 1 ? static_cast<unsigned char>(reply[1]) : -1;
}

QByteArray HttpConnect(TTunnel& tunnel, quint16 port, const QByteArray& credentials = {})
{
    const QByteArray target = "127.0.0.1:" + QByteArray::number(port);
    QByteArray request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!credentials.isEmpty())
        request += "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
    tunnel.Send(request + "\r\n");
    return tunnel.ReadHead();
}

// Stops the server and checks that neither it nor anything it forked survives.
template <typename TServer>
void ExpectCleanStop(TServer& server)
{
    // The pid and all descendants are collected before Stop, because after it they are no longer
    // children of the server and could not be found.
    const qint64 pid = server.Pid();
    ASSERT_GT(pid, 0);
    const QList<qint64> family = QList<qint64>{pid} + DescendantPids(pid);
    const quint16 port = server.Port();
    server.Stop();
    EXPECT_FALSE(server.IsRunning());
    for (qint64 process : family)
        EXPECT_FALSE(ProcessAlive(process)) << process;
    // A timeout of 0 probes the port exactly once, so this checks that nothing accepts on it any
    // more.
    EXPECT_FALSE(WaitForPort(port, 0));
}

}  // namespace

// The three tunnels reach the echo server. The password-only greeting is refused before any
// CONNECT, so the echo count stays at 3, and the log line shows that the socks pass rule matched.
TEST(ProxyServers, DanteTunnelsSocks4AndSocks5)
{
    TEchoServer echo;
    ASSERT_TRUE(echo.Start());
    TDanteServer dante;
    ASSERT_TRUE(dante.Start()) << qPrintable(dante.LastError());

    TTunnel socks4(dante.Port());
    ASSERT_TRUE(socks4.Connected());
    ASSERT_EQ(Socks4(socks4, echo.Port()), 0x5a) << qPrintable(dante.LastError());
    EXPECT_TRUE(socks4.Echoes());

    TTunnel socks5(dante.Port());
    ASSERT_EQ(Socks5Greet(socks5, QByteArray("\0", 1)), 0);
    ASSERT_EQ(Socks5Connect(socks5, echo.Port()), 0) << qPrintable(dante.LastError());
    EXPECT_TRUE(socks5.Echoes());

    TTunnel byName(dante.Port());
    ASSERT_EQ(Socks5Greet(byName, QByteArray("\0", 1)), 0);
    ASSERT_EQ(Socks5Connect(byName, echo.Port(), "localhost"), 0) << qPrintable(dante.LastError());
    EXPECT_TRUE(byName.Echoes());

    // Only "no authentication" is on offer.
    TTunnel password(dante.Port());
    // dante offers only "no authentication", so an offer of method 2 alone gets 0xff.
    EXPECT_EQ(Socks5Greet(password, QByteArray("\2", 1)), 0xff);

    EXPECT_EQ(echo.Connections(), 3);
    EXPECT_TRUE(dante.LogText().contains(QLatin1String("pass(1): tcp/connect"))) << qPrintable(dante.LogText());
    ExpectCleanStop(dante);
}

// ssh -D handles 4A and SOCKS 5 host names itself; each successful tunnel adds one echo
// connection.
TEST(ProxyServers, SshTunnelsSocks4Socks4AAndSocks5)
{
    TEchoServer echo;
    ASSERT_TRUE(echo.Start());
    TSshSocksServer ssh;
    ASSERT_TRUE(ssh.Start()) << qPrintable(ssh.LastError());

    TTunnel socks4(ssh.Port());
    ASSERT_EQ(Socks4(socks4, echo.Port()), 0x5a) << qPrintable(ssh.LastError());
    EXPECT_TRUE(socks4.Echoes());

    TTunnel socks4a(ssh.Port());
    ASSERT_EQ(Socks4(socks4a, echo.Port(), "localhost"), 0x5a) << qPrintable(ssh.LastError());
    EXPECT_TRUE(socks4a.Echoes());

    TTunnel socks5(ssh.Port());
    ASSERT_EQ(Socks5Greet(socks5, QByteArray("\0", 1)), 0);
    ASSERT_EQ(Socks5Connect(socks5, echo.Port(), "localhost"), 0) << qPrintable(ssh.LastError());
    EXPECT_TRUE(socks5.Echoes());
    EXPECT_EQ(echo.Connections(), 3);

    // sshd only opens tunnels to loopback names.
    TTunnel elsewhere(ssh.Port());
    // The .invalid name cannot reach the echo server. An unchanged echo count of 3 confirms that
    // nothing was forwarded.
    EXPECT_NE(Socks4(elsewhere, echo.Port(), "zeph-no-such-host.invalid"), 0x5a);
    EXPECT_EQ(echo.Connections(), 3);

    // sshd is a different process from ssh.Pid(), so its family is captured here and checked after
    // the client has been stopped.
    const qint64 sshd = ssh.SshdPid();
    const QList<qint64> sshdFamily = QList<qint64>{sshd} + DescendantPids(sshd);
    ExpectCleanStop(ssh);
    for (qint64 process : sshdFamily)
        EXPECT_FALSE(ProcessAlive(process)) << process;
}

TEST(ProxyServers, MicrosocksWantsTheRightPassword)
{
    TEchoServer echo;
    ASSERT_TRUE(echo.Start());
    TMicrosocksServer socks;
    ASSERT_TRUE(socks.Start(QStringLiteral("zeph"), QStringLiteral("s3cret"))) << qPrintable(socks.LastError());

    TTunnel good(socks.Port());
    // When offered both methods, microsocks picks 2 (user/password) because a user is configured.
    ASSERT_EQ(Socks5Greet(good, QByteArray("\0\2", 2)), 2);
    ASSERT_EQ(Socks5Password(good, "zeph", "s3cret"), 0);
    ASSERT_EQ(Socks5Connect(good, echo.Port()), 0);
    EXPECT_TRUE(good.Echoes());

    TTunnel wrong(socks.Port());
    ASSERT_EQ(Socks5Greet(wrong, QByteArray("\2", 1)), 2);
    EXPECT_NE(Socks5Password(wrong, "zeph", "guess"), 0);
    // After a wrong password the server closes the connection instead of allowing a CONNECT.
    EXPECT_TRUE(wrong.ClosedByPeer());

    TTunnel anonymous(socks.Port());
    // Offering only "no authentication" gets 0xff, and the echo count stays 1, meaning only the
    // good tunnel got through.
    EXPECT_EQ(Socks5Greet(anonymous, QByteArray("\0", 1)), 0xff);
    EXPECT_EQ(echo.Connections(), 1);
    ExpectCleanStop(socks);
}

TEST(ProxyServers, TinyproxyConnectWithBasicAuth)
{
    TEchoServer echo;
    ASSERT_TRUE(echo.Start());
    TTinyproxyServer proxy;
    ASSERT_TRUE(proxy.Start(QStringLiteral("zeph"), QStringLiteral("s3cret"))) << qPrintable(proxy.LastError());

    TTunnel missing(proxy.Port());
    const QByteArray refused = HttpConnect(missing, echo.Port());
    // Without credentials the proxy answers 407 and names Basic as the expected scheme. Either
    // HTTP version is accepted on the status line.
    EXPECT_TRUE(refused.startsWith("HTTP/1.0 407") || refused.startsWith("HTTP/1.1 407")) << refused.constData();
    EXPECT_TRUE(refused.contains("Proxy-Authenticate: Basic")) << refused.constData();

    // tinyproxy 1.11 answers a wrong password with 401 rather than 407.
    TTunnel wrong(proxy.Port());
    const QByteArray wrongReply = HttpConnect(wrong, echo.Port(), "zeph:guess");
    EXPECT_TRUE(wrongReply.contains(" 407 ") || wrongReply.contains(" 401 ")) << wrongReply.constData();
    EXPECT_TRUE(wrong.ClosedByPeer());

    TTunnel good(proxy.Port());
    const QByteArray accepted = HttpConnect(good, echo.Port(), "zeph:s3cret");
    EXPECT_TRUE(accepted.contains(" 200 ")) << accepted.constData() << qPrintable(proxy.LastError());
    EXPECT_TRUE(good.Echoes());
    EXPECT_EQ(echo.Connections(), 1);
    ExpectCleanStop(proxy);
    // tinyproxy buffers its log; it is complete once it has stopped.
    EXPECT_TRUE(proxy.LogText().contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(echo.Port())))
        << qPrintable(proxy.LogText());

    // Without a user the proxy is open.
    ASSERT_TRUE(proxy.Start()) << qPrintable(proxy.LastError());
    // Start on the same object stops the old server and uses a fresh folder and port, so this runs
    // tinyproxy without BasicAuth.
    TTunnel open(proxy.Port());
    EXPECT_TRUE(HttpConnect(open, echo.Port()).contains(" 200 "));
    EXPECT_TRUE(open.Echoes());
    ExpectCleanStop(proxy);
}
