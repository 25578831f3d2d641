// A private Prosody for integration tests: its own config, certificates,
// accounts and log in a fresh temporary folder, listening on free ports of
// 127.0.0.1 only (client-to-server with STARTTLS, direct TLS, HTTP for
// BOSH, and the optional MUC and SOCKS5 bytestream components).
#pragma once

#include "ServerFixture.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace zephtest {

struct TProsodyOptions {
    QString Authentication = QStringLiteral("internal_hashed");  // or "internal_plain" (adds SCRAM-SHA-256)
    bool RequireEncryption = false;                               // c2s_require_encryption
    bool AllowUnencryptedPlain = false;                           // allow_unencrypted_plain_auth
    bool Registration = false;  // in-band registration, without the rate limit between accounts
    bool LegacyAuth = false;    // jabber:iq:auth
    bool Muc = false;           // component conference.<domain>
    bool Proxy65 = false;       // component proxy.<domain>, streamhost on 127.0.0.1:Proxy65Port()
    QStringList ExtraModules;
    QStringList ExtraConfigLines;  // appended verbatim to the global section
    QStringList ExtraSections;     // appended verbatim at the end (e.g. more Component blocks)
    QString Domain = QStringLiteral("localhost");
    // The domain's certificate. By default a leaf for the domain (and its
    // subdomains) signed by the harness CA and valid now; tests of
    // certificate problems pass their own (expired, wrong host, self-signed).
    std::optional<TTestCert> Certificate;
};

class TProsodyServer : public TServerFixture {
public:
    TProsodyServer();
    ~TProsodyServer();

    // Stops a previous run, then starts with a clean slate (new folder, new
    // ports, no accounts). False with a diagnostic in LastError() on failure.
    bool Start(const TProsodyOptions& options = {});
    void Stop();
    bool IsRunning() const;

    // Creates (or resets the password of) user@Domain(). Only while running.
    bool AddUser(const QString& user, const QString& password);
    bool RemoveUser(const QString& user);

    quint16 C2SPort() const { return c2sPort_; }
    quint16 DirectTLSPort() const { return directTlsPort_; }
    quint16 HttpPort() const { return httpPort_; }  // BOSH at http://127.0.0.1:HttpPort()/http-bind
    // For external components (XEP-0114) declared through ExtraSections; it
    // only listens when there is one.
    quint16 ComponentPort() const { return componentPort_; }
    quint16 Proxy65Port() const { return proxy65Port_; }      // 0 unless Proxy65
    QString Domain() const { return options_.Domain; }
    QString MucDomain() const { return QStringLiteral("conference.") + options_.Domain; }
    QString Proxy65Domain() const { return QStringLiteral("proxy.") + options_.Domain; }

    // CA(), CAFile() and Certificate() come from TServerFixture: tests add
    // the CA to the trusted CAs.
    QString DataDir() const;
    QString ConfigFile() const;
    QString LogText() const;  // prosody's own log
    qint64 Pid() const { return process_.Pid(); }
    // Why the last operation failed, with the tail of prosody's log.
    QString LastError() const;

private:
    bool startOnce();
    bool writeConfig();
    bool runCtl(const QStringList& arguments);

    TProsodyOptions options_;
    quint16 c2sPort_ = 0;
    quint16 directTlsPort_ = 0;
    quint16 httpPort_ = 0;
    quint16 componentPort_ = 0;
    quint16 proxy65Port_ = 0;
    bool portTaken_ = false;
};

}  // namespace zephtest
