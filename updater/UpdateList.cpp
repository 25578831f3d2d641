/*
 * Parses the update list into entries in listed order plus a hash from normalised path to index,
 * so Find is one lookup and HoldsSame compares name and digest text. Parse builds both containers
 * locally and moves them in only when every line passes, so a refused list leaves the target empty
 * rather than half filled.
 */
#include "UpdateList.h"

#include "Digest.h"
#include "UpdateNames.h"

#include <QStringDecoder>

namespace zeph {

namespace {

bool refuse(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return false;
}

}  // namespace

bool TUpdateList::Parse(const QByteArray& bytes, TUpdateList& list, QString* error)
{
    list.entries_.clear();
    list.byPath_.clear();
    if (bytes.size() > kMaxBytes)
        return refuse(error, QStringLiteral("the list is larger than %1 bytes").arg(kMaxBytes));
    // The whole list is decoded in one call; any invalid sequence sets hasError and refuses the
    // list instead of leaving a replacement character in a name.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return refuse(error, QStringLiteral("the list is not UTF-8 text"));
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QHash<QString, qsizetype> byPath;
    QList<TUpdateEntry> entries;
    int number = 0;
    for (QStringView line : QStringView(text).split(u'\n')) {
        ++number;
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        // Only the first "|" splits; everything after it becomes the digest text, kept as listed.
        const qsizetype bar = line.indexOf(u'|');
        if (bar < 0)
            return refuse(error, QStringLiteral("line %1 has no \"|\"").arg(number));
        TUpdateEntry entry;
        entry.Name = line.left(bar).toString();
        entry.Digest = line.mid(bar + 1).toString();
        entry.Path = NormalUpdateName(entry.Name);
        if (entry.Path.isEmpty() || IsReservedUpdatePath(entry.Path))
            return refuse(error, QStringLiteral("line %1 names a file that cannot be installed").arg(number));
        if (DigestKindOf(entry.Digest) == TDigestKind::None)
            return refuse(error, QStringLiteral("line %1 has no MD5 or SHA-256 digest").arg(number));
        // Duplicates are found on the normalised path, so "a\b" and "a/b" in one list collide.
        if (byPath.contains(entry.Path))
            return refuse(error, QStringLiteral("line %1 names a file listed before").arg(number));
        // The index is taken before the append, so it is the entry's position in entries.
        byPath.insert(entry.Path, entries.size());
        entries.append(std::move(entry));
    }
    list.entries_ = std::move(entries);
    list.byPath_ = std::move(byPath);
    return true;
}

const TUpdateEntry* TUpdateList::Find(const QString& path) const
{
    const auto it = byPath_.constFind(path);
    // The pointer is into entries_ and stays valid only until the next Parse into this list.
    return it == byPath_.constEnd() ? nullptr : &entries_[*it];
}

bool TUpdateList::HoldsSame(const TUpdateEntry& entry) const
{
    const TUpdateEntry* mine = Find(entry.Path);
    // Name is compared as listed, so the same path spelled "a\b" here and "a/b" there is not the
    // same entry.
    return mine && mine->Name == entry.Name && mine->Digest == entry.Digest;
}

}  // namespace zeph
