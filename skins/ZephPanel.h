// A rounded panel with a soft vertical shade, not skinned by file; its
// colours come from the skin's palette when it has them.
#pragma once

#include <QWidget>

namespace zeph {

class TZephPanel : public QWidget {
    Q_OBJECT
public:
    explicit TZephPanel(QWidget* parent = nullptr);

    // The colours in use: "PanelBorder", "PanelFill", "PanelShade".
    QColor BorderColor() const;
    QColor FillColor() const;
    QColor ShadeColor() const;

Q_SIGNALS:
    void OnPaint(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace zeph
