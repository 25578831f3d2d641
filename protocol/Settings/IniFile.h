// Reads ini files: "[section]" lines and "key=value" lines. Section and key
// names are matched without regard to case, the first occurrence wins, and
// blanks around names and values (and a pair of quotes around a value) are
// dropped. Lines beginning ";" or "#" are comments.
#pragma once

#include <QHash>
#include <QString>

namespace zeph {

class TIniFile {
public:
    TIniFile() = default;
    // A missing or unreadable file gives an empty ini.
    static TIniFile FromFile(const QString& path);
    static TIniFile FromText(const QString& text);

    bool Has(const QString& section, const QString& key) const;
    QString ReadString(const QString& section, const QString& key, const QString& missing) const;
    int ReadInteger(const QString& section, const QString& key, int missing) const;
    // "1"/"0" (any integer: non-zero is true), "true"/"false", "yes"/"no".
    bool ReadBool(const QString& section, const QString& key, bool missing) const;

private:
    QHash<QString, QString> values_;  // "section\nkey", lower-cased
};

}  // namespace zeph
