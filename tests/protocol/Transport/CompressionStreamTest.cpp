// Stream compression end to end against a scripted server that negotiates
// "zlib" and then speaks compressed.
#include "Settings/JabberProfile.h"
#include "ScriptServer.h"
#include "StreamRecorder.h"
#include "TestXml.h"
#include "Transport/XMLSocketStream.h"

using namespace zeph;

namespace {

// The opening header is sent twice: once on connecting, and once more after compression has
// started.
const QString kOpen = QStringLiteral(
    "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");

// Runs zlib_server.py in a named mode and drives a TXMLSocketStream through the compression
// negotiation, recording every event it raises.
class Compression : public ::testing::Test {
protected:
    // Connects and asks for compression as the session does.
    void start(const char* mode)
    {
        // Port 0 lets the script take a free port, which server.Port() reads back below.
        ASSERT_TRUE(server.Start(QStringLiteral("zlib_server.py"),
                                 {u"--port"_qs, u"0"_qs, u"--mode"_qs, QString::fromLatin1(mode)}))
            << server.Log().toStdString();
        profile.Server = QStringLiteral("localhost");
        profile.Host = QStringLiteral("127.0.0.1");
        profile.Port = server.Port();
        stream = std::make_unique<TXMLSocketStream>();
        recorder.attach(*stream);
        // The callback carries the whole negotiation: header on "connected", the compress request
        // on features, and the restart on "compressed".
        stream->AddCallback([this](const QString& event, TXMLTag* element) {
            if (event == u"connected")
                stream->SendText(kOpen);
            if (event != u"xml")
                return;
            // The asked flag keeps the request to one, since features may arrive again after the
            // second header.
            if (element->Name == u"stream:features" && element->HasChild(u"compression"_qs) && !asked) {
                asked = true;
                stream->SendText(u"<compress xmlns='http://jabber.org/protocol/compress'><method>zlib</method></compress>"_qs);
            } else if (element->Name == u"compressed") {
                // Order matters here. Compression starts first, the parser is renewed for the new
                // stream, and only then does the header go out, already compressed.
                stream->StartCompression();
                stream->RenewParser();
                stream->SendText(kOpen);
            }
        });
        stream->Connect(profile);
    }

    bool compressedAndOpen()
    {
        // A second stream header can only come after the server has read the compressed header, so
        // two headers mean compression is working.
        return WaitFor([&] { return recorder.count(u"xml:stream:stream"_qs) == 2; });
    }

    ScriptServer server;
    TJabberProfile profile;
    std::unique_ptr<TXMLSocketStream> stream;
    StreamRecorder recorder;
    bool asked = false;
};

}  // namespace

TEST_F(Compression, StanzasAndKeepAlivesTravelCompressed)
{
    start("echo");
    ASSERT_TRUE(compressedAndOpen()) << recorder.events.join(u' ').toStdString() << server.Log().toStdString();
    EXPECT_TRUE(stream->Compressed());
    stream->SendText(u"<message id='1'><body>\u4e2d\u6587</body></message>"_qs);
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:message"_qs); }));
    EXPECT_EQ(recorder.xml.last(), u"<message id=\"1\"><body>\u4e2d\u6587</body></message>"_qs);

    // A keep-alive of four blanks arrives as four blanks.
    Settle(100);
    // The server reports the blanks it received as a keepalive-seen element with their count.
    stream->SendText(u"    "_qs);
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:keepalive-seen"_qs); }));
    EXPECT_EQ(recorder.xml.last(), u"<keepalive-seen n=\"4\"/>"_qs);

    // A stanza whose compressed form is far over 64 KiB arrives whole.
    QString big;
    // Multiplying by 7919 modulo 100003 scatters the numbers, so the base-36 text keeps enough
    // variety that compression cannot shrink it much.
    for (int i = 0; i < 40000; ++i)
        big += QString::number(i * 7919 % 100003, 36);
    stream->SendText(u"<message id='big'><body>"_qs + big + u"</body></message>"_qs);
    // The longer wait, 20000, allows for the large stanza's round trip.
    ASSERT_TRUE(WaitFor([&] { return recorder.count(u"xml:message"_qs) == 2; }, 20000));
    EXPECT_EQ(recorder.xml.last(), u"<message id=\"big\"><body>"_qs + big + u"</body></message>"_qs);
    stream->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"disconnected"_qs); }));
    // A clean Disconnect raises no communication error.
    EXPECT_EQ(recorder.count(u"commerror"_qs), 0);
}

TEST_F(Compression, AServerThatRestartsItsZlibStreamIsReadOn)
{
    start("restart");
    ASSERT_TRUE(WaitFor([&] { return recorder.count(u"xml:message"_qs) == 2; }))
        << recorder.events.join(u' ').toStdString() << server.Log().toStdString();
    // The stanzas sent before and after the server restarted its zlib stream both arrive, in
    // order.
    EXPECT_TRUE(recorder.xml[recorder.xml.size() - 2].contains(u"first"_qs));
    EXPECT_TRUE(recorder.xml.last().contains(u"second"_qs));
    EXPECT_EQ(recorder.count(u"commerror"_qs), 0);
}

TEST_F(Compression, BigCompressedStanzaFromTheServer)
{
    start("big");
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:message"_qs); }, 20000))
        << recorder.events.join(u' ').toStdString();
    // The stanza is over 300 KiB once decompressed.
    EXPECT_GT(recorder.xml.last().size(), 300 * 1024);
}

TEST_F(Compression, ACompressionBombEndsTheConnection)
{
    start("bomb");
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"disconnected"_qs); }, 30000))
        << recorder.events.join(u' ').toStdString();
    // Exactly one communication error is raised, and "disconnected" is the final event.
    EXPECT_EQ(recorder.count(u"commerror"_qs), 1);
    EXPECT_EQ(recorder.events.last(), u"disconnected"_qs);
}

TEST_F(Compression, RefusedCompressionLeavesThePlainStream)
{
    start("refuse");
    // After the server's failure element the stream stays uncompressed and still carries plain
    // stanzas.
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:failure"_qs); })) << recorder.events.join(u' ').toStdString();
    EXPECT_FALSE(stream->Compressed());
    stream->SendText(u"<message id='plain'/>"_qs);
    ASSERT_TRUE(WaitFor([&] { return recorder.has(u"xml:message"_qs); }));
}
