/*
 * Runs a loopback server in a child copy of the program. TLoopbackServer starts the executable
 * again with --loopback-server, and in that child ServeIfAsked binds a kernel-chosen loopback
 * port, prints "PORT n" and serves one accepted connection; the parent reads the port from the
 * child's stdout. serve sends the stream header, then the compression switch when the kind asks
 * for it, then the payload. It keeps reading until the client closes, so the child ends only after
 * the client has gone.
 */
#include "LoopbackServer.h"

#include "Transport/ZlibHandler.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zephbench {

const QByteArray kStreamHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='b' from='localhost' version='1.0'>";

// Even indexes give messages from f0..f96 and odd ones give presences. Since 300 is even, odd i %
// 300 only reaches c1, c3, ..., c299, which is 150 distinct senders.
QByteArray Stanzas(int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        if (i % 2)
            out += "<presence from='c" + QByteArray::number(i % 300) + "@example.com/Desk'><show>away</show></presence>";
        else
            out += "<message from='f" + QByteArray::number(i % 97) + "@example.com/Home' type='chat' id='m" +
                   QByteArray::number(i) + "'><body>Hello number " + QByteArray::number(i) + "</body></message>";
    }
    return out;
}

namespace {

// Loops because send may take only part of the data; a return of 0 or -1 gives false. MSG_NOSIGNAL
// turns a closed peer into an error return instead of SIGPIPE.
bool sendAll(int fd, QByteArrayView data)
{
    for (qsizetype at = 0; at < data.size();) {
        const ssize_t n = ::send(fd, data.data() + at, size_t(data.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

void serve(int fd, const QByteArray& kind, int count)
{
    if (!sendAll(fd, kStreamHeader))
        return;
    zeph::TZlibIOHandler z;
    const bool compressed = kind.endsWith("zlib") || kind == "bomb";
    if (compressed) {
        sendAll(fd, "<compressed xmlns='http://jabber.org/protocol/compress'/>");
        char go;
        if (::recv(fd, &go, 1, 0) != 1)  // the client's first compressed bytes: it is ready
            return;
    }
    if (kind == "bomb") {
        sendAll(fd, z.Send("<message><body>"));
        const QByteArray chunk(1024 * 1024, 'A');
        // Keeps sending until a send fails, which happens once the client closes the connection.
        while (sendAll(fd, z.Send(chunk))) {
        }
        return;
    }
    if (kind.startsWith("presence")) {
        // A megabyte at a time: the whole of it is never held here.
        const QByteArray block = QByteArray("<presence/>").repeated(100'000);
        // Each "<presence/>" is 11 bytes. A count of 250,000 goes out as pieces of 1,100,000,
        // 1,100,000 and 550,000 bytes, each compressed separately when compression is on.
        for (int left = count; left > 0; left -= 100'000) {
            const QByteArrayView piece = QByteArrayView(block).first(qsizetype(qMin(left, 100'000)) * 11);
            if (!sendAll(fd, compressed ? QByteArrayView(z.Send(piece)) : piece))
                return;
        }
    }
    const QByteArray body = kind.startsWith("presence") ? QByteArray() : Stanzas(count);
    if (body.isEmpty()) {
    } else if (!compressed) {
        sendAll(fd, body);
    } else {
        // Gives about 100 stanzas per Send: 10,000 stanzas give 100 chunks of body.size() / 100
        // bytes, while fewer than 100 stanzas give a single chunk, the whole body.
        const qsizetype chunk = qMax<qsizetype>(1, body.size() / qMax(1, count / 100));
        QByteArray packed;
        for (qsizetype at = 0; at < body.size(); at += chunk)
            packed += z.Send(QByteArrayView(body).sliced(at, qMin(chunk, body.size() - at)));
        sendAll(fd, packed);
    }
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
}

}  // namespace

bool ServeIfAsked(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[1], "--loopback-server") != 0)
        return false;
    // The zero port in the address lets the kernel choose one, and getsockname reads it back. True
    // is returned even when binding fails, so main still returns without serving, and the parent
    // finds no PORT line.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0)
        return true;
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("PORT %d\n", ntohs(a.sin_port));
    // Flushes at once so that the parent's waitForReadyRead sees the line while this process
    // blocks in accept.
    std::fflush(stdout);
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) {
        serve(fd, argv[2], std::atoi(argv[3]));
        ::close(fd);
    }
    ::close(listener);
    return true;
}

TLoopbackServer::TLoopbackServer(const QString& kind, int count)
{
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--loopback-server"), kind, QString::number(count)});
    // Waits up to 30 s for the child's first output; port_ stays 0 if nothing arrives or the line
    // does not start with "PORT ".
    if (!process_.waitForReadyRead(30000))
        return;
    const QByteArray line = process_.readLine().trimmed();
    if (line.startsWith("PORT "))
        port_ = quint16(line.mid(5).toUInt());
}

TLoopbackServer::~TLoopbackServer()
{
    // The child ends by itself once the client has closed; if it has not ended after 10 s, it is
    // killed.
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

}  // namespace zephbench
