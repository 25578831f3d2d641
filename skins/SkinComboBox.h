// A combo box drawn from "ComboBox.skin": an edit part and a drop button
// that opens a menu of the items just below the control.
#pragma once

#include "SkinControl.h"

#include <QPointer>

#include <QMenu>

class QLineEdit;

namespace zeph {

class TSkinComboBox : public TSkinControl {
    Q_OBJECT
public:
    explicit TSkinComboBox(QWidget* owner = nullptr,
                           const QString& skinFile = zeph::SkinFile(QStringLiteral("ComboBox.skin")));

    QString Text() const;
    void SetText(const QString& text);
    bool Readonly() const { return readonly_; }
    void SetReadonly(bool readonly);
    void SetTransparent(bool transparent) override;
    void SetAccessibleName(const QString& name);

    QStringList Items;

    // Opens the item menu just below the control.
    void DropDown();
    // The open menu, while it is open.
    QMenu* Popup() const { return popup_; }
    bool IsDroppedDown() const;
    // Chooses an item as the menu does.
    void SelectItem(int index);

    QLineEdit* Inner() const { return inner_; }
    // The drop button area.
    QRect ButtonRect() const;

    QColor BorderColor, BackColor;
    int BoxWidth = 0;
    int Radius = 0;
    QColor FocusBound;

    QSize sizeHint() const override;

Q_SIGNALS:
    void OnChange();
    void OnSelectChange();

protected:
    void LoadSkin() override;
    void CopyBackground(QPainter& painter) override;
    void PaintContent(QPainter& painter) override;
    void MouseDown(QMouseEvent* event) override;
    void MouseMove(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutInner();
    void styleInner();

    QLineEdit* inner_;
    QPointer<QMenu> popup_;
    bool readonly_ = false;
};

}  // namespace zeph
