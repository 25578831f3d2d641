// The socket stream against a scripted server in this process: how it
// reports what a server does wrong, and that it lets go cleanly.
#include "Settings/JabberProfile.h"
#include "StreamRecorder.h"
#include "ScriptedServer.h"
#include "TestXml.h"
#include "Transport/XMLSocketStream.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace zeph;

namespace {

// The server's stream header sent by every scripted server. Its root shows up as the
// "xml:stream:stream" event that the tests expect right after "connected".
const QByteArray kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' from='localhost' version='1.0'>";

// Closing with a reset instead of the orderly end of a connection.
void resetConnection(QTcpSocket* socket)
{
    // Linger switched on with a zero timeout makes the close send a reset rather than the orderly
    // end, so the client sees a connection error instead of end of data.
    struct linger l {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket->abort();
}

// Each test holds one stream and a recorder of its events by name. The recorder is attached before
// Connect, so no early event is missed.
class SocketStreamFaults : public ::testing::Test {
protected:
    void connectTo(quint16 port)
    {
        profile.Server = QStringLiteral("localhost");
        profile.Host = QStringLiteral("127.0.0.1");
        profile.Port = port;
        stream = std::make_unique<TXMLSocketStream>();
        recorder.attach(*stream);
        stream->Connect(profile);
    }
    // The tests treat "disconnected" as the final event of every ending, with or without an error
    // before it.
    bool ended() const { return recorder.has(QStringLiteral("disconnected")); }

    TJabberProfile profile;
    // Held by pointer so a test can free the stream at a chosen moment and build a fresh one for
    // each case.
    std::unique_ptr<TXMLSocketStream> stream;
    StreamRecorder recorder;
};

}  // namespace

TEST_F(SocketStreamFaults, ExchangesTextAndElementsInOrder)
{
    // The first write ends inside an unfinished message, whose é is whole here.
    ScriptedServer server([](QTcpSocket* s) { s->write(kHeader + "<stream:features/><message id='1'><body>h\xc3\xa9"); });
    connectTo(server.port());
    ASSERT_TRUE(WaitFor([&] { return recorder.count(QStringLiteral("xml:stream:features")) == 1; }));
    // Only these three events: the unfinished message must not be reported before its end tag
    // arrives.
    EXPECT_EQ(recorder.events,
              (QStringList{u"connected"_qs, u"xml:stream:stream"_qs, u"xml:stream:features"_qs}));
    EXPECT_TRUE(stream->Running());
    EXPECT_EQ(stream->LocalIP(), u"127.0.0.1"_qs);

    // The rest of the message arrives, its last character split between reads.
    server.client()->write("\xe4\xb8");
    // The flush and the pause let the first two of the character's three UTF-8 bytes arrive in a
    // read of their own. Without them both writes could land together, and the split would go
    // untested.
    server.client()->flush();
    Settle(50);
    server.client()->write("\xad</body></message>");
    ASSERT_TRUE(WaitFor([&] { return recorder.count(QStringLiteral("xml:message")) == 1; }));
    // The three bytes e4 b8 ad, joined across reads, form U+4E2D.
    EXPECT_EQ(recorder.xml.last(), u"<message id=\"1\"><body>h\u00e9\u4e2d</body></message>"_qs);
    EXPECT_TRUE(recorder.receivedText().endsWith(u"h\u00e9\u4e2d</body></message>"_qs));

    stream->SendText(u"<presence><status>\u00e9</status></presence>"_qs);
    ASSERT_TRUE(WaitFor([&] { return server.fromClient.contains("</presence>"); }));
    // The client sends UTF-8, so é goes out as the two bytes c3 a9.
    EXPECT_EQ(server.fromClient, QByteArray("<presence><status>\xc3\xa9</status></presence>"));
    // The recorder logs the text as it was handed to SendText, before encoding.
    EXPECT_EQ(recorder.sent, QStringList{u"<presence><status>\u00e9</status></presence>"_qs});

    stream->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    // The pause gives a late second "disconnected" or a stray "commerror" time to appear, which
    // the counts below rule out.
    Settle(100);
    EXPECT_EQ(recorder.count(u"disconnected"_qs), 1);
    EXPECT_EQ(recorder.count(u"commerror"_qs), 0);
    EXPECT_FALSE(stream->Running());
}

// Each ending must yield its exact events after the header, each only once. An orderly close gives
// only "disconnected". A reset, non-XML text, a DOCTYPE, a malformed stanza, and even the server's
// closing root tag each give one "commerror" first. A stanza before the closing tag is still
// delivered.
TEST_F(SocketStreamFaults, ServerEndingsGiveTheirEventsOnce)
{
    struct Case {
        const char* what;
        std::function<void(QTcpSocket*)> ending;
        QStringList tail;  // events after "connected" and the stream header
    } cases[] = {
        {"orderly close", [](QTcpSocket* s) { s->disconnectFromHost(); }, {u"disconnected"_qs}},
        {"reset", resetConnection, {u"commerror"_qs, u"disconnected"_qs}},
        {"non-XML text", [](QTcpSocket* s) { s->write("HTTP/1.1 400 Bad Request\r\n\r\n"); },
         {u"commerror"_qs, u"disconnected"_qs}},
        {"closing root tag", [](QTcpSocket* s) { s->write("</stream:stream>"); },
         {u"commerror"_qs, u"disconnected"_qs}},
        {"closing root tag behind a stanza", [](QTcpSocket* s) { s->write("<presence/></stream:stream>"); },
         {u"xml:presence"_qs, u"commerror"_qs, u"disconnected"_qs}},
        {"document type declaration", [](QTcpSocket* s) { s->write("<!DOCTYPE x [<!ENTITY a 'b'>]>"); },
         {u"commerror"_qs, u"disconnected"_qs}},
        {"malformed stanza", [](QTcpSocket* s) { s->write("<message><body></message>"); },
         {u"commerror"_qs, u"disconnected"_qs}},
    };
    for (const Case& c : cases) {
        // Fresh recorder per case, so the comparison covers only this case's events.
        recorder = StreamRecorder();
        ScriptedServer server([&](QTcpSocket* s) {
            s->write(kHeader);
            s->flush();
            // The ending runs 50 ms after the header, so the header has already become its own
            // event. The timer is bound to the socket and does not fire once the socket is gone.
            QTimer::singleShot(50, s, [s, &c] { c.ending(s); });
        });
        connectTo(server.port());
        ASSERT_TRUE(WaitFor([&] { return ended(); })) << c.what << ": " << recorder.events.join(u' ');
        // A pause so a duplicate event has time to show before the list is compared.
        Settle(150);
        QStringList expected{u"connected"_qs, u"xml:stream:stream"_qs};
        expected += c.tail;
        EXPECT_EQ(recorder.events, expected) << c.what;
        EXPECT_FALSE(stream->Running()) << c.what;
        // The stream is freed before this iteration's server goes out of scope at the closing
        // brace.
        stream.reset();
    }
}

TEST_F(SocketStreamFaults, RefusedConnectionIsJustDisconnected)
{
    quint16 port;
    {
        // The listener takes a free port and closes at the end of the block, so connecting to that
        // port is refused.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    connectTo(port);
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    Settle(100);
    // A refused connection gives only "disconnected", with no "connected" and no "commerror".
    EXPECT_EQ(recorder.events, QStringList{u"disconnected"_qs});
}

TEST_F(SocketStreamFaults, ElementsLargerThanTheCapEndTheConnection)
{
    ScriptedServer server([](QTcpSocket* s) {
        s->write(kHeader + "<message><body>");
        // 300 KiB of text inside one unfinished element, against a cap of 64 KiB.
        s->write(QByteArray(300 * 1024, 'x'));
    });
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = server.port();
    stream = std::make_unique<TXMLSocketStream>();
    // Set before Connect, so the cap holds from the first byte read.
    stream->SetMaxElementSize(64 * 1024);
    recorder.attach(*stream);
    stream->Connect(profile);
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    // No "xml:message" appears: the oversized element is never delivered, only the error and the
    // end.
    EXPECT_EQ(recorder.events,
              (QStringList{u"connected"_qs, u"xml:stream:stream"_qs, u"commerror"_qs, u"disconnected"_qs}));
}

// A server that reads nothing: what waits to be sent is bounded, and the
// connection ends instead.
TEST_F(SocketStreamFaults, ServerThatReadsNothingEndsTheConnection)
{
    // Accepted by the system and never read; a small receive buffer keeps
    // the system from taking tens of megabytes on the server's behalf.
    const int deaf = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(deaf, 0);
    // 4096 bytes asked for as the receive buffer of the listening socket, before listen.
    const int small = 4096;
    ::setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the system picks a free port, and getsockname reads it
    // back.
    ASSERT_EQ(::bind(deaf, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(deaf, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(deaf, reinterpret_cast<sockaddr*>(&a), &len);
    // Closes the listening socket when the test returns.
    const std::unique_ptr<int, void (*)(int*)> closer(new int(deaf), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    connectTo(ntohs(a.sin_port));
    // The system completes the connection from the listen backlog, although accept is never
    // called.
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"connected"_qs); }));
    // Each piece is a little over 1 MiB of text.
    const QString piece = u"<message><body>%1</body></message>"_qs.arg(QString(1024 * 1024, u'x'));
    // Up to 64 pieces, about 64 MiB, with a pause after each. The loop stops once the stream has
    // ended, and the stream must then have reported "commerror".
    for (int i = 0; i < 64 && !ended(); ++i) {
        stream->SendText(piece);
        Settle(20);
    }
    EXPECT_TRUE(WaitFor([&] { return ended(); })) << recorder.events.join(u' ').toStdString();
    EXPECT_TRUE(recorder.has(u"commerror"_qs));
}

TEST_F(SocketStreamFaults, StalledServerGetsKeepAlivesAndCanBeLeft)
{
    ScriptedServer server([](QTcpSocket* s) { s->write(kHeader); });
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = server.port();
    stream = std::make_unique<TXMLSocketStream>();
    // 100 ms between keep-alives, so several are sent within the wait below.
    stream->SetKeepAliveInterval(100);
    recorder.attach(*stream);
    stream->Connect(profile);
    // Nothing else is sent to this server, so its first 8 bytes can only be keep-alives: two of
    // four spaces each, as recorder.sent shows.
    ASSERT_TRUE(WaitFor([&] { return server.fromClient.size() >= 8; }));
    EXPECT_EQ(server.fromClient.left(8), QByteArray("        "));
    EXPECT_EQ(recorder.sent.first(), u"    "_qs);
    stream->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    Settle(100);
    EXPECT_EQ(recorder.count(u"disconnected"_qs), 1);
}

TEST_F(SocketStreamFaults, FreeingTheStreamStopsEverything)
{
    int afterwards = 0;
    ScriptedServer server([](QTcpSocket* s) { s->write(kHeader); });
    connectTo(server.port());
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:stream:stream"_qs); }));
    // Added after the header has arrived; it counts anything the stream reports after being freed.
    stream->AddCallback([&](const QString&, TXMLTag*) { ++afterwards; });
    QElapsedTimer timer;
    timer.start();
    stream.reset();  // the reading thread is waiting for data
    EXPECT_LT(timer.elapsed(), 10000);  // a hang, not a slow machine
    // The server talks on and then goes away: nobody hears of it.
    server.client()->write("<message/>");
    server.client()->disconnectFromHost();
    Settle(200);
    // Zero means neither the late message nor the server's close reached a callback.
    EXPECT_EQ(afterwards, 0);

    // Freed while the connection is still being made.
    ScriptedServer silent([](QTcpSocket*) {});
    connectTo(silent.port());
    // No expectation follows. The test passes if freeing here neither crashes nor blocks during
    // the pause.
    stream.reset();
    Settle(100);
}

TEST_F(SocketStreamFaults, StalledProxyTimesOut)
{
    ScriptedServer proxy([](QTcpSocket*) {});  // accepts, never answers the SOCKS greeting
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = 5222;
    // Type 3 is the SOCKS5 kind, as the greeting checked below shows. Port 5222 is never reached.
    profile.SocksType = 3;
    profile.SocksHost = QStringLiteral("127.0.0.1");
    profile.SocksPort = proxy.port();
    stream = std::make_unique<TXMLSocketStream>();
    // The timeout covers the proxy handshake as well. The proxy accepts but stays silent, so the
    // timeout, not a refusal, ends the attempt.
    stream->SetConnectTimeout(2000);
    recorder.attach(*stream);
    stream->Connect(profile);
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    // No "connected": the stream only reports that once the tunnel is through.
    EXPECT_EQ(recorder.events, (QStringList{u"commtimeout"_qs, u"disconnected"_qs}));
    ASSERT_TRUE(WaitFor([&] { return proxy.fromClient.size() >= 3; }));
    // The only bytes sent are the SOCKS5 greeting offering one method, no authentication.
    EXPECT_EQ(proxy.fromClient, QByteArray("\5\1\0", 3));
}

// A fault in the server's XML gets a stream error back naming its condition, followed by the
// client's closing tag, all compared as one byte string. The server's own closing tag also counts
// as an error event, but nothing is sent back for it.
TEST_F(SocketStreamFaults, FaultsOfTheServerAreToldToIt)
{
    struct Case {
        const char* what;
        QByteArray fault;
        QByteArray told;  // the stream error the server gets; empty for none
    } cases[] = {
        {"a comment", "<!-- hello -->", "restricted-xml"},
        {"text between stanzas", "<presence/>junk", "not-well-formed"},
        {"nesting too deep",
         "<message>" + QByteArray("<a>").repeated(1000) + QByteArray("</a>").repeated(1000) + "</message>",
         "policy-violation"},
        {"the end of the stream", "</stream:stream>", ""},
    };
    for (const Case& c : cases) {
        recorder = StreamRecorder();
        ScriptedServer server([&](QTcpSocket* s) { s->write(kHeader + c.fault); });
        connectTo(server.port());
        ASSERT_TRUE(WaitFor([&] { return ended(); })) << c.what;
        EXPECT_TRUE(recorder.has(u"commerror"_qs)) << c.what;
        if (c.told.isEmpty()) {
            // A pause before checking that nothing was sent, so a late write would still be seen.
            Settle(100);
            EXPECT_EQ(server.fromClient, QByteArray()) << c.what;
        } else {
            const QByteArray error = "<stream:error><" + c.told +
                                     " xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"/></stream:error></stream:stream>";
            EXPECT_TRUE(WaitFor([&] { return server.fromClient == error; })) << c.what << ": " << server.fromClient.toStdString();
        }
        stream.reset();
    }
}

namespace {

// A server on a thread of its own that sends as fast as the connection
// takes it, whatever the test's main thread does: the header, then the body
// (after "compressed", compressed).
class FloodServer {
public:
    // Binds to a free loopback port, reads it back with getsockname, and starts serving on its own
    // thread within the constructor.
    FloodServer(QByteArray body, bool compress) : body_(std::move(body)), compress_(compress)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(listener_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodServer()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    quint16 port() const { return port_; }

private:
    // Loops because send may take only part of the data. It gives up silently on an error or a
    // closed peer. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, which would end the test
    // program.
    static void sendAll(int fd, const QByteArray& data)
    {
        for (qsizetype at = 0; at < data.size();) {
            const ssize_t n = ::send(fd, data.constData() + at, size_t(data.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += n;
        }
    }
    void serve()
    {
        // Serves exactly one connection; a failed accept, as after the destructor's shutdown, ends
        // the thread.
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0)
            return;
        sendAll(fd, kHeader);
        if (compress_) {
            // At the best compression the zlib header is 78 DA, and DA looks
            // like the first byte of a character: it comes right behind
            // "compressed", in the same read, and must not be held back.
            const QByteArray packed = deflated(body_);
            sendAll(fd, "<compressed xmlns='http://jabber.org/protocol/compress'/>" + packed.left(2));
            char go;
            ::recv(fd, &go, 1, 0);  // the client's first compressed bytes: it is ready
            sendAll(fd, packed.mid(2));
        } else {
            sendAll(fd, body_);
        }
        // Done: an orderly close while much of it still waits for the client.
        ::shutdown(fd, SHUT_WR);
        // Reading until the client closes keeps the close orderly, since closing with unread data
        // could turn it into a reset.
        char sink[256];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        ::close(fd);
    }
    // A zlib stream at the best compression, a sync flush every 100,000 bytes.
    static QByteArray deflated(const QByteArray& data)
    {
        z_stream z{};
        deflateInit(&z, Z_BEST_COMPRESSION);
        QByteArray out;
        char buffer[65536];
        // Works in chunks of 100,000 input bytes. The 30,000 presences below come to 648,890
        // bytes, so there are seven chunks, the last of 48,890 bytes.
        for (qsizetype at = 0; at < data.size(); at += 100000) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData() + at));
            z.avail_in = uInt(qMin<qsizetype>(100000, data.size() - at));
            // Repeats while the output buffer comes back full, since a full buffer can mean more
            // output is waiting for this chunk.
            do {
                z.next_out = reinterpret_cast<Bytef*>(buffer);
                z.avail_out = sizeof buffer;
                deflate(&z, Z_SYNC_FLUSH);
                out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        return out;
    }

    QByteArray body_;
    bool compress_;
    // -1 until the constructor has created the socket.
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST_F(SocketStreamFaults, ASlowListenerHoldsTheReaderBack)
{
    // A server that sends faster than the listener takes stanzas, then
    // closes: the reading side stops reading (and inflating) while the main
    // thread is behind, so what waits for it stays bounded; nothing is lost,
    // and the end comes after the last stanza.
    constexpr int kStanzas = 30000;
    QByteArray body;
    for (int i = 0; i < kStanzas; ++i)
        body += "<presence id='" + QByteArray::number(i) + "'/>";
    // Runs both with and without compression, each against its own server and stream.
    for (const bool compress : {false, true}) {
        FloodServer server(body, compress);
        profile.Server = QStringLiteral("localhost");
        profile.Host = QStringLiteral("127.0.0.1");
        profile.Port = server.port();
        stream = std::make_unique<TXMLSocketStream>();
        int got = 0;
        bool inOrder = true;
        qsizetype peakElements = 0;
        qsizetype peakBytes = 0;
        QStringList ends;
        stream->AddCallback([&](const QString& event, TXMLTag* element) {
            if (event != u"xml") {
                // Records every event other than "xml" and "connected" together with the count of
                // presences seen by then, so an end that arrives early shows its position.
                if (event != u"connected")
                    ends << event + u':' + QString::number(got);
                return;
            }
            if (element->Name == u"compressed") {
                // The stream switches to compression and then sends a space. Its compressed bytes
                // are what the server's recv is waiting for.
                stream->StartCompression();
                stream->SendText(u" "_qs);
                return;
            }
            if (element->Name != u"presence")
                return;
            // Stays true only while the ids arrive in order 0, 1, 2 and so on.
            inOrder = inOrder && element->GetAttribute(u"id") == QString::number(got);
            ++got;
            // The queue's size is sampled at every presence, so the peaks below are the largest
            // backlog seen from the listener's side.
            peakElements = qMax(peakElements, stream->PendingElements());
            peakBytes = qMax(peakBytes, stream->PendingBytes());
            // About 20 microseconds of busy waiting per presence, which makes the listener slower
            // than the server.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
        });
        stream->Connect(profile);
        if (compress)
            stream->AwaitStreamChange(TStreamChange::Compression);
        // Up to 120 seconds for an end event, with the count of presences received printed if none
        // arrives.
        ASSERT_TRUE(WaitFor([&] { return !ends.isEmpty(); }, 120000)) << got << (compress ? " compressed" : "");
        // Exactly one end, "disconnected", and only after all 30,000 presences: no error, and none
        // lost.
        EXPECT_EQ(ends, QStringList{u"disconnected:"_qs + QString::number(kStanzas)}) << compress;
        EXPECT_TRUE(inOrder);
        // A peak above zero shows the queue was actually used, and the next two checks hold it to
        // the queue's limits.
        EXPECT_GT(peakElements, 0);
        EXPECT_LE(peakElements, TNoticeChannel::kMaxElements);
        EXPECT_LE(peakBytes, TNoticeChannel::kMaxBytes);
        stream.reset();
    }
}

TEST_F(SocketStreamFaults, ServerNamesSocks5CannotCarryAreRefusedBeforeConnecting)
{
    // One length byte: 255 bytes go, 256 and more (here 300, which would
    // wrap to 44) are refused before the proxy is ever reached.
    for (const int length : {255, 256, 300}) {
        ScriptedServer proxy([](QTcpSocket*) {});
        profile.Server = QStringLiteral("localhost");
        // ResolvedHost is the name sent to the proxy here: length - 5 letters plus ".test" give
        // exactly length bytes.
        profile.ResolvedHost = QString(length - 5, u'a') + u".test"_qs;
        profile.Port = 5222;
        profile.SocksType = 3;
        profile.SocksHost = QStringLiteral("127.0.0.1");
        profile.SocksPort = proxy.port();
        recorder = StreamRecorder();
        stream = std::make_unique<TXMLSocketStream>();
        recorder.attach(*stream);
        stream->Connect(profile);
        if (length <= 255) {
            ASSERT_TRUE(WaitFor([&] { return proxy.fromClient.size() >= 3; })) << length;
            // At 255 bytes the proxy is reached and gets the SOCKS5 greeting.
            EXPECT_EQ(proxy.fromClient, QByteArray("\5\1\0", 3)) << length;
            stream.reset();
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return ended(); })) << length;
        EXPECT_EQ(recorder.events, (QStringList{u"commerror"_qs, u"disconnected"_qs})) << length;
        // The error text reaches the received text and names the 255 limit.
        EXPECT_TRUE(recorder.receivedText().contains(u"255"_qs)) << recorder.receivedText();
        EXPECT_FALSE(stream->Running());
        Settle(100);
        // No client was ever accepted: the refusal came before any connection to the proxy.
        EXPECT_EQ(proxy.client(), nullptr) << length;
        stream.reset();
    }
}
