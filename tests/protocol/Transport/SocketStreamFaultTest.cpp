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

#include <sys/socket.h>

#include <functional>
#include <memory>

using namespace zeph;

namespace {

const QByteArray kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' from='localhost' version='1.0'>";

// Closing with a reset instead of the orderly end of a connection.
void resetConnection(QTcpSocket* socket)
{
    struct linger l {1, 0};
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket->abort();
}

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
    bool ended() const { return recorder.has(QStringLiteral("disconnected")); }

    TJabberProfile profile;
    std::unique_ptr<TXMLSocketStream> stream;
    StreamRecorder recorder;
};

}  // namespace

TEST_F(SocketStreamFaults, ExchangesTextAndElementsInOrder)
{
    ScriptedServer server([](QTcpSocket* s) { s->write(kHeader + "<stream:features/><message id='1'><body>h\xc3\xa9"); });
    connectTo(server.port());
    ASSERT_TRUE(WaitFor([&] { return recorder.count(QStringLiteral("xml:stream:features")) == 1; }));
    EXPECT_EQ(recorder.events,
              (QStringList{u"connected"_qs, u"xml:stream:stream"_qs, u"xml:stream:features"_qs}));
    EXPECT_TRUE(stream->Running());
    EXPECT_EQ(stream->LocalIP(), u"127.0.0.1"_qs);

    // The rest of the message arrives, its last character split between reads.
    server.client()->write("\xe4\xb8");
    server.client()->flush();
    Settle(50);
    server.client()->write("\xad</body></message>");
    ASSERT_TRUE(WaitFor([&] { return recorder.count(QStringLiteral("xml:message")) == 1; }));
    EXPECT_EQ(recorder.xml.last(), u"<message id=\"1\"><body>h\u00e9\u4e2d</body></message>"_qs);
    EXPECT_TRUE(recorder.receivedText().endsWith(u"h\u00e9\u4e2d</body></message>"_qs));

    stream->SendText(u"<presence><status>\u00e9</status></presence>"_qs);
    ASSERT_TRUE(WaitFor([&] { return server.fromClient.contains("</presence>"); }));
    EXPECT_EQ(server.fromClient, QByteArray("<presence><status>\xc3\xa9</status></presence>"));
    EXPECT_EQ(recorder.sent, QStringList{u"<presence><status>\u00e9</status></presence>"_qs});

    stream->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    Settle(100);
    EXPECT_EQ(recorder.count(u"disconnected"_qs), 1);
    EXPECT_EQ(recorder.count(u"commerror"_qs), 0);
    EXPECT_FALSE(stream->Running());
}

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
        recorder = StreamRecorder();
        ScriptedServer server([&](QTcpSocket* s) {
            s->write(kHeader);
            s->flush();
            QTimer::singleShot(50, s, [s, &c] { c.ending(s); });
        });
        connectTo(server.port());
        ASSERT_TRUE(WaitFor([&] { return ended(); })) << c.what << ": " << recorder.events.join(u' ');
        Settle(150);
        QStringList expected{u"connected"_qs, u"xml:stream:stream"_qs};
        expected += c.tail;
        EXPECT_EQ(recorder.events, expected) << c.what;
        EXPECT_FALSE(stream->Running()) << c.what;
        stream.reset();
    }
}

TEST_F(SocketStreamFaults, RefusedConnectionIsJustDisconnected)
{
    quint16 port;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    connectTo(port);
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    Settle(100);
    EXPECT_EQ(recorder.events, QStringList{u"disconnected"_qs});
}

TEST_F(SocketStreamFaults, ElementsLargerThanTheCapEndTheConnection)
{
    ScriptedServer server([](QTcpSocket* s) {
        s->write(kHeader + "<message><body>");
        s->write(QByteArray(300 * 1024, 'x'));
    });
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = server.port();
    stream = std::make_unique<TXMLSocketStream>();
    stream->SetMaxElementSize(64 * 1024);
    recorder.attach(*stream);
    stream->Connect(profile);
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    EXPECT_EQ(recorder.events,
              (QStringList{u"connected"_qs, u"xml:stream:stream"_qs, u"commerror"_qs, u"disconnected"_qs}));
}

TEST_F(SocketStreamFaults, StalledServerGetsKeepAlivesAndCanBeLeft)
{
    ScriptedServer server([](QTcpSocket* s) { s->write(kHeader); });
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = server.port();
    stream = std::make_unique<TXMLSocketStream>();
    stream->SetKeepAliveInterval(100);
    recorder.attach(*stream);
    stream->Connect(profile);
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
    stream->AddCallback([&](const QString&, TXMLTag*) { ++afterwards; });
    QElapsedTimer timer;
    timer.start();
    stream.reset();  // the reading thread is waiting for data
    EXPECT_LT(timer.elapsed(), 10000);  // a hang, not a slow machine
    // The server talks on and then goes away: nobody hears of it.
    server.client()->write("<message/>");
    server.client()->disconnectFromHost();
    Settle(200);
    EXPECT_EQ(afterwards, 0);

    // Freed while the connection is still being made.
    ScriptedServer silent([](QTcpSocket*) {});
    connectTo(silent.port());
    stream.reset();
    Settle(100);
}

TEST_F(SocketStreamFaults, StalledProxyTimesOut)
{
    ScriptedServer proxy([](QTcpSocket*) {});  // accepts, never answers the SOCKS greeting
    profile.Server = QStringLiteral("localhost");
    profile.Host = QStringLiteral("127.0.0.1");
    profile.Port = 5222;
    profile.SocksType = 3;
    profile.SocksHost = QStringLiteral("127.0.0.1");
    profile.SocksPort = proxy.port();
    stream = std::make_unique<TXMLSocketStream>();
    stream->SetConnectTimeout(2000);
    recorder.attach(*stream);
    stream->Connect(profile);
    ASSERT_TRUE(WaitFor([&] { return ended(); }));
    EXPECT_EQ(recorder.events, (QStringList{u"commtimeout"_qs, u"disconnected"_qs}));
    ASSERT_TRUE(WaitFor([&] { return proxy.fromClient.size() >= 3; }));
    EXPECT_EQ(proxy.fromClient, QByteArray("\5\1\0", 3));
}

TEST_F(SocketStreamFaults, ServerNamesSocks5CannotCarryAreRefusedBeforeConnecting)
{
    // One length byte: 255 bytes go, 256 and more (here 300, which would
    // wrap to 44) are refused before the proxy is ever reached.
    for (const int length : {255, 256, 300}) {
        ScriptedServer proxy([](QTcpSocket*) {});
        profile.Server = QStringLiteral("localhost");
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
            EXPECT_EQ(proxy.fromClient, QByteArray("\5\1\0", 3)) << length;
            stream.reset();
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return ended(); })) << length;
        EXPECT_EQ(recorder.events, (QStringList{u"commerror"_qs, u"disconnected"_qs})) << length;
        EXPECT_TRUE(recorder.receivedText().contains(u"255"_qs)) << recorder.receivedText();
        EXPECT_FALSE(stream->Running());
        Settle(100);
        EXPECT_EQ(proxy.client(), nullptr) << length;
        stream.reset();
    }
}
