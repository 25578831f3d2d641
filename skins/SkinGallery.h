// One labelled picture of every skinned control and the frame in every
// state, rendered offscreen at the current scale: for designers checking a
// skin, and for the documentation.
#pragma once

#include <QImage>
#include <QString>

namespace zeph {

// Renders the gallery of the current skin. The image carries the screen's
// device pixel ratio.
QImage RenderSkinGallery();
// Renders it into a PNG file; false (and `error`) when it cannot be written.
bool SaveSkinGallery(const QString& file, QString* error);

}  // namespace zeph
