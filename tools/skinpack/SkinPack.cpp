/*
 * Turns a skin's manifest and picture sources into compressed skin files. PackSkin reads
 * skin.manifest, ParseManifest checks it line by line into one TManifestFile per output file, and
 * each item becomes a TSkinWriterEntry: colours, numbers and texts directly, pictures through
 * RenderPicture at 1x and, where one exists, 2x, stored as PNG bytes. EncodeSkinEntries lays the
 * entries out in order and WriteSkinFile deflates that layout with zlib before the file is saved
 * through QSaveFile. The first error stops the whole pack and is reported through the optional
 * error string.
 */
#include "SkinPack.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSvgRenderer>

#include <zlib.h>

namespace zeph {

namespace {

// Writes little-endian whatever the host order: 5 becomes 05 00 00 00.
void putU32(QByteArray& out, quint32 v)
{
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    out.append(bytes, 4);
}

// Fills the optional message and returns false, so a caller can report and fail in one return.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QByteArray pngBytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 9);
    return bytes;
}

}  // namespace

// One entry named "W" of type 2 with number 5 encodes as 01 00 00 00 (count), 01 00 00 00 (name
// length, not counting the zero), 'W', 00, 02, 05 00 00 00.
QByteArray EncodeSkinEntries(const std::vector<TSkinWriterEntry>& entries)
{
    QByteArray out;
    putU32(out, quint32(entries.size()));
    for (const TSkinWriterEntry& e : entries) {
        const QByteArray name = e.Name.toLatin1();
        putU32(out, quint32(name.size()));
        out.append(name);
        out.append('\0');
        out.append(char(e.Type));
        switch (e.Type) {
        case 0:
            putU32(out, quint32(e.Data.size()));
            out.append(e.Data);
            break;
        // The length counts the UTF-8 bytes without the terminating zero that follows them.
        case 1: {
            const QByteArray text = e.Text.toUtf8();
            putU32(out, quint32(text.size()));
            out.append(text);
            out.append('\0');
            break;
        }
        case 2:
        case 3:
            putU32(out, quint32(e.Number));
            break;
        // Any other type writes only the name and the type byte, with no payload.
        default:
            break;
        }
    }
    return out;
}

QByteArray WriteSkinFile(const std::vector<TSkinWriterEntry>& entries)
{
    const QByteArray plain = EncodeSkinEntries(entries);
    // compressBound sizes the buffer for the worst case; compress2 replaces size with the bytes
    // actually written, and the buffer is cut to that. An empty result marks failure, because even
    // zero entries encode a 4-byte count.
    uLongf size = compressBound(uLong(plain.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.constData()),
                  uLong(plain.size()), Z_BEST_COMPRESSION)
        != Z_OK)
        return {};
    out.resize(qsizetype(size));
    return out;
}

// Case is ignored, so "Form.skin" and "form.skin" count as the same file in ParseManifest's
// duplicate check.
const TManifestFile* TSkinManifest::File(const QString& name) const
{
    for (const TManifestFile& f : Files) {
        if (f.Name.compare(name, Qt::CaseInsensitive) == 0)
            return &f;
    }
    return nullptr;
}

namespace {

// Needs '#' followed by exactly `digits` hexadecimal digits: "#FF112233" with 8 gives 0xFF112233,
// and "#FF1122" with 8 fails.
bool parseColor(const QString& text, int digits, quint32& value)
{
    if (!text.startsWith(QLatin1Char('#')) || text.size() != digits + 1)
        return false;
    bool ok = false;
    value = text.mid(1).toUInt(&ok, 16);
    return ok;
}

}  // namespace

bool ParseManifest(const QString& text, TSkinManifest& manifest, QString* error)
{
    // The manifest is cleared first, and defines last only for this one parse.
    manifest.Files.clear();
    QHash<QString, QString> defines;
    const QStringList lines = text.split(QLatin1Char('\n'));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // "3" means three pictures in one row and "4x2" means four columns by two rows.
    static const QRegularExpression grid(QStringLiteral("^(\\d+)(?:x(\\d+))?$"));
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Prefixes the message with the line number, counted from 1, and returns false.
        const auto where = [&](const QString& what) {
            return fail(error, QStringLiteral("line %1: %2").arg(lineNo).arg(what));
        };
        QStringList words = line.split(blanks, Qt::SkipEmptyParts);
        const QString verb = words.takeFirst();
        if (verb == QLatin1String("text")) {
            // The text runs from the first to the last double quote on the whole line, so inner
            // quotes stay in it; it is taken before $NAME substitution, so a $ inside the quotes
            // stays as written.
            const qsizetype open = line.indexOf(QLatin1Char('"'));
            const qsizetype close = line.lastIndexOf(QLatin1Char('"'));
            if (words.isEmpty() || open < 0 || close <= open)
                return where(QStringLiteral("text KEY \"TEXT\" expected"));
            if (manifest.Files.empty())
                return where(QStringLiteral("an entry before the first file line"));
            TManifestItem item;
            item.Kind = TManifestItem::kText;
            item.Key = words.first();
            item.Text = line.mid(open + 1, close - open - 1);
            item.Line = lineNo;
            manifest.Files.back().Items.push_back(item);
            continue;
        }
        // Replaces each later word beginning with $ by a value defined earlier; because this runs
        // before define stores its value, "define B $A" copies A's value.
        for (QString& w : words) {
            if (w.startsWith(QLatin1Char('$'))) {
                const auto it = defines.constFind(w.mid(1));
                if (it == defines.constEnd())
                    return where(QStringLiteral("unknown name %1").arg(w));
                w = *it;
            }
        }
        if (verb == QLatin1String("file")) {
            if (words.size() != 1)
                return where(QStringLiteral("file NAME expected"));
            // A file name must be a single name inside the output folder.
            if (words.first().contains(QLatin1Char('/')) || words.first().contains(QLatin1Char('\\')))
                return where(QStringLiteral("a file name may not hold a folder"));
            if (manifest.File(words.first()))
                return where(QStringLiteral("file %1 listed twice").arg(words.first()));
            manifest.Files.push_back({words.first(), {}});
            continue;
        }
        if (verb == QLatin1String("define")) {
            if (words.size() != 2)
                return where(QStringLiteral("define NAME VALUE expected"));
            defines.insert(words[0], words[1]);
            continue;
        }
        if (manifest.Files.empty())
            return where(QStringLiteral("an entry before the first file line"));
        TManifestItem item;
        item.Line = lineNo;
        if (words.isEmpty())
            return where(QStringLiteral("a key is missing"));
        item.Key = words.first();
        // Keeps keys to characters that Latin-1 and UTF-8 encode alike: "é" gives E9 in Latin-1
        // but C3 A9 in UTF-8 and is refused. A zero character is refused because names end with a
        // zero byte in the layout.
        if (item.Key.toLatin1() != item.Key.toUtf8() || item.Key.contains(QChar(0)))
            return where(QStringLiteral("key %1 is not 8-bit text").arg(item.Key));
        // Keys are unique within one file, ignoring case.
        for (const TManifestItem& other : manifest.Files.back().Items) {
            if (other.Key.compare(item.Key, Qt::CaseInsensitive) == 0)
                return where(QStringLiteral("key %1 listed twice").arg(item.Key));
        }
        if (verb == QLatin1String("image")) {
            if (words.size() != 2 && words.size() != 3)
                return where(QStringLiteral("image KEY SOURCE [COLSxROWS] expected"));
            item.Kind = TManifestItem::kImage;
            item.Source = words[1];
            if (words.size() == 3) {
                const auto m = grid.match(words[2]);
                if (!m.hasMatch())
                    return where(QStringLiteral("bad strip %1").arg(words[2]));
                item.Cols = m.captured(1).toInt();
                // A missing row count means one row; "0x2" is refused by the check below.
                item.Rows = m.captured(2).isEmpty() ? 1 : m.captured(2).toInt();
                if (item.Cols < 1 || item.Rows < 1)
                    return where(QStringLiteral("bad strip %1").arg(words[2]));
            }
        } else if (verb == QLatin1String("argb") || verb == QLatin1String("platform")) {
            if (words.size() != 2)
                return where(QStringLiteral("%1 KEY #COLOUR expected").arg(verb));
            quint32 value = 0;
            if (verb == QLatin1String("argb")) {
                if (!parseColor(words[1], 8, value))
                    return where(QStringLiteral("#AARRGGBB expected, not %1").arg(words[1]));
                item.Kind = TManifestItem::kArgb;
            } else {
                if (!parseColor(words[1], 6, value))
                    return where(QStringLiteral("#RRGGBB expected, not %1").arg(words[1]));
                item.Kind = TManifestItem::kPlatform;
                // Swaps red and blue: "#112233" reads as 0x112233 and is stored as 0x332211.
                value = ((value & 0xFF) << 16) | (value & 0xFF00) | ((value >> 16) & 0xFF);
            }
            // The 32 bits are kept as they are, so 0xFF000000 becomes a negative qint32 with the
            // same bits.
            item.Number = qint32(value);
        } else if (verb == QLatin1String("number")) {
            bool ok = false;
            if (words.size() != 2)
                return where(QStringLiteral("number KEY INTEGER expected"));
            item.Number = words[1].toInt(&ok);
            if (!ok)
                return where(QStringLiteral("%1 is not an integer").arg(words[1]));
            item.Kind = TManifestItem::kNumber;
        } else {
            return where(QStringLiteral("unknown line kind %1").arg(verb));
        }
        manifest.Files.back().Items.push_back(item);
    }
    return true;
}

QImage RenderPicture(const QString& path, int scale, QString* error)
{
    const QFileInfo info(path);
    if (info.suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0) {
        QSvgRenderer renderer(path);
        if (!renderer.isValid()) {
            fail(error, QStringLiteral("%1: not a valid SVG").arg(path));
            return {};
        }
        const QSize size = renderer.defaultSize();
        if (size.isEmpty()) {
            fail(error, QStringLiteral("%1: no width and height").arg(path));
            return {};
        }
        // Draws at the SVG's own size times the scale, so a 24x24 source at 2 gives 48x48; the
        // picture is drawn premultiplied and then converted to plain ARGB32.
        QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size * scale)));
        painter.end();
        return image.convertToFormat(QImage::Format_ARGB32);
    }
    if (info.suffix().compare(QLatin1String("png"), Qt::CaseInsensitive) == 0) {
        const QString file = scale == 1 ? path
                                        : info.path() + QLatin1Char('/') + info.completeBaseName()
                                              + QStringLiteral("@%1x.png").arg(scale);
        // A missing 2x file gives a null image and no message; PackSkin uses the message to tell a
        // missing file from a broken one.
        if (scale != 1 && !QFileInfo::exists(file))
            return {};
        QImage image(file, "png");
        if (image.isNull())
            fail(error, QStringLiteral("%1: not a PNG picture").arg(file));
        return image;
    }
    fail(error, QStringLiteral("%1: only SVG and PNG sources are packed").arg(path));
    return {};
}

bool PackSkin(const QString& sourceDir, const QString& outDir, QStringList* written, QString* error)
{
    QFile manifestFile(QDir(sourceDir).filePath(QStringLiteral("skin.manifest")));
    if (!manifestFile.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("%1: %2").arg(manifestFile.fileName(), manifestFile.errorString()));
    TSkinManifest manifest;
    QString why;
    if (!ParseManifest(QString::fromUtf8(manifestFile.readAll()), manifest, &why))
        return fail(error, QStringLiteral("%1: %2").arg(manifestFile.fileName(), why));
    if (!QDir().mkpath(outDir))
        return fail(error, QStringLiteral("cannot create %1").arg(outDir));

    for (const TManifestFile& file : manifest.Files) {
        std::vector<TSkinWriterEntry> entries;
        for (const TManifestItem& item : file.Items) {
            const QString where = QStringLiteral("%1 %2 (line %3)").arg(file.Name, item.Key).arg(item.Line);
            if (item.Kind != TManifestItem::kImage) {
                TSkinWriterEntry e;
                e.Name = item.Key;
                // Colours as type 3 and measures as type 2; readers take either.
                e.Type = item.Kind == TManifestItem::kText ? 1 : item.Kind == TManifestItem::kNumber ? 2 : 3;
                e.Number = item.Number;
                e.Text = item.Text;
                entries.push_back(e);
                continue;
            }
            const QString source = QDir(sourceDir).filePath(item.Source);
            const QImage base = RenderPicture(source, 1, &why);
            if (base.isNull())
                return fail(error, QStringLiteral("%1: %2").arg(where, why));
            // A 96x32 strip of "3" divides into three 32x32 pictures, while one 100 pixels wide
            // does not.
            if (base.width() % item.Cols != 0 || base.height() % item.Rows != 0)
                return fail(error, QStringLiteral("%1: %2x%3 does not divide into %4x%5 pictures")
                                       .arg(where)
                                       .arg(base.width())
                                       .arg(base.height())
                                       .arg(item.Cols)
                                       .arg(item.Rows));
            // Clearing the message first makes a null 2x result with no message mean "no 2x file"
            // rather than an error.
            why.clear();
            const QImage twice = RenderPicture(source, 2, &why);
            if (!why.isEmpty())
                return fail(error, QStringLiteral("%1: %2").arg(where, why));
            // For that 96x32 strip, the 2x picture must be exactly 192x64.
            if (!twice.isNull() && twice.size() != base.size() * 2)
                return fail(error, QStringLiteral("%1: the 2x picture is not exactly double").arg(where));
            // The 2x picture is stored as a second type-0 entry under the key plus "@2x".
            entries.push_back({item.Key, 0, pngBytes(base), {}, 0});
            if (!twice.isNull())
                entries.push_back({item.Key + QStringLiteral("@2x"), 0, pngBytes(twice), {}, 0});
        }
        const QByteArray bytes = WriteSkinFile(entries);
        if (bytes.isEmpty())
            return fail(error, QStringLiteral("%1: compression failed").arg(file.Name));
        const QString target = QDir(outDir).filePath(file.Name);
        // QSaveFile replaces the target only on commit, so a failed write leaves the previous file
        // in place; files written before a later error stay.
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            return fail(error, QStringLiteral("cannot write %1").arg(target));
        if (written)
            written->append(target);
    }
    return true;
}

}  // namespace zeph
