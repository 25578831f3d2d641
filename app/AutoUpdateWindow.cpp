/*
 * Draws the frameless, always-on-top download window used during an update and keeps its label and
 * bar up to date. The constructor lays out fixed-position children on a fixed 378x122 area and
 * centres the window on the primary screen. ShowProgress is called once with zero totals when a
 * file starts, then for each progress report, and each call rewrites the file label and rescales
 * the bar.
 */
#include "AutoUpdateWindow.h"

#include "Settings/Language.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

namespace zeph {

namespace {

QLabel* blueLabel(QWidget* parent, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::blue);
    label->setPalette(palette);
    label->move(x, y);
    return label;
}

}  // namespace

TfrmAutoUpdate::TfrmAutoUpdate()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    // The child geometries below are absolute positions that assume this fixed size.
    setFixedSize(378, 122);
    // A lowered outer bevel around a raised inner one.
    auto* outer = new QFrame(this);
    outer->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    outer->setGeometry(rect());
    auto* inner = new QFrame(outer);
    inner->setFrameStyle(QFrame::Panel | QFrame::Raised);
    inner->setGeometry(rect().adjusted(1, 1, -1, -1));

    lblHint = blueLabel(this, QString(), 16, 16);
    lblHint->setFixedWidth(width() - 32);
    lblAbout = blueLabel(this, QStringLiteral("Autoupdate"), 159, 96);
    pbDownload = new QProgressBar(this);
    pbDownload->setGeometry(16, 40, 345, 41);
    pbDownload->setTextVisible(false);
    // A range of 0..0 shows a busy bar until a call with a known total sets a real maximum.
    pbDownload->setRange(0, 0);
    // The window is centred in the primary screen's available area; without a screen it stays
    // where it was placed.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TfrmAutoUpdate::ShowProgress(const QString& fileName, qint64 done, qint64 total)
{
    FileName = fileName;
    lblHint->setText(QStringLiteral("%1 - %2(%3/%4 Bytes)")
                         .arg(Lang(QStringLiteral("Download")), fileName)
                         .arg(done)
                         .arg(std::max<qint64>(total, 0)));
    // The bar counts in int: large files are shown in KiB steps.
    const int shift = total > std::numeric_limits<int>::max() ? 10 : 0;
    // An unknown or zero total leaves the bar as it was. For a 3 GiB total (3221225472 bytes),
    // shift is 10, so the maximum becomes 3145728 KiB steps, and done is capped at total first.
    if (total > 0) {
        pbDownload->setMaximum(int(total >> shift));
        pbDownload->setValue(int(std::min(done, total) >> shift));
    }
}

}  // namespace zeph
