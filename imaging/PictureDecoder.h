// Decoding pictures that come from outside (contacts' avatars, cached
// files). QtGui's readers work without a display, so this small library
// serves tests and tools as well as the windows, and the protocol layer
// itself stays free of QtGui.
#pragma once

#include "Contacts/Avatar.h"

#include <QImage>

namespace zeph {

// Reads `bytes` with the reader of `kind` only (never guessing the format
// from the content: Qt would also take SVG, ICO or XPM). A picture whose
// header claims more than TAvatar::kMaxSide pixels a side is refused before
// anything is decoded.
TPictureCheck CheckPicture(const QByteArray& bytes, TPictureKind kind);
QImage DecodePicture(const QByteArray& bytes, TPictureKind kind);
// The avatar's picture, or a null image when it has none.
QImage AvatarImage(const TAvatar& avatar);

// Makes CheckPicture the decoder of TAvatar.
void InstallPictureDecoder();

}  // namespace zeph
