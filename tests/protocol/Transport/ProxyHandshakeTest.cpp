/*
 * Checks the proxy handshake as a pure byte exchange with no socket involved. Start returns the
 * first request for the chosen kind. Feed takes the proxy's reply, may put the next request into
 * its output buffer, and returns NeedMore, Done or Failed. On Done, only the bytes after the
 * handshake stay in the input buffer, so the tunnel's first data is not lost; on Failed, Error
 * holds a text. SettingsProblem judges settings before connecting, and a handshake fed such
 * settings anyway must fail rather than write a wrong request.
 */
#include "Transport/ProxyHandshake.h"
#include "TestXml.h"

using namespace zeph;

namespace {

using Kind = TProxyHandshake::TKind;
using Result = TProxyHandshake::TResult;

// Shared settings: one target given both as a name and as an address, plus a user and password
// that the expected requests below carry only when auth is true.
TProxyHandshake::TSettings settings(Kind kind, bool auth = false)
{
    TProxyHandshake::TSettings s;
    s.Kind = kind;
    s.TargetHost = QStringLiteral("xmpp.example");
    // On the SOCKS wire 5222 becomes the two big-endian bytes 0x14 0x66, since 20 * 256 + 102 =
    // 5222.
    s.TargetPort = 5222;
    // Plain SOCKS4 sends this address as the four bytes 0a 01 02 03; SOCKS4A sends a placeholder
    // address and then the name.
    s.TargetAddress = QHostAddress(QStringLiteral("10.1.2.3"));
    s.Auth = auth;
    s.User = QStringLiteral("user");
    s.Password = QStringLiteral("pass");
    return s;
}

}  // namespace

TEST(ProxyHandshake, RequestsOnTheWire)
{
    // The expected bytes are built with explicit lengths so that their embedded zero bytes
    // survive; a plain C string would stop at the first zero.
    struct Case {
        const char* what;
        TProxyHandshake::TSettings s;
        QByteArray expected;
    } cases[] = {
        {"socks4", settings(Kind::Socks4), QByteArray("\4\1\x14\x66\x0a\x01\x02\x03\0", 9)},
        {"socks4 user id", settings(Kind::Socks4, true), QByteArray("\4\1\x14\x66\x0a\x01\x02\x03user\0", 13)},
        {"socks4a", settings(Kind::Socks4A), QByteArray("\4\1\x14\x66\0\0\0\1\0xmpp.example\0", 22)},
        {"socks5", settings(Kind::Socks5), QByteArray("\5\1\0", 3)},
        {"socks5 auth", settings(Kind::Socks5, true), QByteArray("\5\2\0\2", 4)},
        {"http", settings(Kind::Http), "CONNECT xmpp.example:5222 HTTP/1.1\r\nHost: xmpp.example:5222\r\n\r\n"},
        {"http auth", settings(Kind::Http, true),
         "CONNECT xmpp.example:5222 HTTP/1.1\r\nHost: xmpp.example:5222\r\n"
         "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
    };
    // Each case uses a fresh handshake, so no case's output depends on an earlier one.
    for (Case& c : cases)
        EXPECT_EQ(TProxyHandshake(c.s).Start(), c.expected) << c.what;
}

// Feeds the SOCKS5 exchange in pieces. Each reply only counts once it is complete, and each
// complete reply draws the next request.
TEST(ProxyHandshake, Socks5WithPasswordStepByStep)
{
    TProxyHandshake h(settings(Kind::Socks5, true));
    h.Start();
    QByteArray in;
    QByteArray out;
    in = QByteArray("\5", 1);
    // Only half of the two-byte method reply has arrived, so Feed must wait and write nothing.
    EXPECT_EQ(h.Feed(in, out), Result::NeedMore);
    in += QByteArray("\2", 1);
    EXPECT_EQ(h.Feed(in, out), Result::NeedMore);
    // Username/password request: version 1, then the user and the password, each preceded by its
    // length (4 and 4), 1 + 1 + 4 + 1 + 4 = 11 bytes.
    EXPECT_EQ(out, QByteArray("\1\4user\4pass", 11));
    // Cleared so the next check sees only the request of its own step.
    out.clear();
    in = QByteArray("\1\0", 2);
    EXPECT_EQ(h.Feed(in, out), Result::NeedMore);
    // Connect request: version 5, command 1, reserved 0, type 3 for a name, length 0x0c = 12 for
    // xmpp.example, the name, then port 0x14 0x66. That is 4 + 1 + 12 + 2 = 19 bytes. The name is
    // sent even though an address is set.
    EXPECT_EQ(out, QByteArray("\5\1\0\3\x0cxmpp.example\x14\x66", 19));
    // A reply with a domain address, followed by the first bytes of the tunnel.
    in = QByteArray("\5\0\0\3\3abc\0\x50<stream", 17);
    out.clear();
    // The bound address in the reply is a 3-byte name, so Feed must read its length from the
    // reply. It consumes 4 + 1 + 3 + 2 = 10 of the 17 bytes, which leaves the 7 bytes of
    // "<stream".
    EXPECT_EQ(h.Feed(in, out), Result::Done);
    EXPECT_EQ(in, QByteArray("<stream"));
    EXPECT_TRUE(out.isEmpty());
}

// Each case feeds one buffer right after Start. When the handshake does not fail, the buffer must
// be left holding exactly the bytes after the reply. When it fails, an error text must be set.
TEST(ProxyHandshake, Replies)
{
    struct Case {
        const char* what;
        TProxyHandshake::TSettings s;
        QByteArray reply;
        Result result;
        QByteArray left;
    } cases[] = {
        {"socks4 granted", settings(Kind::Socks4), QByteArray("\0\x5a\0\0\0\0\0\0x", 9), Result::Done, "x"},
        {"socks4 refused", settings(Kind::Socks4), QByteArray("\0\x5b\0\0\0\0\0\0", 8), Result::Failed, ""},
        {"socks4 short", settings(Kind::Socks4A), QByteArray("\0\x5a\0", 3), Result::NeedMore, QByteArray("\0\x5a\0", 3)},
        {"socks5 no acceptable method", settings(Kind::Socks5), QByteArray("\5\xff", 2), Result::Failed, ""},
        {"socks5 not socks", settings(Kind::Socks5), QByteArray("HT", 2), Result::Failed, ""},
        {"socks5 ipv4 reply", settings(Kind::Socks5), QByteArray("\5\0\5\0\0\1\1\2\3\4\0\1", 12), Result::Done, ""},
        {"socks5 refused", settings(Kind::Socks5), QByteArray("\5\0\5\5\0\1\1\2\3\4\0\1", 12), Result::Failed, ""},
        {"socks5 bad password", settings(Kind::Socks5, true), QByteArray("\5\2\1\1", 4), Result::Failed, ""},
        {"http ok", settings(Kind::Http), "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n<s", Result::Done, "<s"},
        {"http ok with bare line feeds", settings(Kind::Http), "HTTP/1.0 200 OK\n\n", Result::Done, ""},
        {"http ok cr lf lf", settings(Kind::Http), "HTTP/1.0 200 OK\r\n\n", Result::Done, ""},
        {"http waits for the blank line", settings(Kind::Http), "HTTP/1.1 200 OK\r\nX: y\r\n", Result::NeedMore,
         "HTTP/1.1 200 OK\r\nX: y\r\n"},
        {"http refused", settings(Kind::Http), "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", Result::Failed, ""},
        {"http garbage", settings(Kind::Http), "SSH-2.0-OpenSSH\r\n\r\n", Result::Failed, ""},
    };
    // Some buffers hold two replies, such as the SOCKS5 method choice followed by the connect
    // reply. A single Feed must then carry the handshake through both steps.
    for (Case& c : cases) {
        TProxyHandshake h(c.s);
        h.Start();
        QByteArray in = c.reply;
        QByteArray out;
        const Result r = h.Feed(in, out);
        EXPECT_EQ(int(r), int(c.result)) << c.what;
        if (r != Result::Failed)
            EXPECT_EQ(in, c.left) << c.what;
        else
            EXPECT_FALSE(h.Error().isEmpty()) << c.what;
    }
}

// A non-empty SettingsProblem text means refused. The SOCKS5 limits come from single length bytes
// for the name, user and password. SOCKS4A has no length byte and ends its name with a zero, so a
// long name passes there and only a zero inside the name is refused.
TEST(ProxyHandshake, SettingsTheProtocolsCannotCarryAreRefused)
{
    const auto with = [](Kind kind, const QString& host, const QString& user = u"user"_qs,
                         const QString& password = u"pass"_qs) {
        TProxyHandshake::TSettings s = settings(kind, true);
        s.TargetHost = host;
        s.User = user;
        s.Password = password;
        return s;
    };
    // 251 letters plus ".net" make 255 characters, one byte each in UTF-8; with 252 letters the
    // name reaches 256.
    const QString name255 = QString(251, u'a') + u".net"_qs;
    const QString name256 = QString(252, u'a') + u".net"_qs;
    // A name counts in UTF-8 bytes: 128 two-byte letters are 256 bytes.
    const QString wide = QString(128, QChar(0xe9));
    struct Case {
        const char* what;
        TProxyHandshake::TSettings s;
        bool refused;
    } cases[] = {
        {"socks5, 255 bytes", with(Kind::Socks5, name255), false},
        {"socks5, 256 bytes", with(Kind::Socks5, name256), true},
        {"socks5, 256 bytes of UTF-8", with(Kind::Socks5, wide), true},
        {"socks5, no name", with(Kind::Socks5, QString()), true},
        {"socks5, long user", with(Kind::Socks5, u"x.test"_qs, QString(256, u'u')), true},
        {"socks5, long password", with(Kind::Socks5, u"x.test"_qs, u"u"_qs, QString(256, u'p')), true},
        {"socks5, 255-byte password", with(Kind::Socks5, u"x.test"_qs, u"u"_qs, QString(255, u'p')), false},
        {"socks4a, long name", with(Kind::Socks4A, name256), false},
        {"socks4a, zero in the name", with(Kind::Socks4A, u"a\0b"_qs), true},
        {"socks4, zero in the user", with(Kind::Socks4, u"x.test"_qs, u"a\0b"_qs), true},
        {"http, line break in the name", with(Kind::Http, u"x.test\r\nX-Evil: 1"_qs), true},
        {"http, plain name", with(Kind::Http, u"x.test"_qs), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(!TProxyHandshake::SettingsProblem(c.s).isEmpty(), c.refused) << c.what;

    // Fed anyway, the handshake fails instead of writing a wrapped length.
    TProxyHandshake h(with(Kind::Socks5, QString(295, u'a') + u".test"_qs));
    // 295 + 5 = 300 bytes, and 300 in one length byte would wrap to 300 - 256 = 44. Feed must fail
    // at the method reply instead of writing the connect request, and its error must name the 255
    // limit.
    h.Start();
    QByteArray in("\5\0", 2);
    QByteArray out;
    EXPECT_EQ(h.Feed(in, out), Result::Failed);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(h.Error().contains(u"255"_qs)) << h.Error();
}
