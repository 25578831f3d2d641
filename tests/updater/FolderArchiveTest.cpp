// Folder archives: reading what the packer writes, and refusing damaged or
// hostile archives as a whole.
#include "FolderArchive.h"
#include "UpdateFixture.h"

#include <QtEndian>

#include <gtest/gtest.h>
#include <zlib.h>

using namespace zeph;
using namespace zephtest;

namespace {

QByteArray le32(quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    return QByteArray(b, 4);
}

QByteArray zlibOf(const QByteArray& body)
{
    uLongf size = compressBound(uLong(body.size()));
    QByteArray out(qsizetype(size), '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.constData()),
              uLong(body.size()), 9);
    out.resize(qsizetype(size));
    return out;
}

QByteArray entry(const QByteArray& name, const QByteArray& data)
{
    return le32(quint32(name.size())) + name + le32(quint32(data.size())) + data;
}

TEST(FolderArchive, ReadsWhatItWrites)
{
    const QByteArray big(300000, 'z');
    const QByteArray packed = Archive({{"main.skin", "skin data"}, {"img/logo.png", big}, {"empty", ""},
                                       {"caf\xc3\xa9.txt", "x"}, {"win\\style.ini", "w"}});
    TFolderArchive archive;
    QString error;
    ASSERT_TRUE(TFolderArchive::Read(packed, 10 << 20, archive, &error)) << error.toStdString();
    ASSERT_EQ(archive.Entries().size(), 5);
    EXPECT_EQ(archive.Entries()[0].Path, u"main.skin");
    EXPECT_EQ(archive.Data(archive.Entries()[0]), QByteArrayView("skin data"));
    EXPECT_EQ(archive.Entries()[1].Path, u"img/logo.png");
    EXPECT_EQ(archive.Data(archive.Entries()[1]).toByteArray(), big);
    EXPECT_EQ(archive.Data(archive.Entries()[2]).size(), 0);
    EXPECT_EQ(archive.Entries()[3].Path, QStringLiteral("café.txt"));
    EXPECT_EQ(archive.Entries()[4].Path, u"win/style.ini");

    ASSERT_TRUE(TFolderArchive::Read(Archive({}), 1024, archive, &error)) << error.toStdString();
    EXPECT_TRUE(archive.Entries().isEmpty());
    // Exactly at the cap is fine.
    const QByteArray exact = zlibOf(le32(1) + entry("a", QByteArray(1000, 'a')));
    EXPECT_TRUE(TFolderArchive::Read(exact, 4 + 4 + 1 + 4 + 1000, archive, &error)) << error.toStdString();
}

TEST(FolderArchive, RefusesDamagedAndHostileArchives)
{
    const QByteArray one = entry("a.txt", "data");
    const QByteArray good = zlibOf(le32(1) + one);
    struct TCase {
        const char* What;
        QByteArray Bytes;
    };
    const TCase cases[] = {
        {"empty file", QByteArray()},
        {"not zlib", QByteArray("this is not compressed")},
        {"truncated stream", good.left(good.size() - 3)},
        {"bytes after the stream", good + "junk"},
        {"damaged stream", QByteArray(good).replace(4, 3, "\xff\xff\xff")},
        {"no count", zlibOf("ab")},
        {"count beyond the data", zlibOf(le32(3) + one)},
        {"huge count", zlibOf(le32(0xFFFFFFFF) + one)},
        {"name length beyond the data", zlibOf(le32(1) + le32(1000) + "a.txt")},
        {"empty name", zlibOf(le32(1) + entry("", "x"))},
        {"data length beyond the data", zlibOf(le32(1) + le32(1) + "a" + le32(0x7FFFFFFF) + "x")},
        {"bytes after the last entry", zlibOf(le32(1) + one + "tail")},
        {"parent folder", zlibOf(le32(1) + entry("../evil", "x"))},
        {"deep parent folder", zlibOf(le32(1) + entry("a/../../evil", "x"))},
        {"backslash parent folder", zlibOf(le32(1) + entry("a\\..\\..\\evil", "x"))},
        {"absolute", zlibOf(le32(1) + entry("/tmp/evil", "x"))},
        {"absolute with backslash", zlibOf(le32(1) + entry("\\tmp\\evil", "x"))},
        {"control character", zlibOf(le32(1) + entry("a\nb", "x"))},
        {"dot", zlibOf(le32(1) + entry(".", "x"))},
        {"not UTF-8", zlibOf(le32(1) + entry("caf\xe9", "x"))},
        {"the same file twice", zlibOf(le32(2) + one + one)},
        {"same file, other separator", zlibOf(le32(2) + entry("d/a", "1") + entry("d\\a", "2"))},
        {"a file that is another's folder", zlibOf(le32(2) + entry("d", "1") + entry("d/a", "2"))},
        {"a folder that is another file", zlibOf(le32(2) + entry("d/a", "1") + entry("d", "2"))},
    };
    for (const TCase& c : cases) {
        TFolderArchive archive;
        QString error;
        EXPECT_FALSE(TFolderArchive::Read(c.Bytes, 1 << 20, archive, &error)) << c.What;
        EXPECT_FALSE(error.isEmpty()) << c.What;
        EXPECT_TRUE(archive.Entries().isEmpty()) << c.What;
    }
}

TEST(FolderArchive, ABombStopsAtTheCap)
{
    // 64 MiB of zeros in one entry compress to about 64 KiB.
    const QByteArray bomb = zlibOf(le32(1) + le32(1) + "a" + le32(64 << 20) + QByteArray(64 << 20, '\0'));
    ASSERT_LT(bomb.size(), 200000);
    TFolderArchive archive;
    QString error;
    EXPECT_FALSE(TFolderArchive::Read(bomb, 1 << 20, archive, &error));
    EXPECT_TRUE(error.contains(u"more than")) << error.toStdString();
    EXPECT_TRUE(TFolderArchive::Read(bomb, 65 << 20, archive, &error)) << error.toStdString();
}

}  // namespace
