// Language tables: every user-visible text of the interface, by key, from a
// "key=value" file in the "Languages" folder beside the program.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace zeph {

class ELanguageError : public std::runtime_error {
public:
    explicit ELanguageError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

class TLanguageTable {
public:
    // Names of the ".lng" files in `folder`, in the order the file system
    // lists them.
    void LoadLanguageList(const QString& folder);
    void GetLanguageList(QStringList& list) const { list = available_; }
    // Empties the table and loads the named language; throws ELanguageError
    // when its file is missing.
    void LoadLanguage(const QString& name);
    // Loads the text of a language file (for tests and tools).
    void LoadText(const QString& text);

    QString Lang(const QString& key) const;
    QString LangJoin(const QStringList& keys, const QString& separator) const;
    int Count() const { return int(values_.size()); }
    QString Folder() const { return folder_; }

private:
    QString folder_;
    QStringList available_;
    QHash<QString, QString> values_;  // by lower-cased key; the first line wins
};

// The program's table.
TLanguageTable& Languages();
QString Lang(const QString& key);
QString LangJoin(const QStringList& keys, const QString& separator);

}  // namespace zeph
