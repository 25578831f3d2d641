/*
 * Builds one image showing every skinned control and the skinned window frame in a series of
 * states. Each sample is made offscreen: a hidden stage or form is created, a set-up callback
 * configures the control, the window is activated, and synthetic mouse events or focus and enable
 * calls drive the control into a state. Pending events are then processed and the window is
 * grabbed as a pixmap. The pixmaps go into a flat list of TItem, where a non-empty Section marks
 * the first item of a new group. RenderSkinGallery lays the list out in rows, sizes an image to
 * fit and paints headings, pictures and captions into it, and SaveSkinGallery writes that image as
 * PNG.
 */
#include "SkinGallery.h"

#include "SkinButton.h"
#include "SkinCheckBox.h"
#include "SkinComboBox.h"
#include "SkinEdit.h"
#include "SkinEngine.h"
#include "SkinImageList.h"
#include "SkinLabel.h"
#include "SkinPageControl.h"
#include "SkinScrollBar.h"
#include "ZephPanel.h"
#include "ZephSkinForm.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <functional>
#include <memory>
#include <vector>

namespace zeph {

namespace {

// One gallery cell: its picture, the caption painted under it, and the section heading painted
// above it when it opens a group.
struct TItem {
    QString Section;  // starts a new section when not empty
    QPixmap Picture;
    QString Label;
};

// Background shared by every stage and by the final image, read from the skin palette with a light
// grey fallback.
QColor windowColor() { return SkinPalette().Color(QStringLiteral("WindowColor"), QColor(240, 240, 240)); }

// A plain top-level window in the skin's window colour that hosts samples.
std::unique_ptr<QWidget> makeStage(const QSize& size)
{
    // Owned by the caller; controls created with the stage as parent are destroyed with it when
    // the pointer goes out of scope.
    auto stage = std::make_unique<QWidget>();
    // Keeps the window off screen while still letting it be shown, activated and grabbed.
    stage->setAttribute(Qt::WA_DontShowOnScreen);
    QPalette pal = stage->palette();
    pal.setColor(QPalette::Window, windowColor());
    stage->setPalette(pal);
    // Without auto fill, the grab would not include the window colour behind the controls.
    stage->setAutoFillBackground(true);
    stage->resize(size);
    // The stage keeps the focus unless a sample asks for it.
    stage->setFocusPolicy(Qt::StrongFocus);
    return stage;
}

// Runs queued events such as show, activation and repaint, so the next grab sees the state that
// earlier calls asked for.
void settle() { QCoreApplication::processEvents(); }

// Shows the window and makes it the active window with focus, so that controls render their
// active-window look and later setFocus calls take effect.
void activate(QWidget* window)
{
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    window->setFocus();
    settle();
}

// Sends one synthetic mouse event straight to w at widget position `at`. Enter is sent as a
// QEnterEvent; for every other type only a press reports `button` as held, so moves and releases
// carry no buttons.
void mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::NoButton)
{
    const QPointF global = w->mapToGlobal(QPointF(at));
    if (type == QEvent::Enter) {
        QEnterEvent enter(at, at, global);
        QCoreApplication::sendEvent(w, &enter);
        return;
    }
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
    QMouseEvent event(type, at, global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
}

// Enter followed by a move, matching what a widget sees when the pointer arrives over it.
void hover(QWidget* w, QPoint at)
{
    mouse(w, QEvent::Enter, at);
    mouse(w, QEvent::MouseMove, at);
}

// No release follows, so the control is still in its pressed state when it is grabbed.
void press(QWidget* w, QPoint at)
{
    hover(w, at);
    mouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton);
}

// One sample: a control on a stage, put into a state, grabbed.
template <class T>
QPixmap sample(const QSize& stageSize, const QRect& place, const std::function<void(T&)>& setUp,
               const std::function<void(T&, QWidget&)>& state)
{
    // Order matters: set-up runs before geometry is applied, and the window is activated before
    // `state` runs, because focus and hover need a shown, active window. Events are settled before
    // the grab.
    auto stage = makeStage(stageSize);
    auto* control = new T(stage.get());
    setUp(*control);
    control->setGeometry(place);
    activate(stage.get());
    state(*control, *stage);
    settle();
    return stage->grab();
}

// A small skinned form with a label and a button, positioned from the inherited border widths and
// heights so both sit inside the client area.
class TGalleryForm : public TZephSkinForm {
public:
    TGalleryForm()
    {
        setAttribute(Qt::WA_DontShowOnScreen);
        setWindowTitle(QStringLiteral("Zeph"));
        resize(300, 140);
        auto* label = new TSkinLabel(this, QStringLiteral("Client area"));
        // 14 logical pixels in from the top-left corner of the client area.
        label->move(LeftWidth + 14, TopHeight + 14);
        auto* button = new TSkinButton(this);
        button->SetCaption(QStringLiteral("&OK"));
        // An 80×28 button whose right and bottom edges sit 12 pixels inside the client area: x =
        // 300 − RightWidth − 92 leaves 92 − 80 = 12, and y = 140 − BottomHeight − 40 leaves 40 −
        // 28 = 12.
        button->setGeometry(width() - RightWidth - 92, height() - BottomHeight - 40, 80, 28);
    }
};

// Grabs a gallery form either as the active window or, when `active` is false, shown but with a
// tiny second stage activated over it so the frame paints its inactive look. Both windows are
// destroyed on return.
QPixmap formSample(const std::function<void(TGalleryForm&)>& state, bool active)
{
    auto form = std::make_unique<TGalleryForm>();
    auto other = makeStage(QSize(10, 10));
    if (active) {
        activate(form.get());
    } else {
        form->show();
        activate(other.get());
    }
    state(*form);
    settle();
    return form->grab();
}

// Builds the items in display order. Each block sets `section` once and the add lambda clears it
// after the first item, so only the first picture of a group carries the heading.
std::vector<TItem> collect()
{
    std::vector<TItem> items;
    QString section;
    const auto add = [&](const QPixmap& picture, const QString& label) {
        items.push_back({section, picture, label});
        section.clear();
    };
    // Generic no-op state; converts to the std::function for any control type.
    const auto none = [](auto&, QWidget&) {};

    // ---- Frame
    section = QStringLiteral("Window frame (Form.skin)");
    add(formSample([](TGalleryForm&) {}, true), QStringLiteral("active"));
    add(formSample([](TGalleryForm&) {}, false), QStringLiteral("inactive"));
    const std::pair<const char*, std::function<void(TGalleryForm&)>> buttons[] = {
        {"minimise hover", [](TGalleryForm& f) { hover(&f, f.MinRect.center()); }},
        {"minimise pressed", [](TGalleryForm& f) { press(&f, f.MinRect.center()); }},
        {"maximise hover", [](TGalleryForm& f) { hover(&f, f.MaxRect.center()); }},
        {"maximise pressed", [](TGalleryForm& f) { press(&f, f.MaxRect.center()); }},
        {"close hover", [](TGalleryForm& f) { hover(&f, f.CloseRect.center()); }},
        {"close pressed", [](TGalleryForm& f) { press(&f, f.CloseRect.center()); }},
    };
    // Each caption-button state is grabbed on a whole active form and then cut down to the form's
    // top-right corner.
    for (const auto& [label, state] : buttons) {
        const QPixmap whole = formSample(state, true);
        const qreal r = whole.devicePixelRatio();
        // Crops the top-right 150×44 logical area of the 300-wide form, converted to device
        // pixels: at ratio 2 the device rect starts at x 300 and is 300×88. Setting the ratio back
        // on the copy keeps it painting at 150×44 logical.
        QPixmap part = whole.copy(QRect(QPoint(int(150 * r), 0), QSize(int(150 * r), int(44 * r))));
        part.setDevicePixelRatio(r);
        add(part, QString::fromLatin1(label));
    }
    {
        // Shown and activated before being maximised; the crop is taken relative to the maximised
        // width, so it still holds the top-right corner.
        TGalleryForm form;
        activate(&form);
        form.showMaximized();
        settle();
        const QPixmap whole = form.grab();
        const qreal r = whole.devicePixelRatio();
        QPixmap part = whole.copy(QRect(QPoint(int((form.width() - 150) * r), 0), QSize(int(150 * r), int(44 * r))));
        part.setDevicePixelRatio(r);
        add(part, QStringLiteral("maximised (restore)"));
    }

    // ---- Buttons
    section = QStringLiteral("Button (Button.skin)");
    // Shared stage size and control rect for all button samples: an 88×28 button with a 12-pixel
    // left margin on a 112×44 stage.
    const QSize bs(112, 44);
    const QRect bp(12, 8, 88, 28);
    // Makes a set-up callback that only sets the caption; the caption is captured by value so the
    // callback owns its copy.
    const auto button = [](const QString& caption) {
        return [caption](TSkinButton& b) { b.SetCaption(caption); };
    };
    add(sample<TSkinButton>(bs, bp, button(QStringLiteral("&Normal")), none), QStringLiteral("normal"));
    add(sample<TSkinButton>(bs, bp, button(QStringLiteral("&Hover")),
                            [](TSkinButton& b, QWidget&) { hover(&b, QPoint(10, 10)); }),
        QStringLiteral("hover"));
    add(sample<TSkinButton>(bs, bp, button(QStringLiteral("&Pressed")),
                            [](TSkinButton& b, QWidget&) { press(&b, QPoint(10, 10)); }),
        QStringLiteral("pressed"));
    add(sample<TSkinButton>(bs, bp, button(QStringLiteral("&Focused")),
                            [](TSkinButton& b, QWidget&) { b.setFocus(); }),
        QStringLiteral("focused"));
    add(sample<TSkinButton>(bs, bp, button(QStringLiteral("&Disabled")),
                            [](TSkinButton& b, QWidget&) { b.setEnabled(false); }),
        QStringLiteral("disabled"));
    // A check button is set pressed during set-up, before the stage is shown, so no mouse events
    // are needed.
    add(sample<TSkinButton>(bs, bp,
                            [](TSkinButton& b) {
                                b.SetCaption(QStringLiteral("&Checked"));
                                b.CheckButton = true;
                                b.SetPressed(true);
                            },
                            none),
        QStringLiteral("check button, down"));

    // ---- Check boxes
    section = QStringLiteral("Check box (CheckBox.skin)");
    const QSize cs(150, 32);
    const QRect cp(10, 6, 130, 20);
    const auto box = [](const QString& caption, bool checked) {
        return [caption, checked](TSkinCheckBox& c) {
            c.SetCaption(caption);
            c.SetChecked(checked);
        };
    };
    // Checked and unchecked boxes are each shown plain and hovered; the hover point (5, 5) lies at
    // the top left of the 130×20 control.
    add(sample<TSkinCheckBox>(cs, cp, box(QStringLiteral("&Save password"), false), none),
        QStringLiteral("unchecked"));
    add(sample<TSkinCheckBox>(cs, cp, box(QStringLiteral("&Save password"), false),
                              [](TSkinCheckBox& c, QWidget&) { hover(&c, QPoint(5, 5)); }),
        QStringLiteral("unchecked, hover"));
    add(sample<TSkinCheckBox>(cs, cp, box(QStringLiteral("&Auto login"), true), none), QStringLiteral("checked"));
    add(sample<TSkinCheckBox>(cs, cp, box(QStringLiteral("&Auto login"), true),
                              [](TSkinCheckBox& c, QWidget&) { hover(&c, QPoint(5, 5)); }),
        QStringLiteral("checked, hover"));
    add(sample<TSkinCheckBox>(cs, cp, box(QStringLiteral("&Focused"), true),
                              [](TSkinCheckBox& c, QWidget&) { c.setFocus(); }),
        QStringLiteral("focused"));
    add(sample<TSkinCheckBox>(cs, cp, box(QStringLiteral("&Disabled"), false),
                              [](TSkinCheckBox& c, QWidget&) { c.setEnabled(false); }),
        QStringLiteral("disabled"));

    // ---- Edits and combo boxes
    section = QStringLiteral("Edit box (Edit.skin) and combo box (ComboBox.skin)");
    const QSize es(200, 40);
    const QRect ep(10, 8, 180, 24);
    // Edit and combo samples share a 180×24 control on a 200×40 stage.
    add(sample<TSkinEdit>(es, ep, [](TSkinEdit&) {}, none), QStringLiteral("edit, empty"));
    add(sample<TSkinEdit>(es, ep, [](TSkinEdit& e) { e.SetText(QStringLiteral("alice@example.org")); }, none),
        QStringLiteral("edit, text"));
    add(sample<TSkinEdit>(es, ep, [](TSkinEdit& e) { e.SetText(QStringLiteral("typing")); },
                          [](TSkinEdit& e, QWidget&) { e.setFocus(); }),
        QStringLiteral("edit, focused"));
    add(sample<TSkinEdit>(es, ep,
                          [](TSkinEdit& e) {
                              e.SetPasswordChar(QLatin1Char('*'));
                              e.SetText(QStringLiteral("secret"));
                          },
                          none),
        QStringLiteral("password"));
    add(sample<TSkinEdit>(es, ep, [](TSkinEdit& e) { e.SetText(QStringLiteral("disabled")); },
                          [](TSkinEdit& e, QWidget&) { e.setEnabled(false); }),
        QStringLiteral("edit, disabled"));
    // Shared set-up: three list entries, with the first one shown as the text.
    const auto combo = [](TSkinComboBox& c) {
        c.Items = {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};
        c.SetText(QStringLiteral("alice"));
    };
    add(sample<TSkinComboBox>(es, ep, combo, none), QStringLiteral("combo"));
    add(sample<TSkinComboBox>(es, ep, combo, [](TSkinComboBox& c, QWidget&) { c.setFocus(); }),
        QStringLiteral("combo, focused"));
    add(sample<TSkinComboBox>(es, ep, combo, [](TSkinComboBox& c, QWidget&) { c.setEnabled(false); }),
        QStringLiteral("combo, disabled"));
    {
        // The open list lives in a separate popup menu, so this sample is built by hand. The stage
        // is activated, DropDown opens the list, events are settled, and the popup itself is
        // grabbed instead of the stage. When Popup returns null nothing is added; the menu is
        // closed before the stage is destroyed.
        auto stage = makeStage(es);
        auto* c = new TSkinComboBox(stage.get());
        combo(*c);
        c->setGeometry(ep);
        activate(stage.get());
        c->DropDown();
        settle();
        if (QMenu* menu = c->Popup()) {
            add(menu->grab(), QStringLiteral("combo, list open"));
            menu->close();
        }
    }

    // ---- Text and panels
    section = QStringLiteral("Label, group box, header (Head.skin), title (Title.skin), panel");
    add(sample<TSkinLabel>(QSize(140, 30), QRect(10, 8, 120, 16),
                           [](TSkinLabel& l) { l.SetCaption(QStringLiteral("&Username")); }, none),
        QStringLiteral("label"));
    add(sample<TSkinLabel>(QSize(140, 30), QRect(10, 8, 120, 16),
                           [](TSkinLabel& l) { l.SetCaption(QStringLiteral("&Disabled")); },
                           [](TSkinLabel& l, QWidget&) { l.setEnabled(false); }),
        QStringLiteral("label, disabled"));
    // A checked child box, set transparent, is placed inside the group box's margins, 4 pixels
    // below the top margin.
    add(sample<TSkinGroupBox>(QSize(220, 110), QRect(10, 8, 200, 94),
                              [](TSkinGroupBox& g) {
                                  g.SetCaption(QStringLiteral("Connection"));
                                  auto* c = new TSkinCheckBox(&g);
                                  c->SetCaption(QStringLiteral("Use &TLS"));
                                  c->SetChecked(true);
                                  c->SetTransparent(true);
                                  c->setGeometry(g.LeftMargin, g.TopMargin + 4, 150, 20);
                              },
                              none),
        QStringLiteral("group box"));
    add(sample<THeadPanel>(QSize(380, 96), QRect(8, 8, 364, 80),
                           [](THeadPanel& h) {
                               // The title block is loaded from Title.skin and drawn on every
                               // OnPaint; the header is the context object, so the connection ends
                               // when the header is destroyed.
                               QObject::connect(&h, &THeadPanel::OnPaint, &h, [&h](QPainter& p) {
                                   TZephTitle title(zeph::SkinFile(QStringLiteral("Title.skin")));
                                   title.Draw(p);
                                   Q_UNUSED(h);
                               });
                           },
                           none),
        QStringLiteral("header with title block"));
    add(sample<TZephPanel>(QSize(200, 110), QRect(10, 10, 180, 90), [](TZephPanel&) {}, none),
        QStringLiteral("panel"));

    // ---- Page control
    section = QStringLiteral("Page control (MainTab.skin, ChatTab.skin)");
    const QSize ps(340, 130);
    const QRect pp(10, 10, 320, 110);
    // Returns a set-up callback adding `count` tabs, with names taken in turn from eight fixed
    // names and wrapping with i % 8 when count exceeds eight.
    const auto pages = [](int count) {
        return [count](TSkinPageControl& c) {
            static const char* names[] = {"Agents", "Visitors", "Contacts", "Queue", "History", "Rooms", "Files", "Calls"};
            for (int i = 0; i < count; ++i)
                c.AddPage(QString::fromLatin1(names[i % 8]));
        };
    };
    add(sample<TSkinPageControl>(ps, pp, pages(3), none), QStringLiteral("first page active"));
    add(sample<TSkinPageControl>(ps, pp, pages(3),
                                 [](TSkinPageControl& c, QWidget&) {
                                     // Pages(1) is the second tab; the pointer then moves to the
                                     // centre of the third tab's rectangle.
                                     c.SetActivePage(c.Pages(1));
                                     hover(&c, c.Pages(2)->TabRect.center());
                                 }),
        QStringLiteral("second active, third hovered"));
    add(sample<TSkinPageControl>(ps, pp, pages(3), [](TSkinPageControl& c, QWidget&) { c.FlashTab(2); }),
        QStringLiteral("flashing, lit"));
    add(sample<TSkinPageControl>(ps, pp, pages(3),
                                 [](TSkinPageControl& c, QWidget&) {
                                     // The labels record FlashTab alone as the lit phase, and one
                                     // FlashTimerTick after it as the dark phase.
                                     c.FlashTab(2);
                                     c.FlashTimerTick();
                                 }),
        QStringLiteral("flashing, dark"));
    // Eight tabs are used for the scroll samples; three are used elsewhere.
    add(sample<TSkinPageControl>(ps, pp, pages(8),
                                 [](TSkinPageControl& c, QWidget&) {
                                     c.ScrollNext();
                                     hover(&c, c.NextRect.center());
                                 }),
        QStringLiteral("scrolled, next hovered"));
    add(sample<TSkinPageControl>(ps, pp, pages(8),
                                 [](TSkinPageControl& c, QWidget&) { press(&c, c.NextRect.center()); }),
        QStringLiteral("next pressed"));
    add(sample<TSkinPageControl>(ps, pp, pages(3), [](TSkinPageControl& c, QWidget&) { c.setFocus(); }),
        QStringLiteral("focused (keyboard)"));
    {
        // Conversation tabs need a 500-wide stage and a ChatTab.skin page control with close
        // buttons, so they are built by hand. The stage is grabbed before hovering. Then the
        // second tab is hovered, the hint timer is ticked five times by hand, and the hint window
        // is grabbed if it exists.
        auto stage = makeStage(QSize(500, ps.height()));
        auto* c = new TSkinPageControl(stage.get(), zeph::SkinFile(QStringLiteral("ChatTab.skin")));
        c->SetShowClose(true);
        pages(3)(*c);
        c->setGeometry(QRect(pp.topLeft(), QSize(480, pp.height())));
        activate(stage.get());
        add(stage->grab(), QStringLiteral("conversation tabs, close button"));
        hover(c, c->Pages(1)->TabRect.center());
        for (int i = 0; i < 5; ++i)
            c->HintTimerTick();
        settle();
        if (QLabel* hint = c->HintWindow())
            add(hint->grab(), QStringLiteral("tab hint"));
    }

    // ---- Scroll bar
    section = QStringLiteral("Scroll bar (ScrollBar.skin)");
    // A 17-pixel-wide vertical bar on a 41×180 stage.
    const QSize ss(41, 180);
    const QRect sp(12, 10, 17, 160);
    // Range 0 to 100, step 10, page 30, thumb at 40; shared by the vertical and horizontal
    // samples.
    const auto bar = [](TSkinScrollBar& b) {
        b.SetMax(100);
        b.SetStep(10);
        b.SetPage(30);
        b.SetPosition(40);
    };
    // Each entry drives the bar into one state through its part rectangles; arrow hover uses the
    // first arrow and arrow pressed uses the second.
    const std::pair<const char*, std::function<void(TSkinScrollBar&, QWidget&)>> bars[] = {
        {"normal", none},
        {"thumb hover", [](TSkinScrollBar& b, QWidget&) { hover(&b, b.ThumbRect.center()); }},
        {"thumb pressed", [](TSkinScrollBar& b, QWidget&) { press(&b, b.ThumbRect.center()); }},
        {"arrow hover", [](TSkinScrollBar& b, QWidget&) { hover(&b, b.FirstArrowRect.center()); }},
        {"arrow pressed",
         [](TSkinScrollBar& b, QWidget&) {
             press(&b, b.SecondArrowRect.center());
         }},
        {"track pressed", [](TSkinScrollBar& b, QWidget&) { press(&b, b.TrackAfterRect.center()); }},
    };
    for (const auto& [label, state] : bars)
        add(sample<TSkinScrollBar>(ss, sp, bar, state), QString::fromLatin1(label));
    // Horizontal bar: the type is switched before the shared range is applied, and `bar` is
    // captured by reference since it outlives the call.
    add(sample<TSkinScrollBar>(QSize(200, 37), QRect(10, 10, 180, 17),
                               [&bar](TSkinScrollBar& b) {
                                   b.SetScrollBarType(TSkinScrollBar::stHorizontal);
                                   bar(b);
                               },
                               none),
        QStringLiteral("horizontal"));
    return items;
}

}  // namespace

// Collects every sample first, then lays them out and paints them; the image is sized in device
// pixels at the application's ratio.
QImage RenderSkinGallery()
{
    const std::vector<TItem> items = collect();
    const qreal ratio = qApp->devicePixelRatio();
    constexpr int kWidth = 1180;
    constexpr int kMargin = 16;
    constexpr int kGap = 14;
    QFont labelFont = QApplication::font();
    // Captions use 85 % of the application font size; headings use the application font made bold.
    labelFont.setPointSizeF(labelFont.pointSizeF() * 0.85);
    QFont titleFont = QApplication::font();
    titleFont.setBold(true);
    const QFontMetrics labelMetrics(labelFont);
    const QFontMetrics titleMetrics(titleFont);
    // Top heading naming the current skin and the ratio; for example, ratio 1.5 gives "at scale
    // 1.5".
    const QString heading = QStringLiteral("Skin \"%1\" at scale %2").arg(TSkinEngine::Instance().SkinName()).arg(ratio);

    // Lay out first, then paint into an image of the right height.
    struct TPlace {
        QPoint Title;
        QPoint Picture;
        QPoint Label;
    };
    // One entry per item, in item order, so the paint loop can index both by i.
    std::vector<TPlace> places;
    int x = kMargin;
    // The first row starts below the heading: margin, heading height and one gap.
    int y = kMargin + titleMetrics.height() + kGap;
    int rowHeight = 0;
    for (const TItem& item : items) {
        // Logical size is the device size divided by the pixmap's ratio, so a 224×88 grab at ratio
        // 2 takes 112×44.
        const QSize size = (QSizeF(item.Picture.size()) / item.Picture.devicePixelRatio()).toSize();
        // A cell is as wide as its picture or its caption, whichever is wider, and as tall as the
        // picture plus 4 pixels and a caption line.
        const int cellWidth = qMax(size.width(), labelMetrics.horizontalAdvance(item.Label));
        const int cellHeight = size.height() + 4 + labelMetrics.height();
        TPlace place;
        // A section starts a new row with twice kGap above it. The exception is the first section:
        // rowHeight is still 0 there, so its heading follows directly below the top heading.
        if (!item.Section.isEmpty()) {
            y += rowHeight + (rowHeight ? kGap * 2 : 0);
            x = kMargin;
            rowHeight = 0;
            place.Title = QPoint(kMargin, y);
            y += titleMetrics.height() + 6;
        } else if (x + cellWidth > kWidth - kMargin) {
            y += rowHeight + kGap;
            x = kMargin;
            rowHeight = 0;
        }
        place.Picture = QPoint(x, y);
        place.Label = QPoint(x, y + size.height() + 4);
        places.push_back(place);
        x += cellWidth + kGap;
        // Row height is the tallest cell so far in the row, used to step to the next row.
        rowHeight = qMax(rowHeight, cellHeight);
    }
    // Total height ends one margin below the last row.
    const int height = y + rowHeight + kMargin;

    // Sized in device pixels with the ratio attached, so all painting below uses logical
    // coordinates; at ratio 1.5 the image is 1770 pixels wide.
    QImage image(QSize(kWidth, height) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(windowColor());
    QPainter painter(&image);
    const QColor text = SkinPalette().Color(QStringLiteral("TextColor"), Qt::black);
    QColor secondary = text;
    // Captions use the text colour at 65 % opacity.
    secondary.setAlphaF(0.65f);
    painter.setFont(titleFont);
    painter.setPen(text);
    painter.drawText(QPoint(kMargin, kMargin + titleMetrics.ascent()), heading);
    for (size_t i = 0; i < items.size(); ++i) {
        const TItem& item = items[i];
        const TPlace& place = places[i];
        if (!item.Section.isEmpty()) {
            painter.setFont(titleFont);
            painter.setPen(text);
            painter.drawText(place.Title + QPoint(0, titleMetrics.ascent()), item.Section);
        }
        // Pictures carry their own ratio, so they paint at their logical size.
        painter.drawPixmap(place.Picture, item.Picture);
        painter.setFont(labelFont);
        painter.setPen(secondary);
        painter.drawText(place.Label + QPoint(0, labelMetrics.ascent()), item.Label);
    }
    painter.end();
    return image;
}

// Renders the gallery and writes it as PNG; `error` is filled only when it is non-null and the
// save fails.
bool SaveSkinGallery(const QString& file, QString* error)
{
    const QImage image = RenderSkinGallery();
    if (!image.save(file, "PNG")) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(file);
        return false;
    }
    return true;
}

}  // namespace zeph
