// Windows come back where the user left them, but never off screen.
#pragma once

#include <QRect>
#include <QString>

class QWidget;

namespace zeph {

class TPrefController;

// `wanted` when both of its corners lie in `workArea` (edges included),
// otherwise a rectangle of the same size centred on the work area.
QRect PlaceRect(const QRect& wanted, const QRect& workArea);

// Places `form` from the saved position named `key`; false (form untouched)
// when none is saved.
bool RestorePosition(const TPrefController& prefs, QWidget& form, const QString& key);
// The same under the form's class name, falling back on the form's own
// bounds; the form is placed either way.
void RestorePosition(const TPrefController& prefs, QWidget& form);
// Remembers the form's bounds under `key` (the class name when empty).
void SavePosition(TPrefController& prefs, const QWidget& form, const QString& key = QString());

QString PositionKey(const QWidget& form);

}  // namespace zeph
