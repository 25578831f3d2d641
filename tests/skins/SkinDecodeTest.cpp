// Pictures inside skin files: only PNG, BMP, GIF and JPEG, named by their
// signature, and never larger than 4096 pixels a side.
#include "SkinDecode.h"
#include "SkinFileFixtures.h"

#include <gtest/gtest.h>

using namespace zeph;
using namespace zephtest;

// Each accepted format must decode to the expected size, with the first pixel near #3366CC; the
// tolerance of 12 on red and blue covers JPEG loss.
TEST(SkinDecode, AcceptedFormats)
{
    const QImage source = SolidImage(5, 4, 0xFF3366CC);
    // Qt writes no GIF: a 1x1 picture of palette colour #3366CC by hand.
    const QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x33\x66\xcc\x00\x00\x00"
                         ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                         34);
    const struct {
        const char* Format;
        QByteArray Bytes;
        QSize Size;
    } cases[] = {
        {"PNG", EncodeImage(source, "PNG"), {5, 4}},
        {"BMP", EncodeImage(source, "BMP"), {5, 4}},
        {"JPEG", EncodeImage(source, "JPEG"), {5, 4}},
        {"GIF", gif, {1, 1}},
    };
    // SCOPED_TRACE names the format in any failure inside the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Format);
        ASSERT_FALSE(c.Bytes.isEmpty());
        QString error;
        const QImage image = LoadSkinImage(c.Bytes, &error);
        ASSERT_FALSE(image.isNull()) << qPrintable(error);
        EXPECT_EQ(image.size(), c.Size);
        // JPEG is lossy; the others keep the colour.
        const QColor colour = image.pixelColor(0, 0);
        EXPECT_NEAR(colour.red(), 0x33, 12);
        EXPECT_NEAR(colour.blue(), 0xCC, 12);
    }
}

// Other formats, empty input, oversized or zero-size headers and a truncated PNG all give a null
// image and an error containing the listed reason.
TEST(SkinDecode, RefusedInput)
{
    const QByteArray svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                           "<rect width=\"10\" height=\"10\" fill=\"red\"/></svg>";
    const QByteArray xpm = "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n";
    // The length is given so the embedded zero bytes are kept.
    QByteArray ico("\x00\x00\x01\x00\x01\x00\x01\x01\x00\x00\x01\x00\x20\x00", 14);
    QByteArray truncatedPng = EncodeImage(SolidImage(64, 64, 0xFF00FF00), "PNG");
    // Cut to 40 bytes: the start of the file survives but not its full data.
    truncatedPng.truncate(40);
    const struct {
        const char* Name;
        QByteArray Bytes;
        const char* Reason;
    } cases[] = {
        {"SVG", svg, "not a PNG"},
        {"XPM", xpm, "not a PNG"},
        {"ICO", ico, "not a PNG"},
        {"empty", QByteArray(), "not a PNG"},
        {"PNG header claiming 30000x30000", PngClaiming(30000, 30000), "30000x30000"},
        {"PNG header claiming 4097x1", PngClaiming(4097, 1), "4097x1"},
        {"PNG header claiming 0x0", PngClaiming(0, 0), "no size"},
        {"PNG cut short", truncatedPng, "png"},
    };
    // Each case must fail and also explain why, so the error text is checked, not just the null
    // image.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QString error;
        EXPECT_TRUE(LoadSkinImage(c.Bytes, &error).isNull());
        EXPECT_TRUE(error.contains(QLatin1String(c.Reason))) << qPrintable(error);
    }
}

// A side of exactly kMaxSkinImageSide still decodes; the error text is printed if it does not.
TEST(SkinDecode, LargestAcceptedSide)
{
    QString error;
    const QImage image = LoadSkinImage(EncodeImage(SolidImage(kMaxSkinImageSide, 1, 0xFFFFFFFF), "PNG"), &error);
    EXPECT_EQ(image.size(), QSize(kMaxSkinImageSide, 1)) << qPrintable(error);
}

TEST(SkinDecode, Entries)
{
    QString error;
    // A default TSkinEntry reports "no such entry", while a number entry is refused as not a
    // picture.
    EXPECT_TRUE(LoadSkinImage(TSkinEntry(), &error).isNull());
    EXPECT_EQ(error, QStringLiteral("no such entry"));
    TSkinEntry number;
    number.Kind = TSkinEntry::kNumber;
    EXPECT_TRUE(LoadSkinImage(number, &error).isNull());
    EXPECT_EQ(error, QStringLiteral("entry is not a picture"));
}
