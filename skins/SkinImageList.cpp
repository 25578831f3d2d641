/*
 * Keeps skin images in a list addressed by index, plus an animated variant that shows its frames
 * in turn on a transparent child widget laid over a target widget. A 100 ms timer advances the
 * frame and the overlay repaints the current one; visibility, rectangle and target changes all
 * reposition it through place.
 */
#include "SkinImageList.h"

#include <QPainter>

namespace zeph {

int TSkinImageList::Add(const TSkinImage& image)
{
    images_.push_back(image);
    return Count() - 1;
}

TSkinImage TSkinImageList::Get(int index) const { return IsValidIndex(index) ? images_[size_t(index)] : TSkinImage(); }

// Scales the painter's opacity by `opacity` for this one draw and restores it afterwards; invalid
// indexes draw nothing.
void TSkinImageList::DrawWithAttributes(QPainter& painter, int index, qreal opacity, int x, int y) const
{
    if (!IsValidIndex(index))
        return;
    const qreal before = painter.opacity();
    painter.setOpacity(before * opacity);
    images_[size_t(index)].Draw(painter, QPointF(x, y));
    painter.setOpacity(before);
}

class TAnimatedImageList::TOverlay : public QWidget {
public:
    TOverlay(QWidget* parent, TAnimatedImageList& list) : QWidget(parent), list_(list)
    {
        // Mouse events pass through to the target and no background is painted, so only the frame
        // appears.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (list_.shown_ < 0 || !list_.visible_)
            return;
        QPainter painter(this);
        list_.Draw(painter, list_.shown_, 0, 0);
    }

private:
    TAnimatedImageList& list_;
};

TAnimatedImageList::TAnimatedImageList(QObject* parent) : QObject(parent)
{
    timer_.setInterval(100);
    connect(&timer_, &QTimer::timeout, this, &TAnimatedImageList::Tick);
}

TAnimatedImageList::~TAnimatedImageList()
{
    if (overlay_)
        delete overlay_.data();
}

// Any existing overlay is deleted before a new one is made as a child of the new target; a null
// target leaves none.
void TAnimatedImageList::SetTarget(QWidget* target)
{
    if (overlay_)
        delete overlay_.data();
    target_ = target;
    if (target) {
        overlay_ = new TOverlay(target, *this);
        place();
    }
}

void TAnimatedImageList::place()
{
    if (!overlay_)
        return;
    overlay_->setGeometry(rect_);
    // Hidden while not visible or when the rectangle is empty; raised above the target's other
    // children.
    overlay_->setVisible(visible_ && !rect_.isEmpty());
    overlay_->raise();
    overlay_->update();
}

// Nothing is shown until the first tick, 100 ms later.
void TAnimatedImageList::Start()
{
    frame_ = 0;
    running_ = true;
    timer_.start();
}

void TAnimatedImageList::Stop()
{
    running_ = false;
    timer_.stop();
    shown_ = -1;
    place();
}

void TAnimatedImageList::SetVisible(bool visible)
{
    visible_ = visible;
    if (visible && running_) {
        timer_.start();
    } else if (!visible) {
        // Hiding stops the timer but keeps running_, so showing again resumes the animation.
        timer_.stop();
    }
    place();
}

void TAnimatedImageList::SetRect(const QRect& rect)
{
    rect_ = rect;
    place();
}

void TAnimatedImageList::Tick()
{
    if (Count() == 0)
        return;
    // Wraps around: with 3 images, the shown frame goes 0, 1, 2, 0.
    if (frame_ >= Count())
        frame_ = 0;
    shown_ = frame_;
    if (overlay_ && visible_)
        overlay_->update();
    ++frame_;
}

}  // namespace zeph
