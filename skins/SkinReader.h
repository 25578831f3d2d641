// Skin files: one zlib stream holding named entries (images, texts,
// numbers). The reader needs QtCore and zlib only, so that the fuzz build can
// link it without a display.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace zeph {

// What a lookup yields: the entry's type byte (empty when the key was not
// found) and its payload. Copies are independent values.
struct TSkinEntry {
    enum : uint8_t { kData = 0, kText = 1, kNumber = 2, kNumber2 = 3 };

    std::optional<uint8_t> Kind;
    QByteArray Data;  // type 0: the embedded image file
    QString Text;     // type 1
    qint32 Number = 0;  // types 2 and 3: a count of pixels or an ARGB colour

    bool IsEmpty() const { return !Kind.has_value(); }
    bool IsImage() const { return Kind == kData; }
    bool IsNumber() const { return Kind == kNumber || Kind == kNumber2; }
};

class TSkinReader {
public:
    // A skin file is outside input (a user's folder, an update): larger files
    // are not read, and the inflated contents are capped.
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;
    static constexpr qint64 kMaxInflatedSize = 32 * 1024 * 1024;

    // Drops all entries, then reads the file. Any error ends the reading;
    // the entries read so far stay and Error() tells why it stopped.
    void LoadFromFile(const QString& path);
    // The same for the file's bytes (built-in copies, the fuzz target).
    void LoadFromData(const QByteArray& file);

    // A copy of the first entry of that name, matched case-insensitively;
    // an empty entry when there is none.
    TSkinEntry GetEntry(const QString& name) const;
    bool Contains(const QString& name) const;
    // The number of a number entry, or `fallback` when the key is absent or
    // holds no number.
    qint32 Number(const QString& name, qint32 fallback = 0) const;

    void Clear();
    int Count() const { return int(entries_.size()); }
    // Names in file order (duplicates included).
    QStringList Names() const;

    // Why the last load stopped early; empty when the whole file was read.
    QString Error() const { return error_; }

private:
    void parse(const QByteArray& plain);

    std::vector<std::pair<QString, TSkinEntry>> entries_;
    QHash<QString, int> index_;  // lower-case name -> first entry
    QString error_;
};

// Inflates one zlib stream of at most `limit` bytes of output. Returns what
// was inflated; `error` is set when the stream was damaged, truncated or too
// large (the bytes before the fault are still returned).
QByteArray InflateSkinData(const QByteArray& compressed, qint64 limit, QString* error);

}  // namespace zeph
