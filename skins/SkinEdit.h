// An edit box drawn from "Edit.skin": a borderless line edit inside a frame.
#pragma once

#include "SkinControl.h"

class QLineEdit;

namespace zeph {

class TSkinEdit : public TSkinControl {
    Q_OBJECT
public:
    explicit TSkinEdit(QWidget* owner = nullptr, const QString& skinFile = zeph::SkinFile(QStringLiteral("Edit.skin")));

    QString Text() const;
    void SetText(const QString& text);
    // A non-null character hides the text as a password.
    QChar PasswordChar() const { return passwordChar_; }
    void SetPasswordChar(QChar c);
    int BorderWidth() const { return borderWidth_; }
    void SetBorderWidth(int width);
    void SetTransparent(bool transparent) override;
    // Names the box for screen readers (the inner edit carries the name too).
    void SetAccessibleName(const QString& name);

    QLineEdit* Inner() const { return inner_; }

    QColor BorderColor, BackColor;
    // Beyond the classic keys: "Radius" rounds the frame, "FocusBound"
    // outlines it while the box has the focus.
    int Radius = 0;
    QColor FocusBound;

    QSize sizeHint() const override;

Q_SIGNALS:
    void OnChange();

protected:
    void LoadSkin() override;
    void CopyBackground(QPainter& painter) override;
    void PaintContent(QPainter& painter) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutInner();
    void styleInner();

    QLineEdit* inner_;
    QChar passwordChar_;
    int borderWidth_ = 1;
};

// Paints the shared frame of edit and combo boxes.
void PaintSkinFrame(QPainter& painter, const QRect& client, const QColor& border, const QColor& back, int radius,
                    bool fillBack);
// Applies the skin's text colours to an inner line edit.
void StyleInnerEdit(QLineEdit* edit, const QColor& back, bool transparent, const QColor& text,
                    const QColor& disabledText);

}  // namespace zeph
