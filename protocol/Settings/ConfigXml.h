// A small configuration per account user name (window placement, reply
// texts, chat font ...), in "config.xml" under the documents folder.
#pragma once

#include <QString>

#include <stdexcept>
#include <utility>
#include <vector>

namespace zeph {

class EConfigError : public std::runtime_error {
public:
    explicit EConfigError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

class TConfigXml {
public:
    // Reads (creating when missing) the configuration of `user`; throws
    // EConfigError when its folder cannot be created.
    explicit TConfigXml(const QString& user);

    // The folder of a user's configuration: the documents folder + "Zeph/" +
    // the user name reduced to one safe folder name + "/".
    static QString FolderFor(const QString& user);
    // A user name as one folder name: characters that could leave the
    // folder ("/", "\", control characters) and "%" are written as "%XX",
    // and the names "." and ".." are written out the same way.
    static QString SafeFolderName(const QString& user);

    bool GetBool(const QString& name, bool missing) const;
    int GetInt(const QString& name, int missing) const;
    QString GetString(const QString& name, const QString& missing) const;
    void SetBool(const QString& name, bool value);
    void SetInt(const QString& name, int value);
    void SetString(const QString& name, const QString& value);

    // Writes every entry, in order, replacing the file's content.
    bool Write() const;
    const QString& FileName() const { return fileName_; }
    int Count() const { return int(entries_.size()); }

private:
    const QString* find(const QString& name) const;

    QString fileName_;
    std::vector<std::pair<QString, QString>> entries_;
    mutable bool damaged_ = false;
};

// The one open configuration: that of the user logging in or logged in.
void OpenConfig(const QString& user);
TConfigXml* CurrentConfig();
void CloseConfig();

// The open configuration's values; while none is open, reads give the
// default and writes are dropped.
bool ConfigGetBool(const QString& name, bool missing);
int ConfigGetInt(const QString& name, int missing);
QString ConfigGetString(const QString& name, const QString& missing);
void ConfigSetBool(const QString& name, bool value);
void ConfigSetInt(const QString& name, int value);
void ConfigSetString(const QString& name, const QString& value);

}  // namespace zeph
