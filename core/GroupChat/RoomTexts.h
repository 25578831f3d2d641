// The texts rooms show (notices, reasons for failed joins), read from the
// language table once at start-up and kept.
#pragma once

#include <QString>
#include <QStringList>

namespace zeph {

class TLanguageTable;

// Reads every room text from the table (the program's table by default).
void LoadRoomTexts();
void LoadRoomTexts(const TLanguageTable& table);
// The kept text of a key; empty before loading and for unknown keys.
QString RoomText(const QString& key);
// The keys LoadRoomTexts reads.
const QStringList& RoomTextKeys();

// Puts the arguments in place of the pattern's "%s", in order. Arguments
// are never scanned again, so a nick holding "%s" or "%1" stays as it is.
QString FormatRoomText(const QString& pattern, const QStringList& args);

}  // namespace zeph
