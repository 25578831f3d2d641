#include "EjabberdServer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace zephtest {

namespace {

// ejabberdctl refuses to run the node as anyone else.
constexpr char kSystemUser[] = "ejabberd";

// Every SASL mechanism ejabberd 23.01 can offer; restricting the offer means
// disabling the others.
const QStringList& KnownMechanisms()
{
    static const QStringList mechanisms{
        QStringLiteral("PLAIN"),         QStringLiteral("DIGEST-MD5"),
        QStringLiteral("SCRAM-SHA-1"),   QStringLiteral("SCRAM-SHA-1-PLUS"),
        QStringLiteral("SCRAM-SHA-256"), QStringLiteral("SCRAM-SHA-256-PLUS"),
        QStringLiteral("SCRAM-SHA-512"), QStringLiteral("SCRAM-SHA-512-PLUS"),
        QStringLiteral("X-OAUTH2"),      QStringLiteral("ANONYMOUS"),
        QStringLiteral("EXTERNAL")};
    return mechanisms;
}

QString Yaml(const QString& text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString YesNo(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// For the ejabberdctl config, which bash sources.
QString Shell(const QString& text)
{
    QString quoted = text;
    return QLatin1Char('\'') + quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

QByteArray ReadProc(qint64 pid, const char* entry)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString CommandName(qint64 pid)
{
    return QString::fromLocal8Bit(ReadProc(pid, "comm")).trimmed();
}

// Children of this program whose command name is in `names`; `zombies`
// selects the ones that have exited but were not collected yet.
QList<qint64> OwnChildren(const QSet<QString>& names, bool zombies)
{
    QList<qint64> found;
    const qint64 self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        char state = 0;
        qint64 parent = 0;
        if (!numeric || !ReadStat(pid, &state, &parent) || parent != self)
            continue;
        if ((state == 'Z') == zombies && names.contains(CommandName(pid)))
            found += pid;
    }
    return found;
}

// epmd daemonizes, so one that a node of ours started ends up a child of
// this program (a subreaper, see ServerProcess.h) rather than of the node.
QList<qint64> OwnEpmds()
{
    return OwnChildren({QStringLiteral("epmd")}, false);
}

// Helpers of the Erlang VMs (erl_child_setup, inet_gethost) that outlived
// their parent were re-parented to this program; collect them.
void ReapOrphans()
{
    for (qint64 pid : OwnChildren({QStringLiteral("erl_child_setup"), QStringLiteral("inet_gethost"),
                                   QStringLiteral("epmd"), QStringLiteral("beam.smp"), QStringLiteral("eimp")},
                                  true))
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
}

void WaitUntilGone(const QList<qint64>& pids, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (qint64 pid : pids) {
        while (ProcessAlive(pid) && !deadline.hasExpired())
            QThread::msleep(5);
    }
}

}  // namespace

TEjabberdServer::TEjabberdServer() = default;

TEjabberdServer::~TEjabberdServer()
{
    Stop();
}

QString TEjabberdServer::ConfigFile() const
{
    return path(QStringLiteral("ejabberd.yml"));
}

QString TEjabberdServer::LogText() const
{
    return readText(QStringLiteral("logs/ejabberd.log"));
}

QString TEjabberdServer::failure(const QString& why) const
{
    QString text = why;
    const QString output = process_.LogTail(20);
    if (!output.isEmpty())
        text += QStringLiteral("\n--- ejabberdctl output ---\n") + output;
    const QString log = TailLines(LogText(), 30);
    if (!log.isEmpty())
        text += QStringLiteral("\n--- ejabberd log (tail) ---\n") + log;
    return text;
}

bool TEjabberdServer::IsRunning() const
{
    return process_.IsRunning() && ProcessAlive(beamPid_);
}

QList<qint64> TEjabberdServer::Pids() const
{
    QList<qint64> pids;
    if (const qint64 root = process_.Pid()) {
        pids += root;
        pids += DescendantPids(root);
    }
    for (qint64 epmd : epmdPids_) {
        if (!pids.contains(epmd))
            pids += epmd;
    }
    return pids;
}

bool TEjabberdServer::Start(const TEjabberdOptions& options)
{
    Stop();
    options_ = options;
    error_.clear();
    if (!chooseCertificate(options_.Domain))
        return false;
    // As with Prosody, only a port taken between FreeTcpPort() and the bind
    // is worth another try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        portTaken_ = false;
        if (startOnce())
            return true;
        Stop();
        if (!portTaken_)
            break;
    }
    return false;
}

bool TEjabberdServer::startOnce()
{
    static std::atomic<int> instances{0};
    if (FindProgram(QStringLiteral("ejabberdctl")).isEmpty()) {
        error_ = QStringLiteral("ejabberd is not installed (Debian package ejabberd)");
        return false;
    }
    if (::geteuid() == 0 && FindProgram(QStringLiteral("setpriv")).isEmpty()) {
        error_ = QStringLiteral("setpriv (util-linux) is missing");
        return false;
    }
    dir_ = MakeTempDir(QStringLiteral("zeph-ejabberd"));
    if (!dir_) {
        error_ = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    // The node name only has to be unique on this machine: the ejabberdctl
    // calls address the node by name at its own distribution port.
    node_ = QStringLiteral("ejabberd_test_%1_%2@localhost").arg(::getpid()).arg(++instances);
    cookie_ = QString::number(QRandomGenerator::system()->generate64(), 36);
    c2sPort_ = FreeTcpPort();
    distPort_ = FreeTcpPort();
    if (!c2sPort_ || !distPort_) {
        error_ = QStringLiteral("no free port");
        return false;
    }
    if (!writeFiles() || !handOver())
        return false;

    const QList<qint64> epmdsBefore = OwnEpmds();
    QStringList command = ctlCommand({QStringLiteral("foreground")});
    const QString program = command.takeFirst();
    TServerProcess::TOptions processOptions;
    processOptions.WorkingDirectory = dir_->path();
    processOptions.LogFile = path(QStringLiteral("output.log"));
    processOptions.Environment.insert(QStringLiteral("HOME"), dir_->path());
    if (!process_.Start(program, command, processOptions)) {
        error_ = failure(process_.LastError());
        return false;
    }
    // Listeners open last, once the modules are running, so the listener's
    // line in the log means the server (and ejabberdctl's access to it) is
    // ready. The port alone would not do: when another program holds it,
    // it answers while ejabberd gives up.
    const QString listening = QStringLiteral("Start accepting TCP connections at 127.0.0.1:%1 ").arg(c2sPort_);
    // The Erlang VM takes half a minute to come up on a busy two-core
    // machine; a server that fails says so in its log or exits, so the long
    // wait costs nothing when something is wrong.
    QDeadlineTimer deadline(120000);
    bool up = false;
    while (process_.IsRunning() && !deadline.hasExpired()) {
        const QString log = LogText();
        if (log.contains(listening)) {
            up = WaitForPort(c2sPort_, 5000);
            break;
        }
        if (log.contains(QLatin1String("Failed to open socket")))
            break;
        QThread::msleep(20);
    }
    for (qint64 epmd : OwnEpmds()) {
        if (!epmdsBefore.contains(epmd))
            epmdPids_ += epmd;
    }
    // Pid() is 0 once ejabberd has ended, and everything on the machine
    // descends from 0: the VM must also carry this run's node name.
    if (const qint64 root = process_.Pid()) {
        for (qint64 pid : DescendantPids(root)) {
            if (CommandName(pid) == QLatin1String("beam.smp") && ReadProc(pid, "cmdline").contains(node_.toUtf8()))
                beamPid_ = pid;
        }
    }
    ReapOrphans();
    if (!up) {
        const QString output = process_.LogText() + LogText();
        // "register/listen error: eaddrinuse" from the distribution,
        // "address already in use" from a listener.
        portTaken_ = output.contains(QLatin1String("eaddrinuse")) || output.contains(QLatin1String("already in use"));
        const QString why = process_.IsRunning() ? QStringLiteral("port %1 did not open in time").arg(c2sPort_)
                                                 : QStringLiteral("ejabberd ended");
        error_ = failure(QStringLiteral("ejabberd did not start: ") + why);
        return false;
    }
    return true;
}

bool TEjabberdServer::writeFiles()
{
    const QString spool = path(QStringLiteral("spool"));
    const QString logs = path(QStringLiteral("logs"));
    const QString serverPem = path(QStringLiteral("server.pem"));
    const auto fail = [&] {
        error_ = QStringLiteral("cannot write into %1").arg(dir_->path());
        return false;
    };
    if (!QDir().mkpath(spool) || !QDir().mkpath(logs) || !WriteFile(CAFile(), ca_.CertPem) ||
        !WriteFile(serverPem, certificate_.CertPem + certificate_.KeyPem))
        return fail();

    // Sourced by ejabberdctl, for the server and for every command. With
    // ERL_DIST_PORT the script passes "-erl_epmd_port <port> -start_epmd
    // false" to the node and to its own short-lived nodes, which then talk
    // to each other without epmd.
    const QStringList ctlConfig{
        QStringLiteral("# Sourced by ejabberdctl; written by the Zeph test harness."),
        QStringLiteral("ERLANG_NODE=%1").arg(Shell(node_)),
        QStringLiteral("ERL_DIST_PORT=%1").arg(distPort_),
        QStringLiteral("EJABBERD_BYPASS_WARNINGS=true"),
        // erl keeps its files in HOME, which must be the ejabberd user's.
        QStringLiteral("export HOME=%1").arg(Shell(dir_->path())),
        // The test program points these into its private home, where erl
        // (looking for .erlang) has no access as the ejabberd user.
        QStringLiteral("unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_RUNTIME_DIR"),
    };
    // Extra arguments for erl, read from the config folder (with backslash
    // escapes, no shell in between). The watchdog halts the node once this
    // test program is gone, crashed or killed: the VM is a grandchild behind
    // ejabberdctl and does not get the parent-death signal of ServerProcess.
    const QString watchdog =
        QStringLiteral("spawn(fun\\ W()->receive\\ after\\ 500->ok\\ end,"
                       "case\\ filelib:is_dir(\\\"/proc/%1\\\")\\ of\\ true->W();false->erlang:halt(1)\\ end\\ end)")
            .arg(::getpid());
    const QStringList vmArgs{
        QStringLiteral("# Arguments for erl, added by ejabberdctl; written by the Zeph test harness."),
        // A cookie of its own: nothing from the ejabberd user's home.
        QStringLiteral("-setcookie %1").arg(cookie_),
        QStringLiteral("-kernel inet_dist_use_interface {127,0,0,1}"),
        // No crash dumps, as in Debian's own ejabberdctl.cfg.
        QStringLiteral("-env ERL_CRASH_DUMP_BYTES 0"),
        QStringLiteral("-eval ") + watchdog,
    };
    // Name resolution without DNS; the node is at "localhost".
    const QByteArray inetrc = "{lookup,[file,native]}.\n{host,{127,0,0,1},[\"localhost\"]}.\n";

    QStringList modules{QStringLiteral("mod_roster"),  QStringLiteral("mod_disco"),   QStringLiteral("mod_private"),
                        QStringLiteral("mod_vcard"),   QStringLiteral("mod_version"), QStringLiteral("mod_ping"),
                        QStringLiteral("mod_last"),    QStringLiteral("mod_privacy"), QStringLiteral("mod_blocking"),
                        QStringLiteral("mod_caps")};
    if (options_.LegacyAuth)
        modules += QStringLiteral("mod_legacy_auth");
    if (options_.Registration)
        modules += QStringLiteral("mod_register");
    modules += options_.ExtraModules;
    modules.removeDuplicates();

    QStringList yaml{
        QStringLiteral("# One test server of the Zeph test suite. Nothing leaves 127.0.0.1."),
        QStringLiteral("hosts:"),
        QStringLiteral("  - %1").arg(Yaml(options_.Domain)),
        QStringLiteral("loglevel: info"),
        QStringLiteral("certfiles:"),
        QStringLiteral("  - %1").arg(Yaml(serverPem)),
        // Lets ejabberd check the chain of its own certificate quietly.
        QStringLiteral("ca_file: %1").arg(Yaml(CAFile())),
        QStringLiteral("auth_method: internal"),
        QStringLiteral("auth_password_format: %1").arg(options_.PlainPasswords ? QStringLiteral("plain")
                                                                              : QStringLiteral("scram")),
        QStringLiteral("default_db: mnesia"),
        // Otherwise one in-band registration per address every ten minutes.
        QStringLiteral("registration_timeout: infinity"),
        QStringLiteral("listen:"),
        QStringLiteral("  -"),
        QStringLiteral("    port: %1").arg(c2sPort_),
        QStringLiteral("    ip: \"127.0.0.1\""),
        QStringLiteral("    module: ejabberd_c2s"),
        QStringLiteral("    access: c2s"),
        QStringLiteral("    max_stanza_size: 262144"),
        QStringLiteral("    starttls: %1").arg(YesNo(options_.StartTls || options_.RequireTls)),
        QStringLiteral("    starttls_required: %1").arg(YesNo(options_.RequireTls)),
        QStringLiteral("    zlib: %1").arg(YesNo(options_.Zlib)),
        QStringLiteral("acl:"),
        QStringLiteral("  local:"),
        QStringLiteral("    user_regexp: \"\""),
        QStringLiteral("access_rules:"),
        QStringLiteral("  local:"),
        QStringLiteral("    allow: local"),
        QStringLiteral("  c2s:"),
        QStringLiteral("    allow: all"),
        QStringLiteral("  register:"),
        QStringLiteral("    allow: all"),
        QStringLiteral("api_permissions:"),
        QStringLiteral("  \"console commands\":"),
        QStringLiteral("    from:"),
        QStringLiteral("      - ejabberd_ctl"),
        QStringLiteral("    who: all"),
        QStringLiteral("    what: \"*\""),
    };
    if (!options_.SaslMechanisms.isEmpty()) {
        QStringList wanted;
        for (const QString& mechanism : options_.SaslMechanisms)
            wanted += mechanism.toUpper();
        yaml += QStringLiteral("disable_sasl_mechanisms:");
        for (const QString& mechanism : KnownMechanisms()) {
            if (!wanted.contains(mechanism))
                yaml += QStringLiteral("  - %1").arg(Yaml(mechanism));
        }
    }
    yaml += QStringLiteral("modules:");
    for (const QString& module : modules) {
        if (module == QLatin1String("mod_register"))
            yaml += QStringLiteral("  mod_register:\n    access: register");
        else
            yaml += QStringLiteral("  %1: {}").arg(module);
    }
    yaml += options_.ExtraConfig;

    if (!WriteFile(path(QStringLiteral("ejabberdctl.cfg")), (ctlConfig.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) ||
        !WriteFile(path(QStringLiteral("vm.args")), (vmArgs.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) ||
        !WriteFile(path(QStringLiteral("inetrc")), inetrc) ||
        !WriteFile(ConfigFile(), (yaml.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()))
        return fail();
    return true;
}

// The node runs as the ejabberd user, which must own everything it reads
// (the key above all) and writes (Mnesia, logs).
bool TEjabberdServer::handOver()
{
    if (::geteuid() != 0)
        return true;  // then only the ejabberd user itself can run it
    const passwd* user = ::getpwnam(kSystemUser);
    if (!user) {
        error_ = QStringLiteral("there is no %1 user; is ejabberd installed?").arg(QLatin1String(kSystemUser));
        return false;
    }
    QStringList paths{dir_->path()};
    QDirIterator it(dir_->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        paths += it.next();
    for (const QString& entry : paths) {
        if (::chown(QFile::encodeName(entry).constData(), user->pw_uid, user->pw_gid) != 0) {
            error_ = QStringLiteral("cannot hand %1 over to the %2 user").arg(entry, QLatin1String(kSystemUser));
            return false;
        }
    }
    return true;
}

QStringList TEjabberdServer::ctlCommand(const QStringList& arguments) const
{
    QStringList command;
    // ejabberdctl would switch users itself with su, one more process in
    // between and a PAM session; setpriv just execs it as that user.
    if (::geteuid() == 0) {
        command += {FindProgram(QStringLiteral("setpriv")), QStringLiteral("--reuid=%1").arg(QLatin1String(kSystemUser)),
                    QStringLiteral("--regid=%1").arg(QLatin1String(kSystemUser)), QStringLiteral("--init-groups"),
                    QStringLiteral("--pdeathsig=TERM"), QStringLiteral("--")};
    }
    command += {FindProgram(QStringLiteral("ejabberdctl")),
                QStringLiteral("--config-dir"), dir_->path(),
                QStringLiteral("--ctl-config"), path(QStringLiteral("ejabberdctl.cfg")),
                QStringLiteral("--config"), ConfigFile(),
                QStringLiteral("--spool"), path(QStringLiteral("spool")),
                QStringLiteral("--logs"), path(QStringLiteral("logs")),
                QStringLiteral("--node"), node_};
    return command + arguments;
}

bool TEjabberdServer::runCtl(const QStringList& arguments, QString* output)
{
    if (!IsRunning()) {
        error_ = QStringLiteral("ejabberd is not running");
        return false;
    }
    QStringList command = ctlCommand(arguments);
    const QString program = command.takeFirst();
    QString text;
    const bool ok = RunTool(program, command, &text, 30000, dir_->path());
    ReapOrphans();
    if (output)
        *output = text;
    if (!ok)
        error_ = QStringLiteral("ejabberdctl %1 failed: %2").arg(arguments.value(0), text.trimmed());
    return ok;
}

bool TEjabberdServer::AddUser(const QString& user, const QString& password)
{
    QString output;
    if (runCtl({QStringLiteral("register"), user, options_.Domain, password}, &output))
        return true;
    // change_password needs mod_admin_extra; starting over is as good.
    if (!output.contains(QLatin1String("already registered")))
        return false;
    return RemoveUser(user) && runCtl({QStringLiteral("register"), user, options_.Domain, password});
}

bool TEjabberdServer::RemoveUser(const QString& user)
{
    return runCtl({QStringLiteral("unregister"), user, options_.Domain});
}

void TEjabberdServer::stopProcesses()
{
    const QList<qint64> pids = Pids();
    // SIGTERM makes the VM shut ejabberd down, clients get their
    // system-shutdown stream error. The VM then takes another second to
    // wind down applications that hold nothing of interest to a test, so it
    // is killed once ejabberd reports itself stopped. ejabberdctl, a bash
    // script waiting for the VM, ends with it.
    if (beamPid_ && ProcessAlive(beamPid_)) {
        ::kill(static_cast<pid_t>(beamPid_), SIGTERM);
        QDeadlineTimer deadline(5000);
        while (ProcessAlive(beamPid_) && !deadline.hasExpired() &&
               !LogText().contains(QLatin1String("is stopped in the node")))
            QThread::msleep(10);
        ::kill(static_cast<pid_t>(beamPid_), SIGKILL);
        WaitUntilGone({beamPid_}, 2000);
    }
    process_.Stop();
    for (qint64 epmd : epmdPids_)
        ::kill(static_cast<pid_t>(epmd), SIGTERM);
    WaitUntilGone(pids, 2000);
    for (qint64 pid : pids) {
        if (ProcessAlive(pid))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    WaitUntilGone(pids, 2000);
    for (qint64 pid : pids)
        ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
    ReapOrphans();
    beamPid_ = 0;
    epmdPids_.clear();
}

void TEjabberdServer::Stop()
{
    stopProcesses();
    dir_.reset();
}

}  // namespace zephtest
