/*
 * Parses ini text into one flat hash keyed by the lower-cased "section\nkey", then answers typed
 * reads from it. FromFile reads the file and hands its text to FromText. Each Read function looks
 * the key up and converts the text, returning the caller's default when the key is absent or the
 * text does not convert.
 */
#include "Settings/IniFile.h"

#include "XML/TextHelpers.h"

#include <QFile>

namespace zeph {

namespace {

constexpr qint64 kMaxIniBytes = 1024 * 1024;

QString entryKey(const QString& section, const QString& key)
{
    // Both parts are trimmed and lower-cased, so a "[Main]" line with " Port =" and a lookup of
    // ("main", "port") meet on "main\nport".
    return TrimCtl(section).toLower() + u'\n' + TrimCtl(key).toLower();
}

}  // namespace

TIniFile TIniFile::FromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return TIniFile();
    // At most 1 MiB is read, decoded with the local 8-bit codec.
    return FromText(QString::fromLocal8Bit(file.read(kMaxIniBytes)));
}

TIniFile TIniFile::FromText(const QString& text)
{
    TIniFile ini;
    QString section;
    bool inSection = false;
    const QString body = text.startsWith(QChar(0xFEFF)) ? text.mid(1) : text;
    for (const QString& raw : body.split(LineBreakPattern())) {
        const QString line = TrimCtl(raw);
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            const qsizetype close = line.indexOf(u']');
            // A header without "]" takes the rest of the line, so "[net" names the section "net".
            section = line.mid(1, close < 0 ? -1 : close - 1);
            inSection = true;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Pairs before the first header are skipped, and so are lines where "=" is missing or
        // comes first.
        if (!inSection || eq <= 0)
            continue;
        QString value = TrimCtl(line.mid(eq + 1));
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        const QString key = entryKey(section, line.left(eq));
        if (!ini.values_.contains(key))
            ini.values_.insert(key, value);
    }
    return ini;
}

bool TIniFile::Has(const QString& section, const QString& key) const
{
    return values_.contains(entryKey(section, key));
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& missing) const
{
    const auto it = values_.constFind(entryKey(section, key));
    return it == values_.constEnd() ? missing : *it;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int missing) const
{
    const QString text = ReadString(section, key, QString());
    bool ok = false;
    // Base 0 follows the C prefixes, so "0x10" reads as 16. An absent key gives empty text and so
    // the default.
    const int value = text.toInt(&ok, 0);
    return ok ? value : missing;
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool missing) const
{
    const QString text = AsciiLower(ReadString(section, key, QString()));
    bool ok = false;
    // Any integer counts, so "2" is true. Text such as "on" falls through to the default.
    const int value = text.toInt(&ok);
    if (ok)
        return value != 0;
    if (text == u"true" || text == u"yes")
        return true;
    if (text == u"false" || text == u"no")
        return false;
    return missing;
}

}  // namespace zeph
