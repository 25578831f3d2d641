// A check box drawn from "CheckBox.skin": a four-picture box strip and the
// caption, with a dotted focus mark around the caption.
#pragma once

#include "SkinControl.h"

namespace zeph {

// A check box control. Toggle goes through SetChecked, so a click or a key takes the same path as
// an outside change.
class TSkinCheckBox : public TSkinControl {
    Q_OBJECT
public:
    explicit TSkinCheckBox(QWidget* owner = nullptr,
                           const QString& skinFile = zeph::SkinFile(QStringLiteral("CheckBox.skin")));

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    bool Checked() const { return checked_; }
    void SetChecked(bool checked);
    void Toggle() { SetChecked(!checked_); }

    // The box picture strip read from the skin.
    TSkinImage BoxImage;
    QColor FocusBound, BackColor;

    QSize sizeHint() const override;

Q_SIGNALS:
    void OnCheckChanged();

protected:
    void LoadSkin() override;
    void CopyBackground(QPainter& painter) override;
    void PaintContent(QPainter& painter) override;
    void MouseLeft() override;
    // A focus change only repaints, so the dotted focus mark around the caption appears or
    // disappears.
    void FocusGained() override { update(); }
    void FocusLost() override { update(); }
    void MouseDown(QMouseEvent* event) override;
    void MouseMove(QMouseEvent* event) override;
    void MouseUp(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString caption_;
    bool checked_ = false;
    bool down_ = false;
    // The shortcut id handed to RegrabMnemonic; 0 while no shortcut is held.
    int mnemonicId_ = 0;
};

}  // namespace zeph
