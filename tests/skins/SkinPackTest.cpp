// The skin packer (manifest, rendering at 1x and 2x, the file format) and
// the shipped skins it builds.
#include "SkinDecode.h"
#include "SkinFileFixtures.h"
#include "SkinPack.h"
#include "SkinReader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zeph;
using namespace zephtest;

namespace {

// The ASSERT inside this void helper returns only from the helper, so the calling test keeps
// running after a failed open.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Returns an empty array when the file cannot be opened, so comparing two unreadable files gives
// equal results.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Errors are not raised here. Callers inspect reader.Error() themselves, and some of them do not
// check it at all.
TSkinReader readSkin(const QString& path)
{
    TSkinReader reader;
    reader.LoadFromFile(path);
    return reader;
}

}  // namespace

TEST(SkinPack, EntriesRoundTrip)
{
    const QByteArray png = EncodeImage(SolidImage(2, 2, 0xFF000000), "PNG");
    // The fields are name, type code, picture bytes, text and number. The entries cover type codes
    // 0 to 3 plus an unknown code 7, an @2x twin, and an empty text.
    const std::vector<TSkinWriterEntry> entries = {
        {QStringLiteral("Picture"), 0, png, {}, 0},
        {QStringLiteral("Picture@2x"), 0, png, {}, 0},
        {QStringLiteral("Note"), 1, {}, QStringLiteral("a text"), 0},
        {QStringLiteral("Empty"), 1, {}, QString(), 0},
        {QStringLiteral("Measure"), 2, {}, {}, -7},
        {QStringLiteral("Colour"), 3, {}, {}, qint32(0x80FF0000u)},
        {QStringLiteral("Odd"), 7, {}, {}, 0},
    };
    TSkinReader reader;
    reader.LoadFromData(WriteSkinFile(entries));
    ASSERT_TRUE(reader.Error().isEmpty()) << qPrintable(reader.Error());
    // All seven entries must come back, including the one with unknown type 7 and the one with
    // empty text.
    ASSERT_EQ(reader.Count(), int(entries.size()));
    for (const TSkinWriterEntry& e : entries) {
        SCOPED_TRACE(qPrintable(e.Name));
        const TSkinEntry got = reader.GetEntry(e.Name);
        EXPECT_EQ(got.Kind, e.Type);
        EXPECT_EQ(got.Data, e.Data);
        EXPECT_EQ(got.Text, e.Text);
        // Number is compared only for types 2 and 3; for the other types, only kind, data and text
        // must match.
        if (e.Type == 2 || e.Type == 3) {
            EXPECT_EQ(got.Number, e.Number);
        }
    }
}

TEST(SkinPack, ManifestLines)
{
    TSkinManifest manifest;
    QString error;
    // One manifest uses every line kind: comment, define, file, image with a cell count and with
    // columns by rows, argb through a $ name, platform colour, number, and quoted text.
    ASSERT_TRUE(ParseManifest(QStringLiteral("# comment\n"
                                             "define accent #ff2f6fed\n"
                                             "file Form.skin\n"
                                             "  image FormCorner corner.svg 8\n"
                                             "  image ArrowBox arrows.svg 3x2\n"
                                             "  argb FocusBound $accent\n"
                                             "  platform LinkColor #336699\n"
                                             "  number RadiusWidth 6\n"
                                             "  text Name \"two words\"\n"
                                             "file TreeEx.skin\n"),
                              manifest, &error))
        << qPrintable(error);
    // The second file has no items, and it must still be kept as a file.
    ASSERT_EQ(manifest.Files.size(), 2u);
    const auto& items = manifest.Files[0].Items;
    // Only the six lines under the first file become items; the comment and the define line add
    // none.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].Cols, 8);
    EXPECT_EQ(items[1].Cols, 3);
    EXPECT_EQ(items[1].Rows, 2);
    // $accent resolves to the value of the define line, #ff2f6fed.
    EXPECT_EQ(quint32(items[2].Number), 0xFF2F6FEDu);
    // A platform colour carries no alpha, and its bytes are swapped: #336699 becomes 0x00996633.
    EXPECT_EQ(quint32(items[3].Number), 0x00996633u);  // red in the low byte
    EXPECT_EQ(items[4].Number, 6);
    EXPECT_EQ(items[5].Text, QStringLiteral("two words"));
    EXPECT_TRUE(manifest.Files[1].Items.empty());

    const struct {
        const char* Text;
        const char* Error;
    } bad[] = {
        {"number A 1\n", "before the first file"},
        {"file A.skin\nwobble X 1\n", "unknown line kind"},
        {"file A.skin\nargb C #123\n", "#AARRGGBB"},
        {"file A.skin\nplatform C #ff123456\n", "#RRGGBB"},
        {"file A.skin\nnumber N x\n", "not an integer"},
        {"file A.skin\nnumber N 1\nnumber n 2\n", "listed twice"},
        {"file A.skin\nimage P p.svg 0\n", "bad strip"},
        {"file A.skin\nargb C $nothing\n", "unknown name"},
        {"file ../A.skin\n", "folder"},
        {"file A.skin\nfile A.skin\n", "listed twice"},
    };
    // The same manifest and error objects are reused across the bad cases. Only the false result
    // and the substring in the message are checked.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.Text);
        EXPECT_FALSE(ParseManifest(QString::fromLatin1(c.Text), manifest, &error));
        EXPECT_TRUE(error.contains(QLatin1String(c.Error))) << qPrintable(error);
    }
}

TEST(SkinPack, RendersOneAndTwoTimes)
{
    QTemporaryDir src;
    QTemporaryDir out;
    ASSERT_TRUE(src.isValid() && out.isValid());
    // A 12x4 SVG made of three 4-pixel cells in red, green and blue, so the 3-cell strip below
    // divides evenly.
    writeFile(src.filePath(QStringLiteral("strip.svg")),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"12\" height=\"4\">"
              "<rect x=\"0\" width=\"4\" height=\"4\" fill=\"#ff0000\"/><rect x=\"4\" width=\"4\" height=\"4\" fill=\"#00ff00\"/>"
              "<rect x=\"8\" width=\"4\" height=\"4\" fill=\"#0000ff\"/></svg>");
    // plain.png has no @2x file, while pair.png comes with a 10x10 twin that is exactly double its
    // 5x5.
    SolidImage(3, 3, 0xFF102030).save(src.filePath(QStringLiteral("plain.png")));
    SolidImage(5, 5, 0xFF102030).save(src.filePath(QStringLiteral("pair.png")));
    SolidImage(10, 10, 0xFF405060).save(src.filePath(QStringLiteral("pair@2x.png")));
    writeFile(src.filePath(QStringLiteral("skin.manifest")),
              "file Test.skin\nimage Strip strip.svg 3\nimage Plain plain.png\nimage Pair pair.png\nnumber Size 4\n");
    QStringList written;
    QString error;
    // The written list must hold the one skin file the manifest names.
    ASSERT_TRUE(PackSkin(src.path(), out.path(), &written, &error)) << qPrintable(error);
    ASSERT_EQ(written.size(), 1);

    const TSkinReader reader = readSkin(out.filePath(QStringLiteral("Test.skin")));
    // The expected order puts each image's @2x twin right after it. Plain has no twin: a PNG
    // without an @2x source gets only its 1x entry, while the SVG strip gets both.
    EXPECT_EQ(reader.Names(), (QStringList{QStringLiteral("Strip"), QStringLiteral("Strip@2x"), QStringLiteral("Plain"),
                                           QStringLiteral("Pair"), QStringLiteral("Pair@2x"), QStringLiteral("Size")}));
    const QImage strip = LoadSkinImage(reader.GetEntry(QStringLiteral("Strip")));
    const QImage strip2 = LoadSkinImage(reader.GetEntry(QStringLiteral("Strip@2x")));
    // The SVG is rendered at its own size and at twice that: 12x4 and 24x8.
    EXPECT_EQ(strip.size(), QSize(12, 4));
    EXPECT_EQ(strip2.size(), QSize(24, 8));
    // Pixel (6,2) lies in the middle cell, 4 to 7. In the 2x rendering the middle cell spans x 8
    // to 15, which holds pixel (12,4).
    EXPECT_EQ(strip.pixelColor(6, 2), QColor(0, 255, 0));
    EXPECT_EQ(strip2.pixelColor(12, 4), QColor(0, 255, 0));
    EXPECT_EQ(LoadSkinImage(reader.GetEntry(QStringLiteral("Pair@2x"))).pixelColor(0, 0), QColor(0x40, 0x50, 0x60));

    // The same sources pack to the same bytes.
    QTemporaryDir again;
    // Packing the same sources into a second folder must give byte-identical output.
    ASSERT_TRUE(PackSkin(src.path(), again.path(), nullptr, &error));
    EXPECT_EQ(readFile(again.filePath(QStringLiteral("Test.skin"))), readFile(out.filePath(QStringLiteral("Test.skin"))));

    // Faults in the sources stop the packer with a reason.
    const struct {
        const char* Manifest;
        const char* Error;
    } faults[] = {
        {"file T.skin\nimage Strip strip.svg 5\n", "does not divide"},
        {"file T.skin\nimage Missing missing.svg\n", "not a valid SVG"},
        {"file T.skin\nimage Wrong wrong.png\n", "not exactly double"},
        {"file T.skin\nimage Text skin.manifest\n", "only SVG and PNG"},
    };
    // wrong.png is 4x4 and its twin is 9x8, which is not exactly 8x8, so the "not exactly double"
    // case fails as required.
    SolidImage(4, 4, 0xFF000000).save(src.filePath(QStringLiteral("wrong.png")));
    SolidImage(9, 8, 0xFF000000).save(src.filePath(QStringLiteral("wrong@2x.png")));
    // Each fault rewrites skin.manifest in place and packs into the folder that already holds the
    // earlier good output.
    for (const auto& f : faults) {
        SCOPED_TRACE(f.Manifest);
        writeFile(src.filePath(QStringLiteral("skin.manifest")), f.Manifest);
        EXPECT_FALSE(PackSkin(src.path(), again.path(), nullptr, &error));
        EXPECT_TRUE(error.contains(QLatin1String(f.Error))) << qPrintable(error);
    }
}

namespace {

// Every file the program reads now, with its keys: pictures with their strip
// (columns x rows), and numbers.
struct Key {
    const char* Name;
    int Cols;  // 0 for a number
    int Rows;
};
struct FileKeys {
    const char* File;
    std::vector<Key> Keys;
};

// Built once on first call and returned by reference. Cols of 0 marks a number key; otherwise Cols
// and Rows give the picture's strip.
const std::vector<FileKeys>& shippedKeys()
{
    static const std::vector<FileKeys> files = {
        {"Form.skin",
         {{"FormCorner", 8, 1}, {"FormLeft", 2, 1}, {"FormTop", 2, 1}, {"FormRight", 2, 1}, {"FormBottom", 2, 1},
          {"FormTitle", 2, 1}, {"FormLogo", 1, 1}, {"MinImage", 3, 1}, {"MaxImage", 3, 1}, {"NormalImage", 3, 1},
          {"CloseImage", 3, 1}}},
        {"Title.skin", {{"Logo", 1, 1}, {"Title", 1, 1}, {"LogoLeft", 0, 0}, {"LogoTop", 0, 0}, {"TitleLeft", 0, 0}, {"TitleTop", 0, 0}}},
        {"Button.skin",
         {{"RadiusWidth", 0, 0}, {"RadiusHeight", 0, 0}, {"BorderColor", 0, 0}, {"TopColor", 0, 0}, {"BottomColor", 0, 0},
          {"FocusBound", 0, 0}, {"TopColorHover", 0, 0}, {"BottomColorHover", 0, 0}, {"OffsetColor", 0, 0}}},
        {"GroupBox.skin",
         {{"BorderColor", 0, 0}, {"BackColor", 0, 0}, {"LeftMargin", 0, 0}, {"TopMargin", 0, 0}, {"RightMargin", 0, 0},
          {"BottomMargin", 0, 0}}},
        {"ScrollBar.skin",
         {{"ArrowBox", 3, 2}, {"BorderColor", 0, 0}, {"ThumbLeft", 0, 0}, {"ThumbLeftHover", 0, 0}, {"ThumbLeftDown", 0, 0},
          {"ThumbRight", 0, 0}, {"ThumbRightHover", 0, 0}, {"ThumbRightDown", 0, 0}, {"BKLeft", 0, 0},
          {"BKLeftDown", 0, 0}, {"BKRight", 0, 0}, {"BKRightDown", 0, 0}}},
        {"Edit.skin", {{"BorderColor", 0, 0}, {"BackColor", 0, 0}}},
        {"ComboBox.skin", {{"BorderColor", 0, 0}, {"BackColor", 0, 0}, {"BoxWidth", 0, 0}}},
        {"CheckBox.skin", {{"BoxImage", 4, 1}, {"FocusBound", 0, 0}, {"BackColor", 0, 0}}},
        {"Head.skin", {{"HeadLeft", 1, 1}, {"HeadFill", 1, 1}, {"HeadRight", 1, 1}, {"HeadHeight", 0, 0}}},
        {"TreeEx.skin", {}},
        {"Palette.skin",
         {{"WindowColor", 0, 0}, {"TextColor", 0, 0}, {"DisabledText", 0, 0}, {"CaptionColor", 0, 0}, {"ButtonText", 0, 0},
          {"ComboArrow", 0, 0}, {"PanelBorder", 0, 0}, {"PanelFill", 0, 0}, {"PanelShade", 0, 0}, {"PageArea", 0, 0},
          {"HintColor", 0, 0}, {"HintText", 0, 0}, {"FocusColor", 0, 0}}},
    };
    return files;
}

// Shared by MainTab.skin and ChatTab.skin, which must both carry the same set of keys.
std::vector<Key> tabKeys()
{
    return {{"Tab", 4, 1}, {"PageCorner", 4, 1}, {"PageTop", 1, 1}, {"PageLeft", 1, 1}, {"PageRight", 1, 1},
            {"PageBottom", 1, 1}, {"PrevPage", 3, 1}, {"NextPage", 3, 1}, {"CloseTab", 1, 1},
            {"NormalTextColor", 0, 0}, {"HoverTextColor", 0, 0}, {"ButtonWidth", 0, 0}, {"ButtonHeight", 0, 0},
            {"Offset", 0, 0}, {"TextLeft", 0, 0}, {"TextTop", 0, 0}, {"TextWidth", 0, 0}, {"TextHeight", 0, 0},
            {"Position", 0, 0}};
}

// Path of a file inside a packed skin folder under ZEPH_PACKED_SKINS_DIR.
QString packed(const QString& skin, const QString& file)
{
    return QStringLiteral(ZEPH_PACKED_SKINS_DIR "/") + skin + QLatin1Char('/') + file;
}

}  // namespace

// Runs once per skin name given in INSTANTIATE_TEST_SUITE_P below.
class ShippedSkin : public ::testing::TestWithParam<const char*> {};

TEST_P(ShippedSkin, HasEveryKeyWithSoundPictures)
{
    const QString skin = QString::fromLatin1(GetParam());
    // A copy is taken, so the two tab files are added without touching the static list.
    std::vector<FileKeys> files = shippedKeys();
    files.push_back({"MainTab.skin", tabKeys()});
    files.push_back({"ChatTab.skin", tabKeys()});
    for (const FileKeys& file : files) {
        SCOPED_TRACE(file.File);
        const TSkinReader reader = readSkin(packed(skin, QString::fromLatin1(file.File)));
        ASSERT_TRUE(reader.Error().isEmpty()) << qPrintable(reader.Error());
        for (const Key& key : file.Keys) {
            SCOPED_TRACE(key.Name);
            const QString name = QString::fromLatin1(key.Name);
            const TSkinEntry entry = reader.GetEntry(name);
            // The first missing key ends the run for this skin, because this is an ASSERT.
            ASSERT_FALSE(entry.IsEmpty());
            // A number key needs only to be a number; its value is not checked.
            if (key.Cols == 0) {
                EXPECT_TRUE(entry.IsNumber());
                continue;
            }
            ASSERT_TRUE(entry.IsImage());
            // Shipped pictures are PNG, at 1x and exactly double at 2x.
            EXPECT_STREQ(SkinImageFormat(entry.Data), "png");
            const QImage base = LoadSkinImage(entry);
            // The twin is looked up by the key name plus "@2x" and must be exactly twice the base
            // size.
            const QImage twice = LoadSkinImage(reader.GetEntry(name + QStringLiteral("@2x")));
            ASSERT_FALSE(base.isNull());
            EXPECT_EQ(twice.size(), base.size() * 2);
            // The base picture must divide evenly into its cells. For example, FormCorner with 8
            // columns needs a width that is a multiple of 8.
            EXPECT_EQ(base.width() % key.Cols, 0);
            EXPECT_EQ(base.height() % key.Rows, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Skins, ShippedSkin, ::testing::Values("US", "Dark"));

TEST(ShippedSkins, DarkKeepsTheGeometryOfUS)
{
    int differingColours = 0;
    for (const char* fileName : {"Form.skin", "Title.skin", "Button.skin", "GroupBox.skin", "ScrollBar.skin",
                                 "MainTab.skin", "ChatTab.skin", "Edit.skin", "ComboBox.skin", "CheckBox.skin",
                                 "Head.skin", "TreeEx.skin", "Palette.skin"}) {
        SCOPED_TRACE(fileName);
        const TSkinReader us = readSkin(packed(QStringLiteral("US"), QString::fromLatin1(fileName)));
        const TSkinReader dark = readSkin(packed(QStringLiteral("Dark"), QString::fromLatin1(fileName)));
        // Both skins must list the same names in the same order.
        ASSERT_EQ(us.Names(), dark.Names());
        for (const QString& name : us.Names()) {
            const TSkinEntry a = us.GetEntry(name);
            const TSkinEntry b = dark.GetEntry(name);
            // Kinds must match for every name; the first mismatch stops the test.
            ASSERT_EQ(a.Kind, b.Kind) << qPrintable(name);
            if (a.IsImage()) {
                // Pictures may differ in their pixels but not in their size.
                EXPECT_EQ(LoadSkinImage(a).size(), LoadSkinImage(b).size()) << qPrintable(name);
            }
            // Colours (type 3) may differ; measures (type 2) may not.
            if (a.Kind == TSkinEntry::kNumber) {
                EXPECT_EQ(a.Number, b.Number) << qPrintable(name);
            }
            // Across all files, the kNumber2 entries whose values differ between the two skins are
            // counted.
            differingColours += a.Kind == TSkinEntry::kNumber2 && a.Number != b.Number;
        }
    }
    // More than 20 colours must differ, which guards against Dark being a near copy of US.
    EXPECT_GT(differingColours, 20);
}

TEST(ShippedSkins, FrameMatchesTheWindowColour)
{
    // The frame's inner pixels and the client are one surface.
    for (const char* skin : {"US", "Dark"}) {
        SCOPED_TRACE(skin);
        const TSkinReader palette = readSkin(packed(QString::fromLatin1(skin), QStringLiteral("Palette.skin")));
        const TSkinReader form = readSkin(packed(QString::fromLatin1(skin), QStringLiteral("Form.skin")));
        // The WindowColor number is read as an ARGB QRgb, so its alpha is included in the
        // comparison.
        const QColor window = QColor::fromRgba(QRgb(quint32(palette.Number(QStringLiteral("WindowColor")))));
        const QImage left = LoadSkinImage(form.GetEntry(QStringLiteral("FormLeft")));
        const QImage left2 = LoadSkinImage(form.GetEntry(QStringLiteral("FormLeft@2x")));
        // The sample is the pixel just left of the middle column, in row 1. For a width of 4, that
        // is x 1.
        EXPECT_EQ(left.pixelColor(left.width() / 2 - 1, 1), window);
        EXPECT_EQ(left2.pixelColor(left2.width() / 2 - 1, 1), window);
        const QImage title = LoadSkinImage(form.GetEntry(QStringLiteral("FormTitle")));
        // The title picture must also show the window colour at (1,1).
        EXPECT_EQ(title.pixelColor(1, 1), window);
    }
}
