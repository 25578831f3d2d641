/*
 * Implements a skinned tab control whose pages are child controls sharing one page rectangle, with
 * only the active one shown. The control keeps pages_ in tab order plus the active_ pointer.
 * Adding, removing and activating pages keep the kTabActive bit, page visibility and the
 * OnActivePageChange signal in step. Layout runs in order: adjustClientRect derives PageRect,
 * buttonLayout places the scroll and close buttons and decides how many tabs fit, and LayoutTabs
 * gives each visible page its TabRect. Three timers drive held-button scrolling, the delayed
 * caption hint and tab flashing.
 */
#include "SkinPageControl.h"

#include "SkinDraw.h"
#include "SkinImageList.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>

namespace zeph {

// ---- TSkinPage

TSkinPage::TSkinPage(TSkinPageControl* owner) : TSkinControl(owner, QString()), owner_(owner)
{
    SetTransparent(true);
    setFocusPolicy(Qt::NoFocus);
    ReloadSkin();
}

TSkinPage::~TSkinPage()
{
    // A page deleted on its own removes itself from its owner, so the control never keeps a
    // dangling pointer. When the control does the deleting, it clears owner_ first.
    if (owner_) {
        const int index = owner_->IndexOf(this);
        if (index >= 0)
            owner_->RemovePage(index);
    }
}

void TSkinPage::SetCaption(const QString& caption)
{
    caption_ = caption;
    if (owner_)
        owner_->update();
}

void TSkinPage::SetImageIndex(int index)
{
    // Skips the repaint when the index is unchanged.
    if (index == imageIndex_)
        return;
    imageIndex_ = index;
    if (owner_)
        owner_->update();
}

// -1 once the page has been detached from its control.
int TSkinPage::PageIndex() const { return owner_ ? owner_->IndexOf(this) : -1; }

// ---- TSkinPageControl

TSkinPageControl::TSkinPageControl(QWidget* owner, const QString& skinFile) : TSkinControl(owner, skinFile)
{
    setFocusPolicy(Qt::StrongFocus);
    // Held-scroll repeat is every 500 ms. Hint polling runs every 100 ms, and HintTimerTick waits
    // five ticks. The flash phase flips every 500 ms.
    tabScrollTimer_.setInterval(500);
    hintTimer_.setInterval(100);
    flashTimer_.setInterval(500);
    connect(&tabScrollTimer_, &QTimer::timeout, this, &TSkinPageControl::TabScrollTimerTick);
    connect(&hintTimer_, &QTimer::timeout, this, &TSkinPageControl::HintTimerTick);
    connect(&flashTimer_, &QTimer::timeout, this, &TSkinPageControl::FlashTimerTick);
    // Switching pages from anywhere inside the control.
    const auto shortcut = [this](const QKeySequence& keys, bool forward) {
        // WidgetWithChildrenShortcut makes the keys work while focus is inside a page, not only on
        // the tab strip.
        auto* s = new QShortcut(keys, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(s, &QShortcut::activated, this, [this, forward] { SelectNextPage(forward); });
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), true);
    // Both Backtab and Tab with Ctrl+Shift are bound for going back.
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), false);
    shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), false);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageDown), true);
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_PageUp), false);
    ReloadSkin();
}

TSkinPageControl::~TSkinPageControl()
{
    // Pages go first; they must not call back into a half-destroyed control.
    std::vector<TSkinPage*> pages;
    // Swapping empties pages_ before any page is destroyed. Clearing owner_ as well keeps each
    // page destructor from calling RemovePage.
    pages.swap(pages_);
    active_ = nullptr;
    for (TSkinPage* page : pages) {
        page->owner_ = nullptr;
        delete page;
    }
    removeHint();
}

void TSkinPageControl::LoadSkin()
{
    Tab = SkinImage(QStringLiteral("Tab"));
    PageCorner = SkinImage(QStringLiteral("PageCorner"));
    PageTop = SkinImage(QStringLiteral("PageTop"));
    PageLeft = SkinImage(QStringLiteral("PageLeft"));
    PageRight = SkinImage(QStringLiteral("PageRight"));
    PageBottom = SkinImage(QStringLiteral("PageBottom"));
    PrevPage = SkinImage(QStringLiteral("PrevPage"));
    NextPage = SkinImage(QStringLiteral("NextPage"));
    CloseTab = SkinImage(QStringLiteral("CloseTab"));
    NormalTextColor = SkinColor(QStringLiteral("NormalTextColor"));
    HoverTextColor = SkinColor(QStringLiteral("HoverTextColor"));
    // Skin measurements are clamped to 0..4096.
    const auto measure = [this](const char* key) { return qBound(0, SkinNumber(QLatin1String(key)), 4096); };
    ButtonWidth = measure("ButtonWidth");
    ButtonHeight = measure("ButtonHeight");
    Offset = measure("Offset");
    TextLeft = measure("TextLeft");
    TextTop = measure("TextTop");
    TextWidth = measure("TextWidth");
    TextHeight = measure("TextHeight");
    // Only the low byte counts, and any value past tpBottom falls back to top tabs.
    const int position = SkinNumber(QStringLiteral("Position")) & 0xFF;
    TabPosition = position <= tpBottom ? TTabPosition(position) : tpTop;
    // Both layouts depend on the pictures and sizes just read, so they are redone on every skin
    // load.
    adjustClientRect();
    buttonLayout();
}

QColor TSkinPageControl::Color() const
{
    // An explicit colour wins. Otherwise the skin palette's WindowColor is used, falling back to
    // the widget palette.
    if (color_.isValid())
        return color_;
    return SkinPalette().Color(QStringLiteral("WindowColor"), palette().color(QPalette::Window));
}

void TSkinPageControl::SetColor(const QColor& color)
{
    color_ = color;
    update();
}

TSkinPage* TSkinPageControl::Pages(int index) const
{
    // Returns null for any out-of-range index. RemovePage relies on this to pick a neighbour.
    return index >= 0 && index < PageCount() ? pages_[size_t(index)] : nullptr;
}

int TSkinPageControl::IndexOf(const TSkinPage* page) const
{
    for (size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i] == page)
            return int(i);
    }
    return -1;
}

void TSkinPageControl::Changed()
{
    update();
    Q_EMIT OnChange();
}

TSkinPage* TSkinPageControl::AddPage(const QString& caption)
{
    auto* page = new TSkinPage(this);
    page->caption_ = caption;
    // The page gets the page rectangle now, so it is ready whenever it is shown.
    page->setGeometry(PageRect);
    pages_.push_back(page);
    // The first page added becomes active and visible. Later pages start hidden until activated.
    if (!active_) {
        active_ = page;
        page->TabState |= TSkinPage::kTabActive;
        page->show();
        Q_EMIT OnActivePageChange();
    } else {
        page->hide();
    }
    // Tabs are laid out before Changed repaints, so the new page already has its TabRect.
    buttonLayout();
    Changed();
    return page;
}

TSkinPage* TSkinPageControl::RemovePage(int index)
{
    TSkinPage* page = Pages(index);
    if (!page)
        return nullptr;
    // Erased before choosing a successor, so Pages(index) now names the page that followed the
    // removed one.
    pages_.erase(pages_.begin() + index);
    page->owner_ = nullptr;
    page->hide();
    if (HintTarget == page)
        HintTarget = nullptr;
    if (page == active_) {
        active_ = nullptr;
        page->TabState &= uint8_t(~TSkinPage::kTabActive);
        // Removing active index 2 of 5 activates the old index 3, now at 2. Removing index 4 of 5
        // finds Pages(4) null and activates the new last page, index 3. active_ is already null,
        // so SetActivePage does not return early.
        if (TSkinPage* next = Pages(index))
            SetActivePage(next);
        else if (TSkinPage* last = Pages(PageCount() - 1))
            SetActivePage(last);
        // Also emitted when no page is left, so listeners learn the control is empty.
        Q_EMIT OnActivePageChange();
    }
    // Pulls the scroll window back from past the end. For example, with 4 pages left, 3 visible
    // and FirstVisible 2, FirstVisible becomes 1.
    if (PageCount() < FirstVisible + VisibleCount)
        FirstVisible = qMax(0, PageCount() - VisibleCount);
    // The flash timer stops if the removed page was the last one flashing.
    bool anyFlashing = false;
    for (TSkinPage* p : pages_)
        anyFlashing = anyFlashing || p->Flashing;
    if (!anyFlashing)
        flashTimer_.stop();
    buttonLayout();
    update();
    return page;
}

void TSkinPageControl::SetActivePage(TSkinPage* page)
{
    // Null, already-active and foreign pages are ignored, so no signal fires for them.
    if (!page || page == active_ || IndexOf(page) < 0)
        return;
    if (active_) {
        active_->hide();
        active_->TabState &= uint8_t(~TSkinPage::kTabActive);
    }
    active_ = page;
    // Re-applies the current page rectangle before showing the page.
    page->setGeometry(PageRect);
    page->show();
    page->TabState |= TSkinPage::kTabActive;
    update();
    Q_EMIT OnActivePageChange();
}

void TSkinPageControl::stopFlashing(TSkinPage* page)
{
    // Clears this page's flash. The shared timer stops only when no other page still flashes.
    page->Flashing = false;
    page->FlashPhase = false;
    for (TSkinPage* p : pages_) {
        if (p->Flashing)
            return;
    }
    flashTimer_.stop();
}

void TSkinPageControl::ActivatePage(TSkinPage* page)
{
    // The user-facing path: stops flashing, scrolls the tab into view, then activates the page.
    if (!page || IndexOf(page) < 0)
        return;
    stopFlashing(page);
    ensureVisible(page);
    SetActivePage(page);
}

void TSkinPageControl::ensureVisible(TSkinPage* page)
{
    const int index = IndexOf(page);
    if (index < 0)
        return;
    const int before = FirstVisible;
    // With VisibleCount 3 and FirstVisible 0, index 5 makes FirstVisible 3, showing tabs 3..5.
    if (index < FirstVisible)
        FirstVisible = index;
    else if (index >= FirstVisible + VisibleCount)
        FirstVisible = index - VisibleCount + 1;
    if (FirstVisible != before)
        buttonLayout();
}

void TSkinPageControl::SelectNextPage(bool forward)
{
    if (PageCount() < 2)
        return;
    // No active page counts as index 0.
    const int index = qMax(0, ActivePageIndex());
    // Adding PageCount before the modulo keeps the result non-negative. Going back from 0 of 4
    // pages gives (0-1+4)%4 = 3.
    const int next = (index + (forward ? 1 : -1) + PageCount()) % PageCount();
    ActivatePage(Pages(next));
}

void TSkinPageControl::FlashTab(int index)
{
    TSkinPage* page = Pages(index);
    // The active page never flashes.
    if (!page || page == active_)
        return;
    page->Flashing = true;
    page->FlashPhase = true;
    update();
    // One timer serves all flashing pages.
    if (!flashTimer_.isActive())
        flashTimer_.start();
}

void TSkinPageControl::FlashTimerTick()
{
    // The phase turns on the timer, not on every repaint, so that hovering
    // or a screenshot does not change the rhythm.
    bool any = false;
    for (TSkinPage* page : pages_) {
        if (page->Flashing) {
            // Each flashing page toggles on its own. FlashTab starts every page in the lit phase,
            // so pages started on different ticks can blink out of step.
            page->FlashPhase = !page->FlashPhase;
            any = true;
        }
    }
    if (!any)
        flashTimer_.stop();
    update();
}

void TSkinPageControl::SetImageIndex(TSkinPage* page, int index)
{
    if (page)
        page->SetImageIndex(index);
}

void TSkinPageControl::SetImages(TSkinImageList* images)
{
    // Only the pointer is kept. Tab icons are looked up from it on each paint.
    images_ = images;
    update();
}

void TSkinPageControl::SetShowClose(bool show)
{
    showClose_ = show;
    buttonLayout();
    update();
}

void TSkinPageControl::resizeEvent(QResizeEvent* event)
{
    TSkinControl::resizeEvent(event);
    adjustClientRect();
    buttonLayout();
}

void TSkinPageControl::adjustClientRect()
{
    // PageRect lies inside the frame pictures, with the tab side widened by the button size. For
    // example, W=400, H=300, 4-pixel edges, ButtonHeight 24 and top tabs give (4,28)-(395,295),
    // which is 392x268.
    const int W = width();
    const int H = height();
    int left = PageLeft.Width();
    int top = PageTop.Height();
    int right = W - PageRight.Width();
    int bottom = H - PageBottom.Height();
    switch (TabPosition) {
    case tpLeft: left = PageLeft.Width() + ButtonWidth; break;
    case tpTop: top = PageTop.Height() + ButtonHeight; break;
    case tpRight: right = W - ButtonWidth - PageRight.Width(); break;
    case tpBottom: bottom = H - ButtonHeight - PageBottom.Height(); break;
    }
    PageRect = QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
    // When the control is too small, an empty rectangle at the corner replaces an inverted one.
    if (!PageRect.isValid())
        PageRect = QRect(left, top, 0, 0);
    for (TSkinPage* page : pages_)
        page->setGeometry(PageRect);
}

void TSkinPageControl::buttonLayout()
{
    const int W = width();
    const int H = height();
    const int R = PageRight.Width();
    const int B = PageBottom.Height();
    const int BW = ButtonWidth;
    const int BH = ButtonHeight;
    // Each scroll picture holds three cells (normal, hover, pressed), so a button is one cell in
    // size.
    PrevRect = QRect(QPoint(), PrevPage.CellSize(3));
    NextRect = QRect(QPoint(), NextPage.CellSize(3));
    CloseRect = showClose_ ? QRect(QPoint(), CloseTab.Size()) : QRect();
    const int cw = CloseRect.width();
    const int ch = CloseRect.height();
    // Top tabs put Close at the far right, Next to its left and Prev left of Next. Bottom tabs
    // swap Next and Prev. Side tabs stack the buttons up from the bottom edge.
    switch (TabPosition) {
    case tpTop:
        CloseRect.moveTo(W - R - cw, (BH - ch) / 2);
        NextRect.moveTo(W - R - cw - NextRect.width(), (BH - NextRect.height()) / 2);
        PrevRect.moveTo(NextRect.left() - PrevRect.width(), (BH - PrevRect.height()) / 2);
        break;
    case tpBottom:
        CloseRect.moveTo(W - R - cw, H - (PrevRect.height() + BH) / 2);
        PrevRect.moveTo(W - R - cw - PrevRect.width(), H - (PrevRect.height() + BH) / 2);
        NextRect.moveTo(PrevRect.left() - NextRect.width(), H - (NextRect.height() + BH) / 2);
        break;
    case tpLeft:
        CloseRect.moveTo((BW - cw) / 2, H - B - ch);
        NextRect.moveTo((BW - NextRect.width()) / 2, H - B - ch - NextRect.height());
        PrevRect.moveTo((BW - PrevRect.width()) / 2, NextRect.top() - PrevRect.height());
        break;
    case tpRight:
        CloseRect.moveTo(W - (PrevRect.width() + BW) / 2, H - B - ch);
        NextRect.moveTo(W - (NextRect.width() + BW) / 2, H - B - ch - NextRect.height());
        PrevRect.moveTo(W - (PrevRect.width() + BW) / 2, NextRect.top() - PrevRect.height());
        break;
    }
    // Drops the position moveTo gave the empty close rectangle.
    if (!showClose_)
        CloseRect = QRect();

    // Tab slots end where the buttons begin, so that no button covers a tab.
    const bool across = vertical();
    // A slot is one tab's length along the strip, at least 1 so the divisions below never divide
    // by zero.
    const int slot = qMax(1, across ? BH : BW);
    const int closeStart = across ? H - B - ch : W - R - cw;
    const int buttonsStart = across ? PrevRect.top()
                                    : (TabPosition == tpTop ? PrevRect.left() : NextRect.left());
    // First tries to fit tabs up to the close button. If the pages do not all fit, the scroll
    // buttons will show, so the room ends where they begin. For example, (380-2)/80 gives 4 slots;
    // with 5 pages, the scroll-button limit applies.
    int slots = (closeStart - Offset) / slot;
    if (PageCount() > slots)
        slots = (buttonsStart - Offset) / slot;
    // Always at least one slot, even when nothing fits.
    VisibleCount = qMax(1, qMin(PageCount(), slots));
    if (PageCount() == VisibleCount || FirstVisible + VisibleCount > PageCount())
        FirstVisible = qMax(0, PageCount() - VisibleCount);
    // When every page fits, there is no scrolling.
    if (PageCount() == VisibleCount)
        FirstVisible = 0;
    LayoutTabs();
}

void TSkinPageControl::LayoutTabs()
{
    const int W = width();
    const int H = height();
    const int BW = ButtonWidth;
    const int BH = ButtonHeight;
    const int O = Offset;
    for (TSkinPage* page : pages_)
        page->TabRect = QRect();
    // With 6 pages, FirstVisible 4 and VisibleCount 3, only 2 tabs are placed.
    const int shown = qMin(VisibleCount, PageCount() - FirstVisible);
    for (int i = 0; i < shown; ++i) {
        TSkinPage* page = pages_[size_t(FirstVisible + i)];
        switch (TabPosition) {
        case tpLeft: page->TabRect = QRect(0, O + i * BH, BW, BH); break;
        case tpTop: page->TabRect = QRect(O + i * BW, 0, BW, BH); break;
        case tpRight: page->TabRect = QRect(W - BW, O + i * BH, BW, BH); break;
        case tpBottom: page->TabRect = QRect(O + i * BW, H - BH, BW, BH); break;
        }
    }
    update();
}

void TSkinPageControl::ScrollNext()
{
    // Stops once the last page is in view.
    if (FirstVisible < PageCount() - VisibleCount) {
        ++FirstVisible;
        buttonLayout();
    }
}

void TSkinPageControl::ScrollPrev()
{
    if (FirstVisible > 0) {
        --FirstVisible;
        buttonLayout();
    }
}

TSkinPage* TSkinPageControl::TabAt(const QPoint& point) const
{
    for (TSkinPage* page : pages_) {
        if (!page->TabRect.isEmpty() && page->TabRect.contains(point))
            return page;
    }
    return nullptr;
}

bool TSkinPageControl::ContainsPoint(const QPoint& point) const { return TabAt(point) != nullptr; }

void TSkinPageControl::CopyBackground(QPainter& painter) { painter.fillRect(rect(), Color()); }

void TSkinPageControl::paintTab(QPainter& painter, TSkinPage* page, int picture, const QColor& text)
{
    const QRect tab = page->TabRect;
    // Tab has four cells: 0 normal, 1 hovered, 2 flashing or active, 3 active first tab.
    Tab.Draw(painter, tab.topLeft(), picture, 4);
    const QRect box(tab.left() + TextLeft, tab.top() + TextTop, TextWidth, TextHeight);
    QRect captionBox = box;
    // An invalid icon index gives a null picture, and the tab is drawn without an icon.
    const TSkinImage image = images_ ? images_->Get(page->ImageIndex()) : TSkinImage();
    // The icon is fully opaque only on a hovered inactive tab, and half transparent otherwise.
    const bool full = (page->TabState & TSkinPage::kTabHovered) && page != active_;
    if (!image.IsNull()) {
        const qreal opacity = full ? 1.0 : 0.5;
        if (vertical()) {
            images_->DrawWithAttributes(painter, page->ImageIndex(), opacity,
                                        box.left() + (box.width() - image.Width()) / 2, box.top());
            // On vertical tabs the icon sits above the text, and the caption takes the remaining
            // height.
            captionBox = QRect(box.left(), box.top() + image.Height() + 1, box.width(),
                               TextHeight - image.Height() - 1);
        } else {
            images_->DrawWithAttributes(painter, page->ImageIndex(), opacity, box.left(),
                                        box.top() + (TextHeight - image.Height()) / 2);
            captionBox = QRect(box.left() + image.Width() + 1, box.top(), TextWidth - image.Width() - 1, TextHeight);
        }
    }
    painter.setPen(text);
    painter.setFont(font());
    const QFontMetrics metrics(font());
    if (vertical()) {
        // Written top to bottom.
        painter.save();
        // The origin moves to the box's top-right and turns 90 degrees clockwise, so text runs
        // downward. turned swaps width and height to match.
        painter.translate(captionBox.right() + 1, captionBox.top());
        painter.rotate(90);
        const QRect turned(0, 0, captionBox.height(), captionBox.width());
        painter.drawText(turned, Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(page->Caption(), Qt::ElideRight, turned.width()));
        painter.restore();
    } else {
        painter.drawText(captionBox, Qt::AlignLeft | Qt::AlignVCenter,
                         metrics.elidedText(page->Caption(), Qt::ElideRight, captionBox.width()));
    }
}

void TSkinPageControl::PaintContent(QPainter& painter)
{
    // Inactive tabs are painted first, so the frame and the active tab can overlap them.
    for (TSkinPage* page : pages_) {
        if (page->TabRect.isEmpty() || page == active_)
            continue;
        if (page->Flashing && page->FlashPhase)
            paintTab(painter, page, 2, HoverTextColor);
        else if (page->TabState & TSkinPage::kTabHovered)
            paintTab(painter, page, 1, HoverTextColor);
        else
            paintTab(painter, page, 0, NormalTextColor);
    }

    const QSize corner = PageCorner.CellSize(4);
    const int left = PageRect.left();
    const int top = PageRect.top();
    // right and bottom are one past the rectangle's last pixel.
    const int right = PageRect.left() + PageRect.width();
    const int bottom = PageRect.top() + PageRect.height();
    // Corner cells go clockwise from the top-left, each placed just outside PageRect.
    PageCorner.Draw(painter, QPointF(left - corner.width(), top - corner.height()), 0, 4);
    PageCorner.Draw(painter, QPointF(right, top - corner.height()), 1, 4);
    PageCorner.Draw(painter, QPointF(right, bottom), 2, 4);
    PageCorner.Draw(painter, QPointF(left - corner.width(), bottom), 3, 4);
    // The edges use the corner cell size as their thickness.
    PageLeft.Tile(painter, QRect(left - corner.width(), top, corner.width(), PageRect.height()));
    PageRight.Tile(painter, QRect(right, top, corner.width(), PageRect.height()));
    PageTop.Tile(painter, QRect(left, top - corner.height(), PageRect.width(), corner.height()));
    PageBottom.Tile(painter, QRect(left, bottom, PageRect.width(), corner.height()));
    painter.fillRect(PageRect, SkinPalette().Color(QStringLiteral("PageArea"), Qt::white));

    if (active_ && !active_->TabRect.isEmpty()) {
        paintTab(painter, active_, IndexOf(active_) == 0 ? 3 : 2, HoverTextColor);
        if (hasFocus()) {
            // The keyboard's mark: the active tab's text box in the accent colour.
            const QRect tab = active_->TabRect;
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(SkinPalette().Color(QStringLiteral("FocusColor"), palette().color(QPalette::Highlight)), 1));
            // Outlines the text box with 3 pixels of margin on each side and 2 above and below.
            // The half-pixel offsets keep the 1-pixel pen sharp.
            painter.drawRoundedRect(QRectF(tab.left() + TextLeft - 3.5, tab.top() + TextTop - 2.5, TextWidth + 6,
                                           TextHeight + 4),
                                    4, 4);
            painter.restore();
        }
    }
    // Pressed beats hovered.
    const auto picture = [](uint8_t state) { return state & kPressed ? 2 : state & kHovered ? 1 : 0; };
    // Scroll buttons are drawn only when they can scroll.
    if (CanScrollPrev())
        PrevPage.Draw(painter, PrevRect.topLeft(), picture(PrevState), 3);
    if (CanScrollNext())
        NextPage.Draw(painter, NextRect.topLeft(), picture(NextState), 3);
    if (showClose_ && PageCount() > 0)
        CloseTab.Draw(painter, CloseRect.topLeft());
}

void TSkinPageControl::MouseDown(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    StateFlags = 8;
    const QPoint p = event->position().toPoint();
    lastPoint_ = p;
    if (showClose_ && PageCount() > 0 && CloseRect.contains(p)) {
        if (active_) {
            bool canClose = true;
            // A handler can veto by clearing canClose. active_ is checked again because the
            // handler may have changed it.
            Q_EMIT OnCloseQuery(this, canClose);
            if (canClose && active_)
                delete active_;  // leaves the control through RemovePage
        }
        return;
    }
    const bool prev = PrevRect.contains(p) && CanScrollPrev();
    const bool next = NextRect.contains(p) && CanScrollNext();
    if (prev || next) {
        // Remembers the direction for the repeat timer.
        scrollingNext_ = next;
        (next ? NextState : PrevState) = kPressed;
        if (next)
            ScrollNext();
        else
            ScrollPrev();
        // Scrolls once now, then again on each 500 ms tick while the button is held.
        tabScrollTimer_.start();
        update();
        return;
    }
    TSkinPage* page = TabAt(p);
    // Clicking the active tab does nothing.
    if (page && page != active_)
        ActivatePage(page);
}

void TSkinPageControl::TabScrollTimerTick()
{
    if (scrollingNext_)
        ScrollNext();
    else
        ScrollPrev();
}

void TSkinPageControl::MouseMove(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint();
    lastPoint_ = p;
    lastGlobal_ = event->globalPosition().toPoint();
    const uint8_t prevBefore = PrevState;
    const uint8_t nextBefore = NextState;
    if (tabScrollTimer_.isActive()) {
        // While a scroll button is held, only that button changes: pressed over it, hovered when
        // dragged off. The other stays normal.
        uint8_t& held = scrollingNext_ ? NextState : PrevState;
        uint8_t& other = scrollingNext_ ? PrevState : NextState;
        held = (scrollingNext_ ? NextRect : PrevRect).contains(p) ? kPressed : kHovered;
        other = kNormal;
    } else {
        PrevState = PrevRect.contains(p) ? kHovered : kNormal;
        NextState = NextRect.contains(p) ? kHovered : kNormal;
    }
    bool changed = PrevState != prevBefore || NextState != nextBefore;
    TSkinPage* over = TabAt(p);
    for (TSkinPage* page : pages_) {
        const uint8_t before = page->TabState;
        if (page == over)
            page->TabState |= TSkinPage::kTabHovered;
        else
            page->TabState &= uint8_t(~TSkinPage::kTabHovered);
        changed = changed || before != page->TabState;
    }
    if (over) {
        // Every move over a tab restarts the hint countdown.
        HintTarget = over;
        HintTicks = 0;
        hintTimer_.start();
    }
    // A hint is shown 16 pixels right of the pointer, so any sideways move hides it.
    if (hint_ && hint_->isVisible() && hint_->x() != lastGlobal_.x() + 16)
        removeHint();
    if (changed)
        update();
}

void TSkinPageControl::MouseUp(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    StateFlags = 1;
    if (tabScrollTimer_.isActive()) {
        tabScrollTimer_.stop();
        PrevState = NextState = kNormal;
    }
    update();
}

void TSkinPageControl::MouseLeft()
{
    // Hover marks are kept while a mouse button is still down.
    if (QApplication::mouseButtons() == Qt::NoButton) {
        bool changed = false;
        for (TSkinPage* page : pages_) {
            changed = changed || (page->TabState & TSkinPage::kTabHovered);
            page->TabState &= uint8_t(~TSkinPage::kTabHovered);
        }
        if (changed)
            update();
    }
    hintTimer_.stop();
    HintTicks = 0;
    removeHint();
    TSkinControl::MouseLeft();
}

void TSkinPageControl::HintTimerTick()
{
    // Five 100 ms ticks with no move in between, about half a second.
    if (++HintTicks < 5)
        return;
    hintTimer_.stop();
    HintTicks = 0;
    // The hint shows only if the pointer is still over the same tab.
    if (HintTarget && HintTarget->TabRect.contains(lastPoint_))
        showHint(lastGlobal_);
    else
        removeHint();
}

QLabel* TSkinPageControl::HintWindow() const { return hint_ && hint_->isVisible() ? hint_.data() : nullptr; }

void TSkinPageControl::showHint(const QPoint& global)
{
    if (!hint_) {
        // Created once, as a tool-tip window child of the control, and reused afterwards.
        hint_ = new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint);
        hint_->setMargin(4);
        hint_->setAutoFillBackground(true);
        hint_->setWordWrap(true);
    }
    QPalette pal = hint_->palette();
    pal.setColor(QPalette::Window, SkinPalette().Color(QStringLiteral("HintColor"), QColor(255, 255, 224)));
    pal.setColor(QPalette::WindowText, SkinPalette().Color(QStringLiteral("HintText"), Qt::black));
    hint_->setPalette(pal);
    hint_->setText(HintTarget->Caption());
    // With word wrap on, the width cap makes long captions wrap.
    hint_->setMaximumWidth(width());
    hint_->adjustSize();
    hint_->move(global + QPoint(16, 0));
    hint_->show();
}

void TSkinPageControl::removeHint()
{
    if (hint_)
        hint_->hide();
}

void TSkinPageControl::keyPressEvent(QKeyEvent* event)
{
    // The keypad modifier is ignored, so keypad keys act like the main ones.
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    if (mods == Qt::NoModifier && PageCount() > 0) {
        const int index = qMax(0, ActivePageIndex());
        const int backKey = vertical() ? Qt::Key_Up : Qt::Key_Left;
        const int forwardKey = vertical() ? Qt::Key_Down : Qt::Key_Right;
        // Unlike SelectNextPage, arrows stop at the ends instead of wrapping.
        if (event->key() == backKey && index > 0) {
            ActivatePage(Pages(index - 1));
            return;
        }
        if (event->key() == forwardKey && index + 1 < PageCount()) {
            ActivatePage(Pages(index + 1));
            return;
        }
        if (event->key() == Qt::Key_Home) {
            ActivatePage(Pages(0));
            return;
        }
        if (event->key() == Qt::Key_End) {
            ActivatePage(Pages(PageCount() - 1));
            return;
        }
    }
    // Keys not handled above go to the base control.
    TSkinControl::keyPressEvent(event);
}

}  // namespace zeph
