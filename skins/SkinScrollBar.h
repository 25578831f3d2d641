// A self-drawn scroll bar from "ScrollBar.skin": arrow pictures at both
// ends, a gradient track and a thumb (cut-corner with a grip, or round when
// the skin asks for it).
#pragma once

#include "SkinControl.h"

namespace zeph {

class TSkinScrollBar : public TSkinControl {
    Q_OBJECT
public:
    enum TSkinScrollBarType { stVertical, stHorizontal };
    // Parts; the first four are also the repeat parts.
    enum TPart { spFirstArrow = 0, spSecondArrow = 1, spTrackBefore = 2, spTrackAfter = 3, spThumb = 4 };
    static constexpr uint8_t kHovered = 2;
    static constexpr uint8_t kPressed = 8;

    explicit TSkinScrollBar(QWidget* owner = nullptr,
                            const QString& skinFile = zeph::SkinFile(QStringLiteral("ScrollBar.skin")));

    uint Max() const { return max_; }
    void SetMax(uint value);
    uint Min() const { return min_; }
    void SetMin(uint value);
    uint Position() const { return position_; }
    void SetPosition(uint value);
    TSkinScrollBarType ScrollBarType() const { return type_; }
    void SetScrollBarType(TSkinScrollBarType type);
    quint16 Step() const { return step_; }
    void SetStep(quint16 step);
    quint16 Page() const { return page_; }
    void SetPage(quint16 page);

    void StepBack();
    void StepForward();
    void PageBack();
    void PageForward();

    QRect PartRect(TPart part) const;
    uint8_t PartState(TPart part) const { return states_[part]; }
    QRect FirstArrowRect, SecondArrowRect, ThumbRect, TrackBeforeRect, TrackAfterRect;
    int ThumbLength = 0;
    int DragOffset = 0;
    int DragAnchor = 0;
    int RepeatPart = 0;
    bool Repeating = false;

    // One step of the 100 ms repeat; public so that tests drive it.
    void RepeatTimerTick();
    bool RepeatTimerActive() const { return repeatTimer_.isActive(); }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

    TSkinImage ArrowBox;
    QColor BorderColor, ThumbLeft, ThumbLeftHover, ThumbLeftDown, ThumbRight, ThumbRightHover, ThumbRightDown;
    QColor BKLeft, BKLeftDown, BKRight, BKRightDown;
    // Beyond the classic keys: a thumb inset by "ThumbMargin" across the bar
    // and rounded with "ThumbRadius" (no grip) when the radius is above 0.
    int ThumbMargin = 0;
    int ThumbRadius = 0;

Q_SIGNALS:
    void OnChange();
    void OnScroll();

protected:
    void LoadSkin() override;
    void PaintContent(QPainter& painter) override;
    void MouseLeft() override;
    void MouseDown(QMouseEvent* event) override;
    void MouseMove(QMouseEvent* event) override;
    void MouseUp(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    virtual void Changed();
    virtual void Scrolled();

private:
    void layout();
    void act(int part);
    int along(const QPoint& p) const { return type_ == stVertical ? p.y() : p.x(); }
    int length() const { return type_ == stVertical ? height() : width(); }
    int breadth() const { return type_ == stVertical ? width() : height(); }
    QRect barRect(int from, int size) const;
    int partAt(const QPoint& p) const;
    void setState(int part, uint8_t bits, bool on, bool& changed);
    void setPositionInternal(uint value);

    uint max_ = 100;
    uint min_ = 0;
    uint position_ = 0;
    TSkinScrollBarType type_ = stVertical;
    quint16 step_ = 0;
    quint16 page_ = 0;
    uint8_t states_[5] = {};
    bool captured_ = false;
    bool dragging_ = false;
    int pressedPart_ = -1;
    QPoint lastPoint_;
    QTimer repeatTimer_;
};

}  // namespace zeph
