/*
 * Chooses a decoder from the leading bytes of an embedded picture and decodes it under a size cap.
 * The byte overload checks the signature, reads the header size before decoding, limits the
 * decoder's allocation, checks the decoded size again and converts the result to premultiplied
 * ARGB32. The entry overload rejects empty or non-picture entries and then forwards the entry's
 * data. A failure returns a null image and, when a pointer was given, a reason.
 */
#include "SkinDecode.h"

#include <QBuffer>
#include <QImageReader>

namespace zeph {

const char* SkinImageFormat(const QByteArray& bytes)
{
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return "png";
    if (bytes.startsWith("BM"))
        return "bmp";
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return "gif";
    if (bytes.startsWith("\xff\xd8\xff"))
        return "jpeg";
    return nullptr;
}

QImage LoadSkinImage(const QByteArray& bytes, QString* error)
{
    QString ignored;
    // A caller may pass null for error; writing through the local variable lets every failure path
    // set why the same way.
    QString& why = error ? *error : ignored;
    why.clear();
    const char* format = SkinImageFormat(bytes);
    if (!format) {
        why = QStringLiteral("not a PNG, BMP, GIF or JPEG picture");
        return {};
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // Stops the reader from probing the content for a different format, so only the decoder chosen
    // from the signature runs.
    reader.setDecideFormatFromContent(false);
    // The largest picture we accept, with room for the decoder's own buffers.
    reader.setAllocationLimit(int(qint64(kMaxSkinImageSide) * kMaxSkinImageSide * 4 / (1024 * 1024)) + 8);
    // The size comes from the header alone, so an oversized or sizeless picture is refused before
    // any pixel buffer is allocated.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        why = QStringLiteral("%1 header names no size").arg(QString::fromLatin1(format));
        return {};
    }
    if (size.width() > kMaxSkinImageSide || size.height() > kMaxSkinImageSide) {
        why = QStringLiteral("%1 picture of %2x%3 exceeds %4 pixels a side")
                  .arg(QString::fromLatin1(format))
                  .arg(size.width())
                  .arg(size.height())
                  .arg(kMaxSkinImageSide);
        return {};
    }
    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        why = QStringLiteral("%1 decoding failed: %2").arg(QString::fromLatin1(format), reader.errorString());
        return {};
    }
    // A decoder may deliver a size other than the header's; keep the cap.
    if (image.width() > kMaxSkinImageSide || image.height() > kMaxSkinImageSide) {
        why = QStringLiteral("decoded picture exceeds %1 pixels a side").arg(kMaxSkinImageSide);
        return {};
    }
    // The form every drawing takes without a further conversion.
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return image;
}

QImage LoadSkinImage(const TSkinEntry& entry, QString* error)
{
    if (!entry.IsImage()) {
        // An empty entry and an entry of another kind are given different reasons.
        if (error)
            *error = entry.IsEmpty() ? QStringLiteral("no such entry") : QStringLiteral("entry is not a picture");
        return {};
    }
    return LoadSkinImage(entry.Data, error);
}

}  // namespace zeph
