// Decoding the pictures embedded in skin files. Skin files come from outside
// (a user's folder, an update), so only four formats are accepted, each
// named explicitly, and a picture's size is checked before it is decoded.
#pragma once

#include "SkinReader.h"

#include <QImage>

namespace zeph {

constexpr int kMaxSkinImageSide = 4096;

// "png", "bmp", "gif" or "jpeg" by the file's signature; nullptr for
// anything else (SVG, ICO, XPM and the rest are never handed to a decoder).
const char* SkinImageFormat(const QByteArray& bytes);

// The picture in `bytes`, or a null image with `error` set when the format
// is not accepted, the header claims more than kMaxSkinImageSide pixels on a
// side, or decoding fails. Never throws.
QImage LoadSkinImage(const QByteArray& bytes, QString* error = nullptr);
QImage LoadSkinImage(const TSkinEntry& entry, QString* error = nullptr);

}  // namespace zeph
