// Folder archives (".dir"): one zlib stream over the whole file; inflated,
// a 32-bit little-endian count, then for each file a 32-bit name length,
// the name, a 32-bit data length and the data. The archive's own name says
// where it unpacks (ArchiveTargetFolder).
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace zeph {

class TFolderArchive {
public:
    struct TEntry {
        QString Path;  // normalised, relative to the target folder
        qsizetype Offset = 0;
        qsizetype Length = 0;
    };
    struct TSource {
        QByteArray Name;  // UTF-8, "/" separated
        QByteArray Data;
    };

    // Inflates at most `maxInflated` bytes and reads the entries. Refused,
    // with the reason: damaged or truncated compressed data, bytes after
    // the stream, more than `maxInflated` bytes inflated, a count or length
    // larger than the bytes left, bytes after the last entry, an entry name
    // NormalUpdateName refuses, the same path twice, or a path that is also
    // the folder of another entry.
    static bool Read(const QByteArray& compressed, qint64 maxInflated, TFolderArchive& archive,
                     QString* error = nullptr);

    // The compressed archive holding these files, in this order.
    static QByteArray Write(const QList<TSource>& files);

    const QList<TEntry>& Entries() const { return entries_; }
    QByteArrayView Data(const TEntry& entry) const { return QByteArrayView(inflated_).sliced(entry.Offset, entry.Length); }

private:
    QByteArray inflated_;
    QList<TEntry> entries_;
};

}  // namespace zeph
