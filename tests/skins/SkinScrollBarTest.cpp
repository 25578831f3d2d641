// The scroll bar: range rules, stepping, thumb geometry, repeat and drag
// (driven tick by tick), and its pictures.
#include "SkinGuiSupport.h"

#include "SkinScrollBar.h"

#include <QSignalSpy>

using namespace zeph;
using namespace zephtest;

using SkinScrollBar = SkinGuiTest;

TEST_F(SkinScrollBar, RangeRules)
{
    TSkinScrollBar bar;
    EXPECT_EQ(bar.Min(), 0u);
    EXPECT_EQ(bar.Max(), 100u);
    EXPECT_EQ(bar.ScrollBarType(), TSkinScrollBar::stVertical);
    // The maximum must stay above the minimum, so 0 with a minimum of 0 is refused and the maximum
    // stays 100.
    bar.SetMax(0);
    EXPECT_EQ(bar.Max(), 100u);
    bar.SetMin(20);
    // Equal to the minimum of 20, so this is refused as well.
    bar.SetMax(20);
    EXPECT_EQ(bar.Max(), 100u);
    bar.SetMax(10);
    EXPECT_EQ(bar.Max(), 100u);
    EXPECT_EQ(bar.Position(), 20u);  // raised to the new minimum
    // A minimum equal to the maximum is refused, so the minimum stays 20.
    bar.SetMin(100);
    EXPECT_EQ(bar.Min(), 20u);
    // Positions are clamped into the range: 150 becomes 100.
    bar.SetPosition(150);
    EXPECT_EQ(bar.Position(), 100u);
    // Lowering the maximum pulls the position down with it.
    bar.SetMax(60);
    EXPECT_EQ(bar.Position(), 60u);
    // Resets the range to 0..60 for the table below.
    bar.SetMin(0);

    const struct {
        uint From;
        quint16 Step;
        bool Forward;
        uint To;
    } steps[] = {{95, 20, true, 60}, {50, 20, true, 60}, {10, 20, false, 0}, {30, 20, false, 10}, {0, 0, true, 0}};
    for (const auto& s : steps) {
        bar.SetPosition(s.From);
        bar.SetStep(s.Step);
        if (s.Forward)
            bar.StepForward();
        else
            bar.StepBack();
        EXPECT_EQ(bar.Position(), s.To) << s.From;
    }
    // With a maximum of 100, 95+20 clamps to 100.
    bar.SetMax(100);
    bar.SetPosition(95);
    bar.SetStep(20);
    bar.StepForward();
    EXPECT_EQ(bar.Position(), 100u);
    // A page of 50 from 30 clamps to 0 going back, then reaches 50 going forward.
    bar.SetPage(50);
    bar.SetPosition(30);
    bar.PageBack();
    EXPECT_EQ(bar.Position(), 0u);
    bar.PageForward();
    EXPECT_EQ(bar.Position(), 50u);
}

TEST_F(SkinScrollBar, ThumbGeometryAndSignals)
{
    TSkinScrollBar bar;
    // 200 pixels high with two 17-pixel arrows leaves 166 for the track. With a range of 100 the
    // thumb is expected to be 66 long, and with a range of 300 it is 21.
    bar.resize(17, 200);
    ShowActive(&bar);
    EXPECT_EQ(bar.ThumbLength, 200 - 34 - 100);
    EXPECT_EQ(bar.FirstArrowRect, QRect(0, 0, 17, 17));
    EXPECT_EQ(bar.SecondArrowRect, QRect(0, 183, 17, 17));
    EXPECT_EQ(bar.ThumbRect, QRect(0, 17, 17, 66));
    bar.SetMax(300);
    EXPECT_EQ(bar.ThumbLength, 21);
    bar.SetPosition(150);
    // Worked: 17 + 145·150/300 = 17 + 72 (integer division of 72.5) = 89. DragOffset rounds the
    // same quotient instead, to 73.
    EXPECT_EQ(bar.ThumbRect.top(), 17 + (200 - 34 - 21) * 150 / 300);
    // The two track parts fill the space between the arrows and the thumb with no gap.
    EXPECT_EQ(bar.TrackBeforeRect, QRect(0, 17, 17, bar.ThumbRect.top() - 17));
    EXPECT_EQ(bar.TrackAfterRect.top(), bar.ThumbRect.bottom() + 1);
    EXPECT_EQ(bar.TrackAfterRect.bottom() + 1, bar.SecondArrowRect.top());
    EXPECT_EQ(bar.DragOffset, qRound((200 - 34 - 21) * 150.0 / 300));
    // The smallest useful height is the two arrows plus the thumb.
    EXPECT_EQ(bar.minimumSizeHint(), QSize(0, 34 + 21));

    // Every layout ends with OnScroll, then OnChange.
    QStringList order;
    QObject::connect(&bar, &TSkinScrollBar::OnScroll, &bar, [&] { order << QStringLiteral("scroll"); });
    QObject::connect(&bar, &TSkinScrollBar::OnChange, &bar, [&] { order << QStringLiteral("change"); });
    bar.SetPosition(10);
    EXPECT_EQ(order, (QStringList{QStringLiteral("scroll"), QStringLiteral("change")}));
    order.clear();
    // SetStep changes nothing on screen, so it emits only OnChange and no OnScroll.
    bar.SetStep(3);
    EXPECT_EQ(order, QStringList{QStringLiteral("change")});

    // The horizontal bar exchanges the directions (and a 10-pixel thumb floor).
    bar.SetScrollBarType(TSkinScrollBar::stHorizontal);
    bar.resize(200, 17);
    // Lets the resize reach the bar so its layout is redone before the checks.
    QApplication::processEvents();
    EXPECT_EQ(bar.FirstArrowRect, QRect(0, 0, 17, 17));
    EXPECT_EQ(bar.SecondArrowRect, QRect(183, 0, 17, 17));
    EXPECT_EQ(bar.ThumbLength, 10);
    EXPECT_EQ(bar.ThumbRect.height(), 17);
}

TEST_F(SkinScrollBar, RepeatAndDrag)
{
    QWidget host;
    host.resize(40, 220);
    // The bar sits 10 pixels into its host; every point below is in the bar's own coordinates.
    auto* bar = new TSkinScrollBar(&host);
    bar->setGeometry(10, 10, 17, 200);
    bar->SetStep(10);
    bar->SetPage(25);
    ShowActive(&host);

    // The second arrow steps at once and then on every tick.
    const QPoint arrow = bar->SecondArrowRect.center();
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, arrow);
    EXPECT_EQ(bar->Position(), 10u);
    EXPECT_TRUE(bar->Repeating);
    EXPECT_EQ(bar->RepeatPart, int(TSkinScrollBar::spSecondArrow));
    EXPECT_TRUE(bar->PartState(TSkinScrollBar::spSecondArrow) & TSkinScrollBar::kPressed);
    EXPECT_TRUE(bar->RepeatTimerActive());
    // Ticks are driven by hand instead of waiting on the timer: two ticks of 10 bring the position
    // from 10 to 30.
    bar->RepeatTimerTick();
    bar->RepeatTimerTick();
    EXPECT_EQ(bar->Position(), 30u);
    // Off the arrow the repeat waits and the press look goes.
    Mouse(bar, QEvent::MouseMove, QPoint(8, 100), Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(bar->RepeatTimerActive());
    EXPECT_FALSE(bar->PartState(TSkinScrollBar::spSecondArrow) & TSkinScrollBar::kPressed);
    Mouse(bar, QEvent::MouseMove, arrow, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(bar->RepeatTimerActive());
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, arrow);
    EXPECT_FALSE(bar->Repeating);
    EXPECT_FALSE(bar->RepeatTimerActive());
    EXPECT_EQ(bar->PartState(TSkinScrollBar::spSecondArrow), 0);

    // Paging on the track stops once the thumb reaches the cursor.
    bar->SetPosition(0);
    const QPoint track(8, 140);
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, track);
    // A press below the thumb pages forward once at once, from 0 to 25.
    EXPECT_EQ(bar->Position(), 25u);
    for (int i = 0; i < 10; ++i)
        bar->RepeatTimerTick();
    EXPECT_FALSE(bar->RepeatTimerActive());
    // Ten unchecked ticks would reach 100 (25 + 10·25, clamped), so a position below 100 shows
    // that paging stopped once the thumb reached the cursor at y = 140.
    EXPECT_LT(bar->Position(), 100u);
    EXPECT_TRUE(bar->ThumbRect.contains(track) || bar->TrackBeforeRect.bottom() < track.y());
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, track);

    // Dragging the thumb.
    bar->SetPosition(0);
    const QPoint grip = bar->ThumbRect.center();
    // Free travel for the thumb. At this size the thumb is 66 long, so room is 100, a 50-pixel
    // drag gives position 50, and drags far past either end clamp to 100 and 0.
    const int room = 200 - 34 - bar->ThumbLength;
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, grip);
    EXPECT_TRUE(bar->PartState(TSkinScrollBar::spThumb) & TSkinScrollBar::kPressed);
    Mouse(bar, QEvent::MouseMove, grip + QPoint(0, room / 2), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(bar->Position(), uint(qRound(100.0 * (room / 2) / room)));
    Mouse(bar, QEvent::MouseMove, grip + QPoint(0, 1000), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(bar->Position(), 100u);
    Mouse(bar, QEvent::MouseMove, grip + QPoint(0, -1000), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(bar->Position(), 0u);
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, grip);
    EXPECT_EQ(bar->PartState(TSkinScrollBar::spThumb), 0);
}

TEST_F(SkinScrollBar, PicturesFollowTheParts)
{
    QWidget host;
    host.resize(40, 220);
    auto* bar = new TSkinScrollBar(&host);
    bar->setGeometry(10, 10, 17, 200);
    bar->SetPosition(40);
    ShowActive(&host);
    const QPoint thumb = bar->ThumbRect.center();
    // Samples the middle of the thumb's centre pixel, checked within a tolerance of 4 against the
    // normal, hover and pressed colours.
    const auto thumbColour = [&] { return At(Grab(bar), thumb.x() + 0.5, thumb.y() + 0.5); };
    EXPECT_TRUE(SameColor(thumbColour(), bar->ThumbLeft, 4));
    Mouse(bar, QEvent::MouseMove, thumb);
    EXPECT_TRUE(SameColor(thumbColour(), bar->ThumbLeftHover, 4));
    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, thumb);
    EXPECT_TRUE(SameColor(thumbColour(), bar->ThumbLeftDown, 4));
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, thumb);

    // The arrows are the skin's cells over the track's colour (clear here, so
    // the window shows): upper row for the first, lower row for the second.
    const QImage grab = Grab(&host);
    const QColor window = host.palette().color(QPalette::Window);
    // Composites a skin cell over the window colour, because the track is clear and the window
    // shows through the arrow.
    const auto over = [&window](QImage cell) {
        cell.setDevicePixelRatio(1);  // device pixel against device pixel
        QImage out(cell.size(), QImage::Format_ARGB32);
        out.fill(window);
        QPainter p(&out);
        p.drawImage(0, 0, cell);
        return out;
    };
    // The grab may be at a device pixel ratio above 1, so the bar's logical offsets are scaled
    // into device pixels.
    const qreal r = grab.devicePixelRatio();
    const QImage up = over(bar->ArrowBox.Cell(Ratio(), 0, 3, 0, 2).toImage());
    const QImage down = over(bar->ArrowBox.Cell(Ratio(), 0, 3, 1, 2).toImage());
    const QPoint origin(qRound(10 * r), qRound(10 * r));
    // The second arrow starts 200 − 17 = 183 pixels below the bar's top, which is itself 10 pixels
    // into the host, so it is at 193 logical pixels.
    const int downTop = qRound((10 + 200 - 17) * r);
    for (int y = 0; y < up.height(); ++y) {
        for (int x = 0; x < up.width(); ++x) {
            // ASSERT stops at the first wrong pixel instead of reporting every one of them.
            ASSERT_TRUE(SameColor(grab.pixelColor(origin.x() + x, origin.y() + y), up.pixelColor(x, y), 3)) << x << "," << y;
            ASSERT_TRUE(SameColor(grab.pixelColor(origin.x() + x, downTop + y), down.pixelColor(x, y), 3)) << x << "," << y;
        }
    }
    // Guards against a pass where both arrows would be drawn from the same picture.
    EXPECT_NE(up, down);
}
