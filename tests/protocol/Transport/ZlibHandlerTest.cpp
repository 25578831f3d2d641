/*
 * Tests TZlibIOHandler against plain zlib on the peer's side. Each Send must flush so that
 * everything sent so far inflates at once, and Recv must take input a byte at a time or as a
 * stream that ends and restarts. Recv must hand decompressed output to its callback in pieces no
 * larger than kBufferSize, and must throw EZlibError on input that is not zlib. inflateAll and
 * deflateStream stand in for the peer, and collect gathers what Recv delivers.
 */
#include "TestXml.h"
#include "Transport/ZlibHandler.h"

#include <QRandomGenerator>

#include <zlib.h>

using namespace zeph;

namespace {

// A peer's side: plain zlib, as the server runs it.
QByteArray inflateAll(const QByteArray& compressed)
{
    // One inflate stream over the whole input, so the input must be one continuous zlib stream or
    // a prefix of one.
    z_stream z{};
    inflateInit(&z);
    QByteArray out;
    char buffer[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    z.avail_in = uInt(compressed.size());
    int rc = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        // The loop goes on while input is left, or while the 4096-byte buffer came back full and
        // more output may be pending; it stops at the end of the stream or on an error.
        rc = inflate(&z, Z_SYNC_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
    return out;
}

QByteArray deflateStream(const QByteArray& plain, int flush)
{
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    // One deflate call must fit all its output, so the buffer is deflateBound plus 64 spare bytes
    // beyond that bound.
    QByteArray out(int(deflateBound(&z, uLong(plain.size())) + 64), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    z.avail_in = uInt(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, flush);
    // Drops the unused tail, leaving only what deflate wrote.
    out.truncate(out.size() - qsizetype(z.avail_out));
    deflateEnd(&z);
    return out;
}

QByteArray collect(TZlibIOHandler& z, const QByteArray& compressed, int* calls = nullptr)
{
    QByteArray plain;
    z.Recv(compressed, [&](QByteArrayView piece) {
        // Every piece Recv delivers must fit within kBufferSize, however much the input expands.
        EXPECT_LE(piece.size(), TZlibIOHandler::kBufferSize);
        plain.append(piece);
        if (calls)
            ++*calls;
    });
    return plain;
}

}  // namespace

TEST(ZlibHandler, EverySendCanBeDecompressedAtOnce)
{
    TZlibIOHandler z;
    const QByteArray stanza = "<message><body>hello</body></message>";
    // The handler keeps one stream across calls, so the growing wire is inflated from its start
    // each time.
    QByteArray wire = z.Send(stanza);
    EXPECT_EQ(inflateAll(wire), stanza);
    // A keep-alive of four blanks arrives as four blanks.
    wire += z.Send("    ");
    EXPECT_EQ(inflateAll(wire), stanza + "    ");
    // A stanza whose compressed form exceeds the 64 KiB buffer.
    QByteArray big(300 * 1024, '\0');
    // Random letters carry about 4.7 bits each, so 300 KiB packs to roughly 176 KiB, well past the
    // 64 KiB buffer.
    for (char& c : big)
        c = char('A' + QRandomGenerator::global()->bounded(26));
    wire += z.Send(big);
    EXPECT_EQ(inflateAll(wire), stanza + "    " + big);
}

TEST(ZlibHandler, ReceivesPiecesAndRestartedStreams)
{
    TZlibIOHandler sender;
    TZlibIOHandler receiver;
    const QByteArray a = "<message id='a'/>";
    const QByteArray b = "<message id='b'/>";
    QByteArray wire = sender.Send(a);
    wire += sender.Send(b);
    // Byte by byte still yields everything, in order.
    QByteArray plain;
    for (char c : wire)
        plain += collect(receiver, QByteArray(1, c));
    EXPECT_EQ(plain, a + b);

    // A peer that ends its zlib stream and starts a new one.
    TZlibIOHandler fresh;
    // Z_FINISH ends the first stream; the second begins with a fresh zlib header, which Recv must
    // accept after the end.
    QByteArray ended = deflateStream("<first/>", Z_FINISH);
    ended += deflateStream("<second/>", Z_SYNC_FLUSH);
    EXPECT_EQ(collect(fresh, ended), QByteArray("<first/><second/>"));
}

TEST(ZlibHandler, LargeOutputComesInBoundedPieces)
{
    // 8 MiB of one letter compresses to a few KiB.
    const QByteArray bomb = deflateStream(QByteArray(8 * 1024 * 1024, 'A'), Z_SYNC_FLUSH);
    // Guards the premise: the input is small, so the many output pieces come from expansion alone.
    ASSERT_LT(bomb.size(), 64 * 1024);
    TZlibIOHandler z;
    int calls = 0;
    qsizetype total = 0;
    z.Recv(bomb, [&](QByteArrayView piece) {
        ++calls;
        total += piece.size();
    });
    EXPECT_EQ(total, 8 * 1024 * 1024);
    // With a 64 KiB buffer, 8 MiB of output needs at least 128 calls.
    EXPECT_GE(calls, 8 * 1024 * 1024 / TZlibIOHandler::kBufferSize);
}

TEST(ZlibHandler, GarbageIsADecompressionError)
{
    TZlibIOHandler z;
    try {
        collect(z, QByteArray("this is not zlib at all"));
        ADD_FAILURE() << "no error";
    } catch (const EZlibError& e) {
        // The message text of the exception is part of what is checked.
        EXPECT_STREQ(e.what(), "Decompression Error");
    }
}
