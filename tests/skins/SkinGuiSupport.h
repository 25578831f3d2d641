// Shared set-up of the GUI tests: a program folder of their own holding a
// copy of the packed skins (so that a test may damage a file), and pixel
// helpers that read grabs in logical coordinates at any scale.
#pragma once

#include "SkinEngine.h"
#include "Settings/AppPaths.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace zephtest {

inline void CopyFolder(const QString& from, const QString& to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(path, target);
    }
}

class SkinGuiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.isValid());
        CopyFolder(QStringLiteral(ZEPH_PACKED_SKINS_DIR), folder_.filePath(QStringLiteral("Skins")));
        zeph::SetProgramFolder(folder_.path());
        zeph::SetSkin(QStringLiteral("US"));
    }
    void TearDown() override
    {
        zeph::SetProgramFolder(QString());
        zeph::SetSkin(QStringLiteral("US"));
    }
    QString SkinPath(const QString& skin, const QString& file) const
    {
        return folder_.filePath(QStringLiteral("Skins/") + skin + QLatin1Char('/') + file);
    }
    static qreal Ratio() { return qApp->devicePixelRatio(); }

    // Shows a window offscreen and makes it the active one.
    static void ShowActive(QWidget* window)
    {
        window->show();
        window->activateWindow();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    QTemporaryDir folder_;
};

// A grab in device pixels.
inline QImage Grab(QWidget* widget)
{
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    return image;
}

// The pixel at a logical point of a grab.
inline QColor At(const QImage& image, qreal x, qreal y)
{
    const qreal r = image.devicePixelRatio();
    return image.pixelColor(int(x * r), int(y * r));
}

// Colours that differ by at most `tolerance` in every channel.
inline bool Near(const QColor& a, const QColor& b, int tolerance = 2)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

inline ::testing::AssertionResult SameColor(const QColor& got, const QColor& want, int tolerance = 2)
{
    if (Near(got, want, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << qPrintable(got.name(QColor::HexArgb)) << ", want "
                                         << qPrintable(want.name(QColor::HexArgb));
}

// Sends a synthetic mouse event (the offscreen platform has no pointer).
inline void Mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton,
                  Qt::MouseButtons held = Qt::NoButton)
{
    if (type == QEvent::MouseButtonPress)
        QTest::mousePress(w, button, Qt::NoModifier, at);
    else if (type == QEvent::MouseButtonRelease)
        QTest::mouseRelease(w, button, Qt::NoModifier, at);
    else {
        QMouseEvent move(QEvent::MouseMove, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::NoButton, held,
                         Qt::NoModifier);
        QApplication::sendEvent(w, &move);
    }
}

}  // namespace zephtest

namespace zephtest {

// A 2x2 picture of one grey level.
inline QImage SolidImageForTest(int level)
{
    QImage image(2, 2, QImage::Format_ARGB32);
    image.fill(QColor(level % 256, level % 256, 255));
    return image;
}

}  // namespace zephtest
