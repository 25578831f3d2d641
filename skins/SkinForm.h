// A frameless top-level window that draws its own frame from "Form.skin":
// edges, corners, title band, logo, caption and the three frame buttons,
// with hit-testing so that the window still moves and resizes.
#pragma once

#include "SkinImage.h"

#include <QRegion>
#include <QWidget>

#include <cstdint>

namespace zeph {

class TSkinForm : public QWidget {
    Q_OBJECT
public:
    enum THitArea {
        htNowhere,
        htClient,
        htCaption,
        htLeft,
        htRight,
        htTop,
        htBottom,
        htTopLeft,
        htTopRight,
        htBottomLeft,
        htBottomRight,
        htMinButton,
        htMaxButton,
        htCloseButton,
    };
    // ButtonState values
    enum : uint8_t { bsNone, bsMinHover, bsMinPressed, bsMaxHover, bsMaxPressed, bsCloseHover, bsClosePressed };

    // Frame measures larger than these are clamped, so that a skin cannot
    // leave a window without room for its client.
    static constexpr int kMaxEdge = 64;
    static constexpr int kMaxTop = 160;

    TSkinForm(QWidget* owner, const QString& skinFile);
    ~TSkinForm() override;

    QString SkinFile() const { return skinFile_; }
    void SetSkinFile(const QString& path);

    // The client rectangle: (0, 0, W - LeftWidth - RightWidth, H - TopHeight - BottomHeight), never negative.
    QRect GetClientRect() const;
    // The same, in window coordinates.
    QRect ClientArea() const;
    // Which part of the frame a point (window coordinates) is on; htNowhere
    // for everything when the skin has no "FormTop".
    THitArea HitTest(const QPoint& point) const;
    // The skin draws the frame (it has "FormTop"); otherwise the platform does.
    bool HasSkinnedFrame() const { return !TopEdge.IsNull(); }
    // Rounded corners are painted with alpha (true) or cut by a mask.
    bool UsesTranslucentCorners() const { return translucent_; }

    // The border icons: system menu (close), minimise, maximise.
    bool SystemMenu() const { return systemMenu_; }
    bool Minimize() const { return minimize_; }
    bool Maximize() const { return maximize_; }
    void SetBorderIcons(bool systemMenu, bool minimize, bool maximize);

    bool Active = false;
    TSkinImage Corner, LeftEdge, TopEdge, RightEdge, BottomEdge, TitleBand, Logo;
    TSkinImage MinButton, MaxButton, RestoreButton, CloseButton;
    int LeftWidth = 0, TopHeight = 0, RightWidth = 0, BottomHeight = 0;
    QRect CloseRect, MaxRect, MinRect;
    uint8_t ButtonState = bsNone;
    bool Pressed = false;
    // The window's shape where corners are cut by a mask (empty otherwise).
    QRegion FrameRegion;

Q_SIGNALS:
    void SkinLoaded();

protected:
    virtual void LoadSkin();
    // Paints the client area (window coordinates are translated so that the
    // client's top left is 0, 0); the base fills it with the window colour.
    virtual void PaintClientArea(QPainter& painter);

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

    void PaintFrame(QPainter& painter);
    void PaintButtons(QPainter& painter);

private:
    void skinChanged(const QString& oldFolder, const QString& newFolder);
    void placeButtons();
    void updateShape();
    void setButtonState(uint8_t state);
    void toggleMaximized();
    QRegion cornerRegion(int k) const;

    QString skinFile_;
    bool systemMenu_ = true;
    bool minimize_ = true;
    bool maximize_ = true;
    bool translucent_ = false;
    QRegion cornerMasks_[4];
    // Moving or resizing by the form itself where the platform cannot.
    enum TDrag { dragNone, dragMove, dragResize };
    TDrag drag_ = dragNone;
    Qt::Edges dragEdges_;
    QPoint dragStartGlobal_;
    QRect dragStartGeometry_;
    QPoint dragStartPos_;
};

// True where a compositing manager draws the desktop, so that a window's
// translucent pixels blend with what is behind it.
bool IsCompositingDesktop();

}  // namespace zeph
