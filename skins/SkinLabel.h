// Labels, group boxes and the header panel: the transparent members of the
// skinned control family.
#pragma once

#include "SkinControl.h"

namespace zeph {

// A transparent caption whose size follows its text.
class TSkinLabel : public TSkinControl {
    Q_OBJECT
public:
    explicit TSkinLabel(QWidget* owner = nullptr, const QString& caption = QString());

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    // An explicit colour; otherwise the skin's text colour.
    void SetFontColor(const QColor& color);

    QSize sizeHint() const override;

protected:
    void LoadSkin() override {}
    void PaintContent(QPainter& painter) override;
    void changeEvent(QEvent* event) override;

private:
    void fitToCaption();

    QString caption_;
    QColor color_;
};

// A rounded frame with a caption; its client area is inset by the margins.
class TSkinGroupBox : public TSkinControl {
    Q_OBJECT
public:
    explicit TSkinGroupBox(QWidget* owner = nullptr,
                           const QString& skinFile = zeph::SkinFile(QStringLiteral("GroupBox.skin")));

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);

    QColor BorderColor, BackColor;
    int LeftMargin = 0, TopMargin = 0, RightMargin = 0, BottomMargin = 0;

protected:
    void LoadSkin() override;
    void CopyBackground(QPainter& painter) override;
    void PaintContent(QPainter& painter) override;

private:
    QString caption_;
};

// The main window's header: left end, tiled middle and right end pictures.
class THeadPanel : public TSkinControl {
    Q_OBJECT
public:
    explicit THeadPanel(QWidget* owner = nullptr,
                        const QString& skinFile = zeph::SkinFile(QStringLiteral("Head.skin")));

    TSkinImage HeadLeft, HeadFill, HeadRight;

protected:
    void LoadSkin() override;
    void PaintContent(QPainter& painter) override;
    void resizeEvent(QResizeEvent* event) override;
};

}  // namespace zeph
