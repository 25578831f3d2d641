/*
 * Starts real proxy daemons on loopback for the proxy tests: dante, microsocks, tinyproxy, and an
 * ssh client doing dynamic forwarding through a private sshd. Each Start() passes a launch lambda
 * to startWith, which creates a fresh temporary folder and a free port and tries the lambda up to
 * three times. The lambda finds the program with findProgram, writes its config into that folder
 * with writeConfig, and starts it with run, which only returns true once the port accepts
 * connections. Every helper records a reason in error_ when it fails, and LastError joins that
 * reason with the tail of the combined log. The ssh variant manages two processes, sshd_ and the
 * ssh client in process_, and stops the client before sshd.
 */
#include "ProxyServers.h"

#include "TestCertificates.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephtest {

namespace {

// Name of the effective user from the password database, or an empty string when geteuid has no
// entry. dante uses it as the user to switch to, and ssh uses it as the login name.
QString CurrentUser()
{
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// Reads the whole file as UTF-8. An empty path or an unreadable file gives an empty string rather
// than an error, so LogText can call it before a server log file exists, or when none is
// configured.
QString ReadText(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

}  // namespace

// Inside a base destructor a virtual call is no longer dispatched to the derived class, so this
// only stops process_. That is why TSshSocksServer calls its own Stop in its destructor.
TProxyServerBase::~TProxyServerBase()
{
    process_.Stop();
}

// The base version stops only process_. The sshd_ of the ssh server is handled by the override.
void TProxyServerBase::Stop()
{
    process_.Stop();
}

// Absolute path of name inside the current run folder. It is empty before startWith has created a
// folder, or when creating one failed.
QString TProxyServerBase::path(const QString& name) const
{
    return dir_ ? dir_->filePath(name) : QString();
}

// The captured stdout and stderr of process_ come first, then the server's own log under a header
// naming its path. The second part is appended only when serverLog_ is set and the file has
// content: dante and tinyproxy set it, microsocks never does.
QString TProxyServerBase::LogText() const
{
    QString text = process_.LogText();
    const QString own = ReadText(serverLog_);
    if (!own.isEmpty())
        text += QStringLiteral("\n--- %1 ---\n").arg(serverLog_) + own;
    return text;
}

// Example: if error_ is "port 4242 did not open within 10000 ms" and the log has 100 lines, the
// result is that message, a tail header and the last 30 lines. With an empty log it is error_
// alone.
QString TProxyServerBase::LastError() const
{
    const QString log = TailLines(LogText(), 30);
    return log.isEmpty() ? error_ : error_ + QStringLiteral("\n--- log (tail) ---\n") + log;
}

// Calls Stop first, so that a second Start on the same object (the tinyproxy test restarts its
// server) ends the previous server before its folder is replaced.
bool TProxyServerBase::startWith(const QString& name, const std::function<bool()>& launch)
{
    Stop();
    // Three tries. Only a failing launch leads to another try; a missing folder or port returns
    // false at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Clears per-attempt state, so that an earlier attempt's error or log path does not leak
        // into this attempt's report.
        error_.clear();
        serverLog_.clear();
        // Assigning the new folder destroys the previous QTemporaryDir. When auto-remove is on,
        // that deletes the old folder together with its config and logs.
        dir_ = MakeTempDir(QStringLiteral("zeph-") + name);
        port_ = FreeTcpPort();
        if (!dir_ || !port_) {
            error_ = QStringLiteral("no temporary folder or free port");
            return false;
        }
        // launch returns true only after run has seen the port accept a connection.
        if (launch())
            return true;
        // Stops whatever the failed attempt left running before the next folder and port are
        // chosen. After the third failure, error_ holds the last attempt's reason.
        Stop();
    }
    return false;
}

// Looks the program up with FindProgram, which searches PATH and then the sbin folders. When it is
// not found, error_ names the package to install, for example "danted is not installed
// (dante-server)".
bool TProxyServerBase::findProgram(const QString& name, const QString& package, QString& program)
{
    program = FindProgram(name);
    if (program.isEmpty())
        error_ = QStringLiteral("%1 is not installed (%2)").arg(name, package);
    return !program.isEmpty();
}

// Writes text as UTF-8 to path(name). The path is returned through file even when writing fails,
// so the error message can name it.
bool TProxyServerBase::writeConfig(const QString& name, const QString& text, QString& file)
{
    file = path(name);
    if (!WriteFile(file, text.toUtf8())) {
        error_ = QStringLiteral("cannot write %1").arg(file);
        return false;
    }
    return true;
}

// dir_ must be set, which startWith ensures before calling launch. Output goes to output.log in
// the run folder, and the server gets up to 10 s to open port_. On failure the process error is
// copied into error_, and startWith's Stop cleans up the process.
bool TProxyServerBase::run(const QString& program, const QStringList& arguments)
{
    TServerProcess::TOptions options;
    options.WorkingDirectory = dir_->path();
    options.LogFile = path(QStringLiteral("output.log"));
    if (!process_.Start(program, arguments, options) || !process_.WaitForPort(port_, 10000)) {
        error_ = process_.LastError();
        return false;
    }
    return true;
}

bool TDanteServer::Start()
{
    return startWith(QStringLiteral("dante"), [this] {
        QString program;
        if (!findProgram(QStringLiteral("danted"), QStringLiteral("dante-server"), program))
            return false;
        // Set before the config text is built, because the config names this file as dante's log
        // output. Once it is set, LogText shows this log even if dante fails to start.
        serverLog_ = path(QStringLiteral("danted.log"));
        const QString user = CurrentUser();
        // With clientmethod and socksmethod set to none, there is no authentication, so a greeting
        // that offers only user/password is answered with 0xff. Both pass rules accept only
        // loopback sources and destinations.
        const QString config = QStringLiteral(
                                   "logoutput: %1\n"
                                   "internal: 127.0.0.1 port = %2\n"
                                   "external: 127.0.0.1\n"
                                   "clientmethod: none\n"
                                   "socksmethod: none\n"
                                   // Its default is to switch to a "nobody" that may not exist.
                                   "user.privileged: %3\n"
                                   "user.unprivileged: %3\n"
                                   "client pass {\n"
                                   "    from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                                   "    log: connect disconnect error\n"
                                   "}\n"
                                   // Hostname targets (SOCKS 5) are matched after dante resolves them.
                                   "socks pass {\n"
                                   "    from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                                   "    command: connect\n"
                                   "    protocol: tcp\n"
                                   "    log: connect disconnect error\n"
                                   "}\n")
                                   .arg(serverLog_)
                                   .arg(port_)
                                   .arg(user);
        QString configFile;
        // Without -D it stays in the foreground; -p keeps it away from /var/run.
        return writeConfig(QStringLiteral("danted.conf"), config, configFile) &&
               run(program, {QStringLiteral("-f"), configFile, QStringLiteral("-N"), QStringLiteral("1"),
                             QStringLiteral("-p"), path(QStringLiteral("danted.pid"))});
    });
}

// An empty user adds no -u/-P, so microsocks accepts anonymous clients and the password is
// ignored. With a user, only user/password authentication is accepted.
bool TMicrosocksServer::Start(const QString& user, const QString& password)
{
    return startWith(QStringLiteral("microsocks"), [this, user, password] {
        QString program;
        if (!findProgram(QStringLiteral("microsocks"), QStringLiteral("microsocks"), program))
            return false;
        // -b: the outgoing side stays on loopback too.
        QStringList arguments{QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                              QString::number(port_), QStringLiteral("-b"), QStringLiteral("127.0.0.1")};
        if (!user.isEmpty())
            arguments += {QStringLiteral("-u"), user, QStringLiteral("-P"), password};
        return run(program, arguments);
    });
}

// -d keeps tinyproxy in the foreground, so the process that TServerProcess tracks is the server
// itself. The config puts both the log file and the pid file in the run folder.
bool TTinyproxyServer::Start(const QString& user, const QString& password)
{
    return startWith(QStringLiteral("tinyproxy"), [this, user, password] {
        QString program;
        if (!findProgram(QStringLiteral("tinyproxy"), QStringLiteral("tinyproxy"), program))
            return false;
        // Set before the config is built, because the LogFile line in the config refers to it.
        serverLog_ = path(QStringLiteral("tinyproxy.log"));
        // No ConnectPort line: CONNECT is then allowed to every port.
        QString config = QStringLiteral(
                             "Port %1\n"
                             "Listen 127.0.0.1\n"
                             "Allow 127.0.0.1\n"
                             "Timeout 120\n"
                             "MaxClients 50\n"
                             "LogFile \"%2\"\n"
                             "LogLevel Info\n"
                             "PidFile \"%3\"\n")
                             .arg(port_)
                             .arg(serverLog_, path(QStringLiteral("tinyproxy.pid")));
        // The BasicAuth line is added only when a user is given, which makes the proxy open
        // otherwise. The line is separated by spaces, which is why the header forbids white space
        // in the user name and password.
        if (!user.isEmpty())
            config += QStringLiteral("BasicAuth %1 %2\n").arg(user, password);
        QString configFile;
        return writeConfig(QStringLiteral("tinyproxy.conf"), config, configFile) &&
               run(program, {QStringLiteral("-d"), QStringLiteral("-c"), configFile});
    });
}

// The base destructor would only reach the base Stop, so this calls the override, which also ends
// sshd and its sessions in the right order.
TSshSocksServer::~TSshSocksServer()
{
    Stop();
}

void TSshSocksServer::Stop()
{
    // The client first: its session in sshd then ends and is reaped by
    // sshd, instead of being orphaned by stopping sshd under it.
    process_.Stop();
    // Pid is 0 when sshd never started or has already exited, which skips the wait. Otherwise the
    // loop polls every 10 ms for up to 3 s until sshd has no descendants left, meaning its session
    // processes have ended.
    if (const qint64 sshd = sshd_.Pid()) {
        QDeadlineTimer deadline(3000);
        while (!DescendantPids(sshd).isEmpty() && !deadline.hasExpired())
            QThread::msleep(10);
    }
    sshd_.Stop();
}

// Replaces the base version so both processes' output appears. serverLog_ is never set for this
// server, so the base version's own-log section would stay empty.
QString TSshSocksServer::LogText() const
{
    return QStringLiteral("--- ssh ---\n") + process_.LogText() + QStringLiteral("\n--- sshd ---\n") +
           sshd_.LogText();
}

bool TSshSocksServer::Start()
{
    return startWith(QStringLiteral("ssh"), [this] { return launch(); });
}

// Steps in order: check the tools, make sure /run/sshd exists when running as root, generate keys,
// write the sshd config, authorized_keys and known_hosts, start sshd on sshPort_, then start ssh
// -D on port_. port_ comes from startWith; sshPort_ is a second port chosen here.
bool TSshSocksServer::launch()
{
    const QString sshd = FindProgram(QStringLiteral("sshd"));
    const QString ssh = FindProgram(QStringLiteral("ssh"));
    const QString keygen = FindProgram(QStringLiteral("ssh-keygen"));
    if (sshd.isEmpty() || ssh.isEmpty() || keygen.isEmpty()) {
        error_ = QStringLiteral("sshd, ssh or ssh-keygen is missing (openssh-server, openssh-client)");
        return false;
    }
    // sshd running as root insists on its privilege separation folder,
    // which only the init system creates.
    if (::geteuid() == 0 && !QFile::exists(QStringLiteral("/run/sshd")) && ::mkdir("/run/sshd", 0755) != 0) {
        error_ = QStringLiteral("cannot create /run/sshd");
        return false;
    }
    const QString hostKey = path(QStringLiteral("host_key"));
    const QString clientKey = path(QStringLiteral("client_key"));
    QString output;
    // Generates two ed25519 keys whose passphrase (-N) is the empty argument, so ssh in BatchMode
    // never prompts. Each attempt has a fresh folder, so ssh-keygen never finds an existing file
    // to overwrite.
    for (const QString& key : {hostKey, clientKey}) {
        if (!RunTool(keygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                              QStringLiteral("-N"), QString(), QStringLiteral("-C"), QStringLiteral("zeph-test"),
                              QStringLiteral("-f"), key},
                     &output)) {
            error_ = QStringLiteral("ssh-keygen failed: ") + output;
            return false;
        }
    }
    // Differs from port_, because FreeTcpPort never returns the same port twice within one
    // process.
    sshPort_ = FreeTcpPort();
    const QString authorizedKeys = path(QStringLiteral("authorized_keys"));
    // Only public-key login is allowed. Forwarding is limited to the local direction, and
    // PermitOpen restricts targets to loopback names, which is why the test's unresolvable host
    // name is refused.
    const QString config = QStringLiteral(
                               "ListenAddress 127.0.0.1:%1\n"
                               "HostKey %2\n"
                               "PidFile %3\n"
                               "AuthorizedKeysFile %4\n"
                               "AuthenticationMethods publickey\n"
                               "PasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\n"
                               "UsePAM no\n"
                               // The key files live below /tmp, which is world-writable.
                               "StrictModes no\n"
                               "PermitRootLogin prohibit-password\n"
                               "AllowTcpForwarding local\n"
                               "PermitOpen localhost:* 127.0.0.1:*\n"
                               "AllowAgentForwarding no\n"
                               "X11Forwarding no\n"
                               "PermitTTY no\n"
                               "PermitTunnel no\n"
                               "UseDNS no\n"
                               "PrintMotd no\n"
                               "LogLevel VERBOSE\n")
                               .arg(sshPort_)
                               .arg(hostKey, path(QStringLiteral("sshd.pid")), authorizedKeys);
    const QString configFile = path(QStringLiteral("sshd_config"));
    const QByteArray hostPublic = [&] {
        QFile file(hostKey + QStringLiteral(".pub"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }();
    QFile clientPublic(clientKey + QStringLiteral(".pub"));
    // Every failure in this chain (an empty host key, an unreadable client key, or a file that
    // cannot be written) produces the same error message.
    if (hostPublic.isEmpty() || !clientPublic.open(QIODevice::ReadOnly) ||
        !WriteFile(authorizedKeys, clientPublic.readAll()) || !WriteFile(configFile, config.toUtf8()) ||
        !WriteFile(path(QStringLiteral("known_hosts")),
                   QStringLiteral("[127.0.0.1]:%1 ").arg(sshPort_).toUtf8() + hostPublic + '\n')) {
        error_ = QStringLiteral("cannot write the ssh files into %1").arg(dir_->path());
        return false;
    }

    TServerProcess::TOptions sshdOptions;
    sshdOptions.WorkingDirectory = dir_->path();
    sshdOptions.LogFile = path(QStringLiteral("sshd.log"));
    // -D: foreground, -e: log to stderr (our log file) instead of syslog.
    if (!sshd_.Start(sshd, {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), configFile},
                     sshdOptions) ||
        !sshd_.WaitForPort(sshPort_, 10000)) {
        error_ = QStringLiteral("sshd: ") + sshd_.LastError();
        return false;
    }

    TServerProcess::TOptions sshOptions;
    sshOptions.WorkingDirectory = dir_->path();
    sshOptions.LogFile = path(QStringLiteral("ssh.log"));
    // -N runs no remote command, only the forwarding. -D opens the SOCKS listener on port_. With
    // ExitOnForwardFailure, a failed bind makes ssh exit, which WaitForPort reports as ending
    // before the port opened.
    const QStringList arguments{
        // Nothing from the user's or the system's ssh configuration.
        QStringLiteral("-F"), QStringLiteral("/dev/null"),
        QStringLiteral("-N"),
        QStringLiteral("-D"), QStringLiteral("127.0.0.1:%1").arg(port_),
        QStringLiteral("-p"), QString::number(sshPort_),
        QStringLiteral("-i"), clientKey,
        QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"),
        QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
        QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
        QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes"),
        QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + path(QStringLiteral("known_hosts")),
        QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
        QStringLiteral("-o"), QStringLiteral("ControlMaster=no"),
        QStringLiteral("-o"), QStringLiteral("ControlPath=none"),
        QStringLiteral("-o"), QStringLiteral("LogLevel=ERROR"),
        CurrentUser() + QStringLiteral("@127.0.0.1"),
    };
    // The SOCKS port opens once the login has succeeded.
    if (!process_.Start(ssh, arguments, sshOptions) || !process_.WaitForPort(port_, 10000)) {
        error_ = QStringLiteral("ssh: ") + process_.LastError();
        // Without PAM, sshd turns away accounts whose password is locked ("!" in /etc/shadow).
        if (sshd_.LogText().contains(QLatin1String("account is locked")))
            error_ += QStringLiteral(" (sshd refuses the locked account %1: give it a password or run as root)")
                          .arg(CurrentUser());
        return false;
    }
    return true;
}

}  // namespace zephtest
