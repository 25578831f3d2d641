// Drawing helpers shared by every skinned form and control.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QString>

class QPainter;

namespace zeph {

// A colour stored in a skin as 0xAARRGGBB.
inline QColor ArgbColor(qint32 argb) { return QColor::fromRgba(QRgb(quint32(argb))); }

// 0x00BBGGRR (a platform colour) -> 0xFFRRGGBB (opaque).
quint32 ColorToArgb(quint32 platformColor);

// Fills `target` with `texture` repeated from target's top left corner.
void TileImage(QPainter& painter, const QPixmap& texture, const QRectF& target);

// A two-colour linear gradient over `rect`, top to bottom when `vertical`,
// left to right otherwise.
void GradientRect(QPainter& painter, const QRectF& rect, const QColor& from, const QColor& to, bool vertical);

// Resizes a 24-bit picture by averaging each target pixel's source pixel,
// its right neighbour and the two below them.
QImage ResampleBitmap(const QImage& source, const QSize& size);

// A closed path of four quarter arcs with the given corner radii.
QPainterPath RoundRectPath(const QRectF& rect, qreal radiusX, qreal radiusY);

// Font style bits as skins and settings store them.
enum TFontStyle : int { kFontBold = 1, kFontItalic = 2, kFontUnderline = 4, kFontStrikeOut = 8 };

// The size of `text` in the font, plus one pixel each way.
QSize MeasureText(const QString& text, const QFont& font);
QSize MeasureText(const QString& text, const QString& fontName, int pointSize, int styleBits);

// `caption` without its hot-key marks ("&&" stays one "&").
QString StripHotKey(const QString& caption);

}  // namespace zeph
