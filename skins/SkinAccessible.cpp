// Accessible interfaces of the skinned controls: what a screen reader hears
// (role, name without the hot-key mark, states, value) and the actions it
// can run (press, toggle, open the list, choose a page).
#include "SkinButton.h"
#include "SkinCheckBox.h"
#include "SkinComboBox.h"
#include "SkinDraw.h"
#include "SkinEdit.h"
#include "SkinLabel.h"
#include "SkinPageControl.h"
#include "SkinScrollBar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLineEdit>

#include <mutex>

namespace zeph {

namespace {

// An explicit accessible name wins over the caption.
QString nameOr(const QWidget* widget, const QString& caption)
{
    // An empty accessible name counts as unset. StripHotKey removes the hot-key mark so it is not
    // spoken as part of the caption.
    return widget->accessibleName().isEmpty() ? StripHotKey(caption) : widget->accessibleName();
}

// Speaks for TSkinButton; a check button is reported as checkable, with its pressed flag as the
// checked state.
class TButtonAccessible : public QAccessibleWidget {
public:
    explicit TButtonAccessible(TSkinButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
    TSkinButton* button() const { return static_cast<TSkinButton*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return nameOr(button(), button()->Caption());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // A check button is never reported as pressed, so a latched toggle reads as checked rather
        // than held down.
        s.pressed = button()->IsPressed() && !button()->CheckButton;
        s.defaultButton = button()->Default();
        if (button()->CheckButton) {
            s.checkable = true;
            s.checked = button()->IsPressed();
        }
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    // The press action goes through Click, which does nothing while the button is disabled or
    // hidden.
    void doAction(const QString& action) override
    {
        if (action == pressAction())
            button()->Click();
    }
    QStringList keyBindingsForAction(const QString& action) const override
    {
        // The binding comes from the caption's hot-key mark, so "&Save" gives Alt+S; a caption
        // without a mark gives no binding.
        const QKeySequence mnemonic = QKeySequence::mnemonic(button()->Caption());
        if (action == pressAction() && !mnemonic.isEmpty())
            return {mnemonic.toString(QKeySequence::NativeText)};
        return {};
    }
};

// Speaks for TSkinCheckBox; the checked state is read from Checked() on every query.
class TCheckBoxAccessible : public QAccessibleWidget {
public:
    explicit TCheckBoxAccessible(TSkinCheckBox* box) : QAccessibleWidget(box, QAccessible::CheckBox) {}
    TSkinCheckBox* box() const { return static_cast<TSkinCheckBox*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return nameOr(box(), box()->Caption());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = box()->Checked();
        return s;
    }
    QStringList actionNames() const override { return {toggleAction(), pressAction()}; }
    void doAction(const QString& action) override
    {
        // Both actions do the same; the enabled check is needed here because Toggle is called
        // directly, and OnClick is emitted as a mouse click would.
        if ((action == toggleAction() || action == pressAction()) && box()->isEnabled()) {
            box()->Toggle();
            Q_EMIT box()->OnClick();
        }
    }
};

// Speaks for TSkinEdit, taking focus and read-only state from its inner editor rather than the
// wrapper.
class TEditAccessible : public QAccessibleWidget {
public:
    explicit TEditAccessible(TSkinEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}
    TSkinEdit* edit() const { return static_cast<TSkinEdit*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        // With a password character set the value is empty, so the reader never speaks hidden
        // text.
        if (t == QAccessible::Value)
            return edit()->PasswordChar().isNull() ? edit()->Text() : QString();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // The inner editor holds the keyboard focus, so the wrapper's own focus state would be
        // wrong.
        s.focused = edit()->Inner()->hasFocus();
        s.passwordEdit = !edit()->PasswordChar().isNull();
        s.readOnly = edit()->Inner()->isReadOnly();
        s.editable = !s.readOnly;
        return s;
    }
};

// Speaks for TSkinComboBox: expanded follows IsDroppedDown and collapsed is always its opposite;
// editable unless Readonly.
class TComboAccessible : public QAccessibleWidget {
public:
    explicit TComboAccessible(TSkinComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}
    TSkinComboBox* combo() const { return static_cast<TSkinComboBox*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return combo()->Text();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.focused = combo()->Inner()->hasFocus();
        s.expandable = true;
        s.expanded = combo()->IsDroppedDown();
        s.collapsed = !s.expanded;
        s.editable = !combo()->Readonly();
        s.hasPopup = true;
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString& action) override
    {
        // Both actions only open the list; neither closes it.
        if (action == showMenuAction() || action == pressAction())
            combo()->DropDown();
    }
};

// Shared by labels and group boxes; the caption comes through a callback, so the name follows the
// current caption rather than a copy taken when the interface was made.
class TCaptionAccessible : public QAccessibleWidget {
public:
    TCaptionAccessible(QWidget* widget, QAccessible::Role role, std::function<QString()> caption)
        : QAccessibleWidget(widget, role), caption_(std::move(caption))
    {
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return nameOr(widget(), caption_());
        return QAccessibleWidget::text(t);
    }

private:
    std::function<QString()> caption_;
};

// One tab of a TSkinPageControl, named by its page caption.
class TPageAccessible : public QAccessibleWidget {
public:
    explicit TPageAccessible(TSkinPage* page) : QAccessibleWidget(page, QAccessible::PageTab) {}
    TSkinPage* page() const { return static_cast<TSkinPage*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return nameOr(page(), page()->Caption());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        TSkinPageControl* control = page()->Owner();
        s.selectable = true;
        // A page without an owner is never reported as selected.
        s.selected = control && control->ActivePage() == page();
        // Hidden pages still have their tab; only tabs scrolled away are off screen.
        s.invisible = page()->TabRect.isEmpty();
        // Off screen equals invisible here; the tab is reached through the press action, so it is
        // not reported as focusable.
        s.offscreen = s.invisible;
        s.focusable = false;
        return s;
    }
    QRect rect() const override
    {
        TSkinPageControl* control = page()->Owner();
        if (!control || page()->TabRect.isEmpty())
            return {};
        return QRect(control->mapToGlobal(page()->TabRect.topLeft()), page()->TabRect.size());
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override
    {
        // Choosing the tab activates the page through its owner; a page without an owner ignores
        // the action.
        if (action == pressAction() && page()->Owner())
            page()->Owner()->ActivatePage(page());
    }
};

// Besides the widget interface it offers the value interface, so a reader can read and set the
// scroll position.
class TScrollBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TScrollBarAccessible(TSkinScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar) {}
    TSkinScrollBar* bar() const { return static_cast<TSkinScrollBar*>(widget()); }

    // Returns the value-interface base of this same object; other interface types go to
    // QAccessibleWidget.
    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QVariant currentValue() const override { return bar()->Position(); }
    // A value that does not convert becomes 0 through toUInt.
    void setCurrentValue(const QVariant& value) override { bar()->SetPosition(value.toUInt()); }
    QVariant maximumValue() const override { return bar()->Max(); }
    QVariant minimumValue() const override { return bar()->Min(); }
    QVariant minimumStepSize() const override { return bar()->Step(); }
};

// Matches the fully qualified class name exactly; anything unmatched, and any non-widget object,
// gets null so other factories or Qt's own interfaces apply.
QAccessibleInterface* skinFactory(const QString& className, QObject* object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* w = static_cast<QWidget*>(object);
    if (className == QLatin1String("zeph::TSkinButton"))
        return new TButtonAccessible(static_cast<TSkinButton*>(w));
    if (className == QLatin1String("zeph::TSkinCheckBox"))
        return new TCheckBoxAccessible(static_cast<TSkinCheckBox*>(w));
    if (className == QLatin1String("zeph::TSkinEdit"))
        return new TEditAccessible(static_cast<TSkinEdit*>(w));
    if (className == QLatin1String("zeph::TSkinComboBox"))
        return new TComboAccessible(static_cast<TSkinComboBox*>(w));
    if (className == QLatin1String("zeph::TSkinLabel")) {
        auto* label = static_cast<TSkinLabel*>(w);
        // The lambda captures the label pointer, so the interface reads its caption on each query.
        return new TCaptionAccessible(w, QAccessible::StaticText, [label] { return label->Caption(); });
    }
    if (className == QLatin1String("zeph::TSkinGroupBox")) {
        auto* box = static_cast<TSkinGroupBox*>(w);
        return new TCaptionAccessible(w, QAccessible::Grouping, [box] { return box->Caption(); });
    }
    // The page control needs no custom name or state; its pages carry the tab details.
    if (className == QLatin1String("zeph::TSkinPageControl"))
        return new QAccessibleWidget(w, QAccessible::PageTabList);
    if (className == QLatin1String("zeph::TSkinPage"))
        return new TPageAccessible(static_cast<TSkinPage*>(w));
    if (className == QLatin1String("zeph::TSkinScrollBar"))
        return new TScrollBarAccessible(static_cast<TSkinScrollBar*>(w));
    return nullptr;
}

}  // namespace

// Repeated calls, from any thread, install the factory only once, so skinFactory is never queried
// twice per object.
void InstallSkinAccessibility()
{
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(skinFactory); });
}

}  // namespace zeph
