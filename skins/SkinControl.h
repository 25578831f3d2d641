// The base of every self-drawn control: it knows its skin file, reloads it
// when the skin changes, tracks the mouse and runs one paint pipeline.
#pragma once

#include "SkinEngine.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>

class QPainter;

namespace zeph {

class TSkinControl : public QWidget {
    Q_OBJECT
public:
    // Stores the skin file; each concrete control loads it at the end of
    // its own constructor (a base constructor cannot reach the override).
    TSkinControl(QWidget* owner, const QString& skinFile);
    ~TSkinControl() override;

    QString SkinFile() const { return skinFile_; }
    // Sets the file and loads it.
    void SetSkinFile(const QString& path);

    bool Transparent() const { return transparent_; }
    virtual void SetTransparent(bool transparent);

    // Runs the paint pipeline again.
    virtual void Redraw() { update(); }

    // The mouse is over the control.
    bool Hovered = false;
    // Per-control state bits; 1 after creation.
    uint8_t StateFlags = 1;

    // The 100 ms check that catches a missed mouse-leave; it runs only while
    // the control is hovered. Public so that tests drive it tick by tick.
    void HoverTimerTick();
    bool HoverTimerActive() const { return hoverTimer_.isActive(); }

Q_SIGNALS:
    void OnMouseEnter();
    void OnMouseLeave();
    void OnPaint(QPainter& painter);
    void OnClick();
    void OnMouseDown(QMouseEvent* event);
    void OnMouseMove(QMouseEvent* event);
    void OnMouseUp(QMouseEvent* event);
    void OnResize();

protected:
    // Lets go of the shortcut `previous` (0 for none) and takes the one the
    // caption's "&" letter names; the id, or 0 when it names none.
    int RegrabMnemonic(int previous, const QString& caption);
    virtual void FocusLost() {}
    virtual void MouseLeft() { Q_EMIT OnMouseLeave(); }
    virtual void FocusGained() {}
    // Reads the keys of SkinFile(); called on creation and on every change of
    // the file or the skin.
    virtual void LoadSkin() = 0;
    // Fills the background of a control that is not transparent. The base
    // draws nothing: the backing store already holds the parent's pixels.
    virtual void CopyBackground(QPainter& painter) { Q_UNUSED(painter); }
    virtual void PaintContent(QPainter& painter) { Q_UNUSED(painter); }
    virtual bool ContainsPoint(const QPoint& point) const { return rect().contains(point); }

    // Loads the skin and repaints; concrete constructors end with it.
    void ReloadSkin();

    // Skin values of SkinFile().
    std::shared_ptr<const TSkinReader> Skin() const;
    TSkinImage SkinImage(const QString& key) const;
    QColor SkinColor(const QString& key) const;
    int SkinNumber(const QString& key, int fallback = 0) const;
    // The font colour: the palette's "TextColor" when the skin has one.
    QColor FontColor() const;
    QColor DisabledTextColor() const;

    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

    // Called by the mouse handlers before the signals; overrides react here.
    virtual void MouseDown(QMouseEvent* event) { Q_UNUSED(event); }
    virtual void MouseMove(QMouseEvent* event) { Q_UNUSED(event); }
    virtual void MouseUp(QMouseEvent* event) { Q_UNUSED(event); }

    void setHovered(bool hovered);

private:
    void skinChanged(const QString& oldFolder, const QString& newFolder);

    QString skinFile_;
    bool transparent_ = false;
    QTimer hoverTimer_;
    QPoint lastGlobal_;
};

// Installs the accessibility factory of the skinned classes (once).
void InstallSkinAccessibility();

}  // namespace zeph
