// One account's connection settings.
#pragma once

#include <QString>

namespace zeph {

class TXMLTag;
class TPrefController;

class TJabberProfile {
public:
    // The server host name used where a profile names none.
    static QString DefaultServer;

    TJabberProfile() = default;
    explicit TJabberProfile(const QString& name) : Name(name) {}

    // Fills the fields from a "profile" element by the load rules.
    void Load(const TXMLTag& element);
    // Appends a "profile" element holding the fields by the save rules.
    void Save(TXMLTag& profiles) const;
    // Fills every field but the name from the "brand_profile_" preferences.
    void Seed(const TPrefController& prefs);

    const QString& Password() const { return password_; }
    void SetPassword(const QString& password);

    // True when a stored secret was found in a readable form on load; the
    // profile list is then written back at once in the protected form.
    bool HadPlainSecret() const { return hadPlainSecret_; }

    QString Name;
    QString Username;
    QString Server;
    bool SavePasswd = true;
    bool WinLogin = false;
    QString Resource = QStringLiteral("Corvane");
    int Priority = 0;
    int ConnectionType = 0;  // 0 socket stream, 1 HTTP polling
    QString Host;
    int Port = 5222;
    bool SRV = false;
    int SSL = 0;  // 0 and 1: TLS when offered; 2: SSL from the first byte
    QString SSLCert;
    int SocksType = 0;  // 0 none, 1 SOCKS 4, 2 SOCKS 4A, 3 SOCKS 5, 4 HTTP proxy
    QString SocksHost;
    int SocksPort = 0;
    bool SocksAuth = false;
    QString SocksUsername;
    QString SocksPassword;
    QString URL;
    int Poll = 10;
    int NumPollKeys = 256;
    QString Avatar;
    QString AvatarHash;
    QString AvatarMime;
    // Beyond the stored fields of old: plain-text authentication (SASL PLAIN,
    // the legacy plain form) only on a TLS-protected stream unless allowed,
    // and the SHA-256 fingerprint of a server certificate the user accepted
    // although it failed the checks.
    bool AllowPlainAuth = false;
    QString AcceptedCertificate;
    bool Temp = false;
    bool NewAccount = false;
    QString ResolvedHost;
    int ResolvedPort = 0;

private:
    QString secretOf(const char* element) const;
    void setSecret(const char* element, const QString& value);

    QString password_;
    bool hadPlainSecret_ = false;
};

// "true" reads as 2, "false" as 0, other text as its number.
int ParseSSLSetting(const QString& text);

}  // namespace zeph
