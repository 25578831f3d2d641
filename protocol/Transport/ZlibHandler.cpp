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
    z_stream& z = z_->inflater;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = uInt(compressed.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(z_->buffer.data());
        z.avail_out = kBufferSize;
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        const qsizetype produced = kBufferSize - qsizetype(z.avail_out);
        if (produced > 0)
            sink(QByteArrayView(z_->buffer.constData(), produced));
        if (rc == Z_STREAM_END) {
            // The peer finished its zlib stream; whatever follows starts a new one.
            if (inflateReset(&z) != Z_OK)
                throw EZlibError("Decompression Error");
            if (z.avail_in == 0)
                return;
            continue;
        }
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0))
            return;
        if (rc != Z_OK)
            throw EZlibError("Decompression Error");
    }
}

}  // namespace zeph
