// Helpers that build skin files byte by byte, including damaged ones.
#pragma once

#include "SkinPack.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <zlib.h>

namespace zephtest {

// Writes v as four bytes, least significant first: 0x01020304 becomes 04 03 02 01.
inline QByteArray U32(quint32 v)
{
    QByteArray out;
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
    return out;
}

// One raw entry: name length, name, zero, type and a payload as given.
inline QByteArray RawEntry(const QByteArray& name, uint8_t type, const QByteArray& payload)
{
    // Layout: name length as U32 (not counting the zero), the name bytes, one zero byte, one type
    // byte, then the payload untouched.
    return U32(quint32(name.size())) + name + QByteArray(1, '\0') + QByteArray(1, char(type)) + payload;
}

// The payload is the value as four little-endian bytes; type defaults to 2, and tests pass 3 for
// colours.
inline QByteArray NumberEntry(const QByteArray& name, qint32 value, uint8_t type = 2)
{
    return RawEntry(name, type, U32(quint32(value)));
}

inline QByteArray TextEntry(const QByteArray& name, const QByteArray& text)
{
    // Type 1: the length excludes the trailing zero, which is written after the text.
    return RawEntry(name, 1, U32(quint32(text.size())) + text + QByteArray(1, '\0'));
}

inline QByteArray DataEntry(const QByteArray& name, const QByteArray& data)
{
    // Type 0: the length followed by the raw bytes, with no terminator.
    return RawEntry(name, 0, U32(quint32(data.size())) + data);
}

inline QByteArray Deflate(const QByteArray& plain, int level = Z_BEST_COMPRESSION)
{
    // compress2 writes a zlib stream; size starts at the worst-case bound and comes back as the
    // length written, to which the buffer is then trimmed; the result code is not checked.
    uLongf size = compressBound(uLong(plain.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.constData()),
              uLong(plain.size()), level);
    out.resize(qsizetype(size));
    return out;
}

// The count is written as given, so a file whose count disagrees with its entries can be built.
inline QByteArray SkinFileOf(quint32 count, const QByteArray& entries) { return Deflate(U32(count) + entries); }

inline QByteArray EncodeImage(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

inline QImage SolidImage(int w, int h, QRgb color)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

// A PNG whose header claims a size; its data chunk holds no picture.
inline QByteArray PngClaiming(quint32 w, quint32 h)
{
    // Each chunk is a big-endian data length, the type, the data and a big-endian CRC-32 over type
    // and data.
    const auto chunk = [](const QByteArray& type, const QByteArray& data) {
        QByteArray out;
        for (int i = 3; i >= 0; --i)
            out.append(char((quint32(data.size()) >> (8 * i)) & 0xFF));
        const QByteArray body = type + data;
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size())));
        out += body;
        for (int i = 3; i >= 0; --i)
            out.append(char((crc >> (8 * i)) & 0xFF));
        return out;
    };
    QByteArray ihdr;
    for (quint32 v : {w, h})
        for (int i = 3; i >= 0; --i)
            ihdr.append(char((v >> (8 * i)) & 0xFF));
    // After width and height: bit depth 8, colour type 6 (RGBA), then zero compression, filter and
    // interlace methods.
    ihdr.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    // The IDAT holds only 16 deflated zero bytes, far less than the claimed size needs.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", Deflate(QByteArray(16, '\0')))
           + chunk("IEND", QByteArray());
}

}  // namespace zephtest
