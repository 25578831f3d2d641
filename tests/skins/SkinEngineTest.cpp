// The skin in use: folder names, fallback to the built-in copy, the palette,
// and switching skins at run time.
#include "SkinGuiSupport.h"

#include "SkinButton.h"
#include "SkinCheckBox.h"
#include "SkinFileFixtures.h"
#include "SkinPageControl.h"
#include "SkinScrollBar.h"
#include "ZephSkinForm.h"

#include <QSignalSpy>

using namespace zeph;
using namespace zephtest;

using SkinEngine = SkinGuiTest;

// Each case pairs a requested name with the folder expected to be used; anything that is not one
// existing folder name (a separator, "." or "..", empty, unknown) falls back to "US", and SetSkin
// returns the name it actually used.
TEST_F(SkinEngine, SkinNameIsOneFolderName)
{
    const struct {
        const char* Name;
        const char* Used;
    } cases[] = {
        {"Dark", "Dark"}, {"US", "US"},     {"../Dark", "US"}, {"Dark/..", "US"}, {"a\\b", "US"},
        {".", "US"},      {"..", "US"},     {"", "US"},        {"NoSuchSkin", "US"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SetSkin(QString::fromUtf8(c.Name)), QString::fromLatin1(c.Used));
        // The engine's folder is checked as well as the returned name: it sits under this test's
        // own program folder and ends in a slash.
        EXPECT_EQ(TSkinEngine::Instance().SkinFolder(), folder_.filePath(QStringLiteral("Skins/%1/").arg(QLatin1String(c.Used))));
    }
}

// A button drawn from the built-in Button.skin is the reference; each damaged copy written in its
// place must draw the same pixels and add exactly one warning.
TEST_F(SkinEngine, DamagedFileDrawsLikeTheBuiltInOneWithOneWarning)
{
    // The reference: the built-in copy, written where the skin's file was.
    QFile builtin(TSkinEngine::BuiltinFile(QStringLiteral("Button.skin")));
    ASSERT_TRUE(builtin.open(QIODevice::ReadOnly));
    const QByteArray good = builtin.readAll();
    const QString path = SkinPath(QStringLiteral("US"), QStringLiteral("Button.skin"));
    // Each call builds a fresh host with two buttons, so the skin file is read twice per grab;
    // only the first button is grabbed, and the second exists only to load the file again.
    const auto grabButton = [] {
        QWidget host;
        host.resize(120, 40);
        auto* button = new TSkinButton(&host);
        button->SetCaption(QStringLiteral("&Login"));
        button->setGeometry(10, 5, 90, 28);
        auto* second = new TSkinButton(&host);
        second->setGeometry(0, 0, 1, 1);
        return Grab(button);
    };
    // "cut short" keeps half of the deflated stream; "count lies" claims nine entries where only
    // one follows.
    const struct {
        const char* Name;
        QByteArray Bytes;
    } damages[] = {
        {"not zlib", QByteArray("garbage")},
        {"cut short", good.left(good.size() / 2)},
        {"count lies", SkinFileOf(9, NumberEntry("RadiusWidth", 40))},
    };
    QFile::remove(path);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(good);
    }
    // The skin is applied again after each write, before any control is built from the file as it
    // now stands.
    SetSkin(QStringLiteral("US"));
    const QImage reference = grabButton();
    for (const auto& d : damages) {
        SCOPED_TRACE(d.Name);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(d.Bytes);
        }
        SetSkin(QStringLiteral("US"));
        // The count is taken after SetSkin, so only warnings raised while building and grabbing
        // the two buttons are compared.
        const int before = TSkinEngine::Instance().WarningCount();
        EXPECT_EQ(grabButton(), reference);
        // Two buttons read the file; the fault is told once.
        EXPECT_EQ(TSkinEngine::Instance().WarningCount(), before + 1);
    }
    // A missing file falls back the same way.
    QFile::remove(path);
    // With no file at all, the same reference pixels are expected.
    SetSkin(QStringLiteral("US"));
    EXPECT_EQ(grabButton(), reference);
}

TEST_F(SkinEngine, PictureThatMayNotBeDecodedIsLeftOutWithAWarning)
{
    // An SVG (or a header claiming 30000x30000) inside a valid file: that
    // picture stays empty, told once, and the control still works.
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"16\"/>";
    const struct {
        const char* Name;
        QByteArray Picture;
    } cases[] = {{"SVG", svg}, {"huge PNG header", PngClaiming(30000, 30000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile f(SkinPath(QStringLiteral("US"), QStringLiteral("CheckBox.skin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Type 3 marks the two colour numbers; BackColor 0xFF00FF00 is opaque green, which the
        // pixel check at (1,1) expects, so the rest of the file still applies when the picture is
        // dropped.
        f.write(SkinFileOf(3, DataEntry("BoxImage", c.Picture) + NumberEntry("FocusBound", qint32(0xFF0000FFu), 3)
                                  + NumberEntry("BackColor", qint32(0xFF00FF00u), 3)));
        f.close();
        SetSkin(QStringLiteral("US"));
        const int before = TSkinEngine::Instance().WarningCount();
        // Two check boxes load the file, yet the warning count rises by exactly one.
        TSkinCheckBox first;
        TSkinCheckBox second;
        EXPECT_EQ(TSkinEngine::Instance().WarningCount(), before + 1);
        EXPECT_TRUE(first.BoxImage.IsNull());
        first.resize(100, 20);
        // Toggling must still emit OnCheckChanged exactly once without the box picture.
        QSignalSpy changed(&first, &TSkinCheckBox::OnCheckChanged);
        first.Toggle();
        EXPECT_EQ(changed.count(), 1);
        EXPECT_TRUE(SameColor(At(Grab(&first), 1, 1), QColor(0, 255, 0)));
    }
}

TEST_F(SkinEngine, PaletteKeepsDefaultsForMissingKeys)
{
    const QString path = SkinPath(QStringLiteral("Dark"), QStringLiteral("Palette.skin"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Only CaptionColor is written: 0xFF123456 is opaque with red 0x12, green 0x34 and blue 0x56.
    f.write(SkinFileOf(1, NumberEntry("CaptionColor", qint32(0xFF123456u), 3)));
    f.close();
    SetSkin(QStringLiteral("Dark"));
    // The key is asked for in lower case, so the lookup must ignore case; the absent PageArea must
    // return the default passed in.
    EXPECT_EQ(SkinPalette().Color(QStringLiteral("captioncolor"), Qt::red), QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(SkinPalette().Color(QStringLiteral("PageArea"), Qt::white), QColor(Qt::white));
}

namespace {

// A small window of every kind of skinned thing.
class TSampleForm : public TZephSkinForm {
public:
    // One control of each skinned kind in fixed places, so that one grab of the form covers them
    // all.
    TSampleForm()
    {
        setWindowTitle(QStringLiteral("Sample"));
        resize(360, 260);
        button = new TSkinButton(this);
        button->SetCaption(QStringLiteral("&OK"));
        button->setGeometry(20, 50, 80, 28);
        box = new TSkinCheckBox(this);
        box->SetCaption(QStringLiteral("&Remember"));
        box->SetChecked(true);
        box->setGeometry(120, 52, 120, 22);
        pages = new TSkinPageControl(this);
        pages->setGeometry(20, 90, 280, 140);
        pages->AddPage(QStringLiteral("One"));
        pages->AddPage(QStringLiteral("Two"));
        bar = new TSkinScrollBar(this);
        bar->setGeometry(320, 50, 17, 180);
        bar->SetPosition(30);
    }
    TSkinButton* button;
    TSkinCheckBox* box;
    TSkinPageControl* pages;
    TSkinScrollBar* bar;
};

}  // namespace

// The form is grabbed under US, Dark and US again; the last grab must match the first pixel for
// pixel, and the button's skin file path must return to its first value.
TEST_F(SkinEngine, SwitchingSkinsRedrawsEverythingAndComesBackExactly)
{
    TSampleForm form;
    ShowActive(&form);
    const QImage us = Grab(&form);
    const QString usFile = form.button->SkinFile();

    EXPECT_EQ(SetSkin(QStringLiteral("Dark")), QStringLiteral("Dark"));
    // Queued events, the repaints among them, are run so the grab shows the new skin.
    QApplication::processEvents();
    const QImage dark = Grab(&form);
    EXPECT_NE(dark, us);
    EXPECT_TRUE(form.button->SkinFile().endsWith(QLatin1String("Skins/Dark/Button.skin")));
    // The client takes the dark window colour.
    const QColor darkWindow = SkinPalette().Color(QStringLiteral("WindowColor"), Qt::black);
    // A point five pixels inside the client origin (LeftWidth, TopHeight) must show the Dark
    // palette's WindowColor.
    EXPECT_TRUE(SameColor(At(dark, form.LeftWidth + 5, form.TopHeight + 5), darkWindow));

    SetSkin(QStringLiteral("US"));
    QApplication::processEvents();
    EXPECT_EQ(form.button->SkinFile(), usFile);
    EXPECT_EQ(Grab(&form), us);
}
