// Hostile skins pushed through the whole engine: every skinned window and
// control is built, laid out and drawn with them at the test's scale, and the
// window must stay usable (a client area that takes its own clicks, shapes
// that keep it, sane minimum sizes).
#include "SkinGuiSupport.h"

#include "SkinButton.h"
#include "SkinCheckBox.h"
#include "SkinComboBox.h"
#include "SkinEdit.h"
#include "SkinFileFixtures.h"
#include "SkinLabel.h"
#include "SkinPageControl.h"
#include "SkinScrollBar.h"
#include "ZephPanel.h"
#include "ZephSkinForm.h"

#include <climits>
#include <utility>
#include <vector>

using namespace zeph;
using namespace zephtest;

namespace {

// A skinned form that holds one of each skinned control at fixed spots inside 520x400. The fields
// let the test reach each control directly.
class TSampleForm : public TZephSkinForm {
public:
    TSampleForm()
    {
        setWindowTitle(QStringLiteral("A window with a rather long caption"));
        // 520x400 is also the size the test restores after shrinking the form to its minimum.
        resize(520, 400);
        head = new THeadPanel(this);
        head->setGeometry(0, 0, 400, 40);
        button = new TSkinButton(this);
        button->SetCaption(QStringLiteral("&OK"));
        button->setGeometry(10, 50, 80, 28);
        box = new TSkinCheckBox(this);
        box->SetCaption(QStringLiteral("&Remember"));
        box->SetChecked(true);
        box->setGeometry(100, 52, 120, 22);
        edit = new TSkinEdit(this);
        edit->setGeometry(230, 50, 120, 24);
        combo = new TSkinComboBox(this);
        combo->Items = {QStringLiteral("one"), QStringLiteral("two")};
        combo->setGeometry(360, 50, 120, 24);
        group = new TSkinGroupBox(this);
        group->SetCaption(QStringLiteral("Group"));
        group->setGeometry(10, 84, 120, 60);
        panel = new TZephPanel(this);
        panel->setGeometry(140, 84, 120, 60);
        pages = new TSkinPageControl(this);
        pages->setGeometry(10, 150, 300, 160);
        // Six pages go into a 300-pixel control, which gives the strip more tabs for the test's
        // ScrollNext calls to step through.
        for (const char* caption : {"One", "Two", "Three", "Four", "Five", "Six"})
            pages->AddPage(QString::fromLatin1(caption));
        // Page 2 is flashed rather than page 0, because the first page added becomes active and
        // the active page does not flash.
        pages->FlashTab(2);
        // The label is parented to the first page, so that page owns it and deletes it.
        new TSkinLabel(pages->Pages(0), QStringLiteral("label"));
        bar = new TSkinScrollBar(this);
        bar->setGeometry(330, 150, 17, 160);
        // Position 30 moves the vertical bar's thumb away from its start, so the thumb is drawn
        // somewhere other than at the top.
        bar->SetPosition(30);
        hbar = new TSkinScrollBar(this);
        hbar->SetScrollBarType(TSkinScrollBar::stHorizontal);
        hbar->setGeometry(10, 320, 300, 17);
    }
    THeadPanel* head;
    TSkinButton* button;
    TSkinCheckBox* box;
    TSkinEdit* edit;
    TSkinComboBox* combo;
    TSkinGroupBox* group;
    TZephPanel* panel;
    TSkinPageControl* pages;
    TSkinScrollBar* bar;
    TSkinScrollBar* hbar;
};

// A solid image of the given size, encoded as PNG. The default colour is opaque grey; 0x00000000
// gives a fully transparent picture.
QByteArray png(int w, int h, QRgb color = 0xFF808080) { return EncodeImage(SolidImage(w, h, color), "PNG"); }

// One hostile case: a name for the trace, and whole files given as file name plus the exact bytes
// to write.
struct THostileSkin {
    const char* Name;
    std::vector<std::pair<QString, QByteArray>> Files;  // written over the skin's own
};

// Concatenates the entries in their given order and wraps them with their count through
// SkinFileOf. Duplicate or malformed entries are passed through as they are.
QByteArray fileOf(const std::vector<QByteArray>& entries)
{
    QByteArray all;
    for (const QByteArray& e : entries)
        all += e;
    return SkinFileOf(quint32(entries.size()), all);
}

std::vector<THostileSkin> hostileSkins()
{
    const QString form = QStringLiteral("Form.skin");
    const QString tab = QStringLiteral("MainTab.skin");
    const QString button = QStringLiteral("Button.skin");
    // Builds one file that writes the same value v under all 18 listed measure keys. It is used
    // with INT_MIN, INT_MAX and -1 for both Button.skin and MainTab.skin.
    const auto measures = [](qint32 v) {
        std::vector<QByteArray> e;
        for (const char* key : {"RadiusWidth", "RadiusHeight", "ButtonWidth", "ButtonHeight", "Offset", "TextLeft",
                                "TextTop", "TextWidth", "TextHeight", "Position", "BoxWidth", "Radius", "LeftMargin",
                                "TopMargin", "RightMargin", "BottomMargin", "ThumbMargin", "ThumbRadius"})
            e.push_back(NumberEntry(key, v));
        return fileOf(e);
    };
    // The 2048x1024 fully transparent picture used as FormCorner in the transparent-corners case.
    const QByteArray clear = png(2048, 1024, 0x00000000);
    // Each case lists only the files it replaces. Files named more than once in the same case
    // would be written in order, and the last one would win.
    return {
        {"title band taller than the frame allows", {{form, fileOf({DataEntry("FormTop", png(2, 400))})}}},
        {"frame buttons and logo of 1000 pixels",
         {{form, fileOf({DataEntry("FormTop", png(2, 6)), DataEntry("FormTitle", png(2, 30)),
                         DataEntry("FormLogo", png(1000, 1000)), DataEntry("MinImage", png(3000, 1000)),
                         DataEntry("MaxImage", png(3000, 1000)), DataEntry("NormalImage", png(3000, 1000)),
                         DataEntry("CloseImage", png(3000, 1000))})}}},
        {"transparent corners of 256x1024",
         {{form, fileOf({DataEntry("FormTop", png(2, 6)), DataEntry("FormTitle", png(2, 30)),
                         DataEntry("FormLeft", png(2, 4)), DataEntry("FormRight", png(2, 4)),
                         DataEntry("FormBottom", png(2, 4)), DataEntry("FormCorner", clear)})}}},
        {"strips narrower than their cell count",
         {{form, fileOf({DataEntry("FormTop", png(1, 6)), DataEntry("FormCorner", png(7, 1)),
                         DataEntry("CloseImage", png(2, 20)), DataEntry("FormLeft", png(1, 1))})},
          {tab, fileOf({DataEntry("Tab", png(3, 3)), DataEntry("PageCorner", png(3, 3)),
                        DataEntry("PrevPage", png(2, 2)), DataEntry("NextPage", png(1, 1)),
                        NumberEntry("ButtonWidth", 1), NumberEntry("ButtonHeight", 1)})}}},
        {"@2x twins that are not twice the size",
         {{form, fileOf({DataEntry("FormTop", png(2, 6)), DataEntry("FormTop@2x", png(3, 13)),
                         DataEntry("CloseImage", png(30, 10)), DataEntry("CloseImage@2x", png(4096, 1))})}}},
        {"page borders and tab band of 4096",
         {{tab, fileOf({DataEntry("PageLeft", png(4096, 4)), DataEntry("PageRight", png(4096, 4)),
                        DataEntry("PageTop", png(4, 4096)), DataEntry("PageBottom", png(4, 4096)),
                        DataEntry("PageCorner", png(4096, 1024)), NumberEntry("ButtonWidth", 4096),
                        NumberEntry("ButtonHeight", 4096), NumberEntry("Position", 1)})}}},
        {"every measure INT_MIN", {{button, measures(INT_MIN)}, {tab, measures(INT_MIN)}}},
        {"every measure INT_MAX", {{button, measures(INT_MAX)}, {tab, measures(INT_MAX)}}},
        {"every measure -1", {{button, measures(-1)}, {tab, measures(-1)}}},
        {"tabs on every side with huge text boxes",
         {{tab, fileOf({NumberEntry("Position", 0x1FF), NumberEntry("TextWidth", 4096),
                        NumberEntry("TextHeight", 4096), DataEntry("Tab", png(4096, 1000))})}}},
        {"arrows, box and head pictures of 1000 pixels and more",
         {{QStringLiteral("ScrollBar.skin"), fileOf({DataEntry("ArrowBox", png(3000, 2000))})},
          {QStringLiteral("CheckBox.skin"), fileOf({DataEntry("BoxImage", png(4000, 1000))})},
          {QStringLiteral("Head.skin"), fileOf({DataEntry("HeadLeft", png(4096, 10)), DataEntry("HeadRight", png(4096, 10)),
                                                DataEntry("HeadFill", png(1, 4096))})}}},
        {"pictures where numbers belong and numbers where pictures belong",
         {{form, fileOf({NumberEntry("FormTop", 5), TextEntry("FormCorner", "x"), RawEntry("CloseImage", 7, {})})},
          {button, fileOf({DataEntry("RadiusWidth", png(2, 2)), TextEntry("BorderColor", "\xff\xfe")})},
          {QStringLiteral("Palette.skin"), fileOf({DataEntry("WindowColor", png(2, 2)), NumberEntry("TextColor", 0),
                                                   NumberEntry(QByteArray("\x01\xff garbage", 10), 1)})}}},
    };
}

}  // namespace

using SkinHostile = SkinGuiTest;

TEST_F(SkinHostile, EveryWindowStaysUsable)
{
    for (const THostileSkin& skin : hostileSkins()) {
        // SCOPED_TRACE puts the case name on every failure inside this iteration, so a failed
        // expectation names the hostile skin that caused it.
        SCOPED_TRACE(skin.Name);
        // Each case starts from the shipped skin.
        QDir(folder_.filePath(QStringLiteral("Skins"))).removeRecursively();
        // Each case first restores the whole shipped skin folder, so a case sees the shipped files
        // plus only its own replacements and nothing left over from an earlier case.
        CopyFolder(QStringLiteral(ZEPH_PACKED_SKINS_DIR), folder_.filePath(QStringLiteral("Skins")));
        for (const auto& [file, bytes] : skin.Files) {
            // The file is opened with Truncate, so it ends up holding only the entries this case
            // lists. For example, the first case's Form.skin has nothing but FormTop, and every
            // other key of that file is absent.
            QFile f(SkinPath(QStringLiteral("US"), file));
            // An ASSERT here ends the whole test, not just this case, because it returns from the
            // test body that holds the loop.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        }
        // The skin is selected only after its files have been rewritten, so the controls built
        // below read the hostile bytes.
        SetSkin(QStringLiteral("US"));

        // A new form is built for each case, so every case lays out and paints from scratch under
        // that case's skin.
        TSampleForm form;
        form.show();
        // Grabbing the shown form forces layout and painting. A null image means the window could
        // not be drawn at all, and the rest of the case would be meaningless, so this is an
        // ASSERT.
        const QImage grab = Grab(&form);
        ASSERT_FALSE(grab.isNull());

        // The client area is inside the window, not empty, and its clicks
        // are its own.
        const QRect client = form.ClientArea();
        // The client area must lie wholly inside the form's own rectangle. The streamed numbers
        // print the offending rectangle when it does not.
        EXPECT_TRUE(form.rect().contains(client)) << client.x() << "," << client.y() << " " << client.width() << "x"
                                                   << client.height();
        // With the form at 520x400, the client area must keep at least 200x150 whatever sizes the
        // hostile frame pictures claim.
        EXPECT_GE(client.width(), 200);
        EXPECT_GE(client.height(), 150);
        // The centre and the four corners are checked. QRect corners use the inclusive right() and
        // bottom(), so all five points lie inside the client rectangle.
        for (const QPoint p : {client.center(), client.topLeft(), client.bottomRight(), client.topRight(), client.bottomLeft()}) {
            // The expected answer depends on the frame. With a skinned frame the client points
            // must report htClient; otherwise HitTest must report htNowhere.
            EXPECT_EQ(form.HitTest(p), form.HasSkinnedFrame() ? TSkinForm::htClient : TSkinForm::htNowhere)
                << p.x() << "," << p.y();
        }
        // Frame buttons sit in the frame.
        for (const QRect& r : {form.CloseRect, form.MaxRect, form.MinRect})
            EXPECT_FALSE(r.intersects(client)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        // A shaped window keeps its whole client area.
        if (!form.FrameRegion.isEmpty()) {
            // The intersection equals the client region only when the window's shape covers every
            // client pixel.
            EXPECT_EQ(form.FrameRegion.intersected(client), QRegion(client));
        }
        // The window still fits a small screen.
        EXPECT_LE(form.minimumWidth(), 640);
        // The minimum size must fit a 640x480 screen even when the skin supplies pictures
        // thousands of pixels wide.
        EXPECT_LE(form.minimumHeight(), 480);
        // Shrinking to the minimum size must still leave a client rectangle of at least one pixel
        // each way.
        form.resize(form.minimumSize());
        EXPECT_GE(form.GetClientRect().width(), 1);
        EXPECT_GE(form.GetClientRect().height(), 1);
        // The test size is restored so that the page checks below see the same 520x400 layout as
        // the start of the case.
        form.resize(520, 400);

        // A page control as large as this one keeps room for its pages.
        const QRect page = form.pages->PageRect;
        EXPECT_GE(page.width(), 100) << page.width();
        EXPECT_GE(page.height(), 50) << page.height();
        // The page area must also lie inside the control's own rectangle.
        EXPECT_TRUE(form.pages->rect().contains(page));

        // Every control draws in every state it can reach by the mouse.
        const auto walk = [](QWidget* w) {
            Mouse(w, QEvent::MouseMove, QPoint(w->width() / 2, w->height() / 2));
            Mouse(w, QEvent::MouseButtonPress, QPoint(w->width() / 2, w->height() / 2));
            EXPECT_FALSE(Grab(w).isNull());
            Mouse(w, QEvent::MouseButtonRelease, QPoint(w->width() / 2, w->height() / 2));
        };
        // Eight of the form's controls are walked; the combo box and the plain panel are not in
        // this list.
        for (QWidget* w : std::initializer_list<QWidget*>{form.button, form.box, form.edit, form.group, form.head,
                                                         form.bar, form.hbar, form.pages})
            walk(w);
        // The close button is turned on so the strip lays it out as well. The loop then makes
        // eight scroll steps over only six pages, which also drives scrolling past the end; flash
        // ticks run alongside, toggling the tab flashed in the constructor.
        form.pages->SetShowClose(true);
        for (int i = 0; i < 8; ++i) {
            form.pages->ScrollNext();
            form.pages->FlashTimerTick();
        }
        EXPECT_FALSE(Grab(form.pages).isNull());
        // Maximizing re-lays the frame at a different size, and the form must still draw before it
        // is returned to normal.
        form.showMaximized();
        EXPECT_FALSE(Grab(&form).isNull());
        form.showNormal();
        // The mouse moves to three points near the window's edges: the top-left corner, the top
        // edge at the right, and the middle of the bottom edge. The final grab must still succeed
        // after these moves.
        for (const QPoint p : {QPoint(1, 1), QPoint(form.width() - 2, 5), QPoint(form.width() / 2, form.height() - 2)})
            Mouse(&form, QEvent::MouseMove, p);
        EXPECT_FALSE(Grab(&form).isNull());
    }
}
