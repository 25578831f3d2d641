// Stream compression with zlib in both directions. Every send ends with a
// sync flush, so the peer can decompress each stanza as it arrives.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <memory>
#include <stdexcept>

namespace zeph {

class EZlibError : public std::runtime_error {
public:
    explicit EZlibError(const char* what) : std::runtime_error(what) {}
};

class TZlibIOHandler {
public:
    static constexpr int kBufferSize = 65536;
    using TSink = std::function<void(QByteArrayView)>;

    TZlibIOHandler();
    ~TZlibIOHandler();
    TZlibIOHandler(const TZlibIOHandler&) = delete;
    TZlibIOHandler& operator=(const TZlibIOHandler&) = delete;

    // The compressed form of `data`, ending on a byte boundary the peer can
    // decompress completely; throws EZlibError("Compression Error").
    QByteArray Send(QByteArrayView data);

    // Decompresses what arrived and hands the plain bytes to `sink`, at most
    // kBufferSize at a time, so that a small input that inflates to a huge
    // output never sits in memory whole. A zlib stream that ends is followed
    // by a new one. Throws EZlibError("Decompression Error").
    void Recv(QByteArrayView compressed, const TSink& sink);

    // The same, a piece at a time, for a reader that may stop in between:
    // Push keeps compressed bytes, Pull inflates the next piece of at most
    // kBufferSize bytes (valid until the next call), empty when what was
    // pushed is used up. Nothing is inflated ahead of Pull.
    void Push(QByteArrayView compressed);
    QByteArrayView Pull();
    bool HasInput() const { return inAt_ < in_.size() || outputLeft_; }

private:
    struct Streams;
    std::unique_ptr<Streams> z_;
    QByteArray in_;
    qsizetype inAt_ = 0;
    bool outputLeft_ = false;  // the last piece filled the buffer: zlib may hold more
};

}  // namespace zeph
