/*
 * Reads and writes folder archives. Read runs the whole zlib stream through inflateAll with a size
 * cap, then walks the inflated bytes with TReader, checking every length against the bytes left
 * and every normalised path against earlier files and their parent folders. Only after all checks
 * pass does it keep the body and the entry list. Entries hold offsets into that kept body rather
 * than copies, so Data slices last only as long as the archive object. Write lays out the same
 * count, name and data records and deflates them in one call.
 */
#include "FolderArchive.h"

#include "UpdateNames.h"

#include <QSet>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>

namespace zeph {

namespace {

// Upper bound on one entry's name in bytes; a longer name is refused before it is read.
constexpr qsizetype kMaxNameBytes = 4096;

// Stores the reason only when the caller passed a place for it, and returns false so each refusal
// is a single return.
bool refuse(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return false;
}

// The whole zlib stream, or false when it is damaged, truncated, followed
// by other bytes or inflates beyond `cap`.
bool inflateAll(const QByteArray& in, qint64 cap, QByteArray& out, QString* error)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return refuse(error, QStringLiteral("zlib cannot start"));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    z.avail_in = uInt(in.size());
    // The cap is also kept a little below the int maximum, because QByteArray sizes and zlib's
    // uInt counters must both hold the buffer size.
    const qint64 limit = std::min<qint64>(cap, qint64(std::numeric_limits<int>::max()) - 64);
    qsizetype used = 0;
    // First guess at the output size is four times the input, at least 64 KiB and never above the
    // limit; e.g. 10 KiB compressed starts with 64 KiB, and 100 KiB starts with 400 KiB.
    out.resize(qsizetype(std::min<qint64>(limit, std::max<qint64>(65536, qint64(in.size()) * 4))));
    int rc = Z_OK;
    for (;;) {
        if (used == out.size()) {
            // Once a full buffer has reached the limit it may not grow again.
            if (out.size() >= limit) {
                // Full to the cap: only the end of the stream may follow.
                char probe;
                // One scratch byte lets inflate show whether the stream ends here; if it writes
                // that byte, the data is larger than the cap.
                z.next_out = reinterpret_cast<Bytef*>(&probe);
                z.avail_out = 1;
                rc = inflate(&z, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && z.avail_out == 1)
                    break;
                inflateEnd(&z);
                return refuse(error, QStringLiteral("the archive inflates to more than %1 bytes").arg(cap));
            }
            // Doubling keeps reallocations few; e.g. 64 KiB grows to 128, 256 and 512 KiB until
            // the limit clips it.
            out.resize(qsizetype(std::min<qint64>(limit, qint64(out.size()) * 2)));
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        const qsizetype room = out.size() - used;
        z.avail_out = uInt(room);
        rc = inflate(&z, Z_NO_FLUSH);
        // avail_out counts the room inflate left unfilled, so the difference is what this call
        // produced.
        used += room - qsizetype(z.avail_out);
        if (rc == Z_STREAM_END)
            break;
        // Z_BUF_ERROR with input left only means no progress while the output was full; with no
        // input left, the stream stopped before its end marker.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            inflateEnd(&z);
            return refuse(error, QStringLiteral("the archive is truncated"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            inflateEnd(&z);
            return refuse(error, QStringLiteral("the archive's compressed data is damaged"));
        }
    }
    // After Z_STREAM_END, any unread input means the file carries more than the one stream.
    const bool trailing = z.avail_in != 0;
    inflateEnd(&z);
    if (trailing)
        return refuse(error, QStringLiteral("bytes follow the archive's compressed data"));
    // Shrinks the grown buffer to the bytes actually produced.
    out.resize(used);
    return true;
}

// Forward cursor over the inflated body. Take32 and Skip check the bytes left first, so a failed
// read leaves the position unchanged. It keeps a reference, so the body must outlive it.
class TReader {
public:
    explicit TReader(const QByteArray& data) : data_(data) {}
    qsizetype Left() const { return data_.size() - pos_; }
    qsizetype Pos() const { return pos_; }
    bool Take32(quint32& value)
    {
        if (Left() < 4)
            return false;
        value = qFromLittleEndian<quint32>(data_.constData() + pos_);
        pos_ += 4;
        return true;
    }
    bool Skip(qsizetype n)
    {
        if (n < 0 || n > Left())
            return false;
        pos_ += n;
        return true;
    }
    // Copies by absolute position, so the name can be taken after the cursor has moved past it.
    QByteArray Bytes(qsizetype from, qsizetype n) const { return data_.mid(from, n); }

private:
    const QByteArray& data_;
    qsizetype pos_ = 0;
};

// Appends in little-endian order, the byte order Take32 reads.
void put32(QByteArray& out, quint32 value)
{
    char b[4];
    qToLittleEndian(value, b);
    out.append(b, 4);
}

}  // namespace

bool TFolderArchive::Read(const QByteArray& compressed, qint64 maxInflated, TFolderArchive& archive, QString* error)
{
    // Resets the output first, so a refused archive never keeps entries from an earlier read.
    archive = TFolderArchive();
    QByteArray body;
    if (!inflateAll(compressed, maxInflated, body, error))
        return false;
    TReader r(body);
    quint32 count = 0;
    if (!r.Take32(count))
        return refuse(error, QStringLiteral("the archive has no count"));
    // Every entry takes at least its two lengths.
    if (qint64(count) > r.Left() / 8)
        return refuse(error, QStringLiteral("the archive counts %1 files but is too short for them").arg(count));
    // The count was already bounded by the bytes left divided by 8, so this reserve stays within
    // the body's size; e.g. 1000 bytes after the count allow at most 125 entries.
    QList<TEntry> entries;
    entries.reserve(qsizetype(count));
    QSet<QString> files;
    QSet<QString> folders;
    for (quint32 i = 0; i < count; ++i) {
        quint32 nameLength = 0;
        // A length of zero, over kMaxNameBytes or past the end is refused before the name is
        // touched, so the Skip below cannot fail.
        if (!r.Take32(nameLength) || nameLength == 0 || nameLength > kMaxNameBytes || qsizetype(nameLength) > r.Left())
            return refuse(error, QStringLiteral("entry %1 has a name length beyond the data").arg(i));
        const qsizetype nameAt = r.Pos();
        r.Skip(qsizetype(nameLength));
        TEntry entry;
        // An empty result from NormalUpdateName is how it refuses a name.
        entry.Path = NormalUpdateName(r.Bytes(nameAt, qsizetype(nameLength)));
        if (entry.Path.isEmpty())
            return refuse(error, QStringLiteral("entry %1 has a name that cannot be a file below its folder").arg(i));
        quint32 dataLength = 0;
        if (!r.Take32(dataLength) || qsizetype(dataLength) > r.Left())
            return refuse(error, QStringLiteral("entry %1 has a data length beyond the data").arg(i));
        // The offset points into the inflated body, which is later kept as inflated_, so Data can
        // slice it without copying.
        entry.Offset = r.Pos();
        entry.Length = qsizetype(dataLength);
        r.Skip(entry.Length);
        // A path already seen as a file, or as the parent folder of an earlier entry, clashes
        // either way.
        if (files.contains(entry.Path) || folders.contains(entry.Path))
            return refuse(error, QStringLiteral("entry %1 names a file the archive already holds").arg(i));
        // Each slash marks one ancestor folder: for "a/b/c" the loop checks "a" and "a/b" against
        // the files so far and records them as folders. Together with the check above, a file and
        // a folder of the same name are refused in either order.
        for (qsizetype slash = entry.Path.indexOf(u'/'); slash >= 0; slash = entry.Path.indexOf(u'/', slash + 1)) {
            const QString folder = entry.Path.left(slash);
            if (files.contains(folder))
                return refuse(error, QStringLiteral("entry %1 lies in a folder the archive holds as a file").arg(i));
            folders.insert(folder);
        }
        files.insert(entry.Path);
        entries.append(std::move(entry));
    }
    // Every inflated byte must belong to some entry.
    if (r.Left() != 0)
        return refuse(error, QStringLiteral("%1 bytes follow the archive's last entry").arg(r.Left()));
    // Body and entries move into the archive only after every check has passed.
    archive.inflated_ = std::move(body);
    archive.entries_ = std::move(entries);
    return true;
}

QByteArray TFolderArchive::Write(const QList<TSource>& files)
{
    QByteArray body;
    // The count and lengths are cast to the 32 bits the format stores.
    put32(body, quint32(files.size()));
    for (const TSource& f : files) {
        put32(body, quint32(f.Name.size()));
        body += f.Name;
        put32(body, quint32(f.Data.size()));
        body += f.Data;
    }
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    // deflateBound gives the largest output deflate can produce for this input, so a single
    // Z_FINISH call has room for the whole stream.
    QByteArray out(qsizetype(deflateBound(&z, uLong(body.size()))), '\0');
    z.next_in = reinterpret_cast<Bytef*>(body.data());
    z.avail_in = uInt(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // total_out is what deflate actually wrote into the worst-case buffer.
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

}  // namespace zeph
