// The update list "Update.txt": one line per file, its name (relative to the
// update folder on the server and to the program folder), "|" and the
// file's digest in hexadecimal. The list travels with a signature
// (ListSignature.h); a list that does not parse is refused as a whole.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

namespace zeph {

struct TUpdateEntry {
    QString Name;    // as listed
    QString Path;    // normalised: relative, "/" separated
    QString Digest;  // as listed: compared with an installed entry as text
};

class TUpdateList {
public:
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    // Refused, with the reason in `error`: more than kMaxBytes, not UTF-8, a
    // line without "|", a name NormalUpdateName refuses or that belongs to
    // the updater, a digest that is neither MD5 nor SHA-256, the same path
    // twice. Blank lines and a leading byte-order mark are skipped.
    static bool Parse(const QByteArray& bytes, TUpdateList& list, QString* error = nullptr);

    const QList<TUpdateEntry>& Entries() const { return entries_; }
    // The entry with this normalised path, or null.
    const TUpdateEntry* Find(const QString& path) const;
    // True when this list holds the same name with exactly the same digest
    // text (a digest differing only in letter case counts as different).
    bool HoldsSame(const TUpdateEntry& entry) const;
    bool IsEmpty() const { return entries_.isEmpty(); }

private:
    QList<TUpdateEntry> entries_;
    QHash<QString, qsizetype> byPath_;

};

}  // namespace zeph
