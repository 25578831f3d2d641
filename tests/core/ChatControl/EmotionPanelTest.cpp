/*
 * Checks the emoticon picker. This covers how TEmotionPanel splits a TEmotionManager's list into
 * pages and finds the emoticon under a point, and how TEmotionsForm reacts to the mouse and
 * Escape. It also covers where the form places itself next to an anchor rectangle on the screen.
 * withCount builds a manager of numbered codes "(e0)", "(e1)" and so on, all naming the same
 * picture, so only layout and selection are exercised.
 */
#include "ChatControl/EmotionPanel.h"

#include "ChatControl/Emotions.h"
#include "ChatFixture.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace zeph;

namespace {

TEmotionManager withCount(int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += u"(e"_qs + QString::number(i) + u")=e.png\n"_qs;
    TEmotionManager manager;
    manager.LoadText(text, u"/nowhere/"_qs);
    return manager;
}

}  // namespace

TEST(EmotionPanel, Pages)
{
    // 119 emoticons fit on one page, and then both page labels have empty rects.
    TEmotionManager one = withCount(119);
    TEmotionPanel single(nullptr, one);
    EXPECT_EQ(single.PageCount(), 1);
    EXPECT_TRUE(single.PreviousLabelRect().isEmpty());
    EXPECT_TRUE(single.NextLabelRect().isEmpty());

    TEmotionManager two = withCount(120);
    TEmotionPanel panel(nullptr, two);
    // 120 emoticons give two pages, yet all 120 land on the first, so the second is empty.
    EXPECT_EQ(panel.PageCount(), 2);
    EXPECT_FALSE(panel.NextLabelRect().isEmpty());
    // Going back from the first page wraps round to the last.
    panel.PreviousPage();
    EXPECT_EQ(panel.Page(), 2);  // from the first page back to the last
    EXPECT_EQ(panel.EmotionAt(QPoint(5, 5)), nullptr);  // the second page is empty
    panel.NextPage();
    EXPECT_EQ(panel.Page(), 1);
    EXPECT_EQ(panel.EmotionAt(QPoint(5, 5)), two.Emotions()[0].get());
    // Cells are 27 pixels and 15 to a row, so column 14 and row 7 give index 7 * 15 + 14 = 119,
    // the last cell.
    EXPECT_EQ(panel.EmotionAt(QPoint(27 * 14 + 3, 27 * 7 + 3)), two.Emotions()[119].get());
    // y = 230 lies below the eight rows, which end at 8 * 27 = 216.
    EXPECT_EQ(panel.EmotionAt(QPoint(5, 230)), nullptr);
}

TEST(EmotionPanel, ClickSelectsAndClosesThePicker)
{
    TEmotionManager manager = withCount(3);
    TEmotionsForm form(manager);
    TEmotion* closedWith = nullptr;
    QObject::connect(&form, &TEmotionsForm::Closed, [&](TEmotion* e) { closedWith = e; });
    form.show();
    // x = 37 falls in the second 27-pixel cell, so hovering highlights index 1.
    QTest::mouseMove(form.Panel(), QPoint(27 + 10, 10));
    EXPECT_EQ(form.Panel()->Highlighted(), manager.Emotions()[1].get());
    // A click stores the choice, hides the form and emits Closed with the same emoticon.
    QTest::mouseClick(form.Panel(), Qt::LeftButton, {}, QPoint(27 + 10, 10));
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.Selected(), manager.Emotions()[1].get());
    EXPECT_EQ(closedWith, manager.Emotions()[1].get());
    EXPECT_EQ(manager.Emotions()[1]->FirstCode(), u"(e1)"_qs);
    // Escape closes without a choice.
    form.show();
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.Selected(), nullptr);
}

TEST(EmotionPanel, PickerPlacement)
{
    const QRect screen(0, 0, 1280, 800);
    const QSize picker(406, 240);
    // x = 500 + 110 - 406 / 2 = 407, which centres the picker on a point 110 pixels into the
    // anchor.
    EXPECT_EQ(TEmotionsForm::Placement(picker, QRect(500, 100, 600, 400), screen), QPoint(500 + 110 - 203, 400));
    // At the left edge, x is clamped to 1.
    EXPECT_EQ(TEmotionsForm::Placement(picker, QRect(0, 100, 600, 400), screen).x(), 1);
    // At the right edge, the picker ends exactly at the screen's right side.
    EXPECT_EQ(TEmotionsForm::Placement(picker, QRect(1100, 100, 600, 400), screen).x(), 1280 - 406);
    // Near the bottom it goes above.
    EXPECT_EQ(TEmotionsForm::Placement(picker, QRect(500, 300, 600, 500), screen).y(), 700 - 240 - 23);
}
