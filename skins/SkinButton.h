// A push button drawn from "Button.skin": a rounded outline filled with a
// vertical gradient, a focus mark, the caption with its hot-key letter.
#pragma once

#include "SkinControl.h"

class QShortcut;

namespace zeph {

class TSkinButton : public TSkinControl {
    Q_OBJECT
public:
    // StateFlags bits
    static constexpr uint8_t kReleased = 1;
    static constexpr uint8_t kHovered = 2;
    static constexpr uint8_t kFocused = 4;
    static constexpr uint8_t kPressed = 8;

    explicit TSkinButton(QWidget* owner = nullptr, const QString& skinFile = zeph::SkinFile(QStringLiteral("Button.skin")));

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    // Enter clicks the default button unless another skinned button has the focus.
    bool Default() const { return default_; }
    void SetDefault(bool value);
    // Escape clicks the cancel button.
    bool Cancel() const { return cancel_; }
    void SetCancel(bool value);
    // A check button stays drawn pressed after the mouse lets go.
    bool CheckButton = false;
    // The button answers the Enter key now.
    bool IsDefaultNow() const;

    bool IsPressed() const { return StateFlags & kPressed; }
    // Releases a check button (or presses it) from code.
    void SetPressed(bool pressed);
    // Clicks as the user would.
    void Click();

    // Skin values
    int RadiusWidth = 0;
    int RadiusHeight = 0;
    QColor BorderColor, TopColor, BottomColor, FocusBound, TopColorHover, BottomColorHover, OffsetColor;

    QSize sizeHint() const override;

protected:
    void LoadSkin() override;
    void PaintContent(QPainter& painter) override;
    void MouseLeft() override;
    void FocusGained() override;
    void FocusLost() override;
    void MouseDown(QMouseEvent* event) override;
    void MouseMove(QMouseEvent* event) override;
    void MouseUp(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    void setFlag(uint8_t flag, bool on);
    void updateShortcuts();
    bool canAct() const;

    QString caption_;
    bool default_ = false;
    bool cancel_ = false;
    bool captured_ = false;
    int mnemonicId_ = 0;
    QShortcut* enterShortcut_ = nullptr;
    QShortcut* returnShortcut_ = nullptr;
    QShortcut* escapeShortcut_ = nullptr;
};

}  // namespace zeph
