/*
 * Answers preference reads by layering the user's file over a branding file beside the program and
 * the built-in defaults, and writes only to the user's file. The built-in and branding layers are
 * shared by every controller, loaded lazily on first use, and counted in a shared revision; each
 * controller adds its own revision for its writes. Every setter saves at once unless an update is
 * in progress, and secret keys are stored protected and revealed on read. The controller also owns
 * the account profiles kept in the user's file and turns the proxy preferences into a network
 * proxy.
 */
#include "Settings/PrefController.h"

#include "Settings/AppPaths.h"
#include "Settings/SecretStore.h"
#include "XML/TextHelpers.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QUrl>

namespace zeph {

namespace {

const QString kInvalidProxy = QStringLiteral("Invalid IE proxy server configuration");

struct SharedLayers {
    std::unique_ptr<TPrefFile> builtin;
    std::unique_ptr<TPrefFile> branding;
    std::function<TDesktopFont()> fontProvider;
    quint64 revision = 0;
};

SharedLayers& shared()
{
    static SharedLayers layers;
    return layers;
}

// Replaces both layers and bumps the shared revision, so Revision() changes for every controller
// after a reload.
void loadSharedLayers()
{
    SharedLayers& s = shared();
    s.builtin = TPrefFile::FromResource(QStringLiteral("defaults"));
    s.branding = std::make_unique<TPrefFile>(ProgramFolder() + QStringLiteral("branding.xml"));
    ++s.revision;
}

// "host:port" with the port read leniently (0 when not a number).
THttpProxy hostAndPort(QString entry)
{
    entry = TrimCtl(entry);
    const qsizetype scheme = entry.indexOf(QStringLiteral("://"));
    if (scheme >= 0)
        entry = entry.mid(scheme + 3);
    const qsizetype at = entry.lastIndexOf(u'@');
    if (at >= 0)
        entry = entry.mid(at + 1);
    const qsizetype slash = entry.indexOf(u'/');
    if (slash >= 0)
        entry = entry.left(slash);
    const QStringList parts = entry.split(u':');
    THttpProxy proxy;
    proxy.Host = parts.value(0);
    proxy.Port = StrToIntTrim(parts.value(1));
    return proxy;
}

}  // namespace

THttpProxy ParseProxyServer(const QString& text)
{
    // Accepts either one bare "host:port" or "scheme=host:port" items separated by ";". For
    // example, "ftp=a:21;http=b:80" gives host "b" and port 80. A list with no "http=" item gives
    // an empty proxy, while text of only ";" throws.
    const QStringList items = text.split(u';', Qt::SkipEmptyParts);
    if (items.isEmpty())
        throw EPrefError(kInvalidProxy);
    if (items.size() == 1 && !items[0].contains(u'=')) {
        const THttpProxy proxy = hostAndPort(items[0]);
        if (proxy.Host.isEmpty())
            throw EPrefError(kInvalidProxy);
        return proxy;
    }
    for (const QString& item : items)
        if (AsciiStartsWithNoCase(TrimCtl(QStringView(item)), u"http="))
            return hostAndPort(TrimCtl(item).mid(5));
    return THttpProxy();
}

const QString TPrefController::kDefaultsFileName = QStringLiteral("defaults.xml");

TPrefController::TPrefController(const QString& userFile) : user_(std::make_unique<TPrefFile>(userFile))
{
    if (user_->NeedsDefaultPresences())
        SetupDefaultPresences();
    // Runs on every construction, so secrets left readable in the file are rewritten protected and
    // saved at once.
    protectPlainSecrets();
}

TPrefController::~TPrefController() = default;

void TPrefController::SetSession(TEventRaiser raiser) { raise_ = std::move(raiser); }

TPrefFile& TPrefController::BuiltinLayer()
{
    if (!shared().builtin)
        loadSharedLayers();
    return *shared().builtin;
}

TPrefFile& TPrefController::BrandingLayer()
{
    if (!shared().branding)
        loadSharedLayers();
    return *shared().branding;
}

void TPrefController::ReloadSharedLayers() { loadSharedLayers(); }

void TPrefController::SetDesktopFontProvider(std::function<TDesktopFont()> provider)
{
    shared().fontProvider = std::move(provider);
}

bool TPrefController::IsSecretKey(const QString& key)
{
    return key == u"http_proxy_password" || key == u"xfer_davpassword";
}

void TPrefController::protectPlainSecrets()
{
    for (const QString& key : {QStringLiteral("http_proxy_password"), QStringLiteral("xfer_davpassword")}) {
        const QString stored = user_->GetValue(key);
        if (!stored.isEmpty() && !SecretStore::IsProtected(stored))
            user_->SetValue(key, SecretStore::Protect(stored, key));
    }
    Save();
}

QString TPrefController::ComputedDefault(const QString& key) const
{
    if (key == u"away_status")
        return QStringLiteral("Away as a result of idle.");
    if (key == u"xa_status")
        return QStringLiteral("XA as a result of idle.");
    if (key == u"log_path")
        return GetDocumentsFolder() + QStringLiteral("Corvane-Logs");
    if (key == u"xfer_path")
        return GetDocumentsFolder() + QStringLiteral("Corvane-Downloads");
    if (key == u"spool_path")
        return GetAppDataFolder() + QStringLiteral("spool.xml");
    if (key.startsWith(u"roster_font_") && shared().fontProvider) {
        const TDesktopFont font = shared().fontProvider();
        if (key == u"roster_font_name")
            return font.Name;
        if (key == u"roster_font_size")
            return QString::number(font.PointSize);
        if (key == u"roster_font_color")
            return QString::number(font.Color);
    }
    return QString();
}

QString TPrefController::GetString(const QString& key) const
{
    const auto firstOf = [](std::initializer_list<QString> values) {
        for (const QString& v : values)
            if (!v.isEmpty())
                return v;
        return QString();
    };
    const auto locked = [](const QString& state) { return state == u"ro" || state == u"inv"; };

    const TPrefFile& builtin = BuiltinLayer();
    const TPrefFile& branding = BrandingLayer();
    const QString builtinValue = builtin.GetValue(key);
    QString value;
    // A "ro" or "inv" state locks a key. A locked built-in value overrides everything, and a
    // locked branding value overrides the user's. Otherwise the first non-empty value of user,
    // branding and built-in wins: with the user's empty and branding "5", the result is "5".
    if (locked(builtin.GetState(key)))
        value = builtinValue;
    else if (locked(branding.GetState(key)))
        value = firstOf({branding.GetValue(key), builtinValue});
    else
        value = firstOf({user_->GetValue(key), branding.GetValue(key), builtinValue});
    // When every layer is empty, the computed default is used, such as the documents folder +
    // "Corvane-Logs" for "log_path". It is returned as it is and never revealed.
    if (value.isEmpty())
        return ComputedDefault(key);
    return IsSecretKey(key) ? SecretStore::Reveal(value, key) : value;
}

int TPrefController::GetInt(const QString& key) const { return StrToIntTrim(GetString(key)); }

bool TPrefController::GetBool(const QString& key) const { return StrToBoolLoose(GetString(key)); }

void TPrefController::GetStringList(const QString& key, QStringList& items) const
{
    items.clear();
    // The first layer that reports a list wins whole; lists from different layers are not merged.
    if (!user_->GetList(key, items) && !BrandingLayer().GetList(key, items))
        BuiltinLayer().GetList(key, items);
}

// The sum changes whenever this controller writes or the shared layers are reloaded, so callers
// can compare it to spot any change.
quint64 TPrefController::Revision() const { return revision_ + shared().revision; }

void TPrefController::SetString(const QString& key, const QString& text)
{
    ++revision_;
    // Secret keys are protected before they reach the file, matching the Reveal in GetString.
    user_->SetValue(key, IsSecretKey(key) ? SecretStore::Protect(text, key) : text);
    Save();
}

void TPrefController::SetInt(const QString& key, int value) { SetString(key, QString::number(value)); }

void TPrefController::SetBool(const QString& key, bool value) { SetString(key, BoolToText(value)); }

void TPrefController::SetStringList(const QString& key, const QStringList& items)
{
    ++revision_;
    user_->SetList(key, items);
    Save();
}

void TPrefController::Save()
{
    // Writes are held while updating_ is set. EndUpdate clears it and writes once.
    if (!updating_)
        user_->Save(raise_);
}

void TPrefController::EndUpdate()
{
    updating_ = false;
    Save();
}

THttpProxy TPrefController::GetHttpProxy() const
{
    // Approach 0 follows the desktop, 2 uses the stored host and port, and any other value means
    // no proxy.
    switch (GetInt(QStringLiteral("http_proxy_approach"))) {
    case 0: {
        // The desktop's setting: the proxy environment, then whatever the
        // platform reports for web addresses.
        for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
            const QString value = qEnvironmentVariable(name);
            if (!value.isEmpty())
                return ParseProxyServer(value);
        }
        const QList<QNetworkProxy> found =
            QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("http://example.com/"))));
        for (const QNetworkProxy& p : found)
            if (p.type() == QNetworkProxy::HttpProxy && !p.hostName().isEmpty())
                return THttpProxy{p.hostName(), p.port()};
        return THttpProxy();
    }
    case 2:
        return THttpProxy{GetString(QStringLiteral("http_proxy_host")), GetInt(QStringLiteral("http_proxy_port"))};
    default:
        return THttpProxy();
    }
}

std::optional<QNetworkProxy> TPrefController::HttpProxy() const
{
    const THttpProxy proxy = GetHttpProxy();
    if (proxy.Host.isEmpty())
        return std::nullopt;
    // The port is cut to 16 bits. Credentials are added only when "http_proxy_auth" is on.
    QNetworkProxy p(QNetworkProxy::HttpProxy, proxy.Host, quint16(proxy.Port));
    if (GetBool(QStringLiteral("http_proxy_auth"))) {
        p.setUser(GetString(QStringLiteral("http_proxy_user")));
        p.setPassword(GetString(QStringLiteral("http_proxy_password")));
    }
    return p;
}

void TPrefController::SetupHttpProxy(QNetworkAccessManager& client) const
{
    if (const std::optional<QNetworkProxy> proxy = HttpProxy())
        client.setProxy(*proxy);
}

void TPrefController::SetupDefaultPresences()
{
    struct Preset {
        const char* name;
        const char* show;
        const char* hotkey;
    };
    static const Preset presets[] = {
        {"Available", "", "Ctrl + O"}, {"Free for Chat", "chat", ""}, {"Away", "away", "Ctrl + A"},
        {"Lunch", "away", "Ctrl + L"}, {"Meeting", "away", "Ctrl + M"}, {"Bank", "away", ""},
        {"Extended Away", "xa", ""},   {"Gone Home", "xa", ""},         {"Gone to Work", "xa", ""},
        {"Sleeping", "xa", ""},        {"Do Not disturb", "dnd", ""},   {"Busy", "dnd", ""},
        {"Working", "dnd", ""},        {"Mad", "dnd", ""},
    };
    // Replaces every custom presence with the 14 presets. Title and Status both take the preset
    // name.
    user_->ClearPresences();
    for (const Preset& p : presets) {
        TJabberCustomPres pres;
        pres.Title = pres.Status = QString::fromLatin1(p.name);
        pres.Show = QString::fromLatin1(p.show);
        pres.Hotkey = QString::fromLatin1(p.hotkey);
        user_->SetPresence(pres);
    }
    // Saved straight through the file, so this write happens even while an update is in progress.
    user_->Save(raise_);
}

TJabberProfile* TPrefController::CreateProfile(const QString& name)
{
    // The profile is seeded from this controller's preferences and owned by it. The returned
    // pointer stays valid until the profile is removed or the list is reloaded.
    auto profile = std::make_unique<TJabberProfile>(name);
    profile->Seed(*this);
    profiles_.push_back(std::move(profile));
    return profiles_.back().get();
}

void TPrefController::LoadProfiles()
{
    // Clearing destroys every profile, so pointers handed out earlier become invalid.
    profiles_.clear();
    bool plainSecrets = false;
    for (const TXMLTag* e : user_->Profiles()->ChildrenNamed(QStringLiteral("profile"))) {
        auto profile = std::make_unique<TJabberProfile>();
        profile->Load(*e);
        plainSecrets = plainSecrets || profile->HadPlainSecret();
        profiles_.push_back(std::move(profile));
    }
    // Secrets found readable in the file are written back protected at once.
    if (plainSecrets)
        SaveProfiles();
}

void TPrefController::SaveProfiles()
{
    TXMLTag* section = user_->Profiles();
    // The section is rebuilt from the in-memory list, and profiles marked Temp are left out of the
    // file.
    section->RemoveChildElements();
    section->ClearTexts();
    for (const auto& profile : profiles_)
        if (!profile->Temp)
            profile->Save(*section);
    user_->MarkDirty();
    Save();
}

TJabberProfile* TPrefController::Profiles(int index) const
{
    // Any index out of range, negative ones included, gives nullptr.
    return index >= 0 && index < ProfileCount() ? profiles_[size_t(index)].get() : nullptr;
}

TJabberProfile* TPrefController::FindProfile(const QString& name) const
{
    // Names compare exactly, case included, and the first match is returned.
    for (const auto& p : profiles_)
        if (p->Name == name)
            return p.get();
    return nullptr;
}

void TPrefController::RemoveProfile(TJabberProfile* profile)
{
    // The matching profile is destroyed. A pointer that is not in the list changes nothing.
    std::erase_if(profiles_, [profile](const std::unique_ptr<TJabberProfile>& p) { return p.get() == profile; });
}

}  // namespace zeph
