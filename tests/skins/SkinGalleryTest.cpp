// The gallery of every control and state, through the function and through
// the program's command line.
#include "SkinGuiSupport.h"

#include "SkinGallery.h"

#include <QProcess>

using namespace zeph;
using namespace zephtest;

using SkinGallery = SkinGuiTest;

TEST_F(SkinGallery, RendersEachSkinAtTheCurrentScale)
{
    // The gallery image must carry the application's ratio, be 1180 logical pixels wide and be
    // taller than wide, with the skin's window colour at (2, 2).
    const QImage us = RenderSkinGallery();
    ASSERT_FALSE(us.isNull());
    EXPECT_EQ(us.devicePixelRatio(), Ratio());
    EXPECT_EQ(us.width(), qRound(1180 * Ratio()));
    EXPECT_GT(us.height(), us.width());
    // The page is the skin's window colour.
    EXPECT_TRUE(SameColor(us.pixelColor(2, 2), SkinPalette().Color(QStringLiteral("WindowColor"), Qt::white), 0));
    SetSkin(QStringLiteral("Dark"));
    // Under Dark the gallery keeps the same size, but its pixels differ and its page takes Dark's
    // window colour.
    const QImage dark = RenderSkinGallery();
    EXPECT_EQ(dark.size(), us.size());
    EXPECT_NE(dark, us);
    EXPECT_TRUE(SameColor(dark.pixelColor(2, 2), SkinPalette().Color(QStringLiteral("WindowColor"), Qt::white), 0));
}

TEST_F(SkinGallery, ProgramWritesTheGalleryAndQuits)
{
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString file = out.filePath(QStringLiteral("gallery.png"));
    QProcess zeph;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // QT_SCALE_FACTOR 2 makes the program render at ratio 2, so the written file is 2 x 1180 =
    // 2360 pixels wide.
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    zeph.setProcessEnvironment(env);
    zeph.start(QStringLiteral(ZEPH_BINARY), {QStringLiteral("--skin-gallery"), file, QStringLiteral("--skin"),
                                             QStringLiteral("Dark")});
    ASSERT_TRUE(zeph.waitForFinished(120000));
    // On failure the program's standard error is printed with the exit code.
    EXPECT_EQ(zeph.exitCode(), 0) << zeph.readAllStandardError().constData();
    QImage image(file);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 2360);

    // A file that cannot be written is a failure.
    zeph.start(QStringLiteral(ZEPH_BINARY),
               {QStringLiteral("--skin-gallery"), out.filePath(QStringLiteral("no/such/folder/g.png"))});
    // The second run targets a folder that does not exist and must exit with code 1.
    ASSERT_TRUE(zeph.waitForFinished(120000));
    EXPECT_EQ(zeph.exitCode(), 1);
}
