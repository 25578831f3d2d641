// The emoticon picker: a paged grid of pictures (TEmotionPanel) in a
// borderless window (TEmotionsForm).
#pragma once

#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace zeph {

class TEmotion;
class TEmotionManager;

class TEmotionPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = 15;
    static constexpr int kRows = 8;
    static constexpr int kCell = 27;
    static constexpr int kPerPage = kColumns * kRows;

    TEmotionPanel(QWidget* parent, TEmotionManager& manager);

    std::function<void(TEmotion*)> OnSelect;
    void SetShown(bool shown);

    int PageCount() const;
    int Page() const { return page_; }
    void PreviousPage();
    void NextPage();
    // The emoticon under a point of the panel, or null.
    TEmotion* EmotionAt(QPoint point) const;
    // Where the page labels are; empty when there is one page.
    QRect PreviousLabelRect() const;
    QRect NextLabelRect() const;
    TEmotion* Highlighted() const { return highlighted_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int cellIndex(QPoint point) const;
    void clearHighlight();

    TEmotionManager& manager_;
    int page_ = 1;
    int hoverCell_ = -1;
    TEmotion* highlighted_ = nullptr;
    enum class TLabel { None, Previous, Next } hoverLabel_ = TLabel::None, pressedLabel_ = TLabel::None;
    QTimer tipTimer_;    // shows the tooltip after a pause over a cell
    QTimer watchTimer_;  // notices the mouse has left the emoticons
};

class TEmotionsForm : public QWidget {
    Q_OBJECT
public:
    explicit TEmotionsForm(TEmotionManager& manager, QWidget* parent = nullptr);

    // The emoticon chosen before the window closed, or null.
    TEmotion* Selected() const { return selected_; }
    TEmotionPanel* Panel() const { return panel_; }
    void EmotionSelected(TEmotion* emotion);

    // Where the picker goes for a chat window: centred 110 pixels in from its
    // left edge and 100 pixels above its bottom, kept on the screen.
    static QPoint Placement(const QSize& picker, const QRect& owner, const QRect& workArea);

Q_SIGNALS:
    void Closed(TEmotion* selected);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    TEmotionPanel* panel_;
    TEmotion* selected_ = nullptr;
};

}  // namespace zeph
