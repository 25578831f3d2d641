/*
 * Implements the skinned check box: a box picture from a four-cell image followed by the caption.
 * A mouse release inside the control, Space, Enter and the caption's hot key each flip the state
 * through Toggle and emit OnClick, while SetChecked emits OnCheckChanged only on a real change.
 * The cell drawn follows the checked and hovered states.
 */
#include "SkinCheckBox.h"

#include "SkinDraw.h"

#include <QKeyEvent>
#include <QPainter>
#include <QShortcutEvent>

namespace zeph {

TSkinCheckBox::TSkinCheckBox(QWidget* owner, const QString& skinFile) : TSkinControl(owner, skinFile)
{
    setFocusPolicy(Qt::StrongFocus);
    ReloadSkin();
}

void TSkinCheckBox::LoadSkin()
{
    BoxImage = SkinImage(QStringLiteral("BoxImage"));
    FocusBound = SkinColor(QStringLiteral("FocusBound"));
    BackColor = SkinColor(QStringLiteral("BackColor"));
}

void TSkinCheckBox::SetCaption(const QString& caption)
{
    caption_ = caption;
    mnemonicId_ = RegrabMnemonic(mnemonicId_, caption);
    updateGeometry();
    update();
}

void TSkinCheckBox::SetChecked(bool checked)
{
    // Setting the same value again neither repaints nor emits OnCheckChanged.
    if (checked == checked_)
        return;
    checked_ = checked;
    update();
    Q_EMIT OnCheckChanged();
}

QSize TSkinCheckBox::sizeHint() const
{
    const QSize text = MeasureText(StripHotKey(caption_), font());
    const QSize box = BoxImage.CellSize(4);
    // Box width, a 3-pixel gap, the caption and 2 more pixels; the height is the taller of the box
    // and the caption plus 2.
    return {box.width() + 3 + text.width() + 2, qMax(box.height(), text.height() + 2)};
}

bool TSkinCheckBox::event(QEvent* event)
{
    if (event->type() == QEvent::Shortcut && mnemonicId_
        && static_cast<QShortcutEvent*>(event)->shortcutId() == mnemonicId_) {
        // A disabled box still swallows its hot key without acting.
        if (isEnabled()) {
            setFocus(Qt::ShortcutFocusReason);
            Toggle();
            Q_EMIT OnClick();
        }
        return true;
    }
    if (event->type() == QEvent::ShortcutOverride) {
        // Enter toggles the focused box instead of pressing the default button.
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
            event->accept();
            return true;
        }
    }
    return TSkinControl::event(event);
}

void TSkinCheckBox::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)
        && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // Auto-repeats are ignored so holding the key flips the state only once.
        if (!event->isAutoRepeat()) {
            Toggle();
            Q_EMIT OnClick();
        }
        return;
    }
    TSkinControl::keyPressEvent(event);
}

void TSkinCheckBox::MouseDown(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    down_ = true;
}

// Repaints so the hover picture follows the pointer.
void TSkinCheckBox::MouseMove(QMouseEvent*) { update(); }

void TSkinCheckBox::MouseUp(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !down_)
        return;
    down_ = false;
    // down_ ensures the press began here; a release outside cancels the toggle.
    if (rect().contains(event->position().toPoint())) {
        Toggle();
        Q_EMIT OnClick();
    }
}

void TSkinCheckBox::MouseLeft()
{
    update();
    TSkinControl::MouseLeft();
}

// Fills with BackColor instead of copying what lies behind the control.
void TSkinCheckBox::CopyBackground(QPainter& painter) { painter.fillRect(rect(), BackColor); }

void TSkinCheckBox::PaintContent(QPainter& painter)
{
    const QSize box = BoxImage.CellSize(4);
    // Cells are 0 unchecked, 1 unchecked and hovered, 2 checked, 3 checked and hovered.
    const int picture = (checked_ ? 2 : 0) + (Hovered ? 1 : 0);
    BoxImage.Draw(painter, QPointF(0, (height() - box.height()) / 2), picture, 4);

    const QString plain = StripHotKey(caption_);
    const QSize text = MeasureText(plain, font()) - QSize(1, 1);
    const int x = box.width() + 3;
    const int y = (height() - text.height()) / 2;
    painter.setFont(font());
    painter.setPen(isEnabled() ? FontColor() : DisabledTextColor());
    painter.drawText(QRect(x, y, text.width(), text.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic,
                     caption_);
    if (hasFocus()) {
        // A dotted mark around the caption: caption width + 2 by height + 1,
        // starting one pixel above it.
        QPen pen(FocusBound, 1, Qt::DotLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The 0.5 offsets put the dotted line on pixel centres so it stays one pixel wide.
        painter.drawRect(QRectF(x - 1 + 0.5, y - 1 + 0.5, text.width() + 2 - 1, text.height() + 1 - 1));
    }
}

}  // namespace zeph
