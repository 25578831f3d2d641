/*
 * Reads a skin file in two stages: InflateSkinData decompresses one zlib stream into a buffer
 * grown chunk by chunk up to a cap, and parse walks that buffer with a bounds-checked cursor,
 * appending each named entry in file order. LoadFromFile and LoadFromData both clear the reader
 * first, refuse oversized input and keep the entries parsed before any error. When both stages
 * fail, parse's message is kept over inflate's. Lookups go through an index of lower-cased names
 * that points at the first entry of each name, so later duplicates show up in Names() but are
 * never returned by GetEntry or Number.
 */
#include "SkinReader.h"

#include <QFile>

#include <zlib.h>

#include <cstring>

namespace zeph {

QByteArray InflateSkinData(const QByteArray& compressed, qint64 limit, QString* error)
{
    QByteArray out;
    z_stream z;
    // Zeroing leaves zalloc, zfree and opaque null, which zlib takes as a request for its default
    // allocator.
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) {
        *error = QStringLiteral("zlib could not start");
        return out;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    z.avail_in = uInt(compressed.size());
    // Grow by chunks: the output is never sized from anything the file says.
    constexpr qsizetype kChunk = 256 * 1024;
    int rc = Z_OK;
    while (true) {
        // Checked before each pass. Output that fills exactly to the limit without Z_STREAM_END is
        // reported as too large on the next pass.
        if (out.size() >= limit) {
            *error = QStringLiteral("inflated data exceeds %1 bytes").arg(limit);
            break;
        }
        // The last pass never grows past the limit: with a 300 KiB limit the first pass adds 256
        // KiB and the second only 44 KiB.
        const qsizetype room = qMin<qsizetype>(kChunk, qsizetype(limit - out.size()));
        const qsizetype used = out.size();
        out.resize(used + room);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = uInt(room);
        const uInt inBefore = z.avail_in;
        rc = inflate(&z, Z_NO_FLUSH);
        // Progress means input was consumed or output was produced during this call.
        const bool progress = z.avail_in != inBefore || z.avail_out != uInt(room);
        // Trims the unused tail of the chunk so that out holds only inflated bytes.
        out.resize(used + room - qsizetype(z.avail_out));
        if (rc == Z_STREAM_END)
            break;
        // Room is always above zero here, so no progress means the input ran out before the stream
        // ended.
        if ((rc == Z_BUF_ERROR || rc == Z_OK) && !progress) {
            *error = QStringLiteral("zlib data ends early");
            break;
        }
        // Any other code is fatal, and zlib's own message is passed on when it gave one.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            *error = QStringLiteral("damaged zlib data (%1)").arg(QString::fromLatin1(z.msg ? z.msg : "unknown"));
            break;
        }
    }
    // Reached on every path after a successful inflateInit, so zlib's state is always released.
    inflateEnd(&z);
    return out;
}

void TSkinReader::Clear()
{
    entries_.clear();
    index_.clear();
    error_.clear();
}

void TSkinReader::LoadFromFile(const QString& path)
{
    Clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("cannot open: %1").arg(file.errorString());
        return;
    }
    // Checked before the buffer is allocated, so the allocation never exceeds kMaxFileSize.
    if (file.size() > kMaxFileSize) {
        error_ = QStringLiteral("file larger than %1 bytes").arg(kMaxFileSize);
        return;
    }
    QByteArray data(qsizetype(file.size()), Qt::Uninitialized);
    const qint64 got = file.read(data.data(), data.size());
    // A short read keeps only the bytes actually read, and a failed read (-1) leaves the buffer
    // empty.
    data.resize(qsizetype(qMax<qint64>(0, got)));
    // A file that grows while it is read is not trusted either.
    char more = 0;
    if (file.read(&more, 1) == 1) {
        error_ = QStringLiteral("file changed while it was read");
        return;
    }
    LoadFromData(data);
}

void TSkinReader::LoadFromData(const QByteArray& file)
{
    Clear();
    if (file.size() > kMaxFileSize) {
        error_ = QStringLiteral("file larger than %1 bytes").arg(kMaxFileSize);
        return;
    }
    QString inflateError;
    const QByteArray plain = InflateSkinData(file, kMaxInflatedSize, &inflateError);
    // The entries inflated before a fault still count, as with a reader that
    // decompresses while it reads.
    parse(plain);
    // A truncated stream usually also truncates the last entry, so the parse message such as
    // "entry 3 truncated" is the one reported.
    if (error_.isEmpty())
        error_ = inflateError;
}

namespace {

// Reads little-endian values from a borrowed buffer, which must outlive the cursor. The position
// moves only when a read succeeds.
class TCursor {
public:
    explicit TCursor(const QByteArray& data) : data_(data) {}
    qsizetype Left() const { return data_.size() - at_; }
    bool ReadU32(quint32& v)
    {
        if (Left() < 4)
            return false;
        const auto* p = reinterpret_cast<const uchar*>(data_.constData() + at_);
        // Little-endian: the bytes 01 00 00 00 give 1.
        v = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
        at_ += 4;
        return true;
    }
    bool ReadByte(uint8_t& v)
    {
        if (Left() < 1)
            return false;
        v = uint8_t(data_[at_++]);
        return true;
    }
    // Every length is checked against the bytes left before anything is taken.
    bool ReadBytes(quint32 n, QByteArray& out)
    {
        // Widening both sides to 64 bits compares a length near 4 GiB without wrapping.
        if (quint64(n) > quint64(Left()))
            return false;
        out = data_.mid(at_, qsizetype(n));
        at_ += qsizetype(n);
        return true;
    }

private:
    const QByteArray& data_;
    qsizetype at_ = 0;
};

}  // namespace

void TSkinReader::parse(const QByteArray& plain)
{
    TCursor in(plain);
    quint32 count = 0;
    if (!in.ReadU32(count)) {
        // Tells an empty inflate result apart from one of one to three bytes.
        error_ = plain.isEmpty() ? QStringLiteral("no data") : QStringLiteral("truncated entry count");
        return;
    }
    // The count is only a loop bound: each entry takes at least six bytes, so
    // a huge count ends with the data, never with an allocation.
    for (quint32 i = 0; i < count; ++i) {
        const QString where = QStringLiteral("entry %1").arg(i);
        quint32 nameLength = 0;
        QByteArray name;
        uint8_t terminator = 0;
        uint8_t type = 0;
        // Layout of an entry: a u32 name length, the name, a zero byte, a type byte, then a
        // payload that depends on the type.
        if (!in.ReadU32(nameLength) || !in.ReadBytes(nameLength, name) || !in.ReadByte(terminator)
            || !in.ReadByte(type)) {
            error_ = QStringLiteral("%1 truncated (count says %2)").arg(where).arg(count);
            return;
        }
        if (terminator != 0) {
            error_ = QStringLiteral("%1: name is not terminated").arg(where);
            return;
        }
        TSkinEntry entry;
        entry.Kind = type;
        bool ok = true;
        switch (type) {
        case TSkinEntry::kData: {
            quint32 length = 0;
            ok = in.ReadU32(length) && in.ReadBytes(length, entry.Data);
            break;
        }
        case TSkinEntry::kText: {
            quint32 length = 0;
            QByteArray text;
            uint8_t zero = 0;
            ok = in.ReadU32(length) && in.ReadBytes(length, text) && in.ReadByte(zero);
            entry.Text = QString::fromUtf8(text);
            break;
        }
        case TSkinEntry::kNumber:
        case TSkinEntry::kNumber2: {
            quint32 value = 0;
            ok = in.ReadU32(value);
            // Read unsigned, then reinterpreted as signed, so 0xFFFFFFFF becomes -1.
            entry.Number = qint32(value);
            break;
        }
        // An entry of an unknown type still keeps its Kind, so lookups find it, but IsImage and
        // IsNumber are false for it.
        default:
            break;  // other types carry no payload
        }
        if (!ok) {
            error_ = QStringLiteral("%1 (%2) truncated").arg(where, QString::fromLatin1(name));
            return;
        }
        // Latin-1 maps every byte to exactly one character, so any name bytes convert.
        const QString key = QString::fromLatin1(name);
        const QString lower = key.toLower();
        // The stored value is the position the entry is about to take, and later duplicates leave
        // it unchanged.
        if (!index_.contains(lower))
            index_.insert(lower, int(entries_.size()));
        entries_.emplace_back(key, std::move(entry));
    }
}

TSkinEntry TSkinReader::GetEntry(const QString& name) const
{
    const auto it = index_.constFind(name.toLower());
    if (it == index_.constEnd())
        return {};
    return entries_[size_t(*it)].second;
}

bool TSkinReader::Contains(const QString& name) const { return index_.contains(name.toLower()); }

qint32 TSkinReader::Number(const QString& name, qint32 fallback) const
{
    const auto it = index_.constFind(name.toLower());
    if (it == index_.constEnd())
        return fallback;
    const TSkinEntry& e = entries_[size_t(*it)].second;
    // A text or data entry under that name also yields the fallback.
    return e.IsNumber() ? e.Number : fallback;
}

QStringList TSkinReader::Names() const
{
    QStringList names;
    names.reserve(qsizetype(entries_.size()));
    for (const auto& [name, entry] : entries_)
        names << name;
    return names;
}

}  // namespace zeph
