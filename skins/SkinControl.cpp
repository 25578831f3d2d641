/*
 * Provides the base behaviour that every skinned control shares: skin lookup, a paint pipeline,
 * mouse and focus forwarding, and hover tracking. Skin values come from the engine singleton,
 * keyed by skinFile_. When the engine signals a skin change, the path is rewritten and ReloadSkin
 * calls the subclass's LoadSkin, then repaints. Each Qt mouse event records the global position,
 * calls the virtual hook and then emits the matching signal. A 100 ms timer runs only while the
 * control is hovered, and uses the last known position to catch a leave that Qt never delivered.
 */
#include "SkinControl.h"

#include "SkinDraw.h"

#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>

namespace zeph {

TSkinControl::TSkinControl(QWidget* owner, const QString& skinFile) : QWidget(owner), skinFile_(skinFile)
{
    InstallSkinAccessibility();
    setMouseTracking(true);
    hoverTimer_.setInterval(100);
    connect(&hoverTimer_, &QTimer::timeout, this, &TSkinControl::HoverTimerTick);
    connect(&TSkinEngine::Instance(), &TSkinEngine::SkinChanged, this, &TSkinControl::skinChanged);
}

TSkinControl::~TSkinControl() = default;

void TSkinControl::SetSkinFile(const QString& path)
{
    skinFile_ = path;
    ReloadSkin();
}

void TSkinControl::SetTransparent(bool transparent)
{
    transparent_ = transparent;
    update();
}

void TSkinControl::ReloadSkin()
{
    LoadSkin();
    updateGeometry();
    update();
}

void TSkinControl::skinChanged(const QString& oldFolder, const QString& newFolder)
{
    // Only the folder prefix is swapped. Example: "/a/old/X.skin" with old "/a/old" and new
    // "/b/new" becomes "/b/new/X.skin". A file outside the old folder keeps its path but is still
    // reloaded.
    if (skinFile_.startsWith(oldFolder))
        skinFile_ = newFolder + skinFile_.mid(oldFolder.size());
    ReloadSkin();
}

std::shared_ptr<const TSkinReader> TSkinControl::Skin() const
{
    return TSkinEngine::Instance().Reader(skinFile_);
}

TSkinImage TSkinControl::SkinImage(const QString& key) const { return TSkinEngine::Instance().Image(skinFile_, key); }

QColor TSkinControl::SkinColor(const QString& key) const { return ArgbColor(Skin()->Number(key)); }

int TSkinControl::SkinNumber(const QString& key, int fallback) const { return Skin()->Number(key, fallback); }

QColor TSkinControl::FontColor() const
{
    return SkinPalette().Color(QStringLiteral("TextColor"), palette().color(QPalette::WindowText));
}

QColor TSkinControl::DisabledTextColor() const
{
    return SkinPalette().Color(QStringLiteral("DisabledText"), QColor(0xC0, 0xC0, 0xC0));
}

void TSkinControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A transparent control skips the background step and draws its content straight over the
    // parent's pixels. The OnPaint listeners draw last, on top.
    if (!transparent_)
        CopyBackground(painter);
    PaintContent(painter);
    Q_EMIT OnPaint(painter);
}

void TSkinControl::setHovered(bool hovered)
{
    // Setting the same state twice does nothing, so the timer is started and stopped only on real
    // changes.
    if (hovered == Hovered)
        return;
    Hovered = hovered;
    if (hovered)
        hoverTimer_.start();
    else
        hoverTimer_.stop();
}

void TSkinControl::HoverTimerTick()
{
    if (!Hovered) {
        hoverTimer_.stop();
        return;
    }
    // While the control or its parent is hidden the tick changes nothing and the timer keeps
    // running.
    if (!isVisible() || (parentWidget() && !parentWidget()->isVisible()))
        return;
    // lastGlobal_ is mapped again on each tick, so a control that moved under a still mouse is
    // judged correctly.
    if (!ContainsPoint(mapFromGlobal(lastGlobal_))) {
        setHovered(false);
        MouseLeft();
    }
}

void TSkinControl::enterEvent(QEnterEvent* event)
{
    lastGlobal_ = event->globalPosition().toPoint();
    setHovered(true);
    Q_EMIT OnMouseEnter();
}

void TSkinControl::leaveEvent(QEvent*)
{
    // MouseLeft fires only if the control was hovered, so a timer tick that already handled the
    // leave is not followed by a second call.
    const bool was = Hovered;
    setHovered(false);
    if (was)
        MouseLeft();
}

void TSkinControl::mousePressEvent(QMouseEvent* event)
{
    lastGlobal_ = event->globalPosition().toPoint();
    MouseDown(event);
    Q_EMIT OnMouseDown(event);
}

void TSkinControl::mouseMoveEvent(QMouseEvent* event)
{
    lastGlobal_ = event->globalPosition().toPoint();
    // Every move inside marks the control hovered (an enter may be missed).
    if (!Hovered && rect().contains(event->position().toPoint()))
        setHovered(true);
    MouseMove(event);
    Q_EMIT OnMouseMove(event);
}

void TSkinControl::mouseReleaseEvent(QMouseEvent* event)
{
    lastGlobal_ = event->globalPosition().toPoint();
    MouseUp(event);
    Q_EMIT OnMouseUp(event);
}

void TSkinControl::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    FocusGained();
}

void TSkinControl::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    FocusLost();
}

void TSkinControl::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Q_EMIT OnResize();
}

void TSkinControl::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange)
        update();
}

int TSkinControl::RegrabMnemonic(int previous, const QString& caption)
{
    // The old shortcut is released first, so changing the caption never leaves two shortcuts
    // registered.
    if (previous)
        releaseShortcut(previous);
    const QKeySequence mnemonic = QKeySequence::mnemonic(caption);
    return mnemonic.isEmpty() ? 0 : grabShortcut(mnemonic);
}

}  // namespace zeph
