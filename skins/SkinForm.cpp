/*
 * A top-level window that takes its frame pictures from a skin file, sizes its margins from them
 * and paints edges, corners, title band, logo, caption and frame buttons itself, leaving the
 * client area to PaintClientArea. LoadSkin is the hub: the constructor, SetSkinFile and the
 * engine's SkinChanged signal all call it, and it recomputes frame measures, the frameless flag,
 * corner masks, button places, minimum size and shape in that order. HitTest turns a point into a
 * frame part; the mouse handlers use it to start platform moves and resizes or drive their own,
 * and to track hover and press on the three buttons. Corners are either blended with alpha on a
 * compositing desktop or cut by a mask built from their opaque pixels.
 */
#include "SkinForm.h"

#include "SkinControl.h"
#include "SkinDraw.h"
#include "SkinEngine.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#ifdef ZEPH_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace zeph {

// Wayland counts as compositing; on X11 the answer is whether any client owns the
// compositing-manager selection of screen 0; every other platform, and X11 in a build without XCB,
// counts as not compositing.
bool IsCompositingDesktop()
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")))
        return true;
#ifdef ZEPH_HAVE_XCB
    if (platform == QLatin1String("xcb")) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* c = x11 ? x11->connection() : nullptr;
        if (!c)
            return false;
        // A compositing manager owns the selection _NET_WM_CM_S<screen>.
        const QByteArray name = "_NET_WM_CM_S0";
        // only_if_exists is 1, so a server that never had the atom answers XCB_ATOM_NONE instead
        // of creating it, which the next test reads as no compositor.
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.constData()), nullptr);
        if (!atom)
            return false;
        bool owned = false;
        if (atom->atom != XCB_ATOM_NONE) {
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_WINDOW_NONE;
            // XCB replies belong to the caller and are released with free.
            free(owner);
        }
        free(atom);
        return owned;
    }
#endif
    return false;
}

TSkinForm::TSkinForm(QWidget* owner, const QString& skinFile) : QWidget(owner, Qt::Window), skinFile_(skinFile)
{
    InstallSkinAccessibility();
    setMouseTracking(true);
    // Antialiased corners need a compositor; elsewhere a mask cuts them.
    translucent_ = IsCompositingDesktop();
    setAttribute(Qt::WA_TranslucentBackground, translucent_);
    connect(&TSkinEngine::Instance(), &TSkinEngine::SkinChanged, this, &TSkinForm::skinChanged);
    // Runs last, after translucent_ is set, because updateShape reads it while building the first
    // shape.
    LoadSkin();
}

TSkinForm::~TSkinForm() = default;

void TSkinForm::SetSkinFile(const QString& path)
{
    skinFile_ = path;
    LoadSkin();
}

void TSkinForm::skinChanged(const QString& oldFolder, const QString& newFolder)
{
    // A file inside the old skin folder moves to the same relative path in the new one, e.g.
    // ".../Skins/US/Form.skin" becomes ".../Skins/Dark/Form.skin"; a file elsewhere keeps its path
    // and is only reloaded.
    if (skinFile_.startsWith(oldFolder))
        skinFile_ = newFolder + skinFile_.mid(oldFolder.size());
    LoadSkin();
}

void TSkinForm::LoadSkin()
{
    TSkinEngine& engine = TSkinEngine::Instance();
    const auto image = [&](const char* key) { return engine.Image(skinFile_, QLatin1String(key)); };
    Corner = image("FormCorner");
    LeftEdge = image("FormLeft");
    TopEdge = image("FormTop");
    RightEdge = image("FormRight");
    BottomEdge = image("FormBottom");
    TitleBand = image("FormTitle");
    Logo = image("FormLogo");
    MinButton = image("MinImage");
    MaxButton = image("MaxImage");
    RestoreButton = image("NormalImage");
    CloseButton = image("CloseImage");

    const bool skinned = HasSkinnedFrame();
    if (skinned) {
        // PaintFrame tiles each edge picture as one of two cells (active, inactive); side widths
        // take half the picture width while heights are used whole. E.g. a 12-pixel FormLeft gives
        // LeftWidth 6, and a 30-pixel top edge plus a 20-pixel band gives TopHeight 50.
        LeftWidth = qBound(0, LeftEdge.Width() / 2, kMaxEdge);
        RightWidth = qBound(0, RightEdge.Width() / 2, kMaxEdge);
        BottomHeight = qBound(0, BottomEdge.Height(), kMaxEdge);
        TopHeight = qBound(0, TopEdge.Height() + TitleBand.Height(), kMaxTop);
    } else {
        LeftWidth = TopHeight = RightWidth = BottomHeight = 0;
    }
    // Button rectangles are recomputed below, so a hover or press from the old skin is dropped.
    ButtonState = bsNone;
    Pressed = false;

    // Without "FormTop" the platform keeps drawing the frame.
    const bool frameless = windowFlags().testFlag(Qt::FramelessWindowHint);
    // Qt hides a window whose flags change, so flags are touched only when the skinned state
    // flips, and the window is shown again only if it was visible.
    if (frameless != skinned) {
        const bool visible = isVisible();
        setWindowFlag(Qt::FramelessWindowHint, skinned);
        if (visible)
            show();
    }
    // The margins keep layouts and child widgets inside the client area.
    setContentsMargins(LeftWidth, TopHeight, RightWidth, BottomHeight);

    // Masks depend only on the corner picture, so they are built once per load; updateShape just
    // translates them on each resize.
    for (int k = 0; k < 4; ++k)
        cornerMasks_[k] = cornerRegion(k);
    placeButtons();
    // Room for the frame, its buttons and a sliver of client.
    const int buttons = skinned ? width() - MinRect.left() + 10 : 0;
    const QSize frameMinimum(qMax(LeftWidth + RightWidth + 1, skinned ? buttons + Logo.Width() + 25 : 0),
                             TopHeight + BottomHeight + 1);
    // expandedTo only ever raises the caller's minimum.
    setMinimumSize(minimumSize().expandedTo(frameMinimum));
    updateShape();
    update();
    Q_EMIT SkinLoaded();
}

QRect TSkinForm::GetClientRect() const
{
    // qMax keeps each side at zero when the window is smaller than its frame.
    return {0, 0, qMax(0, width() - LeftWidth - RightWidth), qMax(0, height() - TopHeight - BottomHeight)};
}

QRect TSkinForm::ClientArea() const { return GetClientRect().translated(LeftWidth, TopHeight); }

void TSkinForm::SetBorderIcons(bool systemMenu, bool minimize, bool maximize)
{
    systemMenu_ = systemMenu;
    minimize_ = minimize;
    maximize_ = maximize;
    setWindowFlag(Qt::WindowMinimizeButtonHint, minimize);
    setWindowFlag(Qt::WindowMaximizeButtonHint, maximize);
    // These flags serve a platform-drawn frame; the skinned frame reads the three fields in
    // PaintButtons and HitTest.
    setWindowFlag(Qt::WindowCloseButtonHint, systemMenu);
    update();
}

void TSkinForm::placeButtons()
{
    if (TopEdge.IsNull()) {
        CloseRect = MaxRect = MinRect = QRect();
        return;
    }
    // Each button picture holds three cells (normal, hover, pressed), so a button is a third of
    // its picture wide. Buttons sit 10 pixels from the right edge with 2-pixel gaps, centred in
    // the top edge plus title band: a 60 by 20 close picture and a 50-pixel top give a 20 by 20
    // rectangle at (W - 30, 15).
    const QSize close(CloseButton.Width() / 3, CloseButton.Height());
    const int top = (TopEdge.Height() + TitleBand.Height() - close.height()) / 2;
    CloseRect = QRect(width() - 10 - close.width(), top, close.width(), close.height());
    MaxRect = CloseRect.translated(-(MaxButton.Width() / 3 + 2), 0);
    MinRect = MaxRect.translated(-(MinButton.Width() / 3 + 2), 0);
}

TSkinForm::THitArea TSkinForm::HitTest(const QPoint& p) const
{
    if (TopEdge.IsNull())
        return htNowhere;
    const int W = width();
    const int H = height();
    const int T = TopEdge.Height();
    const auto in = [&p](int l, int t, int r, int b) { return p.x() >= l && p.x() < r && p.y() >= t && p.y() < b; };
    // Buttons are tested first and count only while their icon is on; minimise and maximise also
    // need the system menu. The order below settles overlaps: with LeftWidth 6, TopHeight 50 and T
    // 30, (3, 40) is htTopLeft, (3, 60) htLeft, (100, 10) htTop and (100, 40) htCaption. Bottom
    // corner grips reach 10 pixels further in than the side border.
    if (minimize_ && systemMenu_ && MinRect.contains(p))
        return htMinButton;
    if (maximize_ && systemMenu_ && MaxRect.contains(p))
        return htMaxButton;
    if (systemMenu_ && CloseRect.contains(p))
        return htCloseButton;
    if (in(0, 0, LeftWidth, TopHeight))
        return htTopLeft;
    if (in(0, H - BottomHeight, LeftWidth + 10, H))
        return htBottomLeft;
    if (in(W - RightWidth, 0, W, TopHeight))
        return htTopRight;
    if (in(W - RightWidth - 10, H - BottomHeight, W, H))
        return htBottomRight;
    if (in(0, T, LeftWidth, H - BottomHeight))
        return htLeft;
    if (in(LeftWidth, 0, W - RightWidth, T))
        return htTop;
    if (in(W - RightWidth, T, W, H - BottomHeight))
        return htRight;
    if (in(LeftWidth, H - BottomHeight, W - RightWidth, H))
        return htBottom;
    if (in(0, 0, W, TopHeight))
        return htCaption;
    if (in(LeftWidth, TopHeight, W - RightWidth, H - BottomHeight))
        return htClient;
    return htNowhere;
}

QRegion TSkinForm::cornerRegion(int k) const
{
    // The corner picture holds eight cells; the mask uses cell k of the active set, in the order
    // top-left, top-right, bottom-right, bottom-left.
    const QSize cell = Corner.CellSize(8);
    if (cell.isEmpty())
        return {};
    // Opaque pixels of the active corner picture, within the window's
    // rounded rectangle (corner ellipses 5 by 5).
    QImage mask(cell, QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    QPainter p(&mask);
    // A rectangle twice the cell, shifted left for the right corners and up for the bottom ones,
    // puts its rounded corner on the cell's matching corner.
    const QRect big(k == 1 || k == 2 ? -cell.width() : 0, k >= 2 ? -cell.height() : 0, cell.width() * 2,
                    cell.height() * 2);
    QPainterPath round;
    round.addRoundedRect(QRectF(big), 2.5, 2.5);
    p.fillPath(round, Qt::black);
    // DestinationIn keeps the rounded shape only where the corner picture is opaque; the alpha is
    // then thresholded into a one-bit bitmap for the region.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, Corner.Base().copy(k * cell.width(), 0, cell.width(), cell.height()));
    p.end();
    return QRegion(QBitmap::fromImage(mask.createAlphaMask(Qt::ThresholdAlphaDither)));
}

void TSkinForm::updateShape()
{
    // No mask is needed when the platform draws the frame, a compositor blends the corners, or the
    // window is maximised or full screen; a mask is cleared only if one is set.
    if (!HasSkinnedFrame() || translucent_ || isMaximized() || isFullScreen()) {
        FrameRegion = QRegion();
        if (!mask().isEmpty())
            clearMask();
        return;
    }
    const QSize cell = Corner.CellSize(8);
    const int W = width();
    const int H = height();
    QRegion region(0, 0, W, H);
    if (!cell.isEmpty()) {
        // Each corner cell is cut from the full rectangle and replaced by its opaque pixels, so
        // only the rounded corners are removed.
        const QPoint at[4] = {{0, 0}, {W - cell.width(), 0}, {W - cell.width(), H - cell.height()}, {0, H - cell.height()}};
        for (int k = 0; k < 4; ++k) {
            region -= QRegion(QRect(at[k], cell));
            region += cornerMasks_[k].translated(at[k]);
        }
    }
    FrameRegion = region;
    // Platforms without window shapes (offscreen, minimal) warn on every try.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        setMask(region);
}

void TSkinForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Buttons follow the right edge and the shape follows the size, so both are rebuilt on every
    // resize.
    placeButtons();
    updateShape();
    update();
}

void TSkinForm::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        const bool active = isActiveWindow();
        // Repaints only when activation actually flips, since an inactive frame draws the other
        // set of cells.
        if (active != Active) {
            Active = active;
            update();
        }
    } else if (event->type() == QEvent::WindowStateChange) {
        // Maximising or restoring turns the mask on or off and swaps the maximise and restore
        // pictures.
        updateShape();
        update();
    }
}

void TSkinForm::PaintClientArea(QPainter& painter)
{
    const QColor window = SkinPalette().Color(QStringLiteral("WindowColor"), palette().color(QPalette::Window));
    painter.fillRect(QRect(QPoint(0, 0), GetClientRect().size()), window);
}

void TSkinForm::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor window = SkinPalette().Color(QStringLiteral("WindowColor"), palette().color(QPalette::Window));
    if (translucent_ && HasSkinnedFrame() && !isMaximized() && !isFullScreen()) {
        // Source mode clears the whole window to transparent so that the corners' transparent
        // pixels show the desktop; SourceOver is restored so the frame then blends.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        // Square corners: what the pictures leave transparent is window.
        painter.fillRect(rect(), window);
    }
    PaintFrame(painter);
    painter.save();
    // Translating and clipping let PaintClientArea work from (0, 0) without drawing over the
    // frame; save and restore keep both from leaking into later painting.
    painter.translate(LeftWidth, TopHeight);
    painter.setClipRect(QRect(QPoint(0, 0), GetClientRect().size()));
    PaintClientArea(painter);
    painter.restore();
}

void TSkinForm::PaintFrame(QPainter& painter)
{
    if (!HasSkinnedFrame())
        return;
    const int W = width();
    const int H = height();
    const int T = TopEdge.Height();
    // Edge pictures use cell 0 while active and cell 1 while inactive.
    const int half = Active ? 0 : 1;
    const int middle = W - RightWidth - LeftWidth;
    const QSize cell = Corner.CellSize(8);
    // The corners own their cells: edges never show through a corner's
    // transparent pixels.
    painter.save();
    if (!cell.isEmpty()) {
        QRegion edges(rect());
        edges -= QRegion(0, 0, cell.width(), cell.height());
        edges -= QRegion(W - cell.width(), 0, cell.width(), cell.height());
        edges -= QRegion(W - cell.width(), H - cell.height(), cell.width(), cell.height());
        edges -= QRegion(0, H - cell.height(), cell.width(), cell.height());
        painter.setClipRegion(edges, Qt::IntersectClip);
    }
    LeftEdge.Tile(painter, QRect(0, T, LeftWidth, H - BottomHeight - T), half, 2);
    TopEdge.Tile(painter, QRect(LeftWidth, 0, middle, T), half, 2);
    RightEdge.Tile(painter, QRect(W - RightWidth, T, RightWidth, H - T), half, 2);
    BottomEdge.Tile(painter, QRect(LeftWidth, H - BottomHeight, middle, BottomHeight), half, 2);
    TitleBand.Tile(painter, QRect(LeftWidth, T, middle, TopHeight - T), half, 2);
    painter.restore();

    // Corner cells 0 to 3 are the active set and 4 to 7 the inactive one.
    const int set = Active ? 0 : 4;
    Corner.Draw(painter, QPointF(0, 0), set + 0, 8);
    Corner.Draw(painter, QPointF(W - cell.width(), 0), set + 1, 8);
    Corner.Draw(painter, QPointF(W - cell.width(), H - cell.height()), set + 2, 8);
    Corner.Draw(painter, QPointF(0, H - cell.height()), set + 3, 8);

    // E.g. TopHeight 50, T 30 and a 32-pixel logo put the logo at (10, 24).
    Logo.Draw(painter, QPointF(10, (TopHeight + T - Logo.Height()) / 2));

    // The caption, cut short before the frame buttons.
    const int x = Logo.Width() + 15;
    // The caption runs from 15 pixels past the logo to 6 pixels short of the minimise rectangle,
    // or of the right border when there are no buttons, and is skipped when no room is left.
    const int right = (MinRect.isValid() ? MinRect.left() : W - RightWidth) - 6;
    if (right > x) {
        painter.setFont(font());
        painter.setPen(SkinPalette().Color(QStringLiteral("CaptionColor"), QColor::fromRgba(0xFF66667E)));
        const QFontMetrics metrics(font());
        const QString caption = metrics.elidedText(windowTitle(), Qt::ElideRight, right - x);
        painter.drawText(QRect(x, 12, right - x, metrics.height()), Qt::AlignLeft | Qt::AlignTop, caption);
    }
    PaintButtons(painter);
}

void TSkinForm::PaintButtons(QPainter& painter)
{
    // Maps the state to a cell: the button's hover value gives 1, its pressed value (hover + 1)
    // gives 2, anything else 0; bsMaxPressed draws the maximise button's cell 2 and cell 0 for the
    // others.
    const auto picture = [this](uint8_t hover) {
        return ButtonState == hover ? 1 : ButtonState == hover + 1 ? 2 : 0;
    };
    if (minimize_)
        MinButton.DrawInto(painter, MinRect, picture(bsMinHover), 3);
    if (maximize_)
        (isMaximized() ? RestoreButton : MaxButton).DrawInto(painter, MaxRect, picture(bsMaxHover), 3);
    if (systemMenu_)
        CloseButton.DrawInto(painter, CloseRect, picture(bsCloseHover), 3);
}

void TSkinForm::setButtonState(uint8_t state)
{
    if (state == ButtonState)
        return;
    ButtonState = state;
    // Only the button strip is repainted.
    update(MinRect.united(MaxRect).united(CloseRect));
}

void TSkinForm::toggleMaximized()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

namespace {

Qt::Edges edgesOf(TSkinForm::THitArea area)
{
    switch (area) {
    case TSkinForm::htLeft: return Qt::LeftEdge;
    case TSkinForm::htRight: return Qt::RightEdge;
    case TSkinForm::htTop: return Qt::TopEdge;
    case TSkinForm::htBottom: return Qt::BottomEdge;
    case TSkinForm::htTopLeft: return Qt::TopEdge | Qt::LeftEdge;
    case TSkinForm::htTopRight: return Qt::TopEdge | Qt::RightEdge;
    case TSkinForm::htBottomLeft: return Qt::BottomEdge | Qt::LeftEdge;
    case TSkinForm::htBottomRight: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
    }
}

Qt::CursorShape cursorOf(Qt::Edges edges)
{
    if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge))
        return Qt::SizeFDiagCursor;
    if (edges == (Qt::TopEdge | Qt::RightEdge) || edges == (Qt::BottomEdge | Qt::LeftEdge))
        return Qt::SizeBDiagCursor;
    if (edges & (Qt::LeftEdge | Qt::RightEdge))
        return Qt::SizeHorCursor;
    if (edges & (Qt::TopEdge | Qt::BottomEdge))
        return Qt::SizeVerCursor;
    return Qt::ArrowCursor;
}

// Non-button areas give bsNone, which is 0, so the result also serves as a test in
// mousePressEvent.
uint8_t hoverValue(TSkinForm::THitArea area)
{
    switch (area) {
    case TSkinForm::htMinButton: return TSkinForm::bsMinHover;
    case TSkinForm::htMaxButton: return TSkinForm::bsMaxHover;
    case TSkinForm::htCloseButton: return TSkinForm::bsCloseHover;
    default: return TSkinForm::bsNone;
    }
}

}  // namespace

void TSkinForm::mousePressEvent(QMouseEvent* event)
{
    const THitArea area = HitTest(event->position().toPoint());
    // Other buttons, the client area and points off the frame get the default handling.
    if (event->button() != Qt::LeftButton || area == htNowhere || area == htClient) {
        QWidget::mousePressEvent(event);
        return;
    }
    // A frame button press only marks the button; its action waits for a release over the same
    // button.
    if (const uint8_t hover = hoverValue(area)) {
        Pressed = true;
        setButtonState(uint8_t(hover + 1));
        return;
    }
    const bool resizable = !isMaximized() && !isFullScreen();
    const Qt::Edges edges = edgesOf(area);
    QWindow* window = windowHandle();
    // The platform's own move or resize is tried first; only when it refuses does the form drag
    // itself. An edge press on a maximised or full-screen window does nothing, while the caption
    // can still be dragged.
    if (area == htCaption) {
        if (window && window->startSystemMove())
            return;
        drag_ = dragMove;
    } else if (edges && resizable) {
        if (window && window->startSystemResize(edges))
            return;
        drag_ = dragResize;
        dragEdges_ = edges;
    } else {
        return;
    }
    dragStartGlobal_ = event->globalPosition().toPoint();
    dragStartGeometry_ = geometry();
    dragStartPos_ = pos();
}

void TSkinForm::mouseMoveEvent(QMouseEvent* event)
{
    // Both drags work from the press position, so rounding does not accumulate between moves.
    const QPoint delta = event->globalPosition().toPoint() - dragStartGlobal_;
    if (drag_ == dragMove) {
        move(dragStartPos_ + delta);
        return;
    }
    if (drag_ == dragResize) {
        QRect g = dragStartGeometry_;
        const QSize minimum = minimumSize();
        // Each moved edge stops where the size reaches the minimum; QRect's right is left + width
        // - 1, hence the ±1. E.g. left 100, right 499, minimum width 157, dragged 300 to the
        // right: the left edge stops at 343.
        if (dragEdges_ & Qt::LeftEdge)
            g.setLeft(qMin(g.left() + delta.x(), g.right() + 1 - minimum.width()));
        if (dragEdges_ & Qt::RightEdge)
            g.setRight(qMax(g.right() + delta.x(), g.left() + minimum.width() - 1));
        if (dragEdges_ & Qt::TopEdge)
            g.setTop(qMin(g.top() + delta.y(), g.bottom() + 1 - minimum.height()));
        if (dragEdges_ & Qt::BottomEdge)
            g.setBottom(qMax(g.bottom() + delta.y(), g.top() + minimum.height() - 1));
        setGeometry(g);
        return;
    }
    const THitArea area = HitTest(event->position().toPoint());
    // Cursor shapes change only while no button is held, and a maximised window shows no resize
    // cursors.
    if (!(event->buttons() & Qt::LeftButton)) {
        const Qt::Edges edges = isMaximized() ? Qt::Edges() : edgesOf(area);
        if (edges)
            setCursor(cursorOf(edges));
        else
            unsetCursor();
    }
    const uint8_t hover = hoverValue(area);
    uint8_t state = ButtonState;
    // Over a button with no press, it shows hover. With a press, leaving its button drops the
    // state to that button's hover value, and returning restores the pressed value; a press on
    // minimise then moved over close leaves bsMinHover, so close never lights.
    if (hover && (!Pressed || state == bsNone || state == hover)) {
        // A press only follows the button where it began.
        state = Pressed ? uint8_t(hover + 1) : hover;
    } else if (Pressed) {
        if (state == bsMinPressed || state == bsMaxPressed || state == bsClosePressed)
            state = uint8_t(state - 1);
    } else if (state == bsMinHover || state == bsMaxHover || state == bsCloseHover) {
        state = bsNone;
    }
    setButtonState(state);
}

void TSkinForm::mouseReleaseEvent(QMouseEvent* event)
{
    // A release that ends the form's own drag is swallowed.
    if (drag_ != dragNone) {
        drag_ = dragNone;
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const THitArea area = HitTest(event->position().toPoint());
    const uint8_t state = ButtonState;
    // The state is read before the reset, so the action runs only on release over the button still
    // shown pressed; pressing close and releasing elsewhere closes nothing.
    Pressed = false;
    setButtonState(bsNone);
    if (area == htMinButton && state == bsMinPressed)
        showMinimized();
    else if (area == htMaxButton && state == bsMaxPressed)
        toggleMaximized();
    else if (area == htCloseButton && state == bsClosePressed)
        close();
}

void TSkinForm::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A caption double-click toggles maximising only while the maximise icon is on.
    if (event->button() == Qt::LeftButton && HitTest(event->position().toPoint()) == htCaption && maximize_) {
        toggleMaximized();
        return;
    }
    // A second press on a frame button is an ordinary press.
    mousePressEvent(event);
}

void TSkinForm::leaveEvent(QEvent* event)
{
    // Stands in for the frame's hover timer: leaving clears a hover, while a
    // held press waits for its release (the window keeps the mouse).
    QWidget::leaveEvent(event);
    if (!Pressed)
        setButtonState(bsNone);
}

}  // namespace zeph
