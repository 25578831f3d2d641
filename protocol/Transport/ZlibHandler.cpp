/*
 * Compresses outgoing data and inflates incoming data with one zlib deflate stream and one inflate
 * stream, which share a single kBufferSize scratch buffer for their output. Send deflates its
 * whole input and then sync-flushes. Push queues received bytes in in_, and inAt_ marks how far
 * inflate has consumed them. Pull inflates at most one buffer per call, and Recv drains Pull into
 * a sink.
 */
#include "Transport/ZlibHandler.h"

#include <zlib.h>

namespace zeph {

struct TZlibIOHandler::Streams {
    z_stream deflater{};
    z_stream inflater{};
    QByteArray buffer{TZlibIOHandler::kBufferSize, Qt::Uninitialized};
};

TZlibIOHandler::TZlibIOHandler() : z_(std::make_unique<Streams>())
{
    if (deflateInit(&z_->deflater, Z_DEFAULT_COMPRESSION) != Z_OK)
        throw EZlibError("Compression Error");
    if (inflateInit(&z_->inflater) != Z_OK) {
        // The constructor is about to throw, so the destructor will not run; the deflater set up
        // above has to be released here.
        deflateEnd(&z_->deflater);
        throw EZlibError("Decompression Error");
    }
}

TZlibIOHandler::~TZlibIOHandler()
{
    deflateEnd(&z_->deflater);
    inflateEnd(&z_->inflater);
}

QByteArray TZlibIOHandler::Send(QByteArrayView data)
{
    z_stream& z = z_->deflater;
    QByteArray out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    const auto pump = [&](int flush) {
        do {
            z.next_out = reinterpret_cast<Bytef*>(z_->buffer.data());
            z.avail_out = kBufferSize;
            const int rc = deflate(&z, flush);
            // Z_BUF_ERROR only means no progress was possible in this call, such as a flush with
            // nothing left to emit, so it is not treated as a failure.
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                throw EZlibError("Compression Error");
            out.append(z_->buffer.constData(), kBufferSize - qsizetype(z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_NO_FLUSH && z.avail_in > 0));
    };
    pump(Z_NO_FLUSH);
    pump(Z_SYNC_FLUSH);
    return out;
}

void TZlibIOHandler::Recv(QByteArrayView compressed, const TSink& sink)
{
    Push(compressed);
    for (QByteArrayView plain = Pull(); !plain.isEmpty(); plain = Pull())
        sink(plain);
}

void TZlibIOHandler::Push(QByteArrayView compressed)
{
    // Once every queued byte has been inflated, the queue is emptied instead of grown; otherwise
    // the unread bytes stay and the new ones are appended after them.
    if (inAt_ == in_.size()) {
        in_.clear();
        inAt_ = 0;
    }
    in_.append(compressed.data(), compressed.size());
}

QByteArrayView TZlibIOHandler::Pull()
{
    z_stream& z = z_->inflater;
    for (;;) {
        const qsizetype left = in_.size() - inAt_;
        // Inflate is still called with no input left when the last piece filled the buffer, since
        // zlib may hold more output for it.
        if (left == 0 && !outputLeft_)
            return {};
        z.next_in = reinterpret_cast<Bytef*>(in_.data() + inAt_);
        z.avail_in = uInt(left);
        z.next_out = reinterpret_cast<Bytef*>(z_->buffer.data());
        z.avail_out = kBufferSize;
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        inAt_ = in_.size() - qsizetype(z.avail_in);
        const qsizetype produced = kBufferSize - qsizetype(z.avail_out);
        outputLeft_ = z.avail_out == 0;
        const QByteArrayView plain(z_->buffer.constData(), produced);
        if (rc == Z_STREAM_END) {
            // The peer finished its zlib stream; whatever follows starts a new one.
            if (inflateReset(&z) != Z_OK)
                throw EZlibError("Decompression Error");
            outputLeft_ = false;
            if (produced > 0)
                return plain;
            // Nothing came out before the end marker, so the loop goes on with any bytes after it
            // under the reset stream.
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            // No progress possible: everything pushed has been inflated.
            outputLeft_ = false;
            return plain;
        }
        if (rc != Z_OK)
            throw EZlibError("Decompression Error");
        if (produced > 0)
            return plain;
        if (z.avail_in == 0)
            return {};
    }
}

}  // namespace zeph
