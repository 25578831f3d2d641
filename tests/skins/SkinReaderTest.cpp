// The skin file reader against crafted files: the format's edge cases and
// hostile input (bad zlib, bombs, counts and lengths that lie).
#include "SkinFileFixtures.h"
#include "SkinReader.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zeph;
using namespace zephtest;

namespace {

// One crafted input and what reading it must leave behind. Names lists the entries the reader must
// keep even when Fault is true, so each case also checks how much of a damaged file is still read.
struct ReaderCase {
    const char* Name;
    QByteArray File;
    QStringList Names;  // expected entries in file order
    bool Fault;         // Error() is set
};

// Three small number entries, used by the cases that lie about the entry count.
QByteArray threeEntries()
{
    return NumberEntry("A", 1) + NumberEntry("B", 2) + NumberEntry("C", 3);
}

std::vector<ReaderCase> readerCases()
{
    const QByteArray good = SkinFileOf(3, threeEntries());
    // The last four bytes of a zlib stream hold its Adler-32 checksum. Flipping bits in the last
    // byte leaves the deflate data intact, so all three entries still inflate, and only the
    // checksum check fails.
    QByteArray badAdler = good;
    badAdler[badAdler.size() - 1] = char(badAdler[badAdler.size() - 1] ^ 0x55);
    // Cut inside the deflate data of a file whose first entries are long
    // enough to be inflated before the cut.
    const auto noise = [](quint32 seed) {
        // Random bytes barely compress, so each entry deflates to roughly 100000 bytes. Cutting
        // the file at three quarters therefore lands inside the second entry, after the first has
        // been read whole.
        QByteArray bytes(100000, Qt::Uninitialized);
        // Fixed seeds give the same bytes on every run; two different seeds keep the two entries
        // from being alike.
        QRandomGenerator random(seed);
        for (char& b : bytes)
            b = char(random.bounded(256));
        return bytes;
    };
    const QByteArray big = SkinFileOf(2, DataEntry("First", noise(1)) + DataEntry("Second", noise(2)));
    // A count above the number of entries present is an error that keeps what was read, while a
    // count below it stops early without one. Bytes after the end of the zlib stream are ignored.
    return {
        {"empty file", QByteArray(), {}, true},
        {"not zlib", QByteArray("this is not a skin file at all"), {}, true},
        {"whole file", good, {"A", "B", "C"}, false},
        {"count says 5, three entries follow", SkinFileOf(5, threeEntries()), {"A", "B", "C"}, true},
        {"count says 2, three entries follow", SkinFileOf(2, threeEntries()), {"A", "B"}, false},
        {"huge count", SkinFileOf(0xFFFFFFFFu, NumberEntry("Only", 7)), {"Only"}, true},
        {"name length beyond the data", SkinFileOf(2, NumberEntry("A", 1) + U32(0x7FFFFFFF) + QByteArray("xy")), {"A"}, true},
        {"image length beyond the data", SkinFileOf(2, NumberEntry("A", 1) + RawEntry("Pic", 0, U32(0xFFFFFFF0u) + "abc")), {"A"}, true},
        {"text length beyond the data", SkinFileOf(1, RawEntry("T", 1, U32(0x80000000u) + "abc")), {}, true},
        {"name not terminated", SkinFileOf(2, NumberEntry("A", 1) + U32(1) + QByteArray("BX") + char(2) + U32(5)), {"A"}, true},
        {"number cut short", SkinFileOf(1, U32(1) + QByteArray("N", 1) + QByteArray(1, '\0') + char(2) + QByteArray("\x01\x02", 2)), {}, true},
        {"truncated count", Deflate(QByteArray("\x01\x00", 2)), {}, true},
        {"type 9 has no payload", SkinFileOf(2, RawEntry("Odd", 9, QByteArray()) + NumberEntry("Next", 42)), {"Odd", "Next"}, false},
        {"bad Adler-32 keeps the entries", badAdler, {"A", "B", "C"}, true},
        {"zlib cut inside the second entry", big.left(big.size() * 3 / 4), {"First"}, true},
        {"trailing bytes after the stream", good + "garbage", {"A", "B", "C"}, false},
    };
}

}  // namespace

// A fresh reader for each case, so no state leaks from one case to the next. SCOPED_TRACE names
// the failing case, and the streamed Error() shows why it failed.
TEST(SkinReader, CraftedFiles)
{
    for (const ReaderCase& c : readerCases()) {
        SCOPED_TRACE(c.Name);
        TSkinReader reader;
        reader.LoadFromData(c.File);
        EXPECT_EQ(reader.Names(), c.Names);
        EXPECT_EQ(!reader.Error().isEmpty(), c.Fault) << qPrintable(reader.Error());
    }
}

TEST(SkinReader, EntriesAndLookups)
{
    const QByteArray png = EncodeImage(SolidImage(3, 2, 0xFF112233), "PNG");
    TSkinReader reader;
    // Six entries, and the last one repeats the first name in another letter case, to test which
    // of the two a lookup returns.
    reader.LoadFromData(SkinFileOf(6, DataEntry("NormalImage", png) + TextEntry("Empty", "") + TextEntry("Hello", "Grüße")
                                          + NumberEntry("Colour", qint32(0xFF66667Eu), 3)
                                          + NumberEntry("Measure", -5, 2) + NumberEntry("normalimage", 99)));
    ASSERT_TRUE(reader.Error().isEmpty()) << qPrintable(reader.Error());

    // Names match in any letter case; the first of two equal names wins.
    const TSkinEntry image = reader.GetEntry(QStringLiteral("normalimage"));
    // Getting the image and not the number 99 shows that the first of the two equal names wins.
    ASSERT_TRUE(image.IsImage());
    EXPECT_EQ(image.Data, png);
    EXPECT_TRUE(reader.GetEntry(QStringLiteral("NORMALIMAGE")).IsImage());

    const TSkinEntry empty = reader.GetEntry(QStringLiteral("Empty"));
    EXPECT_EQ(empty.Kind, TSkinEntry::kText);
    EXPECT_TRUE(empty.Text.isEmpty());
    EXPECT_EQ(reader.GetEntry(QStringLiteral("Hello")).Text, QStringLiteral("Grüße"));

    // Both number types read alike.
    EXPECT_EQ(quint32(reader.Number(QStringLiteral("Colour"))), 0xFF66667Eu);
    // Lower case finds "Measure", and the signed value -5 comes back unchanged.
    EXPECT_EQ(reader.Number(QStringLiteral("measure")), -5);

    // A missing key is empty and reads as 0.
    const TSkinEntry missing = reader.GetEntry(QStringLiteral("Nothing"));
    EXPECT_TRUE(missing.IsEmpty());
    EXPECT_TRUE(missing.Data.isEmpty());
    EXPECT_EQ(missing.Number, 0);
    EXPECT_EQ(reader.Number(QStringLiteral("Nothing")), 0);
    // A picture is not a number.
    EXPECT_EQ(reader.Number(QStringLiteral("NormalImage"), -1), -1);

    // A copy owns its bytes: changing it leaves the reader's entry alone.
    TSkinEntry copy = reader.GetEntry(QStringLiteral("NormalImage"));
    copy.Data[0] = 'X';
    EXPECT_EQ(reader.GetEntry(QStringLiteral("NormalImage")).Data, png);

    // Clear empties the reader, so lookups behave as they do for a missing key.
    reader.Clear();
    EXPECT_EQ(reader.Count(), 0);
    EXPECT_TRUE(reader.GetEntry(QStringLiteral("Hello")).IsEmpty());
}

TEST(SkinReader, InflateIsCapped)
{
    // 64 MiB of zeros deflate to about 64 KiB; only 32 MiB may come out.
    const QByteArray bomb = Deflate(QByteArray(64 * 1024 * 1024, '\0'), Z_BEST_COMPRESSION);
    // Keeps the compressed input far below any input limit, so the test exercises the output cap
    // and nothing else.
    ASSERT_LT(bomb.size(), 1024 * 1024);
    QString error;
    // The inflate is expected to stop at exactly kMaxInflatedSize, return what it has inflated so
    // far and report an error containing "exceeds".
    const QByteArray out = InflateSkinData(bomb, TSkinReader::kMaxInflatedSize, &error);
    EXPECT_EQ(out.size(), TSkinReader::kMaxInflatedSize);
    EXPECT_TRUE(error.contains(QLatin1String("exceeds"))) << qPrintable(error);

    TSkinReader reader;
    reader.LoadFromData(bomb);
    EXPECT_EQ(reader.Count(), 0);  // the count inside is 0
    // The zero count is still read from the truncated output, but the error from the cap must
    // remain.
    EXPECT_FALSE(reader.Error().isEmpty());
}

TEST(SkinReader, Files)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TSkinReader reader;

    // A missing file leaves no entries and an error that starts with "cannot open".
    reader.LoadFromFile(dir.filePath(QStringLiteral("missing.skin")));
    EXPECT_EQ(reader.Count(), 0);
    EXPECT_TRUE(reader.Error().startsWith(QLatin1String("cannot open")));

    QFile good(dir.filePath(QStringLiteral("good.skin")));
    ASSERT_TRUE(good.open(QIODevice::WriteOnly));
    good.write(SkinFileOf(1, NumberEntry("A", 1)));
    good.close();
    // Reuses the same reader: a successful load must clear the error left by the failed one.
    reader.LoadFromFile(good.fileName());
    EXPECT_EQ(reader.Names(), QStringList{QStringLiteral("A")});
    EXPECT_TRUE(reader.Error().isEmpty());

    // A file above 16 MiB is not read at all, whatever it holds.
    QFile huge(dir.filePath(QStringLiteral("huge.skin")));
    ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
    const QByteArray head = SkinFileOf(1, NumberEntry("A", 1));
    huge.write(head);
    // Extends the file with zero bytes to one byte above kMaxFileSize. Because head is a valid
    // skin file, an empty result can only come from the size check made before reading.
    ASSERT_TRUE(huge.resize(TSkinReader::kMaxFileSize + 1));
    huge.close();
    reader.LoadFromFile(huge.fileName());
    EXPECT_EQ(reader.Count(), 0);
    EXPECT_TRUE(reader.Error().contains(QLatin1String("larger"))) << qPrintable(reader.Error());
}
