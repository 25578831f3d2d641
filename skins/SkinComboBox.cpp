/*
 * Implements a combo box built from an edit part and a drop button, with its settings read from
 * the skin. The base constructor stores the skin file, and this constructor ends with ReloadSkin,
 * which calls LoadSkin to read the colours and sizes and then styles and lays out the inner
 * QLineEdit. Opening the list builds a fresh QMenu each time, tracked through a QPointer. Clicks,
 * Down, Alt+Down or F4 on the edit part go through the event filter into DropDown. Choosing an
 * item goes through SelectItem, which writes the text and emits OnSelectChange.
 */
#include "SkinComboBox.h"

#include "SkinDraw.h"
#include "SkinEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

namespace zeph {

TSkinComboBox::TSkinComboBox(QWidget* owner, const QString& skinFile)
    : TSkinControl(owner, skinFile), inner_(new QLineEdit(this))
{
    inner_->setFrame(false);
    inner_->installEventFilter(this);
    setFocusPolicy(Qt::StrongFocus);
    // Focus requests on the combo box pass to the edit part, so its focus changes reach the
    // filter, which repaints the focus border.
    setFocusProxy(inner_);
    connect(inner_, &QLineEdit::textChanged, this, [this] { Q_EMIT OnChange(); });
    ReloadSkin();
}

void TSkinComboBox::LoadSkin()
{
    BorderColor = SkinColor(QStringLiteral("BorderColor"));
    BackColor = SkinColor(QStringLiteral("BackColor"));
    // Values are clamped so that a bad skin cannot push the button or the corners past these
    // sizes. BoxWidth stays within 0 to 256 and Radius within 0 to 32.
    BoxWidth = qBound(0, SkinNumber(QStringLiteral("BoxWidth")), 256);
    Radius = qBound(0, SkinNumber(QStringLiteral("Radius")), 32);
    // A skin without FocusBound leaves an invalid colour, and PaintContent then keeps BorderColor
    // while the control has focus.
    FocusBound = Skin()->Contains(QStringLiteral("FocusBound")) ? SkinColor(QStringLiteral("FocusBound")) : QColor();
    styleInner();
    layoutInner();
}

void TSkinComboBox::styleInner() { StyleInnerEdit(inner_, BackColor, Transparent(), FontColor(), DisabledTextColor()); }

QString TSkinComboBox::Text() const { return inner_->text(); }

void TSkinComboBox::SetText(const QString& text) { inner_->setText(text); }

void TSkinComboBox::SetReadonly(bool readonly)
{
    readonly_ = readonly;
    inner_->setReadOnly(readonly);
}

void TSkinComboBox::SetTransparent(bool transparent)
{
    TSkinControl::SetTransparent(transparent);
    styleInner();
}

void TSkinComboBox::SetAccessibleName(const QString& name)
{
    setAccessibleName(name);
    inner_->setAccessibleName(name);
}

QSize TSkinComboBox::sizeHint() const { return {180, qMax(20, inner_->fontMetrics().height() + 8)}; }

QRect TSkinComboBox::ButtonRect() const
{
    // BoxWidth wide at the right, from 1 below the top to 1 above the bottom.
    return {width() - 1 - BoxWidth, 1, BoxWidth, qMax(0, height() - 2)};
}

void TSkinComboBox::resizeEvent(QResizeEvent* event)
{
    TSkinControl::resizeEvent(event);
    layoutInner();
}

void TSkinComboBox::layoutInner()
{
    // The edit starts past the rounded corner and stops 5 pixels before the button. Example: at
    // width 180, BoxWidth 16 and Radius 0 it spans x 1 to 159, so it is 158 wide.
    const int left = qMax(1, Radius);
    const int right = width() - BoxWidth - 5;
    // The edit is one font line tall, vertically centred, and never taller than the client height
    // minus 2.
    const int h = qMax(0, qMin(inner_->fontMetrics().height(), height() - 2));
    inner_->setGeometry(left, (height() - h) / 2, qMax(0, right - left), h);
}

bool TSkinComboBox::IsDroppedDown() const { return popup_ && popup_->isVisible(); }

void TSkinComboBox::DropDown()
{
    if (!isEnabled())
        return;
    if (popup_)
        popup_->deleteLater();
    auto* menu = new QMenu(this);
    // When the menu closes it deletes itself, and popup_ (a QPointer) then reads null.
    // IsDroppedDown relies on this.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The list wears the skin's colours too.
    const TSkinPalette& skin = SkinPalette();
    QPalette pal = menu->palette();
    // Each skin colour falls back to the menu's own palette colour when the skin palette lacks
    // that key.
    const QColor surface = skin.Color(QStringLiteral("PageArea"), pal.color(QPalette::Window));
    pal.setColor(QPalette::Window, surface);
    pal.setColor(QPalette::Base, surface);
    pal.setColor(QPalette::WindowText, FontColor());
    pal.setColor(QPalette::Text, FontColor());
    pal.setColor(QPalette::ButtonText, FontColor());
    pal.setColor(QPalette::Highlight, skin.Color(QStringLiteral("SelectionColor"), pal.color(QPalette::Highlight)));
    pal.setColor(QPalette::HighlightedText,
                 skin.Color(QStringLiteral("SelectedText"), pal.color(QPalette::HighlightedText)));
    menu->setPalette(pal);
    // The list is at least as wide as the control.
    menu->setMinimumWidth(width());
    for (int i = 0; i < Items.size(); ++i) {
        QAction* action = menu->addAction(Items[i]);
        action->setIconVisibleInMenu(false);
        // Each action captures its own index, so choosing an action selects exactly that entry
        // even if Items changes later.
        connect(action, &QAction::triggered, this, [this, i] { SelectItem(i); });
    }
    popup_ = menu;
    // Asynchronous: the menu runs in the program's own event loop.
    menu->popup(mapToGlobal(QPoint(0, height())));
}

void TSkinComboBox::SelectItem(int index)
{
    // An index out of range is ignored, and nothing is emitted.
    if (index < 0 || index >= Items.size())
        return;
    inner_->setText(Items[index]);
    inner_->selectAll();
    if (popup_)
        popup_->close();
    Q_EMIT OnSelectChange();
}

void TSkinComboBox::MouseDown(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    inner_->setFocus(Qt::MouseFocusReason);
    // On a read-only combo box a click anywhere opens the list; otherwise only the button area
    // opens it.
    if (ButtonRect().contains(event->position().toPoint()) || readonly_)
        DropDown();
}

void TSkinComboBox::MouseMove(QMouseEvent* event)
{
    if (ButtonRect().contains(event->position().toPoint()))
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
}

bool TSkinComboBox::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == inner_) {
        switch (event->type()) {
        case QEvent::KeyPress: {
            auto* key = static_cast<QKeyEvent*>(event);
            // The keypad flag is masked off, so the Down arrow on the number pad counts as Down.
            const auto mods = key->modifiers() & ~Qt::KeypadModifier;
            if ((key->key() == Qt::Key_Down && (mods == Qt::NoModifier || mods == Qt::AltModifier))
                || (key->key() == Qt::Key_F4 && mods == Qt::NoModifier)) {
                DropDown();
                return true;
            }
            break;
        }
        case QEvent::MouseButtonPress:
            // A read-only edit swallows the left click so the text cursor does not move, and opens
            // the list instead.
            if (readonly_ && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                inner_->setFocus(Qt::MouseFocusReason);
                DropDown();
                return true;
            }
            break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            update();
            break;
        default:
            break;
        }
    }
    return TSkinControl::eventFilter(watched, event);
}

void TSkinComboBox::CopyBackground(QPainter& painter)
{
    // A rounded frame paints its own fill in PaintContent, so the square fill is drawn only when
    // Radius is 0. The corners outside the curve keep the parent's pixels.
    if (Radius == 0)
        painter.fillRect(rect(), BackColor);
}

void TSkinComboBox::PaintContent(QPainter& painter)
{
    const QRect button = ButtonRect();
    const QColor border = FocusBound.isValid() && inner_->hasFocus() ? FocusBound : BorderColor;
    if (Radius > 0) {
        PaintSkinFrame(painter, rect(), border, BackColor, Radius, !Transparent());
    } else {
        // The classic look: frame, button area and the strip between the
        // edit part and the button all in the border colour.
        const int editRight = width() - BoxWidth - 5;
        QRegion frame(rect());
        // The region is the whole rectangle minus the inside of the edit part, so the border
        // colour covers the frame, the gap and the button.
        frame -= QRegion(1, 1, qMax(0, editRight - 1), qMax(0, height() - 2));
        painter.save();
        painter.setClipRegion(frame);
        painter.fillRect(rect(), BorderColor);
        painter.restore();
    }
    const QColor arrow = SkinPalette().Color(QStringLiteral("ComboArrow"), Qt::black);
    // The arrow is a 5 by 3 triangle centred in the button. Example: for a button at x 163 and y
    // 1, 16 wide and 18 tall, the arrow starts at (168, 8).
    const int cx = button.left() + (button.width() - 5) / 2;
    const int cy = button.top() + (button.height() - 3) / 2;
    QPainterPath triangle;
    triangle.moveTo(cx, cy);
    triangle.lineTo(cx + 5, cy);
    triangle.lineTo(cx + 2.5, cy + 3);
    triangle.closeSubpath();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(triangle, isEnabled() ? arrow : DisabledTextColor());
    painter.restore();
}

}  // namespace zeph
