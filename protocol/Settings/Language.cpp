/*
 * Holds one language's texts by lower-cased key, loaded from a "key=value" file, and the list of
 * language files in a folder. LoadLanguageList remembers the folder. LoadLanguage later reads
 * "<name>.lng" from that folder, or from "Languages/" beside the program when no list was loaded.
 * Lang and LangJoin look keys up and give empty text for unknown keys; the free functions use the
 * one static table.
 */
#include "Settings/Language.h"

#include "Settings/AppPaths.h"
#include "XML/TextHelpers.h"

#include <QDir>
#include <QFile>

namespace zeph {

namespace {

// No language file comes near this; a bigger one is read this far.
constexpr qint64 kMaxLanguageBytes = 4 * 1024 * 1024;

}  // namespace

void TLanguageTable::LoadLanguageList(const QString& folder)
{
    folder_ = WithSlash(folder);
    available_.clear();
    const QStringList files = QDir(folder_).entryList(QDir::Files | QDir::Hidden, QDir::Unsorted);
    for (const QString& file : files)
        available_ << file.left(file.size() - 4);
}

void TLanguageTable::LoadLanguage(const QString& name)
{
    const QString folder = folder_.isEmpty() ? ProgramFolder() + QStringLiteral("Languages/") : folder_;
    QFile file(folder + name + QStringLiteral(".lng"));
    if (!file.open(QIODevice::ReadOnly))
        throw ELanguageError(QStringLiteral("Cannot open the language file %1").arg(file.fileName()));
    // At most 4 MiB is read, decoded with the local 8-bit codec.
    LoadText(QString::fromLocal8Bit(file.read(kMaxLanguageBytes)));
}

void TLanguageTable::LoadText(const QString& text)
{
    values_.clear();
    const QString body = text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text;
    const QStringList lines = body.split(LineBreakPattern());
    for (QStringView line : lines) {
        if (line.isEmpty() || line.startsWith(u"//"))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString key = line.first(eq).toString().toLower();
        if (!values_.contains(key))
            values_.insert(key, line.sliced(eq + 1).toString());
    }
}

QString TLanguageTable::Lang(const QString& key) const { return values_.value(key.toLower()); }

QString TLanguageTable::LangJoin(const QStringList& keys, const QString& separator) const
{
    QStringList values;
    for (const QString& key : keys)
        values << Lang(key);
    return values.join(separator);
}

TLanguageTable& Languages()
{
    static TLanguageTable table;
    return table;
}

QString Lang(const QString& key) { return Languages().Lang(key); }

QString LangJoin(const QStringList& keys, const QString& separator)
{
    return Languages().LangJoin(keys, separator);
}

}  // namespace zeph
