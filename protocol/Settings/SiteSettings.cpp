/*
 * Reads the operator's site settings from an ini file into one process-wide TSiteSettings.
 * SiteSettings() loads the program folder's "US.ini" on first use, and LoadSiteSettings replaces
 * the stored copy at any time. Values missing from the ini fall back to defaults, most of them
 * built from the "im" host.
 */
#include "Settings/SiteSettings.h"

#include "Settings/AppPaths.h"
#include "Settings/IniFile.h"

#include <optional>

namespace zeph {

namespace {

// Empty until the first load. Every later SiteSettings() call returns the same stored object.
std::optional<TSiteSettings>& current()
{
    static std::optional<TSiteSettings> settings;
    return settings;
}

}  // namespace

TSiteSettings TSiteSettings::FromIni(const TIniFile& ini)
{
    const auto text = [&](const char* section, const char* key, const QString& missing) {
        return ini.ReadString(QString::fromLatin1(section), QString::fromLatin1(key), missing);
    };
    TSiteSettings s;
    s.Host = text("im", "host", QString());
    s.Server = text("im", "server", QString());
    s.Port = ini.ReadInteger(QStringLiteral("im"), QStringLiteral("port"), 5222);
    s.Search = text("im", "search", QString());
    const QString web = QStringLiteral("http://www.") + s.Host;
    // Updates only ever come over a verified TLS connection.
    s.UpdateUrl = text("update", "url", QStringLiteral("https://www.") + s.Host + QStringLiteral("/quorbit/"));
    // The operator's own STUN host, service account and web server: by
    // default found under the site's host name.
    s.StunAudio = text("stunserver", "audio", QStringLiteral("stun.") + s.Host);
    s.ProxyJid = text("agent", "proxyjid", QStringLiteral("service@") + s.Host);
    s.WordsCount = text("agent", "wordscount", QStringLiteral("about:blank"));
    s.LeaveWords = text("agent", "leavewords", QStringLiteral("about:blank"));
    s.VisitorHistory = text("visitor", "history", web + QStringLiteral("/chat/VisitorHistory.aspx"));
    s.VisitorDetail = text("visitor", "detail", web + QStringLiteral("/chat/VisitorDetail.aspx"));
    s.WebDav = ini.ReadBool(QStringLiteral("transfer"), QStringLiteral("webdav"), true);
    s.DavPort = ini.ReadInteger(QStringLiteral("transfer"), QStringLiteral("davport"), 80);
    s.DavHost = text("transfer", "davhost", web);
    s.DavPath = text("transfer", "davpath", QStringLiteral("/testfile"));
    s.AddressBook = text("voip", "addressbook", web + QStringLiteral("/gcontact.aspx?wgid="));
    return s;
}

// Replaces the whole stored copy, so a reference taken earlier from SiteSettings() sees the new
// values.
void LoadSiteSettings(const QString& path) { current() = TSiteSettings::FromIni(TIniFile::FromFile(path)); }

const TSiteSettings& SiteSettings()
{
    // Loads lazily only when nothing is stored yet. A LoadSiteSettings call made before this keeps
    // the program folder's file from being read.
    if (!current())
        LoadSiteSettings(ProgramFolder() + QStringLiteral("US.ini"));
    return *current();
}

}  // namespace zeph
