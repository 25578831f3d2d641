// A tabbed container drawn from a tab skin ("MainTab.skin", "ChatTab.skin"):
// tab pictures, a page border, scroll buttons, an optional close button,
// hints over the tabs and flashing tabs.
#pragma once

#include "SkinControl.h"

#include <QPointer>

#include <vector>

class QLabel;

namespace zeph {

class TSkinImageList;
class TSkinPageControl;

class TSkinPage : public TSkinControl {
    Q_OBJECT
public:
    static constexpr uint8_t kTabHovered = 2;
    static constexpr uint8_t kTabActive = 0x20;

    explicit TSkinPage(TSkinPageControl* owner);
    // Leaves its control first.
    ~TSkinPage() override;

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    TSkinPageControl* Owner() const { return owner_; }
    int PageIndex() const;

    QRect TabRect;
    uint8_t TabState = 0;
    bool Flashing = false;
    bool FlashPhase = false;

protected:
    void LoadSkin() override {}

private:
    friend class TSkinPageControl;
    QPointer<TSkinPageControl> owner_;
    QString caption_;
    int imageIndex_ = 0;
};

class TSkinPageControl : public TSkinControl {
    Q_OBJECT
public:
    enum TTabPosition { tpLeft = 0, tpTop = 1, tpRight = 2, tpBottom = 3 };
    // PrevState, NextState bits
    static constexpr uint8_t kNormal = 1;
    static constexpr uint8_t kHovered = 2;
    static constexpr uint8_t kPressed = 8;

    explicit TSkinPageControl(QWidget* owner = nullptr,
                              const QString& skinFile = zeph::SkinFile(QStringLiteral("MainTab.skin")));
    ~TSkinPageControl() override;

    TSkinPage* AddPage(const QString& caption);
    // Takes the page out (it is not freed; its owner frees it).
    TSkinPage* RemovePage(int index);
    int PageCount() const { return int(pages_.size()); }
    TSkinPage* Pages(int index) const;
    int IndexOf(const TSkinPage* page) const;

    TSkinPage* ActivePage() const { return active_; }
    void SetActivePage(TSkinPage* page);
    int ActivePageIndex() const { return IndexOf(active_); }
    // Makes a page active as a click on its tab does (stops its flashing)
    // and brings its tab into view.
    void ActivatePage(TSkinPage* page);
    // Ctrl+Tab and Ctrl+Shift+Tab.
    void SelectNextPage(bool forward);

    void FlashTab(int index);
    void SetImageIndex(TSkinPage* page, int index);
    TSkinImageList* Images() const { return images_; }
    void SetImages(TSkinImageList* images);
    bool ShowClose() const { return showClose_; }
    void SetShowClose(bool show);
    QColor Color() const;
    void SetColor(const QColor& color);

    bool CanScrollPrev() const { return FirstVisible > 0; }
    bool CanScrollNext() const { return FirstVisible + VisibleCount < PageCount(); }
    void ScrollPrev();
    void ScrollNext();
    // The tab under a point, when it is in view.
    TSkinPage* TabAt(const QPoint& point) const;

    int FirstVisible = 0;
    int VisibleCount = 1;
    QRect PageRect, PrevRect, NextRect, CloseRect;
    uint8_t PrevState = kNormal;
    uint8_t NextState = kNormal;
    TTabPosition TabPosition = tpTop;

    TSkinImage Tab, PageCorner, PageTop, PageLeft, PageRight, PageBottom, PrevPage, NextPage, CloseTab;
    QColor NormalTextColor, HoverTextColor;
    int ButtonWidth = 0, ButtonHeight = 0, Offset = 0, TextLeft = 0, TextTop = 0, TextWidth = 0, TextHeight = 0;

    // Timer steps, public so that tests drive them tick by tick.
    void TabScrollTimerTick();
    void HintTimerTick();
    void FlashTimerTick();
    bool TabScrollTimerActive() const { return tabScrollTimer_.isActive(); }
    bool HintTimerActive() const { return hintTimer_.isActive(); }
    bool FlashTimerActive() const { return flashTimer_.isActive(); }
    int HintTicks = 0;
    QPointer<TSkinPage> HintTarget;
    // The hint on screen, or nullptr.
    QLabel* HintWindow() const;

Q_SIGNALS:
    void OnActivePageChange();
    void OnChange();
    void OnCloseQuery(zeph::TSkinPageControl* sender, bool& CanClose);

protected:
    void LoadSkin() override;
    void CopyBackground(QPainter& painter) override;
    void PaintContent(QPainter& painter) override;
    bool ContainsPoint(const QPoint& point) const override;
    void MouseLeft() override;
    void MouseDown(QMouseEvent* event) override;
    void MouseMove(QMouseEvent* event) override;
    void MouseUp(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void FocusGained() override { update(); }
    void FocusLost() override { update(); }
    virtual void Changed();
    virtual void LayoutTabs();

private:
    friend class TSkinPage;
    void adjustClientRect();
    void buttonLayout();
    void paintTab(QPainter& painter, TSkinPage* page, int picture, const QColor& text);
    void removeHint();
    void showHint(const QPoint& global);
    void ensureVisible(TSkinPage* page);
    void stopFlashing(TSkinPage* page);
    bool vertical() const { return TabPosition == tpLeft || TabPosition == tpRight; }

    std::vector<TSkinPage*> pages_;
    TSkinPage* active_ = nullptr;
    TSkinImageList* images_ = nullptr;
    bool showClose_ = false;
    QColor color_;
    QTimer tabScrollTimer_;
    QTimer hintTimer_;
    QTimer flashTimer_;
    QPointer<QLabel> hint_;
    QPoint lastPoint_;
    QPoint lastGlobal_;
    bool scrollingNext_ = false;
};

}  // namespace zeph
