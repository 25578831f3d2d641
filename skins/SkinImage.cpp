/*
 * Holds a skin picture at 1x plus an optional twin exactly twice its size, with copies sharing one
 * data block. Load reads both from a skin file and reports problems as a warning string. Cell cuts
 * one cell of a strip for a given device pixel ratio and caches the resulting pixmap per ratio and
 * cell. Draw, DrawInto and Tile ask Cell for the painter's ratio and snap the target to whole
 * device pixels before painting.
 */
#include "SkinImage.h"

#include "SkinDecode.h"
#include "SkinDraw.h"

#include <QHash>
#include <QPainter>
#include <QPaintDevice>

#include <cmath>

namespace zeph {

// Falls back to 1 when the painter has no device.
qreal PainterRatio(const QPainter& painter)
{
    const QPaintDevice* device = painter.device();
    return device ? device->devicePixelRatioF() : 1.0;
}

TSkinImage::TSkinImage(QImage base, QImage hiRes)
{
    // A null base leaves d_ empty, so IsNull is true and every measure is 0.
    if (base.isNull())
        return;
    d_ = std::make_shared<TData>();
    // Ratios are reset to 1 so that sizes and copy coordinates are in pixels.
    base.setDevicePixelRatio(1.0);
    d_->Base = std::move(base);
    // A twin of any other size is dropped silently here; Load is what reports it.
    if (!hiRes.isNull() && hiRes.size() == d_->Base.size() * 2) {
        hiRes.setDevicePixelRatio(1.0);
        d_->HiRes = std::move(hiRes);
    }
}

TSkinImage TSkinImage::Load(const TSkinReader& reader, const QString& key, QString* warning)
{
    QString why;
    const TSkinEntry entry = reader.GetEntry(key);
    // A missing key is not an error: the result is a null image with an empty warning.
    if (entry.IsEmpty()) {
        if (warning)
            warning->clear();
        return {};
    }
    QImage base = LoadSkinImage(entry, &why);
    if (base.isNull()) {
        if (warning)
            *warning = QStringLiteral("%1: %2").arg(key, why);
        return {};
    }
    QImage hiRes;
    // A twin that fails to decode or has the wrong size is discarded with a warning, but the base
    // is still returned, e.g. "Btn@2x is 100x40, not twice 40x20".
    const TSkinEntry twin = reader.GetEntry(key + QStringLiteral("@2x"));
    if (!twin.IsEmpty()) {
        hiRes = LoadSkinImage(twin, &why);
        if (hiRes.isNull()) {
            why = QStringLiteral("%1@2x: %2").arg(key, why);
        } else if (hiRes.size() != base.size() * 2) {
            why = QStringLiteral("%1@2x is %2x%3, not twice %4x%5")
                      .arg(key)
                      .arg(hiRes.width())
                      .arg(hiRes.height())
                      .arg(base.width())
                      .arg(base.height());
            hiRes = {};
        } else {
            why.clear();
        }
    }
    if (warning)
        *warning = why;
    return TSkinImage(std::move(base), std::move(hiRes));
}

QSize TSkinImage::CellSize(int cols, int rows) const
{
    // Integer division drops leftover pixels: 100 pixels in 3 columns gives cells 33 wide.
    if (!d_ || cols <= 0 || rows <= 0)
        return {};
    return {Width() / cols, Height() / rows};
}

QPixmap TSkinImage::Cell(qreal ratio, int col, int cols, int row, int rows) const
{
    const QSize cell = CellSize(cols, rows);
    if (cell.isEmpty() || col < 0 || col >= cols || row < 0 || row >= rows)
        return {};
    // Ratios below 1 use the 1x picture.
    if (ratio < 1.0)
        ratio = 1.0;
    const bool useHiRes = ratio > 1.0 && HasHiRes();
    if (!useHiRes)
        ratio = ratio > 1.0 ? ratio : 1.0;
    // One 64-bit cache key: the ratio in hundredths in the top bits, then col, cols, row and rows
    // in 12 bits each, so ratios 1.5 and 2.0 are cached separately.
    const quint64 key = (quint64(std::lround(ratio * 100)) << 48) | (quint64(col) << 36) | (quint64(cols) << 24)
                        | (quint64(row) << 12) | quint64(rows);
    const auto it = d_->Cells.constFind(key);
    if (it != d_->Cells.constEnd())
        return *it;

    QPixmap pixmap;
    if (useHiRes) {
        const QImage source = d_->HiRes.copy(col * cell.width() * 2, row * cell.height() * 2, cell.width() * 2,
                                             cell.height() * 2);
        // At exactly 2 the twin's cell is used unscaled; at 1.5, for example, a 20×10 cell is
        // scaled from its 40×20 twin to 30×15.
        if (qFuzzyCompare(ratio, 2.0)) {
            pixmap = QPixmap::fromImage(source);
            pixmap.setDevicePixelRatio(2.0);
        } else {
            // Scaled once per ratio from the sharper source, then reused.
            const QSize target(qMax(1, int(std::lround(cell.width() * ratio))),
                               qMax(1, int(std::lround(cell.height() * ratio))));
            pixmap = QPixmap::fromImage(source.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
        }
    } else {
        // Without a twin, the 1x cell is returned at ratio 1 and the painter scales it.
        pixmap = QPixmap::fromImage(d_->Base.copy(col * cell.width(), row * cell.height(), cell.width(), cell.height()));
        pixmap.setDevicePixelRatio(1.0);
    }
    d_->Cells.insert(key, pixmap);
    return pixmap;
}

namespace {

// At fractional scales a picture placed at a whole logical pixel may start
// half-way into a device pixel and come out blurred: move it to the nearest
// device pixel (and give it exactly `pixels` device pixels when asked).
QRectF snapToDevice(const QPainter& painter, const QRectF& target, const QSize& pixels = QSize())
{
    const QTransform t = painter.deviceTransform();
    // Only translation and scaling are handled; rotated or sheared painters draw at the target as
    // given.
    if (t.type() > QTransform::TxScale || !t.isInvertible())
        return target;
    const QRectF d = t.mapRect(target);
    // Rounds edges in device space: at ratio 1.5 a left edge at logical 3 lies at device 4.5,
    // rounds to 5 and maps back to about 3.33.
    const QPointF topLeft(std::round(d.left()), std::round(d.top()));
    const QSizeF size = pixels.isValid() ? QSizeF(pixels)
                                         : QSizeF(std::round(d.right()) - topLeft.x(), std::round(d.bottom()) - topLeft.y());
    return t.inverted().mapRect(QRectF(topLeft, size));
}

}  // namespace

void TSkinImage::Draw(QPainter& painter, QPointF at, int col, int cols, int row, int rows) const
{
    const QSize cell = CellSize(cols, rows);
    DrawInto(painter, QRectF(at, QSizeF(cell)), col, cols, row, rows);
}

void TSkinImage::DrawInto(QPainter& painter, const QRectF& target, int col, int cols, int row, int rows) const
{
    const QPixmap pixmap = Cell(PainterRatio(painter), col, cols, row, rows);
    if (pixmap.isNull() || target.isEmpty())
        return;
    // At its own size a cell of the painter's ratio maps device pixel to
    // device pixel.
    const bool ownSize = target.size() == QSizeF(CellSize(cols, rows))
                         && qFuzzyCompare(pixmap.devicePixelRatio(), PainterRatio(painter));
    const QRectF place = snapToDevice(painter, target, ownSize ? pixmap.size() : QSize());
    painter.drawPixmap(place, pixmap, QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
}

void TSkinImage::Tile(QPainter& painter, const QRect& target, int col, int cols, int row, int rows) const
{
    const QPixmap pixmap = Cell(PainterRatio(painter), col, cols, row, rows);
    if (pixmap.isNull() || target.isEmpty())
        return;
    // Tiling starts from the snapped rectangle.
    const QRectF place = snapToDevice(painter, QRectF(target));
    TileImage(painter, pixmap, place);
}

}  // namespace zeph
