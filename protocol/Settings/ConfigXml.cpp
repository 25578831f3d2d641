/*
 * Keeps one user's name/value configuration in memory and in "config.xml" inside a per-user folder
 * under the documents folder. The constructor checks and creates that folder, then loads every
 * "/ZephConfig/Config" element into an ordered list. Getters and setters work only on that list,
 * and nothing reaches the disk until Write rebuilds the whole document. One process-wide instance
 * sits behind OpenConfig, CurrentConfig and CloseConfig, and the Config* functions go through it,
 * so it must be opened before values are kept.
 */
#include "Settings/ConfigXml.h"

#include "Settings/AppPaths.h"
#include "Settings/PrefFile.h"
#include "Settings/PrivateFiles.h"
#include "XML/XMLTagParser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <memory>

Q_LOGGING_CATEGORY(lcConfig, "zeph.config")

namespace zeph {

namespace {

std::unique_ptr<TConfigXml>& openConfig()
{
    static std::unique_ptr<TConfigXml> config;
    return config;
}

}  // namespace

QString TConfigXml::SafeFolderName(const QString& user)
{
    // Only the whole names "." and ".." are rewritten: "." gives "%2E" and ".." gives "%2E%2E".
    // Names that merely contain dots stay as they are.
    if (user == u"." || user == u"..")
        return QString(user).replace(u'.', QStringLiteral("%2E"));
    QString out;
    for (QChar c : user) {
        const char16_t u = c.unicode();
        if (u < 32 || u == 127 || u == u'/' || u == u'\\' || u == u'%')
            out += QStringLiteral("%%%1").arg(int(u), 2, 16, QChar(u'0')).toUpper();
        else
            out += c;
    }
    // An empty user name still needs a folder of its own, so it becomes "%00".
    if (out.isEmpty())
        out = QStringLiteral("%00");
    return out;
}

QString TConfigXml::FolderFor(const QString& user)
{
    return GetDocumentsFolder() + QStringLiteral("Zeph/") + SafeFolderName(user) + u'/';
}

TConfigXml::TConfigXml(const QString& user)
{
    const QString folder = FolderFor(user);
    // The safe name keeps the folder inside the documents' "Zeph" tree; make
    // sure of it before anything is created.
    const QString root = QDir::cleanPath(GetDocumentsFolder() + QStringLiteral("Zeph"));
    // The parent of the cleaned folder path must be the "Zeph" root itself. This rejects any name
    // that would reach another level, and it is checked before any folder is made.
    if (QFileInfo(QDir::cleanPath(folder)).dir().absolutePath() != QDir(root).absolutePath())
        throw EConfigError(QStringLiteral("创建目录%1失败！").arg(folder));
    if (!MakePrivateFolder(root) || !MakePrivateFolder(folder))
        throw EConfigError(QStringLiteral("创建目录%1失败！").arg(folder));
    fileName_ = folder + QStringLiteral("config.xml");

    TXMLTagParser parser;
    const auto result = parser.LoadFile(fileName_);
    // A missing file is written at once with no entries, so the file exists from the first open
    // on.
    if (result == TXMLTagParser::TLoadResult::Missing) {
        Write();
        return;
    }
    // A damaged file still gives whatever element the parser recovered, and the flag is handed to
    // the next Write.
    damaged_ = result == TXMLTagParser::TLoadResult::Damaged;
    const TXMLTagPtr doc = parser.TakeElement();
    if (!doc)
        return;
    for (const TXMLTag* entry : doc->Select(QStringLiteral("/ZephConfig/Config")))
        entries_.emplace_back(entry->GetAttribute(u"name"), entry->GetAttribute(u"value"));
}

// Names match without regard to case, and the first match wins.
const QString* TConfigXml::find(const QString& name) const
{
    for (const auto& [key, value] : entries_)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return &value;
    return nullptr;
}

bool TConfigXml::GetBool(const QString& name, bool missing) const
{
    const QString* v = find(name);
    // Only the exact text "true" reads as true. "TRUE" or "1" read as false, not as missing.
    return v ? *v == u"true" : missing;
}

int TConfigXml::GetInt(const QString& name, int missing) const
{
    const QString* v = find(name);
    if (!v)
        return missing;
    bool ok = false;
    const int n = v->toInt(&ok);
    return ok ? n : missing;
}

QString TConfigXml::GetString(const QString& name, const QString& missing) const
{
    const QString* v = find(name);
    return v ? *v : missing;
}

void TConfigXml::SetBool(const QString& name, bool value)
{
    SetString(name, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void TConfigXml::SetInt(const QString& name, int value) { SetString(name, QString::number(value)); }

void TConfigXml::SetString(const QString& name, const QString& value)
{
    // An existing entry keeps its first spelling and its place in the order. Only new names are
    // appended.
    for (auto& [key, stored] : entries_) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            stored = value;
            return;
        }
    }
    entries_.emplace_back(name, value);
}

bool TConfigXml::Write() const
{
    const TXMLTagPtr doc = TXMLTag::Create(QStringLiteral("ZephConfig"));
    for (const auto& [name, value] : entries_) {
        TXMLTag* entry = doc->AddChild(QStringLiteral("Config"));
        entry->SetAttribute(QStringLiteral("name"), name);
        entry->SetAttribute(QStringLiteral("value"), value);
    }
    if (!WriteXMLDocument(fileName_, *doc, damaged_)) {
        qCWarning(lcConfig) << "cannot write" << fileName_;
        return false;
    }
    // Cleared only after a successful write, so after a failed write the next one still gets the
    // damaged flag. It is mutable because Write is const.
    damaged_ = false;
    return true;
}

void OpenConfig(const QString& user)
{
    // A second call while a configuration is open does nothing, even for another user. If the
    // constructor throws EConfigError, the slot stays empty.
    if (!openConfig())
        openConfig() = std::make_unique<TConfigXml>(user);
}

TConfigXml* CurrentConfig() { return openConfig().get(); }

bool ConfigGetBool(const QString& name, bool missing)
{
    return CurrentConfig() ? CurrentConfig()->GetBool(name, missing) : missing;
}

int ConfigGetInt(const QString& name, int missing)
{
    return CurrentConfig() ? CurrentConfig()->GetInt(name, missing) : missing;
}

QString ConfigGetString(const QString& name, const QString& missing)
{
    return CurrentConfig() ? CurrentConfig()->GetString(name, missing) : missing;
}

void ConfigSetBool(const QString& name, bool value)
{
    if (CurrentConfig())
        CurrentConfig()->SetBool(name, value);
}

void ConfigSetInt(const QString& name, int value)
{
    if (CurrentConfig())
        CurrentConfig()->SetInt(name, value);
}

void ConfigSetString(const QString& name, const QString& value)
{
    if (CurrentConfig())
        CurrentConfig()->SetString(name, value);
}

void CloseConfig()
{
    // Writes before dropping the instance. The result of Write is not checked, so the
    // configuration is released either way.
    if (openConfig())
        openConfig()->Write();
    openConfig().reset();
}

}  // namespace zeph
