// Presence records of the user and of contacts.
#pragma once

#include <QString>

namespace zeph {

// One of the user's own presets in the status menu.
struct TJabberCustomPres {
    QString Title;
    QString Status;
    QString Show;  // empty for plain availability, or "chat", "away", "xa", "dnd"
    qint16 Priority = 0;
    QString Hotkey;  // such as "Ctrl + O"
};

}  // namespace zeph
