// A skin picture with its optional "Key@2x" twin: measures stay in logical
// pixels, and painting picks the sharpest source for the device it draws on.
#pragma once

#include <QHash>
#include <QImage>
#include <QPixmap>

#include <memory>

class QPainter;
class QPaintDevice;

namespace zeph {

class TSkinReader;

// The device pixel ratio a painter draws at (1 for plain images).
qreal PainterRatio(const QPainter& painter);

class TSkinImage {
public:
    TSkinImage() = default;
    // `hiRes` is kept only when it is exactly twice `base` in both directions.
    explicit TSkinImage(QImage base, QImage hiRes = {});

    // Reads `key` and "key@2x" from a skin file; a picture that cannot be
    // decoded stays null and `warning` says why (empty when all is well).
    static TSkinImage Load(const TSkinReader& reader, const QString& key, QString* warning = nullptr);

    bool IsNull() const { return !d_; }
    int Width() const { return d_ ? d_->Base.width() : 0; }
    int Height() const { return d_ ? d_->Base.height() : 0; }
    QSize Size() const { return {Width(), Height()}; }
    bool HasHiRes() const { return d_ && !d_->HiRes.isNull(); }
    QImage Base() const { return d_ ? d_->Base : QImage(); }
    QImage HiRes() const { return d_ ? d_->HiRes : QImage(); }

    // Cell (col, row) of a strip of `cols` x `rows` equal pictures, for a
    // device pixel ratio: the 1x picture at ratio 1, the @2x picture at 2,
    // the @2x picture scaled once (and cached) at other ratios above 1. The
    // pixmap carries its ratio, so it paints at its logical size.
    QPixmap Cell(qreal ratio, int col = 0, int cols = 1, int row = 0, int rows = 1) const;
    QSize CellSize(int cols = 1, int rows = 1) const;

    // Draws a cell at its logical size with its top left at `at`.
    void Draw(QPainter& painter, QPointF at, int col = 0, int cols = 1, int row = 0, int rows = 1) const;
    // Draws a cell stretched into `target` (logical pixels).
    void DrawInto(QPainter& painter, const QRectF& target, int col = 0, int cols = 1, int row = 0, int rows = 1) const;
    // Fills `target` with the cell as a texture starting at target's top left.
    void Tile(QPainter& painter, const QRect& target, int col = 0, int cols = 1, int row = 0, int rows = 1) const;

private:
    struct TData {
        QImage Base;
        QImage HiRes;
        mutable QHash<quint64, QPixmap> Cells;
    };
    std::shared_ptr<TData> d_;
};

}  // namespace zeph
