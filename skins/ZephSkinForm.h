// The base of the program's own windows: a skinned form with "Form.skin",
// its own task bar button, and client painting through PaintClient.
#pragma once

#include "SkinForm.h"

namespace zeph {

class TZephSkinForm : public TSkinForm {
    Q_OBJECT
public:
    TZephSkinForm();

    // The frame's close (system menu), maximise and minimise buttons.
    bool HasCloseButton() const { return SystemMenu(); }
    void SetCloseButton(bool on) { SetBorderIcons(on, Minimize(), Maximize()); }
    bool HasMaxButton() const { return Maximize(); }
    void SetMaxButton(bool on) { SetBorderIcons(SystemMenu(), Minimize(), on); }
    bool HasMinButton() const { return Minimize(); }
    void SetMinButton(bool on) { SetBorderIcons(SystemMenu(), on, Maximize()); }

protected:
    // Paints the client area after the window colour; the painter's origin is
    // the client's top left and it is clipped to the client. Child widgets
    // paint over it.
    virtual void PaintClient(QPainter& painter) { Q_UNUSED(painter); }

    void PaintClientArea(QPainter& painter) override;
};

// The logo and title pictures of "Title.skin" at their skin positions.
class TZephTitle {
public:
    TZephTitle() = default;
    explicit TZephTitle(const QString& skinFile) { Load(skinFile); }
    void Load(const QString& skinFile);
    void Draw(QPainter& painter) const;

    TSkinImage Logo, Title;
    int LogoLeft = 0, LogoTop = 0, TitleLeft = 0, TitleTop = 0;
};

}  // namespace zeph
