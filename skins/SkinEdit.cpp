/*
 * Implements the skinned single-line edit and two helpers that the combo box shares.
 * PaintSkinFrame draws the antialiased rounded frame, and StyleInnerEdit copies the skin's colours
 * onto a frameless QLineEdit. TSkinEdit wraps one such QLineEdit as its focus proxy. Its
 * constructor ends with ReloadSkin, which reads colours and the radius, then restyles and
 * repositions the inner edit. Focus changes on the inner edit reach this control through the event
 * filter and trigger a repaint, so the border can switch to FocusBound.
 */
#include "SkinEdit.h"

#include "SkinDraw.h"

#include <QEvent>
#include <QLineEdit>
#include <QPainter>

namespace zeph {

void PaintSkinFrame(QPainter& painter, const QRect& client, const QColor& border, const QColor& back, int radius,
                    bool fillBack)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel pen on pixel centres, so the line stays crisp and
    // inside the client area.
    const QPainterPath outline = RoundRectPath(QRectF(client).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    if (fillBack)
        painter.fillPath(outline, back);
    painter.setPen(QPen(border, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(outline);
    painter.restore();
}

void StyleInnerEdit(QLineEdit* edit, const QColor& back, bool transparent, const QColor& text,
                    const QColor& disabledText)
{
    QPalette pal = edit->palette();
    // A transparent control gives the inner edit a transparent base, so the parent's pixels show
    // through behind the text.
    pal.setColor(QPalette::Base, transparent ? QColor(Qt::transparent) : back);
    pal.setColor(QPalette::Text, text);
    pal.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    pal.setColor(QPalette::Highlight, SkinPalette().Color(QStringLiteral("SelectionColor"), pal.color(QPalette::Highlight)));
    pal.setColor(QPalette::HighlightedText,
                 SkinPalette().Color(QStringLiteral("SelectedText"), pal.color(QPalette::HighlightedText)));
    edit->setPalette(pal);
    // The edit never paints its own background; whatever the outer control drew stays visible
    // behind it.
    edit->setAutoFillBackground(false);
}

TSkinEdit::TSkinEdit(QWidget* owner, const QString& skinFile)
    : TSkinControl(owner, skinFile), inner_(new QLineEdit(this))
{
    inner_->setFrame(false);
    inner_->installEventFilter(this);
    setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(inner_);
    // Input-method events are allowed on the outer widget too, since focus is proxied to the inner
    // edit.
    setAttribute(Qt::WA_InputMethodEnabled);
    connect(inner_, &QLineEdit::textChanged, this, [this] { Q_EMIT OnChange(); });
    ReloadSkin();
}

void TSkinEdit::LoadSkin()
{
    BorderColor = SkinColor(QStringLiteral("BorderColor"));
    BackColor = SkinColor(QStringLiteral("BackColor"));
    Radius = qBound(0, SkinNumber(QStringLiteral("Radius")), 32);
    const auto skin = Skin();
    FocusBound = skin->Contains(QStringLiteral("FocusBound")) ? SkinColor(QStringLiteral("FocusBound")) : QColor();
    styleInner();
    layoutInner();
}

void TSkinEdit::styleInner() { StyleInnerEdit(inner_, BackColor, Transparent(), FontColor(), DisabledTextColor()); }

QString TSkinEdit::Text() const { return inner_->text(); }

void TSkinEdit::SetText(const QString& text) { inner_->setText(text); }

void TSkinEdit::SetPasswordChar(QChar c)
{
    passwordChar_ = c;
    // A null character restores normal echo; any other character turns on Qt's password echo mode.
    inner_->setEchoMode(c.isNull() ? QLineEdit::Normal : QLineEdit::Password);
}

void TSkinEdit::SetBorderWidth(int width)
{
    // A negative width is stored as 0, and the inner edit is moved in or out to match.
    borderWidth_ = qMax(0, width);
    layoutInner();
    update();
}

void TSkinEdit::SetTransparent(bool transparent)
{
    TSkinControl::SetTransparent(transparent);
    styleInner();
}

void TSkinEdit::SetAccessibleName(const QString& name)
{
    setAccessibleName(name);
    inner_->setAccessibleName(name);
}

QSize TSkinEdit::sizeHint() const { return {150, qMax(20, inner_->fontMetrics().height() + 8)}; }

void TSkinEdit::resizeEvent(QResizeEvent* event)
{
    TSkinControl::resizeEvent(event);
    layoutInner();
}

void TSkinEdit::layoutInner()
{
    // One full-height line of text, centred, at most the client height - 2.
    const int inset = qMax(borderWidth_, Radius);
    const int h = qMax(0, qMin(inner_->fontMetrics().height(), height() - 2));
    inner_->setGeometry(inset, (height() - h) / 2, qMax(0, width() - 2 * inset), h);
}

bool TSkinEdit::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == inner_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return TSkinControl::eventFilter(watched, event);
}

void TSkinEdit::CopyBackground(QPainter& painter)
{
    // The square fill is drawn only without rounding, because PaintSkinFrame fills the rounded
    // inside itself.
    if (Radius == 0)
        painter.fillRect(rect(), BackColor);
}

void TSkinEdit::PaintContent(QPainter& painter)
{
    const QColor border = FocusBound.isValid() && inner_->hasFocus() ? FocusBound : BorderColor;
    if (Radius > 0) {
        PaintSkinFrame(painter, rect(), border, BackColor, Radius, !Transparent());
        return;
    }
    // The classic frame: a ring BorderWidth wide at the client's edge.
    const int b = borderWidth_;
    const QRect r = rect();
    // The border is drawn as four bars: top and bottom at full width, then the two sides between
    // them so the corners are not painted twice. A border width of 0 draws nothing.
    painter.fillRect(QRect(0, 0, r.width(), b), border);
    painter.fillRect(QRect(0, r.height() - b, r.width(), b), border);
    painter.fillRect(QRect(0, b, b, r.height() - 2 * b), border);
    painter.fillRect(QRect(r.width() - b, b, b, r.height() - 2 * b), border);
}

}  // namespace zeph
