/*
 * Implements the drawing helpers that the skinned controls share. They handle colour conversion,
 * tiling, two-colour gradients, a simple box resample, rounded-rectangle paths, text measurement
 * and hot-key stripping. Each function is independent and keeps no state between calls. Most of
 * them return early or return an empty result when a size or picture is empty.
 */
#include "SkinDraw.h"

#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>

namespace zeph {

quint32 ColorToArgb(quint32 platformColor)
{
    const quint32 r = platformColor & 0xFF;
    const quint32 g = (platformColor >> 8) & 0xFF;
    const quint32 b = (platformColor >> 16) & 0xFF;
    // Example: 0x00336699 gives r 0x99, g 0x66 and b 0x33, so the result is 0xFF996633. The top
    // byte of the input is dropped.
    return 0xFF000000u | r << 16 | g << 8 | b;
}

void TileImage(QPainter& painter, const QPixmap& texture, const QRectF& target)
{
    if (texture.isNull() || target.isEmpty())
        return;
    // A brush transform would be applied before the texture's device pixel
    // ratio and shift the pattern at fractional scales; a tiled pixmap
    // starts exactly at the rectangle's corner.
    painter.drawTiledPixmap(target, texture);
}

void GradientRect(QPainter& painter, const QRectF& rect, const QColor& from, const QColor& to, bool vertical)
{
    if (rect.isEmpty())
        return;
    // Equal colours take a plain fill instead of building a gradient.
    if (from == to) {
        painter.fillRect(rect, from);
        return;
    }
    QLinearGradient gradient(rect.topLeft(), vertical ? rect.bottomLeft() : rect.topRight());
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    painter.fillRect(rect, gradient);
}

QImage ResampleBitmap(const QImage& source, const QSize& size)
{
    if (source.isNull() || size.isEmpty())
        return {};
    // The work copy is converted to three bytes a pixel, so the indexing below can step by 3. Any
    // alpha is dropped.
    const QImage src = source.convertToFormat(QImage::Format_RGB888);
    QImage out(size, QImage::Format_RGB888);
    const int sw = src.width();
    const int sh = src.height();
    const int w = size.width();
    const int h = size.height();
    for (int y = 0; y < h; ++y) {
        // Each target pixel maps to a source index by integer scaling, rounded down. Example: a
        // 100-row source scaled to 40 rows maps target row 39 to source row 97.
        const int sy = int(qint64(y) * sh / h);
        const uchar* row = src.constScanLine(sy);
        // The last source row stands in for the row below it.
        const uchar* below = src.constScanLine(sy + 1 < sh ? sy + 1 : sy);
        uchar* dst = out.scanLine(y);
        for (int x = 0; x < w; ++x) {
            const int sx = int(qint64(x) * sw / w);
            for (int c = 0; c < 3; ++c) {
                int value;
                // In the last source column there is no right neighbour, so only the pixel and the
                // one below it are averaged.
                if (sx + 1 < sw) {
                    value = (row[sx * 3 + c] + row[(sx + 1) * 3 + c] + below[sx * 3 + c] + below[(sx + 1) * 3 + c]) / 4;
                } else {
                    value = (row[sx * 3 + c] + below[sx * 3 + c]) / 2;
                }
                dst[x * 3 + c] = uchar(value);
            }
        }
    }
    return out;
}

QPainterPath RoundRectPath(const QRectF& rect, qreal radiusX, qreal radiusY)
{
    QPainterPath path;
    // The arc box is twice the radius, clamped to the rectangle. Example: radius 10 on a rectangle
    // 6 wide gives a 6-wide box. A zero radius on either axis falls back to a plain rectangle.
    const qreal dx = qBound<qreal>(0, radiusX * 2, rect.width());
    const qreal dy = qBound<qreal>(0, radiusY * 2, rect.height());
    if (dx <= 0 || dy <= 0) {
        path.addRect(rect);
        return path;
    }
    // Clockwise on screen from the top-left arc, as the arcs start at 180,
    // 270, 0 and 90 degrees.
    path.arcMoveTo(QRectF(rect.left(), rect.top(), dx, dy), 180);
    path.arcTo(QRectF(rect.left(), rect.top(), dx, dy), 180, -90);
    path.arcTo(QRectF(rect.right() - dx, rect.top(), dx, dy), 90, -90);
    path.arcTo(QRectF(rect.right() - dx, rect.bottom() - dy, dx, dy), 0, -90);
    path.arcTo(QRectF(rect.left(), rect.bottom() - dy, dx, dy), 270, -90);
    path.closeSubpath();
    return path;
}

QSize MeasureText(const QString& text, const QFont& font)
{
    const QFontMetrics metrics(font);
    // The extra pixel each way leaves room for glyphs that overhang their advance.
    return {metrics.horizontalAdvance(text) + 1, metrics.height() + 1};
}

QSize MeasureText(const QString& text, const QString& fontName, int pointSize, int styleBits)
{
    QFont font(fontName, pointSize);
    font.setBold(styleBits & kFontBold);
    font.setItalic(styleBits & kFontItalic);
    font.setUnderline(styleBits & kFontUnderline);
    font.setStrikeOut(styleBits & kFontStrikeOut);
    return MeasureText(text, font);
}

QString StripHotKey(const QString& caption)
{
    QString out;
    out.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        // "&&" yields one "&", and "&F" yields "F". The check below stops the second "&" of a pair
        // from being added again. A trailing "&" is dropped.
        if (caption[i] == QLatin1Char('&')) {
            if (i + 1 < caption.size() && caption[i + 1] == QLatin1Char('&'))
                out += QLatin1Char('&');
            ++i;
            if (i < caption.size() && caption[i] != QLatin1Char('&'))
                out += caption[i];
            continue;
        }
        out += caption[i];
    }
    return out;
}

}  // namespace zeph
