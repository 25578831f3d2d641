/*
 * Drives the client side of a SOCKS 4, SOCKS 4A, SOCKS 5 or HTTP CONNECT handshake without
 * touching a socket. Start returns the first bytes to send and sets the step. The caller then
 * passes each received chunk to Feed, which consumes the proxy's replies from `in`, appends any
 * further request to `out`, and reports NeedMore, Done or Failed. On Failed the reason is left in
 * error_. Bytes after the final reply stay in `in` as tunnel data.
 */
#include "Transport/ProxyHandshake.h"

#include "XML/TextHelpers.h"

namespace zeph {

namespace {

// Network byte order: port 5222 (0x1466) becomes the bytes 0x14, 0x66.
void appendPort(QByteArray& out, quint16 port)
{
    out.append(char(port >> 8));
    out.append(char(port & 0xff));
}

// Where the proxy's answer header ends: CR LF CR LF, LF LF, CR LF LF or
// LF CR LF; -1 when it has not ended yet.
qsizetype headerEnd(const QByteArray& data)
{
    // Looks for a LF followed by LF or by CR LF, returning the index just past it. For "HTTP/1.1
    // 200 OK\r\n\r\n", the LF at index 16 is followed by CR LF, so the header ends at 19.
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (data[i] != '\n')
            continue;
        if (i + 1 < data.size() && data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
    }
    return -1;
}

constexpr qsizetype kSocks5FieldMax = 255;  // one length byte

}  // namespace

// Empty when the settings can be encoded for their proxy kind. Otherwise it gives the text
// describing the first problem found.
QString TProxyHandshake::SettingsProblem(const TSettings& s)
{
    const QByteArray host = s.TargetHost.toUtf8();
    switch (s.Kind) {
    case TKind::Socks5:
        if (host.isEmpty())
            return QStringLiteral("SOCKS 5 proxy: no server name to connect to");
        // SOCKS 5 sends each name with a single length byte. A 300-byte name would be cut to 44 by
        // char(), and the proxy would misread the rest.
        if (host.size() > kSocks5FieldMax)
            return QStringLiteral("SOCKS 5 proxy: the server name is %1 bytes long; the protocol carries at most 255")
                .arg(host.size());
        if (s.Auth && s.User.toUtf8().size() > kSocks5FieldMax)
            return QStringLiteral("SOCKS 5 proxy: the user name is longer than 255 bytes");
        if (s.Auth && s.Password.toUtf8().size() > kSocks5FieldMax)
            return QStringLiteral("SOCKS 5 proxy: the password is longer than 255 bytes");
        break;
    case TKind::Socks4:
    case TKind::Socks4A:
        // Both travel zero-terminated.
        if ((s.Auth && s.User.contains(QChar(0))) || (s.Kind == TKind::Socks4A && host.contains('\0')))
            return QStringLiteral("SOCKS 4 proxy: a name holds a zero character");
        break;
    case TKind::Http:
        // A blank, CR or LF in the host would end the CONNECT line early or begin another header
        // line.
        for (const char c : host)
            if (quint8(c) <= 0x20 || c == 0x7f)
                return QStringLiteral("HTTP proxy: the server name holds blanks or control characters");
        break;
    }
    return QString();
}

TProxyHandshake::TProxyHandshake(TSettings settings) : s_(std::move(settings)) {}

TProxyHandshake::TResult TProxyHandshake::fail(const QString& why)
{
    error_ = why;
    return TResult::Failed;
}

QByteArray TProxyHandshake::Start()
{
    QByteArray out;
    switch (s_.Kind) {
    case TKind::Socks4:
    case TKind::Socks4A: {
        // SOCKS 4 request: version 4, command 1, the port, the IPv4 address, then the user id
        // ending in a zero byte. The zero byte is sent even when there is no user.
        out.append(char(4));
        out.append(char(1));  // connect
        appendPort(out, s_.TargetPort);
        if (s_.Kind == TKind::Socks4) {
            const quint32 ip = s_.TargetAddress.toIPv4Address();
            for (int shift = 24; shift >= 0; shift -= 8)
                out.append(char((ip >> shift) & 0xff));
        } else {
            // A SOCKS 4A address of the form 0.0.0.x with x nonzero tells the proxy to read the
            // host name after the user id.
            out.append(QByteArray("\0\0\0\1", 4));  // 0.0.0.1: the name follows
        }
        if (s_.Auth)
            out.append(s_.User.toUtf8());
        out.append('\0');
        if (s_.Kind == TKind::Socks4A) {
            out.append(s_.TargetHost.toUtf8());
            out.append('\0');
        }
        step_ = TStep::Connect;
        break;
    }
    case TKind::Socks5:
        out.append(char(5));
        if (s_.Auth)
            out.append(QByteArray("\2\0\2", 3));  // offer no authentication and user/password
        else
            out.append(QByteArray("\1\0", 2));
        step_ = TStep::Greeting;
        break;
    case TKind::Http: {
        const QByteArray target = s_.TargetHost.toUtf8() + ':' + QByteArray::number(s_.TargetPort);
        out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
        if (s_.Auth)
            out += "Proxy-Authorization: Basic " + (s_.User + u':' + s_.Password).toUtf8().toBase64() + "\r\n";
        out += "\r\n";
        step_ = TStep::Connect;
        break;
    }
    }
    return out;
}

QByteArray TProxyHandshake::socks5Connect() const
{
    // Version 5, command 1 (connect) and a reserved zero byte. Then type 1 with four bytes for an
    // IPv4 literal, otherwise type 3 with a length byte and the name; an IPv6 literal is sent as a
    // name.
    QByteArray out("\5\1\0", 3);
    const QByteArray host = s_.TargetHost.toUtf8();
    QHostAddress literal;
    if (literal.setAddress(s_.TargetHost) && literal.protocol() == QAbstractSocket::IPv4Protocol) {
        out.append(char(1));
        const quint32 ip = literal.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char((ip >> shift) & 0xff));
    } else {
        out.append(char(3));
        out.append(char(host.size()));
        out.append(host);
    }
    appendPort(out, s_.TargetPort);
    return out;
}

TProxyHandshake::TResult TProxyHandshake::Feed(QByteArray& in, QByteArray& out)
{
    // SOCKS 4 and HTTP finish inside the first switch. Only SOCKS 5 reaches the step switch, where
    // `continue` lets a later reply that is already in `in` be handled in the same call.
    for (;;) {
        switch (s_.Kind) {
        case TKind::Socks4:
        case TKind::Socks4A:
            // Every SOCKS 4 reply is 8 bytes; a second byte of 0x5a means granted.
            if (in.size() < 8)
                return TResult::NeedMore;
            if (in[1] != char(0x5a))
                return fail(QStringLiteral("SOCKS 4 proxy refused the connection (code %1)").arg(quint8(in[1])));
            in.remove(0, 8);
            step_ = TStep::Done;
            return TResult::Done;
        case TKind::Http: {
            const qsizetype end = headerEnd(in);
            if (end < 0) {
                // A header still unfinished after 64 KiB is given up rather than buffered without
                // end.
                if (in.size() > 64 * 1024)
                    return fail(QStringLiteral("HTTP proxy recv error"));
                return TResult::NeedMore;
            }
            const QByteArray statusLine = in.left(in.indexOf('\n')).trimmed();
            in.remove(0, end);
            // A refusal (407 and the like) must not pass for an open tunnel.
            const QList<QByteArray> parts = statusLine.split(' ');
            // "HTTP/1.1 200 Connection established" passes. "HTTP/1.1 407 Proxy Authentication
            // Required" fails, as does any line without "HTTP/" and a status.
            if (parts.size() < 2 || !parts[0].startsWith("HTTP/") || !parts[1].startsWith('2'))
                return fail(QStringLiteral("HTTP proxy refused the tunnel: ") + QString::fromLatin1(statusLine));
            step_ = TStep::Done;
            return TResult::Done;
        }
        case TKind::Socks5:
            break;
        }

        switch (step_) {
        case TStep::Greeting: {
            if (in.size() < 2)
                return TResult::NeedMore;
            const quint8 version = quint8(in[0]);
            const quint8 method = quint8(in[1]);
            in.remove(0, 2);
            if (version != 5)
                return fail(QStringLiteral("not a SOCKS 5 proxy"));
            // A length that does not fit its byte would desynchronise the exchange.
            if (const QString problem = SettingsProblem(s_); !problem.isEmpty())
                return fail(problem);
            // The proxy's chosen method decides the next message. Method 2 is accepted only when
            // credentials were offered.
            if (method == 0) {
                out.append(socks5Connect());
                step_ = TStep::Connect;
            } else if (method == 2 && s_.Auth) {
                const QByteArray user = s_.User.toUtf8();
                const QByteArray password = s_.Password.toUtf8();
                // Subnegotiation version 1, then length-prefixed user and password. The lengths
                // fit one byte because SettingsProblem passed just above.
                out.append(char(1));
                out.append(char(user.size()));
                out.append(user);
                out.append(char(password.size()));
                out.append(password);
                step_ = TStep::Auth;
            } else {
                return fail(QStringLiteral("SOCKS 5 proxy accepts none of our authentication methods"));
            }
            continue;
        }
        case TStep::Auth:
            if (in.size() < 2)
                return TResult::NeedMore;
            // Only the status byte is checked; 0 means accepted.
            if (in[1] != 0)
                return fail(QStringLiteral("SOCKS 5 proxy refused the user name and password"));
            in.remove(0, 2);
            out.append(socks5Connect());
            step_ = TStep::Connect;
            continue;
        case TStep::Connect: {
            // Five bytes are enough to see the reply code, the address type and, for a name, its
            // length byte.
            if (in.size() < 5)
                return TResult::NeedMore;
            if (in[1] != 0)
                return fail(QStringLiteral("SOCKS 5 proxy refused the connection (code %1)").arg(quint8(in[1])));
            const quint8 type = quint8(in[3]);
            // The reply is 4 header bytes, the address, then 2 port bytes. An IPv4 reply totals 10
            // bytes, and a name of 11 characters totals 4 + 12 + 2 = 18.
            const qsizetype addressLength = type == 1 ? 4 : type == 4 ? 16 : type == 3 ? 1 + quint8(in[4]) : -1;
            if (addressLength < 0)
                return fail(QStringLiteral("SOCKS 5 proxy sent a malformed answer"));
            const qsizetype total = 4 + addressLength + 2;
            if (in.size() < total)
                return TResult::NeedMore;
            in.remove(0, total);
            step_ = TStep::Done;
            return TResult::Done;
        }
        // Further calls after completion keep reporting Done and consume nothing.
        case TStep::Done:
            return TResult::Done;
        }
    }
}

}  // namespace zeph
