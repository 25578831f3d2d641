/*
 * Implements the skinned push button: it reads its colours and corner radii from the skin, keeps
 * pressed, released, hovered and focused looks in the StateFlags bits, and turns mouse, Space,
 * Enter, Escape and hot-key input into Click, which emits OnClick only while the button is enabled
 * and visible. Enter and Escape reach the button from anywhere in its window through window
 * shortcuts made when Default or Cancel is set; while any skinned button holds the focus, Enter
 * goes to that button instead. PaintContent draws the picture from the current flags.
 */
#include "SkinButton.h"

#include "SkinDraw.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QShortcut>
#include <QShortcutEvent>

namespace zeph {

TSkinButton::TSkinButton(QWidget* owner, const QString& skinFile) : TSkinControl(owner, skinFile)
{
    setFocusPolicy(Qt::StrongFocus);
    // Hover is tracked by MouseMove and MouseLeft through kHovered rather than Qt's hover events.
    setAttribute(Qt::WA_Hover, false);
    ReloadSkin();
}

void TSkinButton::LoadSkin()
{
    const auto skin = Skin();
    // Corners rounder than half the button change nothing; the bound keeps
    // the focus mark's radius arithmetic within range.
    RadiusWidth = qBound(0, skin->Number(QStringLiteral("RadiusWidth")), 256);
    RadiusHeight = qBound(0, skin->Number(QStringLiteral("RadiusHeight")), 256);
    BorderColor = SkinColor(QStringLiteral("BorderColor"));
    TopColor = SkinColor(QStringLiteral("TopColor"));
    BottomColor = SkinColor(QStringLiteral("BottomColor"));
    FocusBound = SkinColor(QStringLiteral("FocusBound"));
    TopColorHover = SkinColor(QStringLiteral("TopColorHover"));
    BottomColorHover = SkinColor(QStringLiteral("BottomColorHover"));
    OffsetColor = SkinColor(QStringLiteral("OffsetColor"));
}

void TSkinButton::SetCaption(const QString& caption)
{
    caption_ = caption;
    // The old shortcut id is handed back so it can be replaced; the new id, 0 when none, is what
    // event() matches. updateGeometry follows because sizeHint depends on the caption.
    mnemonicId_ = RegrabMnemonic(mnemonicId_, caption);
    updateGeometry();
    update();
}

void TSkinButton::SetDefault(bool value)
{
    default_ = value;
    updateShortcuts();
    update();
}

void TSkinButton::SetCancel(bool value)
{
    cancel_ = value;
    updateShortcuts();
}

// Calling it again only adds missing shortcuts or deletes unwanted ones, so SetDefault and
// SetCancel may be called any number of times.
void TSkinButton::updateShortcuts()
{
    // The form's Enter and Escape keys reach the button through window
    // shortcuts; a focused skinned button takes Enter itself (see event()).
    const auto make = [this](QShortcut*& shortcut, bool wanted, Qt::Key key) {
        if (wanted && !shortcut) {
            shortcut = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WindowShortcut);
            shortcut->setAutoRepeat(false);
            connect(shortcut, &QShortcut::activated, this, [this, key] {
                const bool enter = key != Qt::Key_Escape;
                // The default shortcut clicks only if IsDefaultNow, so while another skinned
                // button has the focus it stays quiet.
                if (enter ? IsDefaultNow() : cancel_)
                    Click();
            });
            // An ambiguous activation, as when two buttons in one window bind the same key, is
            // treated as a plain one, and the button's own condition still decides.
            connect(shortcut, &QShortcut::activatedAmbiguously, shortcut, &QShortcut::activated);
        } else if (!wanted && shortcut) {
            delete shortcut;
            shortcut = nullptr;
        }
    };
    make(returnShortcut_, default_, Qt::Key_Return);
    make(enterShortcut_, default_, Qt::Key_Enter);
    make(escapeShortcut_, cancel_, Qt::Key_Escape);
}

// Example: focus on another TSkinButton gives false even for the default button; focus on this
// button gives true even if it is not the default; focus on any other widget gives default_.
bool TSkinButton::IsDefaultNow() const
{
    const QWidget* focus = window() ? window()->focusWidget() : nullptr;
    if (focus && qobject_cast<const TSkinButton*>(focus) && focus->hasFocus())
        return focus == this;
    return default_;
}

bool TSkinButton::canAct() const { return isEnabled() && isVisible(); }

void TSkinButton::Click()
{
    if (!canAct())
        return;
    Q_EMIT OnClick();
}

// Repaints only when the flag byte actually changes.
void TSkinButton::setFlag(uint8_t flag, bool on)
{
    const uint8_t before = StateFlags;
    StateFlags = on ? uint8_t(StateFlags | flag) : uint8_t(StateFlags & ~flag);
    if (StateFlags != before)
        update();
}

void TSkinButton::SetPressed(bool pressed)
{
    // The released bit is always set to the opposite of the pressed bit.
    setFlag(kPressed, pressed);
    setFlag(kReleased, !pressed);
}

bool TSkinButton::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Shortcut: {
        auto* shortcut = static_cast<QShortcutEvent*>(event);
        // An id of 0 means no hot key is registered, so it never matches.
        if (shortcut->shortcutId() == mnemonicId_ && mnemonicId_) {
            Click();
            return true;
        }
        break;
    }
    case QEvent::ShortcutOverride: {
        // While this button has the focus, Enter belongs to it, not to the
        // form's default button.
        auto* key = static_cast<QKeyEvent*>(event);
        // Accepting the override makes Qt deliver the key to keyPressEvent instead of firing the
        // window's Enter shortcut.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
            event->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return TSkinControl::event(event);
}

void TSkinButton::keyPressEvent(QKeyEvent* event)
{
    // The keypad modifier is ignored, so keypad Enter counts as plain Enter.
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain) {
        if (IsDefaultNow())
            Click();
        return;
    }
    if (event->key() == Qt::Key_Escape && plain && cancel_) {
        Click();
        return;
    }
    // Space only shows the pressed look; the click comes on release. Auto-repeats are ignored so
    // holding Space does not flicker.
    if (event->key() == Qt::Key_Space && plain) {
        if (!event->isAutoRepeat()) {
            setFlag(kReleased, false);
            setFlag(kPressed, true);
        }
        return;
    }
    TSkinControl::keyPressEvent(event);
}

void TSkinButton::keyReleaseEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        // While the mouse holds the button, releasing Space does not click; a check button stays
        // drawn pressed after the click.
        if (!captured_ && IsPressed()) {
            if (!CheckButton)
                SetPressed(false);
            Click();
        }
        return;
    }
    TSkinControl::keyReleaseEvent(event);
}

void TSkinButton::MouseDown(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    captured_ = true;
    // Skipped when the button already shows pressed and not released, as a latched check button
    // does.
    if (!(IsPressed() && !(StateFlags & kReleased))) {
        setFlag(kReleased, false);
        setFlag(kPressed, true);
    }
}

void TSkinButton::MouseMove(QMouseEvent* event)
{
    const bool inside = rect().contains(event->position().toPoint());
    // While the mouse is held, the pressed look follows the pointer in and out of the button.
    if (captured_)
        setFlag(kPressed, inside);
    setFlag(kHovered, inside);
}

void TSkinButton::MouseUp(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !captured_)
        return;
    captured_ = false;
    const bool inside = rect().contains(event->position().toPoint());
    if (!inside)
        setFlag(kHovered, false);
    // A click needs both the press and the release inside; a check button stays pressed
    // afterwards.
    if (IsPressed() && inside) {
        if (!CheckButton)
            SetPressed(false);
        Click();
    } else if (!inside) {
        // Released outside: no click, and the normal picture comes back.
        SetPressed(false);
    }
}

void TSkinButton::MouseLeft()
{
    // While captured, hover stays until MouseUp decides it.
    if (!captured_)
        setFlag(kHovered, false);
    TSkinControl::MouseLeft();
}

void TSkinButton::FocusGained() { setFlag(kFocused, true); }

void TSkinButton::FocusLost() { setFlag(kFocused, false); }

QSize TSkinButton::sizeHint() const
{
    const QSize text = MeasureText(StripHotKey(caption_), font());
    // At least 75 by 25; text 40 by 15 gives 75 by 25, text 60 by 18 gives 84 by 28.
    return {qMax(75, text.width() + 24), qMax(25, text.height() + 10)};
}

void TSkinButton::PaintContent(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF client = QRectF(rect());
    // Hairlines sit on pixel centres so that they stay one pixel wide.
    const QRectF outlineRect = client.adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath outline = RoundRectPath(outlineRect, RadiusWidth, RadiusHeight);
    // The focus outline sits 2 pixels inside the border with radii 2 smaller, never below 0.
    const QPainterPath focusPath = RoundRectPath(outlineRect.adjusted(2, 2, -2, -2), qMax(0, RadiusWidth - 2),
                                                 qMax(0, RadiusHeight - 2));
    const bool pressed = IsPressed();
    const bool hovered = StateFlags & kHovered;
    QLinearGradient gradient(client.topLeft(), client.bottomLeft());
    // Pressed swaps the gradient ends so the button looks sunken.
    if (pressed) {
        gradient.setColorAt(0, BottomColor);
        gradient.setColorAt(1, TopColor);
    } else if (hovered) {
        gradient.setColorAt(0, TopColorHover);
        gradient.setColorAt(1, BottomColorHover);
    } else {
        gradient.setColorAt(0, TopColor);
        gradient.setColorAt(1, BottomColor);
    }
    painter.fillPath(outline, gradient);
    if (OffsetColor.alpha() > 0) {
        painter.setPen(QPen(OffsetColor, 1));
        // The offset line falls one pixel down-right normally and up-left when pressed; a fully
        // transparent OffsetColor skips it.
        painter.drawPath(outline.translated(pressed ? -1 : 1, pressed ? -1 : 1));
    }
    painter.setPen(QPen(BorderColor, 1));
    painter.drawPath(outline);
    if (StateFlags & kFocused) {
        painter.setPen(QPen(FocusBound, 1));
        painter.drawPath(focusPath);
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    const QColor text = isEnabled() ? SkinPalette().Color(QStringLiteral("ButtonText"), Qt::black)
                                    : DisabledTextColor();
    painter.setPen(text);
    painter.setFont(font());
    // Measured on the stripped caption, less one pixel each way, then centred: a 75-wide button
    // with a 41-wide caption gives width 40 and x = 17.
    const QSize size = MeasureText(StripHotKey(caption_), font()) - QSize(1, 1);
    const QRect box((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    // The caption with its mark is drawn under TextShowMnemonic, so the hot-key letter is
    // underlined instead of showing the mark.
    painter.drawText(box, Qt::AlignCenter | Qt::TextShowMnemonic, caption_);
}

}  // namespace zeph
