// The report written when a listener of the event dispatcher fails: what the
// user can send us so that we see the system, the failure and the listeners
// that were attached at the time.
#pragma once

#include <QString>
#include <QStringList>

namespace zeph {

class TSignalDispatcher;

// One line naming the operating system, its kernel and the architecture
// (GetOSText), e.g. "Linux: Debian GNU/Linux 12 (bookworm), kernel linux
// 6.1.0, x86_64".
QString OperatingSystemText();

// Writes the report lines of a failed listener, framed by the system header
// and followed by a dump of the dispatcher, to a new file "Zeph error log.txt"
// (or "Zeph error log-N.txt" when taken) in the folder "tmp" of the user's
// data folder (the program's own folder when it runs portable). Returns the file's path, or an empty text when it could not be
// written. Never throws: it runs as the dispatcher's error handler.
QString WriteErrorLog(const QStringList& lines, const TSignalDispatcher& dispatcher);

}  // namespace zeph
