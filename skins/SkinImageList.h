// Image lists of skin pictures, and one that plays its pictures as an
// animation on a window.
#pragma once

#include "SkinImage.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace zeph {

class TSkinImageList {
public:
    // Indexes above this are never drawn.
    static constexpr int kMaxIndex = 255;

    // Stores a copy; returns its index.
    int Add(const TSkinImage& image);
    int Add(const QImage& image) { return Add(TSkinImage(image)); }
    int Count() const { return int(images_.size()); }
    bool IsValidIndex(int index) const { return index >= 0 && index < Count() && index <= kMaxIndex; }
    // The picture, or a null one for an invalid index.
    TSkinImage Get(int index) const;
    void Draw(QPainter& painter, int index, int x, int y) const { DrawWithAttributes(painter, index, 1.0, x, y); }
    // `opacity` stands for the image attributes (a colour matrix scaling alpha).
    void DrawWithAttributes(QPainter& painter, int index, qreal opacity, int x, int y) const;
    void Clear() { images_.clear(); }

private:
    std::vector<TSkinImage> images_;
};

// Plays its pictures one after another (100 ms each) in a rectangle of a
// target window, through a small child of that window.
class TAnimatedImageList : public QObject, public TSkinImageList {
    Q_OBJECT
public:
    explicit TAnimatedImageList(QObject* parent = nullptr);
    ~TAnimatedImageList() override;

    void SetTarget(QWidget* target);
    // Frame 0, timer on, running.
    void Start();
    void Stop();
    // When true and running, the timer runs and the current frame shows;
    // when false the timer stops and the area is cleared.
    void SetVisible(bool visible);
    void SetRect(const QRect& rect);
    // One 100 ms step; public so that tests step through frames.
    void Tick();

    int Frame() const { return frame_; }
    // The picture on screen now (-1 for none).
    int ShownFrame() const { return shown_; }
    bool Running() const { return running_; }
    bool Visible() const { return visible_; }
    bool TimerActive() const { return timer_.isActive(); }

private:
    class TOverlay;
    void place();

    QTimer timer_;
    QPointer<QWidget> target_;
    QPointer<TOverlay> overlay_;
    QRect rect_;
    int frame_ = 0;
    int shown_ = -1;
    bool visible_ = false;
    bool running_ = false;
};

}  // namespace zeph
