// Every option of the client, read and written by key through three layers:
// the user's file, the branding file beside the program and the built-in
// defaults. Also keeps the connection profiles and resolves the HTTP proxy.
#pragma once

#include "Settings/JabberProfile.h"
#include "Settings/PrefFile.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QNetworkAccessManager;
class QNetworkProxy;

namespace zeph {

// A caller error with the text shown to the user.
class EPrefError : public std::runtime_error {
public:
    explicit EPrefError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

struct THttpProxy {
    QString Host;  // empty: no proxy
    int Port = 0;
};

// Host and port from a proxy setting: "host:port", "http://user:pw@host:port/",
// or a list "http=host:port;https=...". Throws EPrefError for a text that
// names no usable entry; a list without an http entry means no proxy.
THttpProxy ParseProxyServer(const QString& text);

// The desktop's icon font, for the roster's computed defaults; supplied by
// the user interface, which knows the desktop.
struct TDesktopFont {
    QString Name;
    int PointSize = 0;
    int Color = 0;
};

class TPrefController {
public:
    static const QString kDefaultsFileName;  // "defaults.xml"

    explicit TPrefController(const QString& userFile);
    ~TPrefController();

    // The session's event raiser: write errors are reported through it.
    void SetSession(TEventRaiser raiser);

    QString GetString(const QString& key) const;
    int GetInt(const QString& key) const;
    bool GetBool(const QString& key) const;
    void GetStringList(const QString& key, QStringList& items) const;
    void SetString(const QString& key, const QString& text);
    void SetInt(const QString& key, int value);
    void SetBool(const QString& key, bool value);
    void SetStringList(const QString& key, const QStringList& items);

    // Grows with every change of a value, so that a reader on a hot path may
    // keep what it read until the next change.
    quint64 Revision() const;

    void Save();
    void BeginUpdate() { updating_ = true; }
    void EndUpdate();

    THttpProxy GetHttpProxy() const;
    void SetupHttpProxy(QNetworkAccessManager& client) const;
    // The proxy SetupHttpProxy would set, for clients made on other threads;
    // none when no proxy is to be used.
    std::optional<QNetworkProxy> HttpProxy() const;

    void SetupDefaultPresences();

    TJabberProfile* CreateProfile(const QString& name);
    void LoadProfiles();
    void SaveProfiles();
    int ProfileCount() const { return int(profiles_.size()); }
    TJabberProfile* Profiles(int index) const;
    TJabberProfile* FindProfile(const QString& name) const;
    void RemoveProfile(TJabberProfile* profile);

    TXMLTag* Bookmarks() const { return user_->Bookmarks(); }
    TPrefFile& UserLayer() const { return *user_; }
    // The copy of the preferences kept on the server (FetchServerPrefs): nil
    // until the first answer of a login; the key lookup never consults it.
    TPrefFile* ServerLayer() const { return server_.get(); }
    void SetServerLayer(std::unique_ptr<TPrefFile> layer) { server_ = std::move(layer); }
    QString ComputedDefault(const QString& key) const;

    // Keys whose values are secrets, kept protected in the user's file.
    static bool IsSecretKey(const QString& key);

    // The layers every controller shares, loaded on first use.
    static TPrefFile& BuiltinLayer();
    static TPrefFile& BrandingLayer();
    // Loads both again (after the program folder changed, in tests).
    static void ReloadSharedLayers();
    static void SetDesktopFontProvider(std::function<TDesktopFont()> provider);

private:
    void protectPlainSecrets();

    std::unique_ptr<TPrefFile> user_;
    std::unique_ptr<TPrefFile> server_;
    TEventRaiser raise_;
    std::vector<std::unique_ptr<TJabberProfile>> profiles_;
    bool updating_ = false;
    quint64 revision_ = 0;
};

}  // namespace zeph
