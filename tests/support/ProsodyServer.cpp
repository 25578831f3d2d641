/*
 * Sets up and runs a private Prosody for tests. Start picks the certificate and calls startOnce.
 * startOnce makes a fresh temporary folder and draws free ports, has writeConfig write the CA,
 * certificate, key and a Lua config there, then launches prosody and waits for each of its
 * listening ports. If another program takes a port between picking it and prosody binding it,
 * Start retries with new ports, up to three tries. runCtl runs prosodyctl against the same config
 * to change accounts, and LastError joins the stored message with the tails of prosody's output
 * and log.
 */
#include "ProsodyServer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace zephtest {

namespace {

// Prosody's config is Lua; decimal escapes keep any byte safe inside quotes.
QString Lua(const QString& text)
{
    // Each UTF-8 byte outside printable ASCII, and each quote or backslash, becomes a three-digit
    // decimal escape, so the result is always one Lua string literal: the text a"b becomes
    // "a\034b", and a newline becomes \010.
    QString quoted = QStringLiteral("\"");
    for (const char c : text.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\')
            quoted += QLatin1Char(c);
        else
            quoted += QStringLiteral("\\%1").arg(byte, 3, 10, QLatin1Char('0'));
    }
    return quoted + QLatin1Char('"');
}

QString LuaList(const QStringList& items)
{
    QStringList quoted;
    for (const QString& item : items)
        quoted += Lua(item);
    return QStringLiteral("{ ") + quoted.join(QStringLiteral(", ")) + QStringLiteral(" }");
}

QString Ports(quint16 port)
{
    // Port 0 stands for no listener and gives an empty table, so prosody opens nothing for that
    // service; 40000 gives { 40000 }.
    return port ? QStringLiteral("{ %1 }").arg(port) : QStringLiteral("{ }");
}

}  // namespace

TProsodyServer::TProsodyServer() = default;

TProsodyServer::~TProsodyServer()
{
    Stop();
}

QString TProsodyServer::DataDir() const
{
    return path(QStringLiteral("data"));
}

QString TProsodyServer::ConfigFile() const
{
    // Prosody picks the config parser by the file's extension.
    return path(QStringLiteral("prosody.cfg.lua"));
}

QString TProsodyServer::LogText() const
{
    return readText(QStringLiteral("prosody.log"));
}

QString TProsodyServer::LastError() const
{
    // The stored message comes first, then up to 15 lines of process output and 30 lines of
    // prosody's log, each under its heading and only when not empty.
    QString text = error_;
    const QString output = process_.LogTail(15);
    if (!output.isEmpty())
        text += QStringLiteral("\n--- prosody output ---\n") + output;
    const QString log = TailLines(LogText(), 30);
    if (!log.isEmpty())
        text += QStringLiteral("\n--- prosody log (tail) ---\n") + log;
    return text;
}

bool TProsodyServer::IsRunning() const
{
    return process_.IsRunning();
}

bool TProsodyServer::Start(const TProsodyOptions& options)
{
    // Stopping first lets one object be restarted with new options; error_ is cleared so that
    // LastError reports only this run.
    Stop();
    options_ = options;
    error_.clear();
    if (!chooseCertificate(options_.Domain, options_.Certificate))
        return false;
    // The only failure worth a second try is a port taken by someone else
    // between FreeTcpPort() and prosody binding it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        portTaken_ = false;
        if (startOnce())
            return true;
        process_.Stop();
        // Any other failure ends the loop, since a retry would meet the same cause; with
        // portTaken_ set, the next pass gets a new folder and new ports.
        if (!portTaken_)
            break;
    }
    return false;
}

bool TProsodyServer::startOnce()
{
    // Each attempt gets its own folder, so the data, accounts and logs of an earlier run never
    // reach this one.
    dir_ = MakeTempDir(QStringLiteral("zeph-prosody"));
    if (!dir_) {
        error_ = QStringLiteral("cannot create a temporary folder");
        return false;
    }
    c2sPort_ = FreeTcpPort();
    directTlsPort_ = FreeTcpPort();
    httpPort_ = FreeTcpPort();
    // The component port is drawn even though prosody opens it only when ExtraSections declares an
    // external component, which is why the wait loop below leaves it out.
    componentPort_ = FreeTcpPort();
    // 0 means no SOCKS5 proxy: Ports() then writes an empty list and the wait loop skips it.
    proxy65Port_ = options_.Proxy65 ? FreeTcpPort() : 0;
    if (!writeConfig())
        return false;

    const QString program = FindProgram(QStringLiteral("prosody"));
    if (program.isEmpty()) {
        error_ = QStringLiteral("prosody is not installed");
        return false;
    }
    TServerProcess::TOptions processOptions;
    processOptions.WorkingDirectory = dir_->path();
    processOptions.LogFile = path(QStringLiteral("output.log"));
    // -F keeps prosody in the foreground, so the tracked process is prosody itself.
    if (!process_.Start(program, {QStringLiteral("--config"), ConfigFile(), QStringLiteral("-F")}, processOptions)) {
        error_ = process_.LastError();
        return false;
    }
    // Listeners are opened while the modules load, before the main loop
    // runs; a connection accepted then is served once everything is up.
    QDeadlineTimer deadline(15000);
    // The component port only opens once an external component is declared.
    for (quint16 port : {c2sPort_, directTlsPort_, httpPort_, proxy65Port_}) {
        // A single 15-second budget covers all the ports together: if the first takes 10 seconds,
        // the others share the remaining 5.
        if (port && !process_.WaitForPort(port, static_cast<int>(deadline.remainingTime()))) {
            error_ = QStringLiteral("prosody did not start: ") + process_.LastError();
            return false;
        }
    }
    // Prosody keeps running when a port cannot be bound; then the port that
    // answered belongs to another program.
    if (LogText().contains(QLatin1String("Failed to open server port"))) {
        error_ = QStringLiteral("prosody could not bind one of its ports");
        // This is the only failure that makes Start try again.
        portTaken_ = true;
        return false;
    }
    return true;
}

bool TProsodyServer::writeConfig()
{
    const QString certFile = path(QStringLiteral("tls/server.crt"));
    const QString keyFile = path(QStringLiteral("tls/server.key"));
    // The CA, certificate and key come from ca_ and certificate_, which chooseCertificate set in
    // Start; they are written before the config so every file the config names already exists when
    // prosody reads it.
    if (!WriteFile(CAFile(), ca_.CertPem) || !WriteFile(certFile, certificate_.CertPem) ||
        !WriteFile(keyFile, certificate_.KeyPem) || !QDir().mkpath(DataDir())) {
        error_ = QStringLiteral("cannot write into %1").arg(dir_->path());
        return false;
    }

    QStringList modules{QStringLiteral("roster"),  QStringLiteral("saslauth"), QStringLiteral("tls"),
                        QStringLiteral("disco"),   QStringLiteral("carbons"),  QStringLiteral("pep"),
                        QStringLiteral("private"), QStringLiteral("blocklist"), QStringLiteral("vcard"),
                        QStringLiteral("version"), QStringLiteral("uptime"),   QStringLiteral("time"),
                        QStringLiteral("ping"),    QStringLiteral("bosh")};
    if (options_.Registration)
        modules += QStringLiteral("register");
    if (options_.LegacyAuth)
        modules += QStringLiteral("legacyauth");
    modules += options_.ExtraModules;
    // removeDuplicates keeps the first occurrence, so an ExtraModules entry that names a default
    // module is not listed twice.
    modules.removeDuplicates();

    const auto yesNo = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    // Every path and domain goes through Lua(), so folders that contain quotes or non-ASCII
    // characters still parse.
    QStringList lines{
        QStringLiteral("-- One test server of the Zeph test suite. Nothing leaves 127.0.0.1."),
        // Without it prosody refuses to run as root and waits forever.
        QStringLiteral("run_as_root = true"),
        QStringLiteral("pidfile = %1").arg(Lua(path(QStringLiteral("prosody.pid")))),
        QStringLiteral("data_path = %1").arg(Lua(DataDir())),
        QStringLiteral("certificates = %1").arg(Lua(path(QStringLiteral("tls")))),
        QStringLiteral("log = { { levels = { min = \"debug\" }, to = \"file\", filename = %1 } }")
            .arg(Lua(path(QStringLiteral("prosody.log")))),
        QStringLiteral("interfaces = { \"127.0.0.1\" }"),
        // Components and other "private" services otherwise also listen on ::1.
        QStringLiteral("local_interfaces = { \"127.0.0.1\" }"),
        QStringLiteral("c2s_ports = %1").arg(Ports(c2sPort_)),
        QStringLiteral("c2s_direct_tls_ports = %1").arg(Ports(directTlsPort_)),
        QStringLiteral("legacy_ssl_ports = { }"),
        QStringLiteral("s2s_ports = { }"),
        QStringLiteral("component_ports = %1").arg(Ports(componentPort_)),
        QStringLiteral("http_ports = %1").arg(Ports(httpPort_)),
        QStringLiteral("https_ports = { }"),
        QStringLiteral("proxy65_ports = %1").arg(Ports(proxy65Port_)),
        QStringLiteral("http_default_host = %1").arg(Lua(options_.Domain)),
        // On SIGTERM prosody closes every stream and waits for the clients to
        // close theirs, by default for up to five seconds.
        QStringLiteral("network_settings = { shutdown_deadline = 0.2 }"),
        QStringLiteral("modules_disabled = { \"s2s\" }"),
        QStringLiteral("modules_enabled = %1").arg(LuaList(modules)),
        QStringLiteral("authentication = %1").arg(Lua(options_.Authentication)),
        QStringLiteral("storage = \"internal\""),
        QStringLiteral("c2s_require_encryption = %1").arg(yesNo(options_.RequireEncryption)),
        QStringLiteral("allow_unencrypted_plain_auth = %1").arg(yesNo(options_.AllowUnencryptedPlain)),
        QStringLiteral("allow_registration = %1").arg(yesNo(options_.Registration)),
        QStringLiteral("min_seconds_between_registrations = 0"),
        QStringLiteral("ssl = { certificate = %1; key = %2 }").arg(Lua(certFile), Lua(keyFile)),
    };
    // Extra lines land before the first VirtualHost, where Prosody still reads settings as global.
    lines += options_.ExtraConfigLines;
    lines += QStringLiteral("VirtualHost %1").arg(Lua(options_.Domain));
    if (options_.Muc)
        lines += QStringLiteral("Component %1 \"muc\"").arg(Lua(MucDomain()));
    if (options_.Proxy65) {
        lines += QStringLiteral("Component %1 \"proxy65\"").arg(Lua(Proxy65Domain()));
        lines += QStringLiteral("    proxy65_address = \"127.0.0.1\"");
    }
    // ExtraSections come last, so their own VirtualHost or Component headers cannot capture the
    // built-in settings above.
    lines += options_.ExtraSections;
    if (!WriteFile(ConfigFile(), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8())) {
        error_ = QStringLiteral("cannot write %1").arg(ConfigFile());
        return false;
    }
    return true;
}

bool TProsodyServer::runCtl(const QStringList& arguments)
{
    // Account changes are refused while prosody is stopped; the restart test relies on this.
    if (!IsRunning()) {
        error_ = QStringLiteral("prosody is not running");
        return false;
    }
    const QString program = FindProgram(QStringLiteral("prosodyctl"));
    if (program.isEmpty()) {
        error_ = QStringLiteral("prosodyctl is not installed");
        return false;
    }
    QString output;
    // The output is kept for the error message, in which the first argument names the subcommand,
    // for example "prosodyctl register failed: …".
    if (!RunTool(program, QStringList{QStringLiteral("--config"), ConfigFile()} + arguments, &output, 20000,
                 dir_->path())) {
        error_ = QStringLiteral("prosodyctl %1 failed: %2").arg(arguments.value(0), output.trimmed());
        return false;
    }
    return true;
}

bool TProsodyServer::AddUser(const QString& user, const QString& password)
{
    // prosodyctl applies the same nodeprep and SASLprep as the server, and
    // at ~60 ms a call it is not worth writing the account files by hand.
    return runCtl({QStringLiteral("register"), user, options_.Domain, password});
}

bool TProsodyServer::RemoveUser(const QString& user)
{
    // deluser takes a full JID, whereas register above takes the user and the domain separately.
    return runCtl({QStringLiteral("deluser"), user + QLatin1Char('@') + options_.Domain});
}

void TProsodyServer::Stop()
{
    process_.Stop();
}

}  // namespace zephtest
