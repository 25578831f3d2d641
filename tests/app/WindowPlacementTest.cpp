/*
 * Checks window placement. PlaceRect keeps a wanted rectangle that lies wholly inside a work area
 * and otherwise centres that size in the area. RestorePosition and SavePosition store form
 * geometry in the preference file and apply it again, by default under the form's class name.
 */
#include "Settings/PrefController.h"
#include "WindowPlacement.h"

#include "../protocol/SettingsFixture.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

using namespace zeph;

namespace {

// Q_OBJECT gives this class its own meta-object, built through the moc include at the end of the
// file; the test below expects its position key to be exactly this class name.
class TfrmSample : public QWidget {
    Q_OBJECT
};

}  // namespace

TEST(WindowPlacement, RectanglesInsideStayOthersAreCentred)
{
    const QRect area(0, 0, 1000, 800);
    // Each case pairs a wanted rectangle with the expected result. A partly outside 300x200 gives
    // 1000/2-150=350 and 800/2-100=300; for 301x201 each half is truncated, so 500-150 and 400-100
    // give the same corner.
    struct Case {
        QRect wanted;
        QRect placed;
    } cases[] = {
        {QRect(10, 20, 300, 200), QRect(10, 20, 300, 200)},
        {QRect(0, 0, 1000, 800), QRect(0, 0, 1000, 800)},        // edges included
        {QRect(900, 700, 300, 200), QRect(350, 300, 300, 200)},  // partly off the area
        {QRect(-50, 10, 300, 200), QRect(350, 300, 300, 200)},
        {QRect(3000, 3000, 301, 201), QRect(350, 300, 301, 201)},  // halves truncated
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlaceRect(c.wanted, c.placed.isNull() ? area : area), c.placed) << c.wanted.x();
    // A second monitor's work area.
    EXPECT_EQ(PlaceRect(QRect(0, 0, 200, 100), QRect(1920, 0, 1280, 1024)), QRect(2460, 462, 200, 100));
}

using RestorePositionTest = SettingsFixture;

TEST_F(RestorePositionTest, FormsComeBackWhereTheyWereOrCentred)
{
    TPrefController prefs(programFile(u"defaults.xml"_qs));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_FALSE(area.isEmpty());

    TfrmSample form;
    form.setGeometry(5, 6, 100, 80);
    EXPECT_EQ(PositionKey(form), u"TfrmSample"_qs);
    // With nothing saved under the key, the call returns false and the form keeps its geometry.
    EXPECT_FALSE(RestorePosition(prefs, form, u"nothing"_qs));
    EXPECT_EQ(form.geometry(), QRect(5, 6, 100, 80));

    prefs.UserLayer().SetPosition(u"inside"_qs, QRect(area.x() + 10, area.y() + 20, 120, 90));
    EXPECT_TRUE(RestorePosition(prefs, form, u"inside"_qs));
    EXPECT_EQ(form.geometry(), QRect(area.x() + 10, area.y() + 20, 120, 90));

    prefs.UserLayer().SetPosition(u"off"_qs, QRect(area.right() - 10, area.y(), 120, 90));
    EXPECT_TRUE(RestorePosition(prefs, form, u"off"_qs));
    EXPECT_EQ(form.geometry(), QRect(area.x() + area.width() / 2 - 60, area.y() + area.height() / 2 - 45, 120, 90));

    // Under the class name, saved and restored through the file.
    form.setGeometry(area.x() + 30, area.y() + 40, 150, 110);
    // Saved without a key, so the class name is used; a second controller reads the same file, so
    // the value must have reached it.
    SavePosition(prefs, form);
    TPrefController again(programFile(u"defaults.xml"_qs));
    TfrmSample other;
    other.setGeometry(0, 0, 10, 10);
    RestorePosition(again, other);
    EXPECT_EQ(other.geometry(), QRect(area.x() + 30, area.y() + 40, 150, 110));
}

#include "WindowPlacementTest.moc"
