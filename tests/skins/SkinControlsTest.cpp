// The skinned controls: mouse and keys, pictures against the skin's own
// values, transparency, image lists, tab order, focus marks and what screen
// readers are told.
#include "SkinGuiSupport.h"

#include "SkinButton.h"
#include "SkinCheckBox.h"
#include "SkinComboBox.h"
#include "SkinDraw.h"
#include "SkinEdit.h"
#include "SkinImageList.h"
#include "SkinLabel.h"
#include "SkinPageControl.h"
#include "SkinScrollBar.h"
#include "ZephPanel.h"

#include <QAccessible>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>

using namespace zeph;
using namespace zephtest;

namespace {

// Simulates the pointer arriving: an enter event whose local, window and global positions all come
// from at, then a move to the same point through Mouse.
void hover(QWidget* w, QPoint at)
{
    QEnterEvent enter(at, at, w->mapToGlobal(QPointF(at)));
    QApplication::sendEvent(w, &enter);
    Mouse(w, QEvent::MouseMove, at);
}

// Whether a device pixel of a column between two logical rows is near a
// colour (an antialiased line at a fractional scale spreads over two rows).
bool columnHas(const QImage& image, qreal x, qreal top, qreal bottom, const QColor& color)
{
    // Logical coordinates are scaled by the device pixel ratio so the loop reads real pixels; at
    // ratio 1.5, rows 2 to 3.5 become device rows 3 to 5.
    const qreal r = image.devicePixelRatio();
    for (int y = int(top * r); y <= int(bottom * r); ++y) {
        // A tolerance of 40 lets an antialiased line blended with its neighbours still count.
        if (Near(image.pixelColor(int(x * r), y), color, 40))
            return true;
    }
    return false;
}

// A window with a default button, a cancel button, an edit and a check box.
struct TDialog {
    // Children are created in the order edit, box, ok, cancel, label, which is the tab order the
    // tab-order test expects. ok is the default button and cancel the cancel button, so Enter and
    // Escape from the edit reach them. The & in each caption marks its Alt letter.
    TDialog()
    {
        window.resize(320, 200);
        edit = new TSkinEdit(&window);
        edit->setGeometry(10, 10, 200, 24);
        box = new TSkinCheckBox(&window);
        box->SetCaption(QStringLiteral("&Remember me"));
        box->setGeometry(10, 44, 160, 20);
        ok = new TSkinButton(&window);
        ok->SetCaption(QStringLiteral("&Login"));
        ok->SetDefault(true);
        ok->setGeometry(10, 80, 80, 28);
        cancel = new TSkinButton(&window);
        cancel->SetCaption(QStringLiteral("&Cancel"));
        cancel->SetCancel(true);
        cancel->setGeometry(100, 80, 80, 28);
        label = new TSkinLabel(&window, QStringLiteral("&Status"));
        label->move(10, 120);
    }
    // The window parents every control, so the raw pointers below stay valid as long as the dialog
    // lives.
    QWidget window;
    TSkinEdit* edit;
    TSkinCheckBox* box;
    TSkinButton* ok;
    TSkinButton* cancel;
    TSkinLabel* label;
};

}  // namespace

using SkinControls = SkinGuiTest;

// Walks a button through press, release, dragging out and back, hover and leave. Each step checks
// the pressed state, the click signal and the painted gradient against the skin's colours.
TEST_F(SkinControls, ButtonByMouse)
{
    TDialog d;
    ShowActive(&d.window);
    QSignalSpy clicks(d.ok, &TSkinButton::OnClick);
    const QPoint inside(20, 10);
    // Grabbed before any input, so this is the normal picture.
    const QImage normal = Grab(d.ok);
    // The outline's top and the fill under it come from the skin.
    EXPECT_TRUE(SameColor(At(normal, d.ok->width() / 2, 5), d.ok->TopColor, 6));
    // y 0.4 samples inside the first row, where the outline lies; the wider tolerance allows for
    // its blending with the fill.
    EXPECT_TRUE(SameColor(At(normal, d.ok->width() / 2, 0.4), d.ok->BorderColor, 20));

    QTest::mousePress(d.ok, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_TRUE(d.ok->IsPressed());
    EXPECT_TRUE(d.ok->hasFocus());
    // Pressed: the gradient turns over, the bottom colour on top.
    EXPECT_TRUE(SameColor(At(Grab(d.ok), d.ok->width() / 2, 5), d.ok->BottomColor, 6));
    QTest::mouseRelease(d.ok, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_FALSE(d.ok->IsPressed());

    // Pressed and released outside: no click, the normal picture returns.
    QTest::mousePress(d.ok, Qt::LeftButton, Qt::NoModifier, inside);
    // Moving out while the button is held clears the pressed look and moving back restores it, so
    // IsPressed follows the pointer during a drag.
    Mouse(d.ok, QEvent::MouseMove, QPoint(200, 10), Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(d.ok->IsPressed());
    Mouse(d.ok, QEvent::MouseMove, inside, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(d.ok->IsPressed());
    // Releasing outside gives no click, and the button does not count as hovered afterwards.
    QTest::mouseRelease(d.ok, Qt::LeftButton, Qt::NoModifier, QPoint(200, 10));
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_FALSE(d.ok->IsPressed());
    EXPECT_FALSE(d.ok->StateFlags & TSkinButton::kHovered);

    // Hover look, then leaving.
    hover(d.ok, inside);
    EXPECT_TRUE(d.ok->StateFlags & TSkinButton::kHovered);
    EXPECT_TRUE(SameColor(At(Grab(d.ok), d.ok->width() / 2, 5), d.ok->TopColorHover, 6));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(d.ok, &leave);
    EXPECT_FALSE(d.ok->StateFlags & TSkinButton::kHovered);

    // A check button stays down after the release.
    d.cancel->CheckButton = true;
    // With CheckButton set, a full click leaves the button pressed rather than letting it spring
    // back.
    QTest::mouseClick(d.cancel, Qt::LeftButton, Qt::NoModifier, inside);
    EXPECT_TRUE(d.cancel->IsPressed());
}

// Covers each key that clicks a button: Enter goes to the default or the focused button, Escape
// goes to the cancel button, Space acts on press and release, and the Alt letter works too. Enter
// is also checked against a disabled default button.
TEST_F(SkinControls, ButtonByKeys)
{
    TDialog d;
    ShowActive(&d.window);
    QSignalSpy ok(d.ok, &TSkinButton::OnClick);
    QSignalSpy cancel(d.cancel, &TSkinButton::OnClick);

    // Enter in the edit clicks the default button.
    d.edit->setFocus();
    // The key goes to the inner line edit, which is the widget that holds focus inside TSkinEdit.
    QTest::keyClick(d.edit->Inner(), Qt::Key_Return);
    EXPECT_EQ(ok.count(), 1);
    EXPECT_EQ(cancel.count(), 0);

    // Enter on a focused button clicks that one, not the default.
    d.cancel->setFocus();
    // While another button has focus, it takes the default role, as IsDefaultNow reports for both.
    EXPECT_FALSE(d.ok->IsDefaultNow());
    EXPECT_TRUE(d.cancel->IsDefaultNow());
    QTest::keyClick(d.cancel, Qt::Key_Return);
    EXPECT_EQ(ok.count(), 1);
    EXPECT_EQ(cancel.count(), 1);

    // Escape clicks the cancel button from anywhere.
    d.edit->setFocus();
    QTest::keyClick(d.edit->Inner(), Qt::Key_Escape);
    EXPECT_EQ(cancel.count(), 2);

    // Space: down presses, up clicks.
    d.ok->setFocus();
    // The click waits for the release: the count is still 1 while the key is down.
    QTest::keyPress(d.ok, Qt::Key_Space);
    EXPECT_TRUE(d.ok->IsPressed());
    EXPECT_EQ(ok.count(), 1);
    QTest::keyRelease(d.ok, Qt::Key_Space);
    EXPECT_FALSE(d.ok->IsPressed());
    EXPECT_EQ(ok.count(), 2);

    // The hot-key letter.
    d.edit->setFocus();
    // Alt+L matches the & before L in "&Login" and clicks ok even though focus is in the edit.
    QTest::keyClick(&d.window, Qt::Key_L, Qt::AltModifier);
    EXPECT_EQ(ok.count(), 3);

    // A disabled default button does not answer Enter.
    d.ok->setEnabled(false);
    d.edit->setFocus();
    QTest::keyClick(d.edit->Inner(), Qt::Key_Return);
    // The count stays at 3.
    EXPECT_EQ(ok.count(), 3);
}

// Compares the box's picture with cells of its own image. It toggles the box by mouse, Space,
// Enter and its accelerator, checks that releasing outside does not toggle, and checks the dotted
// focus mark.
TEST_F(SkinControls, CheckBox)
{
    TDialog d;
    ShowActive(&d.window);
    QSignalSpy changed(d.box, &TSkinCheckBox::OnCheckChanged);
    QSignalSpy defaultClicks(d.ok, &TSkinButton::OnClick);
    // CellSize(4) is taken as the size of one of 4 cells in BoxImage; the box's centre is expected
    // half a cell from the left and half the control's height down.
    const QSize cell = d.box->BoxImage.CellSize(4);
    const QPointF boxCentre(cell.width() / 2.0, d.box->height() / 2.0);
    // Reads the centre pixel of a cell rendered at the current device ratio, so it matches what
    // the widget paints.
    const auto boxPixel = [&](int picture) {
        const QImage pic = d.box->BoxImage.Cell(Ratio(), picture, 4).toImage();
        return pic.pixelColor(pic.width() / 2, pic.height() / 2);
    };
    // Unchecked and not hovered, the box shows cell 0.
    EXPECT_TRUE(SameColor(At(Grab(d.box), boxCentre.x(), boxCentre.y()), boxPixel(0), 8));

    QTest::mouseClick(d.box, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_TRUE(d.box->Checked());
    EXPECT_EQ(changed.count(), 1);
    hover(d.box, QPoint(5, 5));
    // Checked and hovered, it shows cell 3.
    EXPECT_TRUE(SameColor(At(Grab(d.box), boxCentre.x(), boxCentre.y()), boxPixel(3), 8));

    // Space and Enter toggle; Enter does not reach the default button.
    d.box->setFocus();
    QTest::keyClick(d.box, Qt::Key_Space);
    EXPECT_FALSE(d.box->Checked());
    QTest::keyClick(d.box, Qt::Key_Return);
    EXPECT_TRUE(d.box->Checked());
    EXPECT_EQ(defaultClicks.count(), 0);
    // One click plus two key toggles make three changes.
    EXPECT_EQ(changed.count(), 3);

    // The accelerator focuses and toggles.
    d.edit->setFocus();
    // Alt+R follows the & in "&Remember me"; it moves focus and toggles, so the box goes from
    // checked to unchecked.
    QTest::keyClick(&d.window, Qt::Key_R, Qt::AltModifier);
    EXPECT_TRUE(d.box->hasFocus());
    EXPECT_FALSE(d.box->Checked());

    // Press inside, release outside: no toggle.
    QTest::mousePress(d.box, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    // x 500 lies well past the 160-pixel-wide box.
    QTest::mouseRelease(d.box, Qt::LeftButton, Qt::NoModifier, QPoint(500, 5));
    EXPECT_FALSE(d.box->Checked());

    // Focused: the dotted mark in the focus colour around the caption.
    const QImage focused = Grab(d.box);
    bool mark = false;
    // The column just right of the box cell, where the left side of the caption's dotted outline
    // is expected.
    const int x = cell.width() + 3 - 1;
    // The mark is dotted, so only some rows carry the colour; the loop stops at the first hit.
    for (int y = 0; y < d.box->height() && !mark; ++y)
        mark = SameColor(At(focused, x, y), d.box->FocusBound, 40);
    EXPECT_TRUE(mark);
    d.edit->setFocus();
    const QImage unfocused = Grab(d.box);
    // Once focus leaves, no row of that column may show the focus colour.
    for (int y = 0; y < d.box->height(); ++y)
        EXPECT_FALSE(SameColor(At(unfocused, x, y), d.box->FocusBound, 40)) << y;
}

// Checks the edit's text, password mode, layout and frame colours. It then opens the combo box's
// drop-down menu, first by mouse and then by Down.
TEST_F(SkinControls, EditAndComboBox)
{
    QWidget window;
    window.resize(300, 120);
    auto* edit = new TSkinEdit(&window);
    edit->setGeometry(10, 10, 200, 26);
    auto* combo = new TSkinComboBox(&window);
    combo->setGeometry(10, 50, 200, 26);
    ShowActive(&window);

    QSignalSpy changes(edit, &TSkinEdit::OnChange);
    edit->SetText(QStringLiteral("alice"));
    EXPECT_EQ(edit->Inner()->text(), QStringLiteral("alice"));
    // SetText emits OnChange exactly once.
    EXPECT_EQ(changes.count(), 1);
    edit->SetPasswordChar(QLatin1Char('*'));
    EXPECT_EQ(edit->Inner()->echoMode(), QLineEdit::Password);
    // The inner edit is centred and inside the frame.
    const QRect inner = edit->Inner()->geometry();
    EXPECT_GE(inner.left(), edit->BorderWidth());
    // height minus inner height is the total vertical margin and twice the top margin is its even
    // share; they may differ by one pixel, so the inner edit sits centred.
    EXPECT_LE(qAbs((edit->height() - inner.height()) - 2 * inner.top()), 1);
    // x 2 samples the strip left of the inner edit, which shows the back colour.
    EXPECT_TRUE(SameColor(At(Grab(edit), 2, edit->height() / 2), edit->BackColor, 8));
    // The frame in the border colour, in the focus colour while focused.
    combo->setFocus();
    EXPECT_TRUE(SameColor(At(Grab(edit), edit->width() / 2, 0), edit->BorderColor, 40));
    edit->setFocus();
    EXPECT_TRUE(SameColor(At(Grab(edit), edit->width() / 2, 0), edit->FocusBound, 40));

    // The drop button opens a menu of the items just below the control.
    QSignalSpy selected(combo, &TSkinComboBox::OnSelectChange);
    combo->Items = {QStringLiteral("alice"), QStringLiteral("bob")};
    QTest::mouseClick(combo, Qt::LeftButton, Qt::NoModifier, combo->ButtonRect().center());
    // The state is polled for up to 5000 ms rather than read at once after the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo->IsDroppedDown(); }, 5000));
    QMenu* menu = combo->Popup();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("bob"));
    // The menu's top-left sits at the control's bottom-left, in global coordinates.
    EXPECT_EQ(menu->pos(), combo->mapToGlobal(QPoint(0, combo->height())));
    // Triggering the second action picks bob: it becomes the text, selected in the inner edit,
    // with one OnSelectChange.
    menu->actions()[1]->trigger();
    EXPECT_EQ(combo->Text(), QStringLiteral("bob"));
    EXPECT_EQ(combo->Inner()->selectedText(), QStringLiteral("bob"));
    EXPECT_EQ(selected.count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !combo->IsDroppedDown(); }, 5000));

    // Down in the edit part opens it too; an empty list opens an empty menu.
    combo->Items.clear();
    combo->Inner()->setFocus();
    QTest::keyClick(combo->Inner(), Qt::Key_Down);
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo->IsDroppedDown(); }, 5000));
    EXPECT_TRUE(combo->Popup()->actions().isEmpty());
    // Closed explicitly so the popup does not stay open past the test.
    combo->Popup()->close();
    // The inner edit stops before the drop button.
    EXPECT_LE(combo->Inner()->geometry().right(), combo->width() - combo->BoxWidth - 5);
}

// A transparent check box over a half-transparent sibling must show what lies beneath it without
// that sibling being painted a second time.
TEST_F(SkinControls, TransparentControlShowsItsParentWithoutPaintingTwice)
{
    TZephPanel panel;
    panel.resize(240, 100);
    // A half-transparent sibling beneath the check box: painted twice it
    // would come out darker.
    auto* shade = new QWidget(&panel);
    shade->setGeometry(100, 10, 120, 60);
    shade->setAutoFillBackground(false);
    // The filter paints the shade itself and returns true, so the widget's own painting of Paint
    // events is skipped.
    struct TShade : QObject {
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Paint) {
                QPainter p(static_cast<QWidget*>(o));
                p.fillRect(static_cast<QWidget*>(o)->rect(), QColor(0, 0, 0, 100));
                return true;
            }
            return false;
        }
    } filter;
    shade->installEventFilter(&filter);
    auto* box = new TSkinCheckBox(&panel);
    box->SetCaption(QStringLiteral("x"));
    box->SetTransparent(true);
    box->setGeometry(60, 20, 160, 40);
    ShowActive(&panel);
    const QImage grab = Grab(&panel);
    // Under the control, right of its caption: panel + shade once.
    EXPECT_EQ(At(grab, 200, 30), At(grab, 200, 65));
    // Left of the shade: the panel itself.
    EXPECT_TRUE(SameColor(At(grab, 80, 50), panel.FillColor(), 4));

    // Not transparent: the skin's back colour.
    box->SetTransparent(false);
    // Opaque again, the control fills with BackColor, hiding the shade.
    EXPECT_TRUE(SameColor(At(Grab(&panel), 200, 30), box->BackColor, 2));
}

// The list accepts 300 images, but Get and Draw honour only indexes 0 to 255. Any other index
// returns a null image and draws nothing.
TEST_F(SkinControls, ImageListsDrawOnlyValidIndexes)
{
    TSkinImageList list;
    for (int i = 0; i < 300; ++i)
        list.Add(SolidImageForTest(i));
    EXPECT_EQ(list.Count(), 300);
    EXPECT_FALSE(list.Get(255).IsNull());
    EXPECT_TRUE(list.Get(256).IsNull());
    EXPECT_TRUE(list.Get(-1).IsNull());
    QImage canvas(4, 4, QImage::Format_ARGB32);
    canvas.fill(Qt::white);
    {
        QPainter p(&canvas);
        // Neither 256 nor 299 draws, so the canvas stays white.
        list.Draw(p, 256, 0, 0);
        list.Draw(p, 299, 0, 0);
    }
    EXPECT_EQ(canvas.pixelColor(1, 1), QColor(Qt::white));
    {
        QPainter p(&canvas);
        list.Draw(p, 255, 0, 0);
    }
    EXPECT_EQ(canvas.pixelColor(1, 1), SolidImageForTest(255).pixelColor(0, 0));
    {
        // Half the opacity over white.
        canvas.fill(Qt::white);
        QPainter p(&canvas);
        // The 0.5 is the opacity.
        list.DrawWithAttributes(p, 0, 0.5, 0, 0);
    }
    // A tolerance of 2 absorbs rounding in the half-opacity blend.
    EXPECT_TRUE(SameColor(canvas.pixelColor(1, 1), QColor(127, 127, 255), 2));
}

// The animation runs its timer only while visible, and each tick moves to the next frame, wrapping
// after the last.
TEST_F(SkinControls, AnimatedImageListSteps)
{
    QWidget target;
    target.resize(60, 40);
    TAnimatedImageList animation;
    for (int i = 0; i < 3; ++i)
        animation.Add(SolidImageForTest(i * 80));
    animation.SetTarget(&target);
    animation.SetRect(QRect(10, 10, 4, 4));
    ShowActive(&target);
    animation.Start();
    // Start alone must not leave the timer active while Running is false.
    EXPECT_FALSE(animation.TimerActive() && !animation.Running());
    animation.SetVisible(true);
    // Becoming visible starts the timer.
    EXPECT_TRUE(animation.TimerActive());
    std::vector<int> shown;
    for (int i = 0; i < 5; ++i) {
        // Tick is called directly so frames advance without waiting; with three frames, five ticks
        // show 0, 1, 2, 0, 1.
        animation.Tick();
        shown.push_back(animation.ShownFrame());
    }
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 2, 0, 1}));
    // The last tick left frame 1, built from SolidImageForTest(80), drawn into the 4x4 rect at
    // (10,10).
    EXPECT_EQ(At(Grab(&target), 11, 11), SolidImageForTest(80).pixelColor(0, 0));
    animation.SetVisible(false);
    // Hiding stops the timer again.
    EXPECT_FALSE(animation.TimerActive());
}

// Checks the tab order, the button's focus mark and the accessibility interface each skinned
// control exposes.
TEST_F(SkinControls, TabOrderFocusMarksAndAccessibility)
{
    TDialog d;
    auto* pages = new TSkinPageControl(&d.window);
    pages->setGeometry(10, 140, 300, 50);
    pages->AddPage(QStringLiteral("&First"));
    pages->AddPage(QStringLiteral("Second"));
    auto* bar = new TSkinScrollBar(&d.window);
    bar->setGeometry(290, 10, 17, 120);
    bar->SetStep(5);
    bar->SetPosition(30);
    ShowActive(&d.window);

    // Input controls are tab stops in creation order; labels, pages and the
    // scroll bar are not.
    d.edit->setFocus();
    std::vector<QWidget*> order;
    // Five Tabs from the edit visit each stop once and wrap back to the edit's inner widget.
    for (int i = 0; i < 5; ++i) {
        order.push_back(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(order, (std::vector<QWidget*>{d.edit->Inner(), d.box, d.ok, d.cancel, pages}));
    EXPECT_EQ(QApplication::focusWidget(), d.edit->Inner());

    // The button's focus mark: the outline inset by two pixels, in FocusBound.
    d.ok->setFocus();
    EXPECT_TRUE(d.ok->StateFlags & TSkinButton::kFocused);
    // Rows 2 to 3.5 hold the mark two pixels inside the outline; columnHas copes with fractional
    // scaling.
    EXPECT_TRUE(columnHas(Grab(d.ok), d.ok->width() / 2, 2, 3.5, d.ok->FocusBound));
    d.cancel->setFocus();
    EXPECT_FALSE(d.ok->StateFlags & TSkinButton::kFocused);
    EXPECT_FALSE(columnHas(Grab(d.ok), d.ok->width() / 2, 2, 3.5, d.ok->FocusBound));

    QAccessibleInterface* ok = QAccessible::queryAccessibleInterface(d.ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->role(), QAccessible::Button);
    EXPECT_EQ(ok->text(QAccessible::Name), QStringLiteral("Login"));
    // ok was made the default button in TDialog.
    EXPECT_TRUE(ok->state().defaultButton);
    EXPECT_TRUE(ok->state().focusable);
    // Focus moved to cancel just above.
    EXPECT_FALSE(ok->state().focused);
    QSignalSpy clicks(d.ok, &TSkinButton::OnClick);
    ASSERT_TRUE(ok->actionInterface());
    EXPECT_TRUE(ok->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // The press action clicks the button, emitting OnClick once.
    ok->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks.count(), 1);
    d.ok->setEnabled(false);
    EXPECT_TRUE(ok->state().disabled);
    d.ok->setEnabled(true);

    QAccessibleInterface* cancel = QAccessible::queryAccessibleInterface(d.cancel);
    d.cancel->setFocus();
    EXPECT_TRUE(cancel->state().focused);

    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(d.box);
    EXPECT_EQ(box->role(), QAccessible::CheckBox);
    EXPECT_EQ(box->text(QAccessible::Name), QStringLiteral("Remember me"));
    EXPECT_FALSE(box->state().checked);
    // The toggle action checks the box, and the interface reports the new state.
    box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(d.box->Checked());
    EXPECT_TRUE(box->state().checked);

    d.edit->SetAccessibleName(QStringLiteral("Username"));
    d.edit->SetText(QStringLiteral("alice"));
    QAccessibleInterface* edit = QAccessible::queryAccessibleInterface(d.edit);
    EXPECT_EQ(edit->role(), QAccessible::EditableText);
    EXPECT_EQ(edit->text(QAccessible::Name), QStringLiteral("Username"));
    EXPECT_EQ(edit->text(QAccessible::Value), QStringLiteral("alice"));
    // The name set on the wrapper is given to the inner line edit as well.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(d.edit->Inner())->text(QAccessible::Name), QStringLiteral("Username"));
    d.edit->SetPasswordChar(QLatin1Char('*'));
    EXPECT_TRUE(edit->state().passwordEdit);
    // In password mode the value is reported empty.
    EXPECT_TRUE(edit->text(QAccessible::Value).isEmpty());

    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(d.label);
    EXPECT_EQ(label->role(), QAccessible::StaticText);
    // The & marker is left out of the accessible name.
    EXPECT_EQ(label->text(QAccessible::Name), QStringLiteral("Status"));

    QAccessibleInterface* tabs = QAccessible::queryAccessibleInterface(pages);
    EXPECT_EQ(tabs->role(), QAccessible::PageTabList);
    ASSERT_EQ(tabs->childCount(), 2);
    QAccessibleInterface* second = tabs->child(1);
    EXPECT_EQ(second->role(), QAccessible::PageTab);
    EXPECT_EQ(second->text(QAccessible::Name), QStringLiteral("Second"));
    // "&First" is likewise reported as "First".
    EXPECT_EQ(tabs->child(0)->text(QAccessible::Name), QStringLiteral("First"));
    EXPECT_TRUE(tabs->child(0)->state().selected);
    EXPECT_FALSE(second->state().selected);
    EXPECT_FALSE(second->state().invisible);
    // A tab's rect is its TabRect mapped to global coordinates.
    EXPECT_EQ(second->rect(), QRect(pages->mapToGlobal(pages->Pages(1)->TabRect.topLeft()), pages->Pages(1)->TabRect.size()));
    second->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Pressing the tab activates its page and marks it selected.
    EXPECT_EQ(pages->ActivePage(), pages->Pages(1));
    EXPECT_TRUE(second->state().selected);

    QAccessibleInterface* scroll = QAccessible::queryAccessibleInterface(bar);
    EXPECT_EQ(scroll->role(), QAccessible::ScrollBar);
    ASSERT_TRUE(scroll->valueInterface());
    // Position 30 and step 5 were set above; the maximum reads 100.
    EXPECT_EQ(scroll->valueInterface()->currentValue().toUInt(), 30u);
    EXPECT_EQ(scroll->valueInterface()->maximumValue().toUInt(), 100u);
    EXPECT_EQ(scroll->valueInterface()->minimumStepSize().toUInt(), 5u);
    // Setting the value through the interface moves the bar itself.
    scroll->valueInterface()->setCurrentValue(70);
    EXPECT_EQ(bar->Position(), 70u);
}

// A label sizes itself to its caption's measured text and resizes when the caption or the font
// changes.
TEST_F(SkinControls, LabelFollowsItsCaption)
{
    TSkinLabel label(nullptr, QStringLiteral("Short"));
    const QSize shortSize = label.size();
    EXPECT_EQ(shortSize, MeasureText(QStringLiteral("Short"), label.font()));
    label.SetCaption(QStringLiteral("A much longer caption"));
    EXPECT_GT(label.width(), shortSize.width());
    QFont big = label.font();
    // Doubling the point size must change the measured size, not only the font.
    big.setPointSize(big.pointSize() * 2);
    label.setFont(big);
    EXPECT_EQ(label.size(), MeasureText(QStringLiteral("A much longer caption"), big));
}
