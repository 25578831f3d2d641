#include "ZephPanel.h"

#include "SkinControl.h"
#include "SkinDraw.h"
#include "SkinEngine.h"

#include <QPainter>

namespace zeph {

TZephPanel::TZephPanel(QWidget* parent) : QWidget(parent)
{
    InstallSkinAccessibility();
    connect(&TSkinEngine::Instance(), &TSkinEngine::SkinChanged, this, [this] { update(); });
}

QColor TZephPanel::BorderColor() const { return SkinPalette().Color(QStringLiteral("PanelBorder"), QColor(128, 157, 185)); }

QColor TZephPanel::FillColor() const { return SkinPalette().Color(QStringLiteral("PanelFill"), QColor(253, 254, 253)); }

QColor TZephPanel::ShadeColor() const { return SkinPalette().Color(QStringLiteral("PanelShade"), QColor(240, 245, 249)); }

void TZephPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A one-pixel-wide pattern: the fill, shaded over the top and (reversed)
    // the bottom min(45, h / 2) pixels.
    const int h = qMax(0, height() - 2);
    const int shade = qMin(45, h / 2);
    QImage pattern(1, qMax(1, height()), QImage::Format_ARGB32_Premultiplied);
    pattern.fill(FillColor());
    if (shade > 0) {
        QPainter p(&pattern);
        GradientRect(p, QRectF(0, 0, 1, shade), ShadeColor(), FillColor(), true);
        GradientRect(p, QRectF(0, h - shade, 1, shade), FillColor(), ShadeColor(), true);
    }
    // Antialiased corners (corner ellipses 10 by 10); the backing store
    // shows the parent through the cut corners.
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = RoundRectPath(QRectF(0.5, 0.5, width() - 1, height() - 1), 5, 5);
    painter.fillPath(path, QBrush(pattern));
    painter.setPen(QPen(BorderColor(), 1));
    painter.drawPath(path);
    painter.setRenderHint(QPainter::Antialiasing, false);
    Q_EMIT OnPaint(painter);
}

}  // namespace zeph
