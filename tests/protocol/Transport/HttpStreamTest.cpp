/*
 * Tests the HTTP polling transport, first through its pure parts: the key chain that signs each
 * poll, the interval backoff and the cookie check. TXMLHttpStream is then run end to end through a
 * scripted polling gateway in front of a small XMPP server made in the test, which answers the
 * stream header and echoes each message. A StreamRecorder attached to the stream collects its
 * events, so the tests compare event order and count the commerror and disconnected events.
 */
#include "Settings/JabberProfile.h"
#include "ScriptServer.h"
#include "ScriptedServer.h"
#include "StreamRecorder.h"
#include "TestXml.h"
#include "Transport/XMLHttpStream.h"

#include <QCryptographicHash>

using namespace zeph;

TEST(PollKeyChain, KeysAreUsedFromTheLastAndRenewed)
{
    // A chain of three keys. k0 is the base64 SHA-1 of the seed, and each later key is the base64
    // SHA-1 of the one before it.
    TPollKeyChain chain(3);
    chain.Make("0123456789abcdefghijk");
    const QList<QByteArray> first = chain.Keys();
    ASSERT_EQ(first.size(), 3);
    EXPECT_EQ(first[0], QCryptographicHash::hash("0123456789abcdefghijk", QCryptographicHash::Sha1).toBase64());
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(first[i], QCryptographicHash::hash(first[i - 1], QCryptographicHash::Sha1).toBase64());

    // Heads take keys from the end backward: "0;" with k2, then "sid;" with k1.
    EXPECT_EQ(chain.NextHead("0"), "0;" + first[2]);
    EXPECT_EQ(chain.NextHead("sid"), "sid;" + first[1]);
    // The first key of a chain goes out with the last key of a new one.
    const QByteArray third = chain.NextHead("sid");
    const QList<QByteArray> second = chain.Keys();
    EXPECT_EQ(third, "sid;" + first[0] + ';' + second[2]);
    EXPECT_EQ(chain.NextHead("sid"), "sid;" + second[1]);

    // A random chain: 256 keys, each the digest of the one before.
    TPollKeyChain random(256);
    // With no Make call, NextHead builds a random chain of the given size on its own.
    const QByteArray head = random.NextHead("0");
    EXPECT_EQ(random.Keys().size(), 256);
    EXPECT_EQ(head, "0;" + random.Keys().last());
}

TEST(PollKeyChain, IntervalsAndCookies)
{
    int interval = 250;
    QList<int> waits;
    // Each wait grows by half and is capped at the limit: 250 gives 375, then 562 (562.5
    // truncated), 843, 1264 capped to 1000, and 1000 again.
    for (int i = 0; i < 5; ++i)
        waits << (interval = NextPollInterval(interval, false, 1000));
    EXPECT_EQ(waits, (QList<int>{375, 562, 843, 1000, 1000}));
    // A true second argument drops the wait back to 250.
    EXPECT_EQ(NextPollInterval(1000, true, 1000), 250);
    // A cap equal to the current wait holds it at 250.
    EXPECT_EQ(NextPollInterval(250, false, 250), 250);

    struct Case {
        QByteArray value, session;
        bool error;
    } cases[] = {
        {"abc123", "abc123", false}, {"0:0", "0:0", true},      {"-3:0", "-3:0", true},   {"", "", true},
        {"abc123", "other", true},   {"x", "x", true},          {"a:0b:0", "a:0b:0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PollCookieIsError(c.value, c.session), c.error) << c.value.constData();
}

namespace {

const QByteArray kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='p1' from='localhost' version='1.0'>";

class PollingStream : public ::testing::Test {
protected:
    // An XMPP server of our own behind the gateway: answers the stream
    // header, then echoes every "message".
    void startServer()
    {
        // The lambda runs for each accepted socket, and fromClient gathers every byte the client
        // sent.
        server = std::make_unique<ScriptedServer>([this](QTcpSocket* s) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                // headerSent makes the header and features go out once, although readyRead fires
                // for each chunk.
                if (server->fromClient.contains("<stream:stream") && !headerSent) {
                    headerSent = true;
                    s->write(kHeader + "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>");
                }
                // echoed marks where the last echo ended, so each message goes back once, at most
                // one per readyRead; 10 is the length of "</message>".
                const qsizetype end = server->fromClient.indexOf("</message>", echoed);
                if (end >= 0) {
                    const qsizetype start = server->fromClient.indexOf("<message", echoed);
                    s->write(server->fromClient.mid(start, end + 10 - start));
                    echoed = end + 10;
                }
            });
        });
    }

    bool startGateway(const QString& fault = QStringLiteral("none"))
    {
        return gateway.StartPollingGateway(server->port(), fault);
    }

    void connect()
    {
        profile.Server = QStringLiteral("localhost");
        profile.ConnectionType = 1;
        profile.URL = QStringLiteral("http://127.0.0.1:%1/http-poll/").arg(gateway.Port());
        profile.Poll = 200;
        stream = std::make_unique<TXMLHttpStream>();
        recorder.attach(*stream);
        stream->Connect(profile);
        // The client's stream header is queued straight after Connect, before any poll has been
        // answered.
        stream->SendText(QString::fromUtf8(
            "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
            "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"));
    }

    std::unique_ptr<ScriptedServer> server;
    bool headerSent = false;
    qsizetype echoed = 0;
    ScriptServer gateway;
    TJabberProfile profile;
    std::unique_ptr<TXMLHttpStream> stream;
    StreamRecorder recorder;
};

}  // namespace

TEST_F(PollingStream, CarriesTheStreamBothWays)
{
    startServer();
    ASSERT_TRUE(startGateway()) << gateway.Log().toStdString();
    connect();
    // "connected" comes at once, before any request.
    ASSERT_EQ(recorder.events.value(0), u"connected"_qs);
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:stream:features"_qs); })) << gateway.Log().toStdString();
    EXPECT_EQ(recorder.events.mid(0, 3),
              (QStringList{u"connected"_qs, u"xml:stream:stream"_qs, u"xml:stream:features"_qs}));

    stream->SendText(u"<message to='a@localhost'><body>\u4e2d\u6587 \u00e9</body></message>"_qs);
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:message"_qs); })) << gateway.Log().toStdString();
    EXPECT_EQ(recorder.xml.last(), u"<message to=\"a@localhost\"><body>\u4e2d\u6587 \u00e9</body></message>"_qs);
    // Each queued text reached the server followed by CR LF.
    EXPECT_TRUE(server->fromClient.contains("</body></message>\r\n"));

    stream->Disconnect();
    EXPECT_EQ(recorder.events.last(), u"disconnected"_qs);
    // Disconnect raises "disconnected" at once, and the closing tag is the last text queued.
    EXPECT_EQ(recorder.sent.last(), u"</stream:stream>"_qs);
    ASSERT_TRUE(WaitFor([&] { return server->fromClient.contains("</stream:stream>"); }));
    // Settling after the closing tag reaches the server shows that no second disconnected or any
    // commerror follows.
    Settle(200);
    EXPECT_EQ(recorder.count(u"disconnected"_qs), 1);
    EXPECT_EQ(recorder.count(u"commerror"_qs), 0);
}

TEST_F(PollingStream, BadAnswersEndTheConnection)
{
    // Each gateway fault: an HTTP 500 status, a missing cookie, a changed cookie, an error cookie
    // and an empty cookie.
    for (const char* fault : {"status500", "nocookie", "changedcookie", "errorcookie", "emptycookie"}) {
        // The state is reset because each round starts a new server and a new stream.
        recorder = StreamRecorder();
        headerSent = false;
        echoed = 0;
        startServer();
        ASSERT_TRUE(startGateway(QString::fromLatin1(fault))) << fault;
        connect();
        ASSERT_TRUE(WaitFor([&] { return recorder.has(u"disconnected"_qs); })) << fault << ": " << gateway.Log().toStdString();
        Settle(100);
        EXPECT_EQ(recorder.count(u"commerror"_qs), 1) << fault;
        EXPECT_EQ(recorder.count(u"disconnected"_qs), 1) << fault;
        EXPECT_EQ(recorder.events.last(), u"disconnected"_qs) << fault;
        EXPECT_FALSE(stream->Running()) << fault;
        // The stream is destroyed before its gateway is stopped, ready for the next round.
        stream.reset();
        gateway.Stop();
    }
}

TEST_F(PollingStream, UnreachableGatewayIsACommunicationError)
{
    // Nothing listens on port 1 of the loopback address, so the connection fails.
    profile.URL = QStringLiteral("http://127.0.0.1:1/http-poll/");
    stream = std::make_unique<TXMLHttpStream>();
    recorder.attach(*stream);
    stream->Connect(profile);
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"disconnected"_qs); }));
    // "connected" still comes first even though the gateway is unreachable, followed by one
    // commerror and then "disconnected".
    EXPECT_EQ(recorder.events, (QStringList{u"connected"_qs, u"commerror"_qs, u"disconnected"_qs}));
}
