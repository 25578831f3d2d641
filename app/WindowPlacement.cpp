/*
 * Restores and saves window geometry in the user layer of the preferences, keyed by default by the
 * form's class name, and keeps restored windows on screen. place checks the rectangle through
 * PlaceRect against the form's own screen, or else the primary one, and applies it unchanged when
 * there is no screen.
 */
#include "WindowPlacement.h"

#include "Settings/PrefController.h"
#include "XML/TextHelpers.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace zeph {

namespace {

QRect workAreaOf(const QWidget& form)
{
    QScreen* screen = form.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void place(QWidget& form, const QRect& wanted)
{
    const QRect area = workAreaOf(form);
    form.setGeometry(area.isNull() ? wanted : PlaceRect(wanted, area));
}

}  // namespace

QRect PlaceRect(const QRect& wanted, const QRect& workArea)
{
    // Corners as the far edges: a window filling the work area exactly fits.
    const int right = wanted.x() + wanted.width();
    const int bottom = wanted.y() + wanted.height();
    const int areaRight = workArea.x() + workArea.width();
    const int areaBottom = workArea.y() + workArea.height();
    const auto inside = [&](int x, int y) {
        return x >= workArea.x() && x <= areaRight && y >= workArea.y() && y <= areaBottom;
    };
    const int width = qAbs(wanted.width());
    const int height = qAbs(wanted.height());
    if (inside(wanted.x(), wanted.y()) && inside(right, bottom))
        return QRect(wanted.x(), wanted.y(), width, height);
    // A window not wholly inside keeps its size and is centred. For example, 800×600 at x 1500 on
    // a 0,0,1920,1040 area has its right edge at 2300, so it moves to 560,220.
    const int centreX = workArea.x() + workArea.width() / 2;
    const int centreY = workArea.y() + workArea.height() / 2;
    return QRect(centreX - wanted.width() / 2, centreY - wanted.height() / 2, width, height);
}

QString PositionKey(const QWidget& form)
{
    // The namespace is cut, so "zeph::TfrmSubscribe" becomes "TfrmSubscribe" before SafeFileName.
    QString name = QString::fromLatin1(form.metaObject()->className());
    const qsizetype colon = name.lastIndexOf(QStringLiteral("::"));
    if (colon >= 0)
        name = name.mid(colon + 2);
    return SafeFileName(name);
}

bool RestorePosition(const TPrefController& prefs, QWidget& form, const QString& key)
{
    const TXMLTag* saved = prefs.UserLayer().FindPosition(key);
    if (!saved)
        return false;
    const QRect wanted(StrToIntTrim(saved->GetAttribute(u"left")), StrToIntTrim(saved->GetAttribute(u"top")),
                       StrToIntTrim(saved->GetAttribute(u"width")), StrToIntTrim(saved->GetAttribute(u"height")));
    place(form, wanted);
    return true;
}

void RestorePosition(const TPrefController& prefs, QWidget& form)
{
    // With nothing saved, the current geometry is still checked, so a default position off screen
    // is pulled back.
    if (!RestorePosition(prefs, form, PositionKey(form)))
        place(form, form.geometry());
}

void SavePosition(TPrefController& prefs, const QWidget& form, const QString& key)
{
    // An empty key falls back to the class-name key, and the preferences are written out on every
    // save.
    prefs.UserLayer().SetPosition(key.isEmpty() ? PositionKey(form) : key, form.geometry());
    prefs.Save();
}

}  // namespace zeph
