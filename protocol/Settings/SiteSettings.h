// The operator's site settings, "US.ini" beside the program: the Jabber
// host, the web pages of the operator's service, the STUN server, the
// WebDAV store and the update folder. Read once at start-up.
#pragma once

#include <QString>

namespace zeph {

class TIniFile;

struct TSiteSettings {
    // im
    QString Host;
    QString Server;
    int Port = 5222;
    QString Search;
    // update
    QString UpdateUrl;
    // stunserver
    QString StunAudio;
    // agent
    QString ProxyJid;
    QString WordsCount;
    QString LeaveWords;
    // visitor
    QString VisitorHistory;
    QString VisitorDetail;
    // transfer
    bool WebDav = true;
    int DavPort = 80;
    QString DavHost;
    QString DavPath;
    // voip
    QString AddressBook;

    // Every value from the ini, with the defaults for what is missing.
    static TSiteSettings FromIni(const TIniFile& ini);
};

// The program's settings: "US.ini" in the program folder, read on first use.
const TSiteSettings& SiteSettings();
// Reads them again from `path` (start-up, tests).
void LoadSiteSettings(const QString& path);

}  // namespace zeph
