// Stanzas per second delivered to the main thread through the socket stream,
// from a loopback server sending 100,000 small stanzas, against the parser
// alone on the same bytes; plain and with stream compression.
#include "XML/FragmentScanner.h"
#include "Settings/JabberProfile.h"
#include "Transport/XMLSocketStream.h"
#include "Transport/ZlibHandler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace zeph;

namespace {

constexpr int kStanzas = 100000;

QByteArray stanzas()
{
    QByteArray out;
    for (int i = 0; i < kStanzas; ++i) {
        if (i % 2)
            out += "<presence from='c" + QByteArray::number(i % 300) + "@example.com/Desk'><show>away</show></presence>";
        else
            out += "<message from='f" + QByteArray::number(i % 97) + "@example.com/Home' type='chat' id='m" +
                   QByteArray::number(i) + "'><body>Hello number " + QByteArray::number(i) + "</body></message>";
    }
    return out;
}

const QByteArray kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='b' from='localhost' version='1.0'>";

// A server on its own thread: sends the header, then (compressed when asked,
// one sync flush per 100 stanzas as a busy server would) the stanzas.
class LoopbackServer {
public:
    LoopbackServer(const QByteArray& body, bool compress) : body_(body), compress_(compress)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        thread_.join();
        ::close(listener_);
    }
    quint16 port() const { return port_; }

private:
    void sendAll(int fd, const QByteArray& data)
    {
        qsizetype at = 0;
        while (at < data.size()) {
            const ssize_t n = ::send(fd, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += n;
        }
    }
    void serve()
    {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        sendAll(fd, kHeader);
        QByteArray body = body_;
        if (compress_) {
            sendAll(fd, "<compressed xmlns='http://jabber.org/protocol/compress'/>");
            char go;
            ::recv(fd, &go, 1, 0);  // the client's first compressed bytes: it is ready
            TZlibIOHandler z;
            QByteArray packed;
            const qsizetype chunk = body.size() / (kStanzas / 100);
            for (qsizetype at = 0; at < body.size(); at += chunk)
                packed += z.Send(QByteArrayView(body).sliced(at, std::min(chunk, body.size() - at)));
            body = packed;
        }
        sendAll(fd, body);
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
    QByteArray body_;
    bool compress_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

double streamSeconds(const QByteArray& body, bool compress)
{
    LoopbackServer server(body, compress);
    TJabberProfile profile;
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = server.port();
    TXMLSocketStream stream;
    int got = 0;
    bool done = false;
    QElapsedTimer timer;
    stream.AddCallback([&](const QString& event, TXMLTag* element) {
        if (event != u"xml")
            return;
        if (element->Name == u"compressed") {
            stream.StartCompression();
            stream.SendText(QStringLiteral(" "));
            return;
        }
        if (element->Name == u"stream:stream")
            return;
        if (got++ == 0)
            timer.start();
        if (got == kStanzas)
            done = true;
    });
    stream.Connect(profile);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    const double seconds = timer.nsecsElapsed() / 1e9;
    stream.Disconnect();
    return seconds;
}

double parserSeconds(const QByteArray& body)
{
    TFragmentScanner scanner;
    int got = 0;
    const QByteArray all = kHeader + body;
    QElapsedTimer timer;
    timer.start();
    for (qsizetype at = 0; at < all.size(); at += 1460)
        scanner.FeedBytes(QByteArrayView(all).sliced(at, std::min<qsizetype>(1460, all.size() - at)),
                          [&](TXMLTagPtr) { ++got; });
    return timer.nsecsElapsed() / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const QByteArray body = stanzas();
    std::vector<double> parser, plain, compressed;
    for (int i = 0; i < runs; ++i) {
        parser.push_back(parserSeconds(body));
        plain.push_back(streamSeconds(body, false));
        compressed.push_back(streamSeconds(body, true));
    }
    const double p = kStanzas / median(parser);
    const double s = kStanzas / median(plain);
    const double c = kStanzas / median(compressed);
    std::printf("parser alone:            %10.0f stanzas/s\n", p);
    std::printf("socket stream:           %10.0f stanzas/s\n", s);
    std::printf("socket stream, zlib:     %10.0f stanzas/s\n", c);
    std::printf("\nRatios measured in this run (medians of %d)\n", runs);
    std::printf("  socket stream / parser alone:       %.2f  (goal >= 0.5)\n", s / p);
    std::printf("  compressed stream / parser alone:   %.2f  (goal >= 0.5)\n", c / p);
    return 0;
}
