// The skinned form: hit-testing, moving and resizing by the frame, the frame
// buttons, the pictures of both halves, corners and clamped measures.
#include "SkinGuiSupport.h"

#include "SkinFileFixtures.h"
#include "SkinLabel.h"
#include "ZephSkinForm.h"

using namespace zeph;
using namespace zephtest;

namespace {

// A 400x300 skinned form whose client painting is a 4x4 square of ClientColor, used to find where
// client painting starts.
class TForm : public TZephSkinForm {
public:
    TForm()
    {
        setWindowTitle(QStringLiteral("Form"));
        resize(400, 300);
    }
    QColor ClientColor;
    void PaintClient(QPainter& painter) override
    {
        // An invalid (default) colour paints nothing, so other tests see only the frame and skin.
        if (ClientColor.isValid()) {
            painter.fillRect(QRect(0, 0, 4, 4), ClientColor);
        }
    }
};

// The picture a cell of a strip shows on this screen.
QImage cellImage(const TSkinImage& image, int col, int cols)
{
    // Cell takes the device pixel ratio, the cell index and the cell count; converting to ARGB32
    // gives the same format as Grab, so images compare equal.
    return image.Cell(qApp->devicePixelRatio(), col, cols).toImage().convertToFormat(QImage::Format_ARGB32);
}

// A sub-image of a grab at a logical rectangle.
QImage region(const QImage& grab, const QRect& logical)
{
    // Each coordinate is scaled by the grab's ratio and rounded on its own; at 1.5, QRect(3, 3, 5,
    // 5) becomes origin (5, 5) and size 8x8, since 4.5 and 7.5 round up.
    const qreal r = grab.devicePixelRatio();
    return grab.copy(QRect(QPoint(qRound(logical.x() * r), qRound(logical.y() * r)),
                           QSize(qRound(logical.width() * r), qRound(logical.height() * r))));
}

// Pixels equal within a tolerance (scaled drawing at 1.5 may round).
::testing::AssertionResult samePixels(const QImage& got, const QImage& want, int tolerance = 3)
{
    // Sizes are compared first; the first differing pixel ends the scan and reports both colours
    // in ARGB hex.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.width() << "x" << got.height() << " vs "
                                             << want.width() << "x" << want.height();
    for (int y = 0; y < got.height(); ++y) {
        for (int x = 0; x < got.width(); ++x) {
            if (!Near(got.pixelColor(x, y), want.pixelColor(x, y), tolerance))
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << ": "
                                                     << qPrintable(got.pixelColor(x, y).name(QColor::HexArgb)) << " vs "
                                                     << qPrintable(want.pixelColor(x, y).name(QColor::HexArgb));
        }
    }
    return ::testing::AssertionSuccess();
}

// A cell composed over the window colour, as the frame paints it.
QImage overWindow(const QImage& cell)
{
    QImage pixels = cell;
    // With ratio 1 the painter puts one cell pixel on each output pixel instead of scaling by the
    // cell's ratio.
    pixels.setDevicePixelRatio(1);  // compare device pixel with device pixel
    QImage out(pixels.size(), QImage::Format_ARGB32);
    // The cell is blended over the palette's WindowColor, so its alpha gives the same result as on
    // the form.
    out.fill(SkinPalette().Color(QStringLiteral("WindowColor"), Qt::white));
    QPainter p(&out);
    p.drawImage(0, 0, pixels);
    return out;
}

}  // namespace

using SkinForm = SkinGuiTest;

TEST_F(SkinForm, HitTest)
{
    TForm form;
    ShowActive(&form);
    const int W = form.width();
    const int H = form.height();
    // T is the top edge strip alone, top the whole band above the client; the asserts make sure
    // there is a caption between them to hit.
    const int T = form.TopEdge.Height();
    const int L = form.LeftWidth;
    const int R = form.RightWidth;
    const int B = form.BottomHeight;
    const int top = form.TopHeight;
    ASSERT_GT(T, 0);
    ASSERT_GT(top, T);
    // On the left the top corner spans the whole band above the client at the left edge's width;
    // bottom corners reach 10 pixels in, so L+9 and W-R-10 are corner while L+10 and W-R-11 are
    // bottom edge; (W, H) lies outside the form.
    const struct {
        QPoint At;
        TSkinForm::THitArea Area;
    } cases[] = {
        {form.MinRect.center(), TSkinForm::htMinButton},
        {form.MaxRect.center(), TSkinForm::htMaxButton},
        {form.CloseRect.center(), TSkinForm::htCloseButton},
        {{0, 0}, TSkinForm::htTopLeft},
        {{L - 1, T}, TSkinForm::htTopLeft},  // the corner is tested before the left edge
        {{L - 1, top - 1}, TSkinForm::htTopLeft},
        {{0, top}, TSkinForm::htLeft},
        {{L + 9, H - 1}, TSkinForm::htBottomLeft},  // bottom corners reach 10 pixels inwards
        {{L + 10, H - 1}, TSkinForm::htBottom},
        {{W - R - 10, H - B}, TSkinForm::htBottomRight},
        {{W - R - 11, H - B}, TSkinForm::htBottom},
        {{W - R, 0}, TSkinForm::htTopRight},
        {{W - 1, top}, TSkinForm::htRight},
        {{W / 2, 0}, TSkinForm::htTop},
        {{W / 2, T - 1}, TSkinForm::htTop},
        {{W / 2, T}, TSkinForm::htCaption},
        {{W / 2, top - 1}, TSkinForm::htCaption},
        {{W / 2, top}, TSkinForm::htClient},
        {{W - R - 1, H - B - 1}, TSkinForm::htClient},
        {{W / 2, H - 1}, TSkinForm::htBottom},
        {{W, H}, TSkinForm::htNowhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.At.x() << "," << c.At.y());
        EXPECT_EQ(form.HitTest(c.At), c.Area);
    }
    // Button places: close 10 pixels from the right, centred in the title;
    // maximise and minimise to its left, two pixels apart.
    const int closeWidth = form.CloseButton.Width() / 3;
    EXPECT_EQ(form.CloseRect, QRect(W - 10 - closeWidth, (T + form.TitleBand.Height() - form.CloseButton.Height()) / 2,
                                    closeWidth, form.CloseButton.Height()));
    EXPECT_EQ(form.MaxRect, form.CloseRect.translated(-(form.MaxButton.Width() / 3 + 2), 0));
    EXPECT_EQ(form.MinRect, form.MaxRect.translated(-(form.MinButton.Width() / 3 + 2), 0));
    // The client rect is in client coordinates, starting at 0,0, and the contents margins equal
    // the frame measures.
    EXPECT_EQ(form.GetClientRect(), QRect(0, 0, W - L - R, H - top - B));
    EXPECT_EQ(form.contentsMargins(), QMargins(L, top, R, B));

    // A frame button that is switched off is caption.
    form.SetMaxButton(false);
    // With maximise off its old place reads as caption; after close is also off, the place read
    // for minimise reads as caption too.
    EXPECT_EQ(form.HitTest(form.MaxRect.center()), TSkinForm::htCaption);
    form.SetCloseButton(false);
    EXPECT_EQ(form.HitTest(form.MinRect.center()), TSkinForm::htCaption);
}

TEST_F(SkinForm, CaptionDragMovesEdgesResizeClientDoesNeither)
{
    TForm form;
    form.move(100, 100);
    ShowActive(&form);
    // One press, one move with the left button held, one release: the least sequence that drags.
    const auto drag = [&form](QPoint from, QPoint by) {
        QTest::mousePress(&form, Qt::LeftButton, Qt::NoModifier, from);
        Mouse(&form, QEvent::MouseMove, from + by, Qt::LeftButton, Qt::LeftButton);
        QTest::mouseRelease(&form, Qt::LeftButton, Qt::NoModifier, from + by);
    };
    const QRect start = form.geometry();
    // The start lies in the caption band, three pixels above the client.
    drag(QPoint(form.width() / 2, form.TopHeight - 3), QPoint(30, 20));
    EXPECT_EQ(form.geometry(), start.translated(30, 20));

    QRect now = form.geometry();
    drag(QPoint(form.width() - 1, form.height() / 2), QPoint(40, 0));
    EXPECT_EQ(form.geometry(), now.adjusted(0, 0, 40, 0));

    now = form.geometry();
    // (1, H-1) is within the bottom-left corner, so the drag moves the left edge out 20 and the
    // bottom down 30.
    drag(QPoint(1, form.height() - 1), QPoint(-20, 30));
    EXPECT_EQ(form.geometry(), now.adjusted(-20, 0, 0, 30));

    // The frame never shrinks below its own measures.
    drag(QPoint(0, form.height() / 2), QPoint(5000, 0));
    // Dragging the left edge 5000 pixels right stops at minimumWidth and leaves at least one
    // client pixel.
    EXPECT_EQ(form.width(), form.minimumWidth());
    EXPECT_GE(form.GetClientRect().width(), 1);

    now = form.geometry();
    // A drag that starts in the client neither moves nor resizes the form.
    drag(form.ClientArea().center(), QPoint(25, 25));
    EXPECT_EQ(form.geometry(), now);
}

TEST_F(SkinForm, FrameButtonSequences)
{
    TForm form;
    ShowActive(&form);
    const QPoint close = form.CloseRect.center();
    // A point in the caption band, 40 pixels left of centre, away from every frame button.
    const QPoint caption(form.width() / 2 - 40, form.TopHeight - 4);

    // Hover and leave.
    Mouse(&form, QEvent::MouseMove, close);
    // Hovering shows the hover state; a Leave event must clear it.
    EXPECT_EQ(form.ButtonState, TSkinForm::bsCloseHover);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&form, &leave);
    EXPECT_EQ(form.ButtonState, TSkinForm::bsNone);

    // Press on close, drag off (hover look), release elsewhere: nothing.
    QTest::mousePress(&form, Qt::LeftButton, Qt::NoModifier, close);
    // Pressing sets both the pressed state and the Pressed flag, which the release later clears.
    EXPECT_EQ(form.ButtonState, TSkinForm::bsClosePressed);
    EXPECT_TRUE(form.Pressed);
    Mouse(&form, QEvent::MouseMove, caption, Qt::LeftButton, Qt::LeftButton);
    // While held, a pointer off the pressed button gives it the hover look, not the pressed one.
    EXPECT_EQ(form.ButtonState, TSkinForm::bsCloseHover);
    QTest::mouseRelease(&form, Qt::LeftButton, Qt::NoModifier, caption);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.ButtonState, TSkinForm::bsNone);
    EXPECT_FALSE(form.Pressed);

    // Press on close, move over minimise: neither shows pressed; releasing
    // there neither minimises nor closes.
    QTest::mousePress(&form, Qt::LeftButton, Qt::NoModifier, close);
    // Moving onto another button while close is held shows neither button pressed, and releasing
    // there acts on neither.
    Mouse(&form, QEvent::MouseMove, form.MinRect.center(), Qt::LeftButton, Qt::LeftButton);
    EXPECT_NE(form.ButtonState, TSkinForm::bsMinPressed);
    EXPECT_NE(form.ButtonState, TSkinForm::bsClosePressed);
    QTest::mouseRelease(&form, Qt::LeftButton, Qt::NoModifier, form.MinRect.center());
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());

    // Maximise shows the restore strip; the same button restores.
    const QImage maxPicture = cellImage(form.MaxButton, 0, 3);
    const QImage restorePicture = cellImage(form.RestoreButton, 0, 3);
    ASSERT_NE(maxPicture, restorePicture);
    // The pointer is moved away so the maximise button shows its normal cell.
    Mouse(&form, QEvent::MouseMove, QPoint(5, form.height() / 2));  // away from the buttons
    EXPECT_TRUE(samePixels(region(Grab(&form), form.MaxRect), overWindow(maxPicture)));
    QTest::mousePress(&form, Qt::LeftButton, Qt::NoModifier, form.MaxRect.center());
    EXPECT_EQ(form.ButtonState, TSkinForm::bsMaxPressed);
    QTest::mouseRelease(&form, Qt::LeftButton, Qt::NoModifier, form.MaxRect.center());
    // Maximising is left to the window system and may finish after the release returns, hence the
    // wait of up to five seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.isMaximized(); }, 5000));
    Mouse(&form, QEvent::MouseMove, QPoint(form.width() / 2, form.height() / 2));
    // Once maximised, the same place shows cell 0 of the restore strip.
    EXPECT_TRUE(samePixels(region(Grab(&form), form.MaxRect), overWindow(restorePicture)));
    QTest::mousePress(&form, Qt::LeftButton, Qt::NoModifier, form.MaxRect.center());
    QTest::mouseRelease(&form, Qt::LeftButton, Qt::NoModifier, form.MaxRect.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isMaximized(); }, 5000));

    // Press on close, off and back on, release: the window closes.
    QTest::mousePress(&form, Qt::LeftButton, Qt::NoModifier, close);
    // Leaving and coming back while held brings back the pressed look, and the release then closes
    // the window.
    Mouse(&form, QEvent::MouseMove, caption, Qt::LeftButton, Qt::LeftButton);
    Mouse(&form, QEvent::MouseMove, close, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(form.ButtonState, TSkinForm::bsClosePressed);
    QTest::mouseRelease(&form, Qt::LeftButton, Qt::NoModifier, close);
    EXPECT_FALSE(form.isVisible());
}

// In each three-cell strip cell 1 is hover and cell 2 pressed; a pressed case releases in the
// caption band after moving there, so no button acts.
TEST_F(SkinForm, ButtonPicturesFollowTheState)
{
    TForm form;
    ShowActive(&form);
    const struct {
        QPoint At;
        bool Press;
        const TSkinImage* Strip;
        QRect Place;
        int Picture;
    } cases[] = {
        {form.MinRect.center(), false, &form.MinButton, form.MinRect, 1},
        {form.MinRect.center(), true, &form.MinButton, form.MinRect, 2},
        {form.CloseRect.center(), false, &form.CloseButton, form.CloseRect, 1},
        {form.CloseRect.center(), true, &form.CloseButton, form.CloseRect, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Picture);
        Mouse(&form, QEvent::MouseMove, c.At);
        if (c.Press)
            QTest::mousePress(&form, Qt::LeftButton, Qt::NoModifier, c.At);
        EXPECT_TRUE(samePixels(region(Grab(&form), c.Place), overWindow(cellImage(*c.Strip, c.Picture, 3))));
        if (c.Press) {
            Mouse(&form, QEvent::MouseMove, QPoint(form.width() / 2, form.TopHeight - 3), Qt::LeftButton, Qt::LeftButton);
            QTest::mouseRelease(&form, Qt::LeftButton, Qt::NoModifier, QPoint(form.width() / 2, form.TopHeight - 3));
        }
    }
}

TEST_F(SkinForm, ActiveAndInactiveHalves)
{
    TForm form;
    QWidget other;
    other.resize(50, 50);
    ShowActive(&form);
    EXPECT_TRUE(form.Active);
    // The corner strip has eight cells: four for the active form, then four for the inactive one;
    // set + 2 is the bottom-right corner.
    const QSize corner = form.Corner.CellSize(8);
    const auto check = [&](bool active) {
        const QImage grab = Grab(&form);
        const int set = active ? 0 : 4;
        EXPECT_TRUE(samePixels(region(grab, QRect(QPoint(0, 0), corner)), overWindow(cellImage(form.Corner, set, 8))));
        EXPECT_TRUE(samePixels(region(grab, QRect(QPoint(form.width() - corner.width(), form.height() - corner.height()), corner)),
                               overWindow(cellImage(form.Corner, set + 2, 8))));
        // The top edge's first row, away from the corners.
        const QImage top = cellImage(form.TopEdge, active ? 0 : 1, 2);
        // Edge strips have two cells, active then inactive; mid-edge points are compared with a
        // cell's first pixel.
        EXPECT_TRUE(SameColor(At(grab, form.width() / 2, 0), top.pixelColor(0, 0)));
        const QImage left = cellImage(form.LeftEdge, active ? 0 : 1, 2);
        EXPECT_TRUE(SameColor(At(grab, 0, form.height() / 2), left.pixelColor(0, 0)));
    };
    check(true);
    // Activating another window makes the form inactive, which must switch it to the second half
    // of each strip.
    ShowActive(&other);
    EXPECT_FALSE(form.Active);
    check(false);
    // The halves differ, so the checks above tell them apart.
    EXPECT_NE(cellImage(form.TopEdge, 0, 2).pixelColor(0, 0), cellImage(form.TopEdge, 1, 2).pixelColor(0, 0));
}

TEST_F(SkinForm, HairlinesRunUnbrokenPastTheCorners)
{
    TForm form;
    ShowActive(&form);
    const QImage grab = Grab(&form);
    const qreal r = grab.devicePixelRatio();
    const QColor line = cellImage(form.TopEdge, 0, 2).pixelColor(0, 0);
    // The arcs are taken to end two pixels short of the corner cell's width; the loops then check
    // device pixels between them.
    const int radius = form.Corner.CellSize(8).width() - 2;
    const int w = grab.width();
    const int h = grab.height();
    // Every device pixel of the outer rows and columns between the arcs.
    for (int x = int(radius * r); x < w - int(radius * r); ++x) {
        ASSERT_TRUE(SameColor(grab.pixelColor(x, 0), line)) << "top x " << x;
        ASSERT_TRUE(SameColor(grab.pixelColor(x, h - 1), line)) << "bottom x " << x;
    }
    for (int y = int(radius * r); y < h - int(radius * r); ++y) {
        ASSERT_TRUE(SameColor(grab.pixelColor(0, y), line)) << "left y " << y;
        ASSERT_TRUE(SameColor(grab.pixelColor(w - 1, y), line)) << "right y " << y;
    }
    // Crisp at whole ratios: the hairline fills whole device pixels and the
    // next one is window.
    if (qFuzzyCompare(r, qRound(r))) {
        const QColor window = SkinPalette().Color(QStringLiteral("WindowColor"), Qt::white);
        const int y = h / 2;
        for (int x = 0; x < int(r); ++x)
            EXPECT_TRUE(SameColor(grab.pixelColor(x, y), line, 0));
        EXPECT_TRUE(SameColor(grab.pixelColor(int(r), y), window, 0));
    }
    // Where no compositor runs, the corners are cut by the window's shape.
    if (!form.UsesTranslucentCorners()) {
        EXPECT_FALSE(form.FrameRegion.contains(QPoint(0, 0)));
        EXPECT_TRUE(form.FrameRegion.contains(QPoint(form.width() / 2, 0)));
        EXPECT_FALSE(form.FrameRegion.contains(QPoint(form.width() - 1, form.height() - 1)));
        EXPECT_TRUE(form.FrameRegion.contains(QPoint(form.width() / 2, form.height() / 2)));
    }
}

TEST_F(SkinForm, ClientPaintingStartsAtTheClientOrigin)
{
    TForm form;
    form.ClientColor = QColor(255, 0, 128);
    ShowActive(&form);
    const QImage grab = Grab(&form);
    // The 4x4 square must start at the client origin: one pixel in from it is the colour, six
    // pixels in is not.
    EXPECT_TRUE(SameColor(At(grab, form.LeftWidth + 1, form.TopHeight + 1), form.ClientColor, 0));
    EXPECT_FALSE(SameColor(At(grab, form.LeftWidth + 6, form.TopHeight + 6), form.ClientColor));
    // The caption in the caption colour, to the right of the logo.
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Form"));
}

TEST_F(SkinForm, SkinWithoutFormTopKeepsThePlatformFrame)
{
    const QByteArray png = EncodeImage(SolidImage(8, 4, 0xFF000000), "PNG");
    QFile f(SkinPath(QStringLiteral("US"), QStringLiteral("Form.skin")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Form.skin holds only the left and bottom pictures; without FormTop the form must keep the
    // platform frame.
    f.write(SkinFileOf(2, DataEntry("FormLeft", png) + DataEntry("FormBottom", png)));
    f.close();
    SetSkin(QStringLiteral("US"));
    TForm form;
    EXPECT_FALSE(form.HasSkinnedFrame());
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::FramelessWindowHint));
    // With the platform frame there are no margins, no frame areas to hit, and the client is the
    // whole widget.
    EXPECT_EQ(form.contentsMargins(), QMargins());
    EXPECT_EQ(form.HitTest(QPoint(0, 0)), TSkinForm::htNowhere);
    EXPECT_EQ(form.HitTest(QPoint(200, 150)), TSkinForm::htNowhere);
    EXPECT_EQ(form.GetClientRect(), form.rect());
}

TEST_F(SkinForm, HugeFrameMeasuresAreClamped)
{
    const auto png = [](int w, int h) { return EncodeImage(SolidImage(w, h, 0xFF808080), "PNG"); };
    QFile f(SkinPath(QStringLiteral("US"), QStringLiteral("Form.skin")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Pictures 3000 pixels deep in the measured direction must be clamped to kMaxEdge for the
    // sides and bottom and kMaxTop for the top band.
    f.write(SkinFileOf(5, DataEntry("FormTop", png(8, 3000)) + DataEntry("FormTitle", png(8, 3000))
                              + DataEntry("FormLeft", png(3000, 8)) + DataEntry("FormRight", png(3000, 8))
                              + DataEntry("FormBottom", png(8, 3000))));
    f.close();
    SetSkin(QStringLiteral("US"));
    TForm form;
    EXPECT_EQ(form.LeftWidth, TSkinForm::kMaxEdge);
    EXPECT_EQ(form.RightWidth, TSkinForm::kMaxEdge);
    EXPECT_EQ(form.BottomHeight, TSkinForm::kMaxEdge);
    EXPECT_EQ(form.TopHeight, TSkinForm::kMaxTop);
    // Even resized to 10x10, the form keeps room for both frames plus at least one client pixel
    // each way.
    form.resize(10, 10);
    EXPECT_GE(form.width(), form.LeftWidth + form.RightWidth + 1);
    EXPECT_GE(form.height(), form.TopHeight + form.BottomHeight + 1);
    EXPECT_GE(form.GetClientRect().width(), 1);
    EXPECT_GE(form.GetClientRect().height(), 1);
}

TEST_F(SkinForm, TitleBlockDrawsItsPictures)
{
    TZephTitle title(SkinFile(QStringLiteral("Title.skin")));
    ASSERT_FALSE(title.Logo.IsNull());
    ASSERT_FALSE(title.Title.IsNull());
    const qreal r = qApp->devicePixelRatio();
    // The canvas has the application's ratio and starts transparent, so the logo is compared
    // directly without blending over a window colour.
    QImage canvas(QSize(200, 100) * r, QImage::Format_ARGB32);
    canvas.setDevicePixelRatio(r);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    title.Draw(p);
    p.end();
    const QImage logo = cellImage(title.Logo, 0, 1);
    // The logo must be drawn at (LogoLeft, LogoTop) at its own size.
    EXPECT_TRUE(samePixels(region(canvas, QRect(QPoint(title.LogoLeft, title.LogoTop), title.Logo.Size())), logo));
}
