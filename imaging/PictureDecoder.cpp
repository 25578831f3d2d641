/*
 * Decodes contact pictures with QtGui's reader for the format the caller names, refusing any
 * picture wider or taller than TAvatar::kMaxSide, whether by its header or once decoded.
 * InstallPictureDecoder hands CheckPicture to SetPictureDecoder, which TAvatar::LoadFromBytes
 * relies on.
 */
#include "PictureDecoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcImaging, "zeph.imaging")

namespace zeph {

namespace {

QImage read(const QByteArray& bytes, TPictureKind kind)
{
    const QByteArray format = PictureFormatName(kind);
    if (format.isEmpty())
        return QImage();
    QByteArray data = bytes;  // the buffer must not write into the caller's bytes
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // With both switched off, JPEG bytes passed as kind Png fail to read instead of being decoded
    // as JPEG.
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    // size() comes from the header, so an oversized picture is refused before its pixels are
    // allocated; an invalid size refuses too.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > TAvatar::kMaxSide || size.height() > TAvatar::kMaxSide) {
        qCInfo(lcImaging) << "picture refused: its header says" << size;
        return QImage();
    }
    QImage image = reader.read();
    if (image.isNull())
        qCInfo(lcImaging) << "picture does not decode:" << reader.errorString();
    // The header may have lied about the size.
    if (image.width() > TAvatar::kMaxSide || image.height() > TAvatar::kMaxSide)
        return QImage();
    return image;
}

}  // namespace

TPictureCheck CheckPicture(const QByteArray& bytes, TPictureKind kind)
{
    const QImage image = read(bytes, kind);
    if (image.isNull())
        return {};
    return {true, image.width(), image.height()};
}

QImage DecodePicture(const QByteArray& bytes, TPictureKind kind) { return read(bytes, kind); }

QImage AvatarImage(const TAvatar& avatar)
{
    return avatar.Valid ? read(avatar.Bytes, avatar.Kind) : QImage();
}

void InstallPictureDecoder() { SetPictureDecoder(&CheckPicture); }

}  // namespace zeph
