// Real proxy servers on 127.0.0.1 for the proxy tests, each in its own
// temporary folder with a config that only lets it tunnel to loopback:
//   dante      SOCKS 4 and 5, no authentication (dante does not do 4A)
//   microsocks SOCKS 5 with user name and password
//   tinyproxy  HTTP CONNECT, optionally with Basic authentication
//   OpenSSH    SOCKS 4, 4A and 5 (dynamic forwarding of `ssh -D` to a
//              private sshd), the common way people get a SOCKS proxy
#pragma once

#include "ServerProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace zephtest {

class TProxyServerBase {
public:
    virtual ~TProxyServerBase();
    TProxyServerBase(const TProxyServerBase&) = delete;
    TProxyServerBase& operator=(const TProxyServerBase&) = delete;

    virtual void Stop();
    bool IsRunning() const { return process_.IsRunning(); }
    quint16 Port() const { return port_; }
    qint64 Pid() const { return process_.Pid(); }
    virtual QString LogText() const;
    // Why Start() failed, with the tail of the server's log.
    QString LastError() const;

protected:
    TProxyServerBase() = default;
    // Fresh folder and port on every attempt; `launch` writes the config and
    // starts process_ on port_. A few attempts, since the port may be taken
    // by another program before the server binds it.
    bool startWith(const QString& name, const std::function<bool()>& launch);
    QString path(const QString& name) const;
    // Pieces of `launch`; each sets error_ when it fails.
    bool findProgram(const QString& name, const QString& package, QString& program);
    bool writeConfig(const QString& name, const QString& text, QString& file);
    bool run(const QString& program, const QStringList& arguments);

    std::unique_ptr<QTemporaryDir> dir_;
    TServerProcess process_;
    quint16 port_ = 0;
    QString serverLog_;  // the server's own log file, if it keeps one
    QString error_;
};

// SOCKS 4 and 5 without authentication.
class TDanteServer : public TProxyServerBase {
public:
    bool Start();
};

// SOCKS 5; with a user name it insists on user/password authentication,
// without one it allows anyone.
class TMicrosocksServer : public TProxyServerBase {
public:
    bool Start(const QString& user, const QString& password);
};

// HTTP proxy with CONNECT to any port. With a user name it requires
// "Proxy-Authorization: Basic" and answers 407 otherwise. Neither the user
// name nor the password may contain white space.
class TTinyproxyServer : public TProxyServerBase {
public:
    bool Start(const QString& user = {}, const QString& password = {});
};

// SOCKS 4, 4A and 5 without authentication: `ssh -D` logged into an sshd of
// its own with a throwaway key, as the user running the tests. The sshd only
// opens tunnels to localhost and 127.0.0.1. As root it needs /run/sshd,
// which is created if missing; as another user, that account must not be
// locked (sshd runs without PAM).
class TSshSocksServer : public TProxyServerBase {
public:
    ~TSshSocksServer() override;
    bool Start();
    void Stop() override;
    QString LogText() const override;
    quint16 SshPort() const { return sshPort_; }
    qint64 SshdPid() const { return sshd_.Pid(); }

private:
    bool launch();

    TServerProcess sshd_;
    quint16 sshPort_ = 0;
};

}  // namespace zephtest
