/*
 * Implements three transparent skinned controls: a label that resizes itself to fit its caption, a
 * group box that draws a rounded border with its caption set into the top edge, and a header that
 * places two end pictures around a tiled middle. Each constructor marks the control transparent
 * and then calls ReloadSkin. Painting goes through PaintContent. The group box also fills its own
 * background in CopyBackground.
 */
#include "SkinLabel.h"

#include "SkinDraw.h"

#include <QEvent>
#include <QPainter>

namespace zeph {

TSkinLabel::TSkinLabel(QWidget* owner, const QString& caption) : TSkinControl(owner, QString()), caption_(caption)
{
    SetTransparent(true);
    setFocusPolicy(Qt::NoFocus);
    ReloadSkin();
    // Sizes the label to its text at once, so a new label needs no explicit resize.
    fitToCaption();
}

void TSkinLabel::SetCaption(const QString& caption)
{
    caption_ = caption;
    fitToCaption();
    update();
}

void TSkinLabel::SetFontColor(const QColor& color)
{
    color_ = color;
    update();
}

QSize TSkinLabel::sizeHint() const { return MeasureText(StripHotKey(caption_), font()); }

void TSkinLabel::fitToCaption()
{
    resize(sizeHint());
    updateGeometry();
}

void TSkinLabel::changeEvent(QEvent* event)
{
    TSkinControl::changeEvent(event);
    // A new font or a new parent can change the measured text size, so the label refits after
    // either one.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ParentChange)
        fitToCaption();
}

void TSkinLabel::PaintContent(QPainter& painter)
{
    painter.setFont(font());
    // Disabled state wins over an explicit colour. An invalid color_ (never set) falls back to the
    // skin's text colour.
    const QColor color = !isEnabled() ? DisabledTextColor() : color_.isValid() ? color_ : FontColor();
    painter.setPen(color);
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, caption_);
}

TSkinGroupBox::TSkinGroupBox(QWidget* owner, const QString& skinFile) : TSkinControl(owner, skinFile)
{
    SetTransparent(true);
    ReloadSkin();
}

void TSkinGroupBox::LoadSkin()
{
    BorderColor = SkinColor(QStringLiteral("BorderColor"));
    BackColor = SkinColor(QStringLiteral("BackColor"));
    // Each margin is clamped to 0..256 before it becomes the contents margin. For example, -4
    // becomes 0 and 300 becomes 256.
    LeftMargin = qBound(0, SkinNumber(QStringLiteral("LeftMargin")), 256);
    TopMargin = qBound(0, SkinNumber(QStringLiteral("TopMargin")), 256);
    RightMargin = qBound(0, SkinNumber(QStringLiteral("RightMargin")), 256);
    BottomMargin = qBound(0, SkinNumber(QStringLiteral("BottomMargin")), 256);
    setContentsMargins(LeftMargin, TopMargin, RightMargin, BottomMargin);
}

void TSkinGroupBox::SetCaption(const QString& caption)
{
    caption_ = caption;
    update();
}

void TSkinGroupBox::CopyBackground(QPainter& painter) { painter.fillRect(rect(), BackColor); }

void TSkinGroupBox::PaintContent(QPainter& painter)
{
    const QString plain = StripHotKey(caption_);
    // The frame's top edge sits at half the text height, so the caption is centred vertically on
    // the border line.
    const QSize text = MeasureText(plain, font()) - QSize(1, 1);
    const int top = text.height() / 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(BorderColor, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel offsets put the 1-pixel pen on pixel centres, so the antialiased border stays
    // sharp.
    painter.drawPath(RoundRectPath(QRectF(0.5, top + 0.5, width() - 1, height() - top - 1), 7, 7));
    painter.restore();
    if (!plain.isEmpty()) {
        // Blanks the border behind the caption in the background colour, from x=8. That leaves 4
        // pixels before the text, which starts at x=12, and 6 pixels after it.
        painter.fillRect(QRect(8, 0, text.width() + 10, text.height()), BackColor);
        painter.setFont(font());
        painter.setPen(isEnabled() ? FontColor() : DisabledTextColor());
        painter.drawText(QRect(12, 0, text.width(), text.height()), Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic,
                         caption_);
    }
}

THeadPanel::THeadPanel(QWidget* owner, const QString& skinFile) : TSkinControl(owner, skinFile)
{
    SetTransparent(true);
    ReloadSkin();
}

void THeadPanel::LoadSkin()
{
    HeadLeft = SkinImage(QStringLiteral("HeadLeft"));
    HeadFill = SkinImage(QStringLiteral("HeadFill"));
    HeadRight = SkinImage(QStringLiteral("HeadRight"));
}

void THeadPanel::resizeEvent(QResizeEvent* event)
{
    TSkinControl::resizeEvent(event);
    update();
}

void THeadPanel::PaintContent(QPainter& painter)
{
    HeadLeft.Draw(painter, QPointF(0, 0));
    // The right end is anchored to the right edge, whatever the width.
    HeadRight.Draw(painter, QPointF(width() - HeadRight.Width(), 0));
    const int left = HeadLeft.Width();
    const int right = width() - HeadRight.Width();
    // Tiles only when a gap remains. For example, a width of 50 with 30-pixel ends gives right=20
    // and left=30, so only the two overlapping ends are drawn.
    if (right > left)
        HeadFill.Tile(painter, QRect(left, 0, right - left, height()));
}

}  // namespace zeph
