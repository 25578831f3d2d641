/*
 * Draws the splash picture with one line of status text, centred on the primary screen's work
 * area, and lets start-up pause while windows keep repainting.
 */
#include "Splash.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QThread>

namespace zeph {

TfrmSplash::TfrmSplash()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      picture_(QStringLiteral(":/images/splash.png"))
{
    setFixedSize(picture_.size());
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TfrmSplash::SetText(const QString& text)
{
    text_ = text;
    // repaint() paints at once instead of queueing a paint, so the text appears even while no
    // event loop runs.
    repaint();
}

void TfrmSplash::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.drawPixmap(0, 0, picture_);
    p.setPen(Qt::white);
    // The text's top at 30, 200 on the picture.
    p.drawText(QRect(30, 200, width() - 60, 24), Qt::AlignLeft | Qt::AlignTop, text_);
}

void WaitProcessingEvents(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        // Each pass handles events for at most the time left (at least 1 ms), and the short sleep
        // keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, int(qMax<qint64>(1, deadline.remainingTime())));
        QThread::msleep(5);
    }
}

}  // namespace zeph
