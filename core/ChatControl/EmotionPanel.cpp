/*
 * Draws the emoticon picker and turns mouse input into page changes and a chosen emoticon.
 * TEmotionPanel paints one page of the manager's emoticons on a 15-by-8 grid, tracks the hovered
 * cell and page label, and calls OnSelect when the mouse is released over an emoticon.
 * TEmotionsForm hosts the panel as a popup, records that choice and emits Closed with it when the
 * window hides. The form's show and hide events switch the panel's timers on and off through
 * SetShown, so hover state only lives while the picker is open.
 */
#include "ChatControl/EmotionPanel.h"

#include "ChatControl/Emotions.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace zeph {

namespace {

const QColor kGridColor(0xE8, 0xF0, 0xF0);
const QString kPreviousText = QString::fromUtf8("< \xE4\xB8\x8A\xE9\xA1\xB5");  // "< previous page"
const QString kNextText = QString::fromUtf8("\xE4\xB8\x8B\xE9\xA1\xB5 >");      // "next page >"
// 15 columns of 27 pixels make the grid 405 wide and 8 rows make it 216 high; the strip below it
// holds the page number and the page labels.
constexpr int kGridWidth = TEmotionPanel::kColumns * TEmotionPanel::kCell;
constexpr int kGridHeight = TEmotionPanel::kRows * TEmotionPanel::kCell;

}  // namespace

TEmotionPanel::TEmotionPanel(QWidget* parent, TEmotionManager& manager) : QWidget(parent), manager_(manager)
{
    // 406 is the grid width plus one pixel for the right border line; the form copies this size.
    setFixedSize(406, 240);
    setFont(QFont(QStringLiteral("Arial"), 9));
    // Without tracking, mouseMoveEvent would only arrive while a button is held, and hovering
    // would never highlight a cell.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    tipTimer_.setSingleShot(true);
    tipTimer_.setInterval(500);
    // The tooltip shows the emoticon's codes unescaped, and only if a cell is still highlighted
    // when the single-shot timer fires.
    connect(&tipTimer_, &QTimer::timeout, this, [this] {
        if (highlighted_)
            QToolTip::showText(QCursor::pos(), highlighted_->PlainCodes(), this);
    });
    watchTimer_.setInterval(100);
    // Polls every 100 ms because leaving the grid quickly, or leaving the window, need not deliver
    // a move over an empty spot; once the cursor is off every emoticon the highlight goes.
    connect(&watchTimer_, &QTimer::timeout, this, [this] {
        if (highlighted_ && EmotionAt(mapFromGlobal(QCursor::pos())) == nullptr)
            clearHighlight();
    });
}

// Integer division plus one, e.g. 130 emoticons give 130 / 120 + 1 = 2 pages; with no emoticons
// there is still one page.
int TEmotionPanel::PageCount() const { return int(manager_.Emotions().size()) / kPerPage + 1; }

// Called by the form on show and hide; hiding stops both timers and drops the hover state without
// repainting, since the panel is no longer visible.
void TEmotionPanel::SetShown(bool shown)
{
    if (shown) {
        watchTimer_.start();
        return;
    }
    watchTimer_.stop();
    tipTimer_.stop();
    QToolTip::hideText();
    hoverCell_ = -1;
    highlighted_ = nullptr;
}

void TEmotionPanel::PreviousPage()
{
    // Pages are counted from 1 and wrap: back from page 1 goes to the last page.
    page_ = page_ <= 1 ? PageCount() : page_ - 1;
    update();
}

void TEmotionPanel::NextPage()
{
    page_ = page_ >= PageCount() ? 1 : page_ + 1;
    update();
}

int TEmotionPanel::cellIndex(QPoint point) const
{
    // Rejects points off the grid, though y equal to the grid height passes here and is caught by
    // the row check below.
    if (point.x() < 0 || point.x() > 405 || point.y() < 0 || point.y() > kGridHeight)
        return -1;
    const int column = point.x() / kCell, row = point.y() / kCell;
    if (column >= kColumns || row >= kRows)
        return -1;
    // The index is into the manager's whole list, e.g. point (60, 30) on page 2 is column 2, row
    // 1, so 120 + 15 + 2 = 137.
    return (page_ - 1) * kPerPage + row * kColumns + column;
}

TEmotion* TEmotionPanel::EmotionAt(QPoint point) const
{
    const int index = cellIndex(point);
    // Cells past the end of the list on the last page are empty and give null.
    if (index < 0 || index >= int(manager_.Emotions().size()))
        return nullptr;
    return manager_.Emotions()[size_t(index)].get();
}

QRect TEmotionPanel::PreviousLabelRect() const
{
    // The labels sit in the strip under the grid; an empty rect both hides the label in paintEvent
    // and makes contains() false for mouse handling.
    return PageCount() > 1 ? QRect(QPoint(325, 222), fontMetrics().size(0, kPreviousText)) : QRect();
}

QRect TEmotionPanel::NextLabelRect() const
{
    return PageCount() > 1 ? QRect(QPoint(365, 222), fontMetrics().size(0, kNextText)) : QRect();
}

void TEmotionPanel::paintEvent(QPaintEvent*)
{
    // The list may have shrunk since the page was chosen, so a page past the end falls back to the
    // first.
    if (page_ > PageCount())
        page_ = 1;
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(kGridColor);
    for (int x = 0; x <= kGridWidth; x += kCell)
        painter.drawLine(x, 0, x, kGridHeight);
    for (int y = 0; y <= kGridHeight; y += kCell)
        painter.drawLine(0, y, kGridWidth, y);
    const auto& emotions = manager_.Emotions();
    for (int i = 0; i < kPerPage; ++i) {
        const size_t index = size_t((page_ - 1) * kPerPage + i);
        if (index >= emotions.size())
            break;
        const QImage& image = emotions[index]->GetImage();
        if (!image.isNull())
            painter.drawImage(QRect((i % kColumns) * kCell + 4, (i / kColumns) * kCell + 4, 20, 20), image);
    }
    if (highlighted_ && hoverCell_ >= 0) {
        // hoverCell_ is an index into the whole list, so the page's start is taken off to find the
        // cell on screen; the frame is 24 pixels, inset 2.
        const int local = hoverCell_ - (page_ - 1) * kPerPage;
        painter.setPen(Qt::blue);
        painter.drawRect((local % kColumns) * kCell + 2, (local / kColumns) * kCell + 2, 24, 24);
    }
    painter.setPen(Qt::blue);
    painter.drawText(QPoint(10, 221 + fontMetrics().ascent()), QStringLiteral("%1/%2").arg(page_).arg(PageCount()));
    const auto drawLabel = [&](const QRect& area, const QString& text, TLabel label) {
        if (area.isEmpty())
            return;
        QFont font = painter.font();
        // Underlined while hovered and drawn red while pressed; the font is restored after both
        // labels so the border draws with the widget font.
        font.setUnderline(hoverLabel_ == label);
        painter.setFont(font);
        painter.setPen(pressedLabel_ == label ? Qt::red : Qt::blue);
        painter.drawText(area, Qt::AlignLeft | Qt::AlignTop, text);
    };
    drawLabel(PreviousLabelRect(), kPreviousText, TLabel::Previous);
    drawLabel(NextLabelRect(), kNextText, TLabel::Next);
    painter.setFont(font());
    painter.setPen(Qt::blue);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TEmotionPanel::clearHighlight()
{
    highlighted_ = nullptr;
    hoverCell_ = -1;
    tipTimer_.stop();
    QToolTip::hideText();
    update();
}

void TEmotionPanel::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    TLabel label = TLabel::None;
    if (PreviousLabelRect().contains(point))
        label = TLabel::Previous;
    else if (NextLabelRect().contains(point))
        label = TLabel::Next;
    if (label != hoverLabel_) {
        hoverLabel_ = label;
        setCursor(label == TLabel::None ? Qt::ArrowCursor : Qt::PointingHandCursor);
        update();
    }
    const int cell = cellIndex(point);
    // Moving within the same cell keeps the highlight and the pending tooltip, but hides a tooltip
    // that appeared early or belongs to no emoticon.
    if (cell == hoverCell_) {
        if (!highlighted_ || tipTimer_.isActive())
            QToolTip::hideText();
        return;
    }
    hoverCell_ = cell;
    // Only points strictly above the grid's bottom line can highlight, so the label strip never
    // does.
    highlighted_ = point.y() < kGridHeight ? EmotionAt(point) : nullptr;
    QToolTip::hideText();
    if (highlighted_)
        tipTimer_.start();
    update();
}

void TEmotionPanel::mousePressEvent(QMouseEvent*)
{
    // The label under the mouse at press time is remembered so that a page only turns when press
    // and release fall on the same label.
    pressedLabel_ = hoverLabel_;
    update();
}

void TEmotionPanel::mouseReleaseEvent(QMouseEvent* event)
{
    const TLabel pressed = pressedLabel_;
    pressedLabel_ = TLabel::None;
    const QPoint point = event->position().toPoint();
    // A release on the pressed label turns the page; any other release falls through to selecting
    // the emoticon under the release point.
    if (pressed == TLabel::Previous && PreviousLabelRect().contains(point)) {
        PreviousPage();
        return;
    }
    if (pressed == TLabel::Next && NextLabelRect().contains(point)) {
        NextPage();
        return;
    }
    update();
    // A release over an empty cell or off the grid selects nothing; OnSelect may be unset when the
    // panel is used without a form.
    if (TEmotion* emotion = EmotionAt(point); emotion && OnSelect)
        OnSelect(emotion);
}

void TEmotionPanel::leaveEvent(QEvent*)
{
    // The cursor is not reset here; the next move over the panel sets it again.
    hoverLabel_ = TLabel::None;
    update();
}

TEmotionsForm::TEmotionsForm(TEmotionManager& manager, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint)
{
    setObjectName(QStringLiteral("EmotionsForm"));
    setWindowTitle(QStringLiteral("Emotions"));
    panel_ = new TEmotionPanel(this, manager);
    setFixedSize(panel_->size());
    // The panel reports a choice through its callback, which stores it and closes the popup; the
    // choice reaches listeners through Closed in hideEvent.
    panel_->OnSelect = [this](TEmotion* emotion) { EmotionSelected(emotion); };
}

void TEmotionsForm::EmotionSelected(TEmotion* emotion)
{
    selected_ = emotion;
    // Closing hides the window, so hideEvent runs after selected_ is set and Closed carries this
    // emoticon.
    close();
}

QPoint TEmotionsForm::Placement(const QSize& picker, const QRect& owner, const QRect& workArea)
{
    // Centres the picker 110 pixels in from the owner's left edge, e.g. owner left 200 and picker
    // width 406 give 200 + 110 - 203 = 107, then keeps its right edge on the work area and its
    // left at 1 or more.
    int left = owner.left() + 110 - picker.width() / 2;
    left = std::min(left, workArea.right() + 1 - picker.width());
    left = std::max(left, 1);
    // The top starts 100 pixels above the owner's bottom; if the picker would run past the work
    // area's bottom it moves up by its own height plus 23 pixels.
    int top = owner.bottom() + 1 - 100;
    if (top + picker.height() > workArea.bottom() + 1)
        top = top - picker.height() - 23;
    return QPoint(left, top);
}

void TEmotionsForm::showEvent(QShowEvent* event)
{
    // Each opening starts with no choice, so a popup closed without a click reports null.
    selected_ = nullptr;
    panel_->SetShown(true);
    QWidget::showEvent(event);
}

void TEmotionsForm::hideEvent(QHideEvent* event)
{
    panel_->SetShown(false);
    QWidget::hideEvent(event);
    // Emitted after the base class has hidden the window, whatever the reason for hiding: a click,
    // Escape, or losing activation.
    Q_EMIT Closed(selected_);
}

void TEmotionsForm::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TEmotionsForm::changeEvent(QEvent* event)
{
    // A popup that loses activation while still visible hides itself, which also reports Closed.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible())
        hide();
    QWidget::changeEvent(event);
}

}  // namespace zeph
