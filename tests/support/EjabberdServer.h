// A private ejabberd for integration tests, the second server the client
// is checked against: its own config, certificate, Mnesia database and logs
// in a fresh temporary folder, a client-to-server listener on a free port of
// 127.0.0.1 and nothing else.
//
// ejabberd runs as the `ejabberd` system user (ejabberdctl insists on it),
// so the folder is handed over to that user. The Erlang node does without
// epmd: its distribution listens on a port of its own (ejabberdctl's
// ERL_DIST_PORT), so that instances in parallel test programs never share a
// daemon, and nothing is left behind that one instance could stop under
// another's feet.
#pragma once

#include "ServerFixture.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace zephtest {

struct TEjabberdOptions {
    QString Domain = QStringLiteral("localhost");
    // Passwords stored in clear (auth_password_format: plain). ejabberd
    // offers DIGEST-MD5 and accepts the digest form of jabber:iq:auth only
    // then; false stores SCRAM hashes and drops both.
    bool PlainPasswords = true;
    bool StartTls = true;    // STARTTLS offered on the c2s port
    bool RequireTls = false; // starttls_required (implies StartTls)
    bool Zlib = false;       // stream compression, offered after login only
    bool Registration = false;  // open in-band registration, no delay between accounts
    bool LegacyAuth = true;     // jabber:iq:auth
    // Empty: whatever ejabberd offers by itself. Otherwise the only SASL
    // mechanisms offered (ejabberd 23.01 only knows how to disable
    // mechanisms, so every other one it knows is disabled).
    QStringList SaslMechanisms;
    // Enabled with their default options on top of the base set (roster,
    // disco, private, vcard, version, ping, last, privacy, blocking, caps).
    // Carbons, for instance, is "mod_carboncopy".
    QStringList ExtraModules;
    // YAML lines appended at the top level; not "modules" or "listen",
    // which the harness writes already.
    QStringList ExtraConfig;
};

class TEjabberdServer : public TServerFixture {
public:
    TEjabberdServer();
    ~TEjabberdServer();

    // Stops a previous run, then starts with a clean slate (new folder, new
    // ports, new node name, no accounts) and returns once the c2s port
    // accepts connections. False with a diagnostic, including the tail of
    // ejabberd's output and log, in LastError().
    bool Start(const TEjabberdOptions& options = {});
    // The server, every helper process of its Erlang VM and the temporary
    // folder are gone when this returns.
    void Stop();
    bool IsRunning() const;

    // Creates (or resets the password of) user@Domain() through ejabberdctl.
    // Only while running.
    bool AddUser(const QString& user, const QString& password);
    bool RemoveUser(const QString& user);

    quint16 C2SPort() const { return c2sPort_; }
    QString Domain() const { return options_.Domain; }
    QString NodeName() const { return node_; }

    // CA(), CAFile() and Certificate() (for Domain() and its subdomains)
    // come from TServerFixture.
    QString ConfigFile() const;  // ejabberd.yml

    // The Erlang VM running ejabberd (0 when not running) and every process
    // that belongs to this run: ejabberdctl, the VM, its helpers and an epmd
    // if one was ever started for it (none is, see above).
    qint64 BeamPid() const { return beamPid_; }
    QList<qint64> Pids() const;

    QString LogText() const;  // ejabberd's own log (empty after Stop)
    QString LastError() const { return error_; }

private:
    bool startOnce();
    bool writeFiles();
    bool handOver();
    QStringList ctlCommand(const QStringList& arguments) const;
    bool runCtl(const QStringList& arguments, QString* output = nullptr);
    QString failure(const QString& why) const;
    void stopProcesses();

    TEjabberdOptions options_;
    QString node_;
    QString cookie_;
    quint16 c2sPort_ = 0;
    quint16 distPort_ = 0;
    qint64 beamPid_ = 0;
    QList<qint64> epmdPids_;
    bool portTaken_ = false;
};

}  // namespace zephtest
