// The page control: pages, tab slots and scrolling, closing, flashing, hints
// (driven tick by tick), and keyboard page switching.
#include "SkinGuiSupport.h"

#include "SkinEdit.h"
#include "SkinFileFixtures.h"
#include "SkinPageControl.h"

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>

using namespace zeph;
using namespace zephtest;

namespace {

// The width that leaves room for exactly `slots` tabs next to both scroll buttons.
int widthFor(const TSkinPageControl& c, int slots)
{
    // Offset, then the slots' tabs, then one cell of each scroll picture (each is a 3-cell strip),
    // then the right border, plus 10 pixels of slack.
    return c.Offset + slots * c.ButtonWidth + c.PrevPage.Width() / 3 + c.NextPage.Width() / 3 + c.PageRight.Width() + 10;
}

// Captions run "Page 0", "Page 1" and so on; the hint test relies on "Page 1".
void addPages(TSkinPageControl& c, int count)
{
    for (int i = 0; i < count; ++i)
        c.AddPage(QStringLiteral("Page %1").arg(i));
}

// Samples the grab at each logical pixel's centre, so it works at any device pixel ratio. Bounds
// are inclusive, and the colour tolerance is 2.
int differingPixels(const QImage& grab, const QRect& logical, const QColor& color)
{
    int count = 0;
    for (int y = logical.top(); y <= logical.bottom(); ++y)
        for (int x = logical.left(); x <= logical.right(); ++x)
            count += !SameColor(At(grab, x + 0.5, y + 0.5), color, 2);
    return count;
}

// A page counts as in view when its TabRect is not empty, so the result holds the indexes of the
// tabs currently laid out.
std::vector<int> inView(const TSkinPageControl& c)
{
    std::vector<int> out;
    for (int i = 0; i < c.PageCount(); ++i) {
        if (!c.Pages(i)->TabRect.isEmpty())
            out.push_back(i);
    }
    return out;
}

}  // namespace

using SkinPageControl = SkinGuiTest;

TEST_F(SkinPageControl, FirstPageIsActiveLaterPagesHidden)
{
    TSkinPageControl c;
    c.resize(400, 200);
    ShowActive(&c);
    // The spies are attached before the first AddPage, so they count the activation that adding
    // the first page causes.
    QSignalSpy activeChanges(&c, &TSkinPageControl::OnActivePageChange);
    QSignalSpy changes(&c, &TSkinPageControl::OnChange);
    TSkinPage* first = c.AddPage(QStringLiteral("One"));
    EXPECT_EQ(c.ActivePage(), first);
    // Only the first AddPage activates a page; the second leaves the active page and its change
    // count as they are.
    EXPECT_EQ(activeChanges.count(), 1);
    EXPECT_TRUE(first->TabState & TSkinPage::kTabActive);
    TSkinPage* second = c.AddPage(QStringLiteral("Two"));
    EXPECT_EQ(activeChanges.count(), 1);
    EXPECT_FALSE(second->isVisibleTo(&c));
    EXPECT_TRUE(first->isVisibleTo(&c));
    // OnChange fires once per added page, giving 2 here.
    EXPECT_EQ(changes.count(), 2);
    // Pages fill the page area inside the border and below the tab strip.
    EXPECT_EQ(first->geometry(), c.PageRect);
    // The page area starts below the top border and one tab-button height.
    EXPECT_EQ(c.PageRect.top(), c.PageTop.Height() + c.ButtonHeight);
    EXPECT_EQ(c.PageRect.left(), c.PageLeft.Width());
    EXPECT_EQ(c.PageRect.right() + 1, c.width() - c.PageRight.Width());

    c.SetActivePage(second);
    EXPECT_EQ(activeChanges.count(), 2);
    EXPECT_TRUE(second->isVisibleTo(&c));
    EXPECT_FALSE(first->isVisibleTo(&c));
    // Setting the already active page, or setting nullptr, emits nothing; the count stays at 2.
    c.SetActivePage(second);
    c.SetActivePage(nullptr);
    EXPECT_EQ(activeChanges.count(), 2);
    // Out-of-range indexes, both past the end and negative, return nullptr.
    EXPECT_EQ(c.Pages(2), nullptr);
    EXPECT_EQ(c.Pages(-1), nullptr);
}

TEST_F(SkinPageControl, TabSlotsAndScrolling)
{
    TSkinPageControl c;
    // The width gives room for exactly four tabs, while ten pages are added.
    c.resize(widthFor(c, 4), 200);
    addPages(c, 10);
    ShowActive(&c);
    EXPECT_EQ(c.VisibleCount, 4);
    EXPECT_EQ(inView(c), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(c.CanScrollNext());
    EXPECT_FALSE(c.CanScrollPrev());
    // Tabs are laid out from Offset in steps of ButtonWidth along the top, so tab 1 starts at
    // Offset plus one ButtonWidth.
    EXPECT_EQ(c.Pages(1)->TabRect, QRect(c.Offset + c.ButtonWidth, 0, c.ButtonWidth, c.ButtonHeight));
    // No tab reaches under the scroll buttons.
    EXPECT_LE(c.Pages(3)->TabRect.right(), c.PrevRect.left());

    // Each click on next moves the view by one tab; holding it repeats.
    QTest::mousePress(&c, Qt::LeftButton, Qt::NoModifier, c.NextRect.center());
    EXPECT_EQ(inView(c), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(c.TabScrollTimerActive());
    EXPECT_EQ(c.NextState, TSkinPageControl::kPressed);
    // Each timer tick scrolls one more step: from 1 to 2.
    c.TabScrollTimerTick();
    EXPECT_EQ(c.FirstVisible, 2);
    QTest::mouseRelease(&c, Qt::LeftButton, Qt::NoModifier, c.NextRect.center());
    EXPECT_FALSE(c.TabScrollTimerActive());
    EXPECT_EQ(c.NextState, TSkinPageControl::kNormal);
    // Ten further clicks stop at FirstVisible 6, the last view of ten pages four at a time.
    for (int i = 0; i < 10; ++i)
        QTest::mouseClick(&c, Qt::LeftButton, Qt::NoModifier, c.NextRect.center());
    EXPECT_EQ(inView(c), (std::vector<int>{6, 7, 8, 9}));
    EXPECT_FALSE(c.CanScrollNext());
    EXPECT_TRUE(c.CanScrollPrev());
    // Only the buttons that can act are drawn: next's place shows the strip.
    EXPECT_EQ(differingPixels(Grab(&c), c.NextRect, c.Color()), 0);
    EXPECT_GT(differingPixels(Grab(&c), c.PrevRect, c.Color()), 0);
    QTest::mouseClick(&c, Qt::LeftButton, Qt::NoModifier, c.PrevRect.center());
    // One click on prev moves back one step, from 6 to 5, and makes next drawable again.
    EXPECT_EQ(c.FirstVisible, 5);
    EXPECT_GT(differingPixels(Grab(&c), c.NextRect, c.Color()), 0);

    // Removing pages pulls the view back.
    for (int i = 0; i < 4; ++i)
        delete c.Pages(c.PageCount() - 1);
    EXPECT_EQ(c.PageCount(), 6);
    EXPECT_EQ(c.FirstVisible, 2);
    EXPECT_EQ(inView(c), (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(SkinPageControl, NarrowControlShowsOneTab)
{
    TSkinPageControl c;
    // Even half a button's width keeps one tab slot.
    c.resize(c.ButtonWidth / 2, 100);
    addPages(c, 3);
    ShowActive(&c);
    EXPECT_EQ(c.VisibleCount, 1);
    EXPECT_EQ(inView(c), (std::vector<int>{0}));
}

TEST_F(SkinPageControl, BottomStripPutsNextLeftOfPrev)
{
    const QString path = SkinPath(QStringLiteral("US"), QStringLiteral("Bottom.skin"));
    {
        TSkinReader us;
        us.LoadFromFile(SkinPath(QStringLiteral("US"), QStringLiteral("MainTab.skin")));
        // Every entry of US MainTab.skin is copied, with Position replaced by 3; the ASSERT below
        // requires that value to give tpBottom.
        std::vector<TSkinWriterEntry> entries;
        for (const QString& name : us.Names()) {
            const TSkinEntry e = us.GetEntry(name);
            entries.push_back({name, uint8_t(*e.Kind), e.Data, e.Text,
                               name == QLatin1String("Position") ? 3 : e.Number});
        }
        // The block ends, closing the file, before the control reads it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(WriteSkinFile(entries));
    }
    TSkinPageControl c(nullptr, path);
    c.SetShowClose(true);
    c.resize(400, 200);
    addPages(c, 3);
    ShowActive(&c);
    ASSERT_EQ(c.TabPosition, TSkinPageControl::tpBottom);
    EXPECT_LT(c.NextRect.left(), c.PrevRect.left());
    EXPECT_LT(c.PrevRect.left(), c.CloseRect.left());
    // The close button sits flush against the right border.
    EXPECT_EQ(c.CloseRect.right() + 1, c.width() - c.PageRight.Width());
    // The prev button is centred in the bottom band. For example, height 200, ButtonHeight 24 and
    // a 16-pixel button give 200 - 40 / 2 = 180, whose centre of 188 matches the band's.
    EXPECT_EQ(c.PrevRect.top(), c.height() - (c.PrevRect.height() + c.ButtonHeight) / 2);
    EXPECT_EQ(c.Pages(0)->TabRect.bottom() + 1, c.height());
    // The page area ends above the tab band and the bottom border.
    EXPECT_EQ(c.PageRect.bottom() + 1, c.height() - c.ButtonHeight - c.PageBottom.Height());
}

TEST_F(SkinPageControl, ClosingPages)
{
    TSkinPageControl c(nullptr, SkinFile(QStringLiteral("ChatTab.skin")));
    c.SetShowClose(true);
    c.resize(600, 200);
    addPages(c, 3);
    ShowActive(&c);
    ASSERT_FALSE(c.CloseRect.isEmpty());
    bool allow = false;
    int queries = 0;
    // The handler answers OnCloseQuery through canClose. With allow still false, the first close
    // click is vetoed.
    QObject::connect(&c, &TSkinPageControl::OnCloseQuery, &c, [&](TSkinPageControl* sender, bool& canClose) {
        EXPECT_EQ(sender, &c);
        ++queries;
        canClose = allow;
    });
    QSignalSpy activeChanges(&c, &TSkinPageControl::OnActivePageChange);
    c.SetActivePage(c.Pages(2));
    // The close button acts on the active page, here page 2, after the query handler has answered.
    QTest::mouseClick(&c, Qt::LeftButton, Qt::NoModifier, c.CloseRect.center());
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(c.PageCount(), 3);

    // Closing the last page makes the one before it active.
    allow = true;
    QPointer<TSkinPage> closed = c.Pages(2);
    activeChanges.clear();
    QTest::mouseClick(&c, Qt::LeftButton, Qt::NoModifier, c.CloseRect.center());
    EXPECT_TRUE(closed.isNull());
    EXPECT_EQ(c.PageCount(), 2);
    EXPECT_EQ(c.ActivePage(), c.Pages(1));
    // The test expects two OnActivePageChange emissions for this one close.
    EXPECT_EQ(activeChanges.count(), 2);

    // Removing the active page in the middle activates the next one.
    c.AddPage(QStringLiteral("Third"));
    c.SetActivePage(c.Pages(1));
    TSkinPage* after = c.Pages(2);
    // RemovePage detaches the page (Owner becomes nullptr) and hands it back, so the caller must
    // delete it.
    TSkinPage* removed = c.RemovePage(1);
    EXPECT_EQ(c.ActivePage(), after);
    EXPECT_EQ(removed->Owner(), nullptr);
    delete removed;
    EXPECT_EQ(c.PageCount(), 2);

    // Closing the only page leaves none active.
    delete c.Pages(0);
    QTest::mouseClick(&c, Qt::LeftButton, Qt::NoModifier, c.CloseRect.center());
    EXPECT_EQ(c.PageCount(), 0);
    EXPECT_EQ(c.ActivePage(), nullptr);
    // Removing from an empty control returns nullptr.
    EXPECT_EQ(c.RemovePage(0), nullptr);
}

TEST_F(SkinPageControl, FlashingTabAlternatesAndStopsWhenClicked)
{
    TSkinPageControl c;
    c.resize(400, 150);
    addPages(c, 3);
    ShowActive(&c);
    c.FlashTab(0);  // the active page does not flash
    EXPECT_FALSE(c.Pages(0)->Flashing);
    EXPECT_FALSE(c.FlashTimerActive());

    TSkinPage* page = c.Pages(2);
    // Where picture 2 (lit) and picture 0 differ inside the tab.
    const QImage lit = c.Tab.Cell(Ratio(), 2, 4).toImage();
    const QImage dark = c.Tab.Cell(Ratio(), 0, 4).toImage();
    QPoint spot(-1, -1);
    // The scan runs from the bottom row up over the right half, and stops at the first opaque
    // pixel that differs between the two cells.
    for (int y = lit.height() - 1; y >= 0 && spot.x() < 0; --y)
        for (int x = lit.width() / 2; x < lit.width() && spot.x() < 0; ++x)
            if (lit.pixelColor(x, y) != dark.pixelColor(x, y) && lit.pixelColor(x, y).alpha() == 255)
                spot = QPoint(x, y);
    ASSERT_GE(spot.x(), 0);
    const QColor litColor = lit.pixelColor(spot);
    const auto shows = [&]() {
        const QImage grab = Grab(&c);
        // The tab's logical position is scaled by Ratio() to device pixels before the spot offset
        // is added.
        return grab.pixelColor(qRound(page->TabRect.x() * Ratio()) + spot.x(),
                               qRound(page->TabRect.y() * Ratio()) + spot.y());
    };
    // Before flashing starts, page 2's tab must not show the lit colour.
    EXPECT_FALSE(SameColor(shows(), litColor, 8));
    c.FlashTab(2);
    EXPECT_TRUE(page->Flashing);
    EXPECT_TRUE(c.FlashTimerActive());
    std::vector<bool> phases;
    for (int i = 0; i < 4; ++i) {
        phases.push_back(SameColor(shows(), litColor, 8));
        c.FlashTimerTick();
    }
    // The first paint after FlashTab is lit, and each tick flips the phase.
    EXPECT_EQ(phases, (std::vector<bool>{true, false, true, false}));
    // Repainting alone does not change the phase.
    EXPECT_EQ(SameColor(shows(), litColor, 8), SameColor(shows(), litColor, 8));

    // Clicking the flashing tab activates it, which ends its flashing and stops the timer.
    QTest::mouseClick(&c, Qt::LeftButton, Qt::NoModifier, page->TabRect.center());
    EXPECT_EQ(c.ActivePage(), page);
    EXPECT_FALSE(page->Flashing);
    EXPECT_FALSE(c.FlashTimerActive());
}

TEST_F(SkinPageControl, HintAfterHalfASecondOnATab)
{
    TSkinPageControl c;
    c.resize(400, 150);
    addPages(c, 3);
    ShowActive(&c);
    const QPoint over = c.Pages(1)->TabRect.center();
    Mouse(&c, QEvent::MouseMove, over);
    EXPECT_TRUE(c.HintTimerActive());
    EXPECT_EQ(c.HintTarget, c.Pages(1));
    EXPECT_TRUE(c.Pages(1)->TabState & TSkinPage::kTabHovered);
    // Four ticks are not enough to show a hint.
    for (int i = 0; i < 4; ++i)
        c.HintTimerTick();
    EXPECT_EQ(c.HintWindow(), nullptr);
    // A move restarts the count.
    Mouse(&c, QEvent::MouseMove, over + QPoint(0, 1));
    EXPECT_EQ(c.HintTicks, 0);
    // Five ticks after the last move bring up the hint.
    for (int i = 0; i < 5; ++i)
        c.HintTimerTick();
    ASSERT_NE(c.HintWindow(), nullptr);
    EXPECT_EQ(c.HintWindow()->text(), QStringLiteral("Page 1"));
    // The hint is placed 16 pixels to the right of the cursor's global position.
    EXPECT_EQ(c.HintWindow()->pos(), c.mapToGlobal(over + QPoint(0, 1)) + QPoint(16, 0));
    EXPECT_FALSE(c.HintTimerActive());
    // The hint background comes from the palette's HintColor, with light yellow as the fallback.
    EXPECT_EQ(c.HintWindow()->palette().color(QPalette::Window),
              SkinPalette().Color(QStringLiteral("HintColor"), QColor(255, 255, 224)));

    // Any horizontal move removes it; a vertical one keeps it.
    Mouse(&c, QEvent::MouseMove, over + QPoint(0, 3));
    EXPECT_NE(c.HintWindow(), nullptr);
    Mouse(&c, QEvent::MouseMove, over + QPoint(1, 3));
    EXPECT_EQ(c.HintWindow(), nullptr);

    // Leaving the tab before the count ends shows nothing.
    Mouse(&c, QEvent::MouseMove, over);
    Mouse(&c, QEvent::MouseMove, c.PageRect.center());
    for (int i = 0; i < 5; ++i)
        c.HintTimerTick();
    EXPECT_EQ(c.HintWindow(), nullptr);
    EXPECT_FALSE(c.Pages(1)->TabState & TSkinPage::kTabHovered);

    // Leaving the control clears hovering and the hint timer.
    Mouse(&c, QEvent::MouseMove, over);
    // The Leave event clears both the hover state and the hint timer.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&c, &leave);
    EXPECT_FALSE(c.HintTimerActive());
    EXPECT_FALSE(c.Pages(1)->TabState & TSkinPage::kTabHovered);
}

TEST_F(SkinPageControl, KeyboardSwitchesPages)
{
    TSkinPageControl c;
    // Room for two tab slots with four pages, so switching to a page can require scrolling it into
    // view.
    c.resize(widthFor(c, 2), 200);
    addPages(c, 4);
    auto* edit = new TSkinEdit(c.Pages(0));
    edit->setGeometry(5, 5, 100, 24);
    ShowActive(&c);
    edit->setFocus();
    // Ctrl+Tab from inside a page, forward and around.
    QTest::keyClick(edit->Inner(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(c.ActivePageIndex(), 1);
    c.setFocus();
    QTest::keyClick(&c, Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(c.ActivePageIndex(), 0);
    // Ctrl+Shift+Backtab steps backward from page 0 and wraps around to the last page, 3.
    QTest::keyClick(&c, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(c.ActivePageIndex(), 3);
    // The active tab is brought into view.
    EXPECT_FALSE(c.Pages(3)->TabRect.isEmpty());
    // Arrows, Home and End while the control has the focus.
    QTest::keyClick(&c, Qt::Key_Left);
    EXPECT_EQ(c.ActivePageIndex(), 2);
    QTest::keyClick(&c, Qt::Key_Home);
    EXPECT_EQ(c.ActivePageIndex(), 0);
    // Home both selects the first page and scrolls its tab back into view.
    EXPECT_EQ(c.FirstVisible, 0);
    QTest::keyClick(&c, Qt::Key_End);
    EXPECT_EQ(c.ActivePageIndex(), 3);
    QTest::keyClick(&c, Qt::Key_Right);
    // Right on the last page stays there, so the arrow keys do not wrap.
    EXPECT_EQ(c.ActivePageIndex(), 3);
}
