/*
 * Implements a skinned scroll bar. The setters clamp and store min, max and position, then
 * layout() rebuilds the five part rectangles from the widget size and position and signals through
 * Scrolled. Mouse handlers map points to parts through those rectangles and keep hover and press
 * bits per part in states_. A press either drags the thumb, turning pixel offsets back into a
 * position, or repeats the arrow or track action on a 100 ms timer while the cursor stays on the
 * pressed part. Painting reads the same rectangles and bits, and draws the horizontal bar as a
 * transposed vertical one.
 */
#include "SkinScrollBar.h"

#include "SkinDraw.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>

namespace zeph {

TSkinScrollBar::TSkinScrollBar(QWidget* owner, const QString& skinFile) : TSkinControl(owner, skinFile)
{
    setFocusPolicy(Qt::NoFocus);
    repeatTimer_.setInterval(100);
    connect(&repeatTimer_, &QTimer::timeout, this, &TSkinScrollBar::RepeatTimerTick);
    ReloadSkin();
    // Runs once at construction, so the part rectangles exist before the first paint or mouse
    // event.
    layout();
}

void TSkinScrollBar::LoadSkin()
{
    ArrowBox = SkinImage(QStringLiteral("ArrowBox"));
    BorderColor = SkinColor(QStringLiteral("BorderColor"));
    ThumbLeft = SkinColor(QStringLiteral("ThumbLeft"));
    ThumbLeftHover = SkinColor(QStringLiteral("ThumbLeftHover"));
    ThumbLeftDown = SkinColor(QStringLiteral("ThumbLeftDown"));
    ThumbRight = SkinColor(QStringLiteral("ThumbRight"));
    ThumbRightHover = SkinColor(QStringLiteral("ThumbRightHover"));
    ThumbRightDown = SkinColor(QStringLiteral("ThumbRightDown"));
    BKLeft = SkinColor(QStringLiteral("BKLeft"));
    BKLeftDown = SkinColor(QStringLiteral("BKLeftDown"));
    BKRight = SkinColor(QStringLiteral("BKRight"));
    BKRightDown = SkinColor(QStringLiteral("BKRightDown"));
    // Skin numbers outside 0..64 are pinned to that range.
    ThumbMargin = qBound(0, SkinNumber(QStringLiteral("ThumbMargin")), 64);
    ThumbRadius = qBound(0, SkinNumber(QStringLiteral("ThumbRadius")), 64);
}

void TSkinScrollBar::SetMax(uint value)
{
    // Together with SetMin this keeps min below max, so the range that layout divides by is at
    // least 1. With min 10, SetMax(10) is ignored.
    if (value == 0 || value <= min_ || value == max_)
        return;
    max_ = value;
    if (position_ > max_)
        position_ = max_;
    layout();
}

void TSkinScrollBar::SetMin(uint value)
{
    if (value >= max_ || value == min_)
        return;
    min_ = value;
    if (position_ < min_)
        position_ = min_;
    layout();
}

void TSkinScrollBar::SetPosition(uint value) { setPositionInternal(value); }

void TSkinScrollBar::setPositionInternal(uint value)
{
    value = qBound(min_, value, max_);
    if (value == position_)
        return;
    position_ = value;
    layout();
}

void TSkinScrollBar::SetScrollBarType(TSkinScrollBarType type)
{
    if (type == type_)
        return;
    type_ = type;
    layout();
}

void TSkinScrollBar::SetStep(quint16 step)
{
    // Step and page do not move the thumb, so they signal a change without running layout.
    step_ = step;
    Changed();
}

void TSkinScrollBar::SetPage(quint16 page)
{
    page_ = page;
    Changed();
}

void TSkinScrollBar::Changed()
{
    Q_EMIT OnChange();
    update();
}

void TSkinScrollBar::Scrolled()
{
    Q_EMIT OnScroll();
    Changed();
}

// Comparing before subtracting avoids an unsigned wrap below min: with position 3, min 0 and step
// 5, the result is min.
void TSkinScrollBar::StepBack() { setPositionInternal(position_ > min_ + step_ ? position_ - step_ : min_); }

void TSkinScrollBar::StepForward()
{
    // Signed 64-bit arithmetic: with max 100, position 98 and step 5, the difference is -3, so the
    // position stops at max.
    setPositionInternal(qint64(max_) - qint64(position_) - step_ < 0 ? max_ : position_ + step_);
}

void TSkinScrollBar::PageBack() { setPositionInternal(position_ > min_ + page_ ? position_ - page_ : min_); }

void TSkinScrollBar::PageForward()
{
    setPositionInternal(qint64(max_) - qint64(position_) - page_ < 0 ? max_ : position_ + page_);
}

QRect TSkinScrollBar::barRect(int from, int size) const
{
    return type_ == stVertical ? QRect(0, from, breadth(), size) : QRect(from, 0, size, breadth());
}

QRect TSkinScrollBar::PartRect(TPart part) const
{
    switch (part) {
    case spFirstArrow: return FirstArrowRect;
    case spSecondArrow: return SecondArrowRect;
    case spTrackBefore: return TrackBeforeRect;
    case spTrackAfter: return TrackAfterRect;
    case spThumb: return ThumbRect;
    }
    return {};
}

void TSkinScrollBar::layout()
{
    const int b = breadth();
    const int l = length();
    // The arrows are squares as wide as the bar, one at each end.
    FirstArrowRect = barRect(0, b);
    SecondArrowRect = barRect(l - b, b);
    const qint64 range = qint64(max_) - min_;
    const int track = l - 2 * b;
    const int minimum = type_ == stVertical ? 21 : 10;
    // The thumb shrinks as the range grows. A vertical bar 200 long and 17 wide has a track of
    // 166: range 100 gives a 66-pixel thumb, range 1000 gives the 21-pixel minimum.
    ThumbLength = int(qMax<qint64>(minimum, track - range));
    // A bar too short for its thumb keeps the thumb at the start.
    const qint64 free = qMax(0, track - ThumbLength);
    // Example: free 100, min 0, max 100, position 50 gives a thumb top of 17 + 50 = 67.
    const int thumbTop = b + int(free * (qint64(position_) - min_) / range);
    ThumbRect = barRect(thumbTop, ThumbLength);
    TrackBeforeRect = barRect(b, thumbTop - b);
    TrackAfterRect = barRect(thumbTop + ThumbLength, qMax(0, l - b - (thumbTop + ThumbLength)));
    // The thumb's pixel offset within the track, rounded rather than truncated. MouseMove starts
    // each drag step from this value.
    DragOffset = int(std::lround(double(l - 2 * b - ThumbLength) * double(qint64(position_) - min_) / double(range)));
    // Every change of position, bounds, type or size ends here, so OnScroll also fires on a
    // resize.
    Scrolled();
}

QSize TSkinScrollBar::minimumSizeHint() const
{
    // Both arrows and the thumb; nothing across the bar.
    const int minLength = 2 * breadth() + ThumbLength;
    // Zero across the bar leaves the breadth to the layout.
    return type_ == stVertical ? QSize(0, minLength) : QSize(minLength, 0);
}

QSize TSkinScrollBar::sizeHint() const
{
    return type_ == stVertical ? QSize(17, qMax(100, minimumSizeHint().height()))
                               : QSize(qMax(100, minimumSizeHint().width()), 17);
}

void TSkinScrollBar::resizeEvent(QResizeEvent* event)
{
    TSkinControl::resizeEvent(event);
    layout();
}

int TSkinScrollBar::partAt(const QPoint& p) const
{
    // Tested in the order of the bar.
    static const TPart order[] = {spFirstArrow, spTrackBefore, spThumb, spTrackAfter, spSecondArrow};
    for (TPart part : order) {
        if (PartRect(part).contains(p))
            return part;
    }
    // Points outside every part give -1, for example pixels past a very short bar.
    return -1;
}

void TSkinScrollBar::setState(int part, uint8_t bits, bool on, bool& changed)
{
    // changed only accumulates, so a single update call covers many parts.
    const uint8_t before = states_[part];
    states_[part] = on ? uint8_t(before | bits) : uint8_t(before & ~bits);
    changed = changed || states_[part] != before;
}

void TSkinScrollBar::act(int part)
{
    switch (part) {
    case spFirstArrow: StepBack(); break;
    case spSecondArrow: StepForward(); break;
    case spTrackBefore: PageBack(); break;
    case spTrackAfter: PageForward(); break;
    default: break;
    }
}

void TSkinScrollBar::MouseDown(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint p = event->position().toPoint();
    lastPoint_ = p;
    // While captured, MouseMove and MouseLeft keep following the press after the cursor leaves the
    // pressed part.
    captured_ = true;
    const int part = partAt(p);
    pressedPart_ = part;
    bool changed = false;
    if (part == spThumb) {
        DragAnchor = along(p);
        Repeating = false;
        dragging_ = true;
        setState(spThumb, kPressed, true, changed);
    } else if (part >= 0) {
        Repeating = true;
        RepeatPart = part;
        setState(part, kPressed, true, changed);
        // Acts once at once; the timer then repeats the action every 100 ms.
        act(part);
        repeatTimer_.start();
    }
    if (changed)
        update();
}

void TSkinScrollBar::RepeatTimerTick()
{
    if (!Repeating) {
        repeatTimer_.stop();
        return;
    }
    // The track parts shrink as the thumb moves: stop once the thumb has
    // reached the cursor.
    if (!PartRect(TPart(RepeatPart)).contains(lastPoint_)) {
        repeatTimer_.stop();
        return;
    }
    act(RepeatPart);
}

void TSkinScrollBar::MouseMove(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint();
    lastPoint_ = p;
    bool changed = false;
    if (captured_ && Repeating) {
        const bool inside = PartRect(TPart(RepeatPart)).contains(p);
        // The repeat restarts when the cursor returns to the pressed part.
        if (inside && !repeatTimer_.isActive())
            repeatTimer_.start();
        else if (!inside)
            repeatTimer_.stop();
        // The press follows only the part where it began.
        setState(RepeatPart, kPressed, inside, changed);
    } else if (captured_ && dragging_) {
        const int c = along(p);
        const int room = length() - 2 * breadth() - ThumbLength;
        // The current offset plus the cursor's movement since the anchor.
        const int offset = DragOffset + c - DragAnchor;
        const bool moved = c != DragAnchor;
        // The anchor follows only while the offset is within range. With room 100 and offset 100,
        // a move of +10 is clamped and the anchor stays, so the cursor must come back 10 pixels
        // before the thumb moves again.
        if (offset >= 0 && offset <= room)
            DragAnchor = c;
        DragOffset = qBound(0, offset, qMax(0, room));
        if (moved && room > 0) {
            const qint64 range = qint64(max_) - min_;
            // Maps pixels back to a value: room 100, range 1000 and offset 25 give min + 250. The
            // layout that follows rebuilds DragOffset from the new position.
            setPositionInternal(uint(min_ + std::llround(double(range) * DragOffset / room)));
        }
    }
    const int under = partAt(p);
    for (int part = 0; part < 5; ++part)
        setState(part, kHovered, part == under, changed);
    if (changed)
        update();
}

void TSkinScrollBar::MouseUp(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    captured_ = false;
    dragging_ = false;
    Repeating = false;
    pressedPart_ = -1;
    repeatTimer_.stop();
    bool changed = false;
    for (int part = 0; part < 5; ++part)
        setState(part, kPressed | kHovered, false, changed);
    if (changed)
        update();
}

void TSkinScrollBar::MouseLeft()
{
    // While captured, the bits stay set, so the pressed look lasts until the button is released.
    if (!captured_) {
        bool changed = false;
        for (int part = 0; part < 5; ++part)
            setState(part, kPressed | kHovered, false, changed);
        if (changed)
            update();
    }
    TSkinControl::MouseLeft();
}

void TSkinScrollBar::wheelEvent(QWheelEvent* event)
{
    // A notch is 120 units, and integer division drops partial notches: 240 gives two steps, 60
    // gives none.
    const int notches = event->angleDelta().y() / 120;
    for (int i = 0; i < qAbs(notches); ++i) {
        if (notches > 0)
            StepBack();
        else
            StepForward();
    }
    event->accept();
}

void TSkinScrollBar::PaintContent(QPainter& painter)
{
    // The horizontal bar is the vertical one seen in a mirror across the
    // diagonal: arrows, gradients and the thumb all turn with it.
    if (type_ == stHorizontal)
        painter.setTransform(QTransform(0, 1, 1, 0, 0, 0), true);
    const int w = breadth();
    const int h = length();
    const auto transposed = [this](const QRect& r) {
        // The stored rectangles are in widget coordinates, so for the horizontal bar they are
        // swapped to match the mirrored painter.
        return type_ == stVertical ? r : QRect(r.y(), r.x(), r.height(), r.width());
    };
    const auto column = [this](int part) {
        // Pressed wins over hovered: column 2 when pressed, 1 when hovered, 0 otherwise.
        return states_[part] & kPressed ? 2 : states_[part] & kHovered ? 1 : 0;
    };

    const QSize cell = ArrowBox.CellSize(3, 2);
    ArrowBox.Tile(painter, QRect(0, 0, w, w), column(spFirstArrow), 3, 0, 2);
    // Placed by its cell height, so the second arrow ends at the far end of the bar.
    ArrowBox.Draw(painter, QPointF(0, h - cell.height()), column(spSecondArrow), 3, 1, 2);

    for (int part : {spTrackBefore, spTrackAfter}) {
        const bool down = states_[part] & kPressed;
        GradientRect(painter, transposed(PartRect(TPart(part))), down ? BKLeftDown : BKLeft,
                     down ? BKRightDown : BKRight, false);
    }

    const QRect thumb = transposed(ThumbRect);
    const uint8_t s = states_[spThumb];
    const QColor left = s & kPressed ? ThumbLeftDown : s & kHovered ? ThumbLeftHover : ThumbLeft;
    const QColor right = s & kPressed ? ThumbRightDown : s & kHovered ? ThumbRightHover : ThumbRight;
    painter.save();
    if (ThumbRadius > 0) {
        // Inset by the margin across the bar and by 2 pixels along it.
        const QRectF capsule = QRectF(thumb).adjusted(ThumbMargin, 2, -ThumbMargin, -2);
        if (!capsule.isEmpty()) {
            // The radius is capped at half the width, so the ends stay fully round.
            const qreal radius = qMin<qreal>(ThumbRadius, capsule.width() / 2);
            painter.setRenderHint(QPainter::Antialiasing);
            QLinearGradient gradient(capsule.topLeft(), capsule.topRight());
            gradient.setColorAt(0, left);
            gradient.setColorAt(1, right);
            const QPainterPath path = RoundRectPath(capsule, radius, radius);
            painter.fillPath(path, gradient);
            if (BorderColor.alpha() > 0) {
                painter.setPen(QPen(BorderColor, 1));
                // The half-pixel inset puts the 1-pixel pen on pixel centres inside the fill.
                painter.drawPath(RoundRectPath(capsule.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius));
            }
        }
        painter.restore();
        return;
    }
    // The classic thumb: corners cut by one pixel, and a grip in the middle.
    const int l = thumb.left() + ThumbMargin;
    // right() is inclusive, so adding 1 gives the exclusive edge, matching b below.
    const int r = thumb.right() + 1 - ThumbMargin;
    const int t = thumb.top();
    const int b = thumb.bottom() + 1;
    QPainterPath path;
    path.moveTo(l + 1, t);
    path.lineTo(r - 2, t);
    path.lineTo(r - 1, t + 1);
    path.lineTo(r - 1, b - 2);
    path.lineTo(r - 2, b - 1);
    path.lineTo(l + 1, b - 1);
    path.lineTo(l, b - 2);
    path.lineTo(l, t + 1);
    path.closeSubpath();
    QLinearGradient gradient(QPointF(l, 0), QPointF(r, 0));
    gradient.setColorAt(0, left);
    gradient.setColorAt(1, right);
    painter.fillPath(path, gradient);
    painter.setPen(QPen(BorderColor, 1));
    // The half-pixel shift puts the 1-pixel outline and grip lines on pixel centres.
    painter.translate(0.5, 0.5);
    painter.drawPath(path);
    // The grip has three border-coloured lines at -3, -1 and +1 from the middle, each with a white
    // line one pixel above it.
    const int m = (t + b) / 2;
    for (int dy : {-3, -1, 1})
        painter.drawLine(l + 5, m + dy, r - 5, m + dy);
    painter.setPen(QPen(Qt::white, 1));
    for (int dy : {-4, -2, 0})
        painter.drawLine(l + 4, m + dy, r - 6, m + dy);
    painter.restore();
}

}  // namespace zeph
