/*
 * Turns names from outside into relative "/" paths below the program folder, and maps folder
 * archives to and from their target folders. NormalUpdateName is the one gate: ArchiveTargetFolder
 * runs it on the archive name and again on the folder it derives, and ArchiveNameForFolder keeps a
 * name only when it maps back to the folder given.
 */
#include "UpdateNames.h"

#include <QStringDecoder>
#include <QStringList>

namespace zeph {

namespace {

// Both limits are measured on the UTF-8 form, not in characters.
constexpr qsizetype kMaxComponentBytes = 255;
constexpr qsizetype kMaxPathBytes = 4096;

bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    // C0 controls, DEL and the C1 range.
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

}  // namespace

QString NormalUpdateName(const QString& name)
{
    if (name.isEmpty() || name.toUtf8().size() > kMaxPathBytes)
        return {};
    QString path = name;
    path.replace(u'\\', u'/');
    // Checked after the replacement, so a leading "\" is refused as absolute too.
    if (path.startsWith(u'/'))
        return {};
    for (QChar c : path) {
        // U+FFFD is what a decoder leaves for bytes that were not text.
        if (isControl(c) || c.unicode() == 0xFFFD)
            return {};
    }
    // Lone surrogates have no UTF-8 form, so no file name on disk.
    if (QString::fromUtf8(path.toUtf8()) != path)
        return {};
    // An empty part refuses "a//b" and a trailing "/".
    const QStringList parts = path.split(u'/');
    for (const QString& part : parts) {
        if (part.isEmpty() || part == u"." || part == u".." || part.toUtf8().size() > kMaxComponentBytes)
            return {};
    }
    return path;
}

// Bytes that are not UTF-8 are refused rather than decoded with replacement characters.
QString NormalUpdateName(const QByteArray& name)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(name);
    if (decoder.hasError())
        return {};
    return NormalUpdateName(text);
}

bool IsReservedUpdatePath(const QString& normalName)
{
    // Only the first component counts: "Update" and "Update/x" are reserved, "Updates/x" is not.
    const QString first = normalName.section(u'/', 0, 0);
    if (first == QLatin1String(kUpdateFolder) || first == QLatin1String(kWorkFolder))
        return true;
    // Exact matches only, so "sub/Update.txt" may still be installed.
    for (const char* own : {kLockFile, kListFile, kSignatureFile, kFailedFile})
        if (normalName == QLatin1String(own))
            return true;
    return false;
}

bool IsFolderArchive(const QString& normalName) { return normalName.endsWith(u".dir"); }

QString ArchiveTargetFolder(const QString& archiveName)
{
    const QString name = NormalUpdateName(archiveName);
    if (!IsFolderArchive(name))
        return {};
    QString folder = name;
    // "Skins_US.dir" becomes "Skins_US", then "Skins/US" below.
    folder.remove(folder.indexOf(u".dir"), 4);
    const qsizetype underscore = folder.indexOf(u'_');
    if (underscore >= 0)
        folder[underscore] = u'/';
    // Normalising again refuses results such as "_x.dir", which gives "/x", or "a_.dir", which
    // gives "a/".
    folder = NormalUpdateName(folder);
    if (folder.isEmpty() || IsReservedUpdatePath(folder))
        return {};
    return folder;
}

QString ArchiveNameForFolder(const QString& folder)
{
    const QString normal = NormalUpdateName(folder);
    if (normal.isEmpty() || normal != folder)
        return {};
    QString name = normal;
    const qsizetype slash = name.indexOf(u'/');
    if (slash >= 0)
        name[slash] = u'_';
    name += QStringLiteral(".dir");
    // The round trip refuses folders the mapping cannot express: "a_b/c" gives "a_b_c.dir", which
    // unpacks into "a/b_c".
    return ArchiveTargetFolder(name) == normal ? name : QString();
}

}  // namespace zeph
