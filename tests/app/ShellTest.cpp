// The connection window driving a real session against a real Prosody:
// login, login errors, the reconnect countdown after the server goes away,
// password changes, certificate questions and the orderly close.
#include "Settings/ConfigXml.h"
#include "Core.h"
#include "InterimMainWindow.h"
#include "Settings/JabberProfile.h"
#include "Settings/Language.h"
#include "ProsodyServer.h"
#include "ScriptServer.h"
#include "SettingsFixture.h"
#include "StreamRecorder.h"
#include "TcpRelay.h"
#include "TestCertificates.h"
#include "TrustedServer.h"
#include "Transport/XMLSocketStream.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QSslCertificate>

#include <csignal>

using namespace zeph;
using namespace zephtest;

namespace {

// Upper bound for waiting on a login or a disconnect.
constexpr int kLoginMs = 20000;

// Registration is on so that a logged-in user may change the password.
TProsodyServer& prosody()
{
    // One server is shared by every test in the binary and started on the first call. The EXPECT
    // runs on each call, so every test that uses a server that failed to start reports it. It has
    // two accounts.
    static TProsodyServer server;
    static const bool started = [] {
        TProsodyOptions options;
        options.Registration = true;
        return StartTrusted(server, options, {{u"alice"_qs, u"wonderland"_qs}, {u"pat"_qs, u"first-secret"_qs}});
    }();
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

// Each test gets its own user data folder holding the English language file, a started core, a
// /session handler that records event names, and the connection window. OnClosed keeps a copy of
// the events seen when the window closed.
class Shell : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        ASSERT_TRUE(userData.isValid());
        SetUserDataFolder(userData.path());
        copyAsset(u"Languages/English.lng"_qs);
        // The language must be loaded before the window exists, so that the texts compared through
        // lang() resolve.
        Languages().LoadLanguageList(programFile(u"Languages"_qs));
        Languages().LoadLanguage(u"English"_qs);
        ASSERT_TRUE(core.StartCore(prefsFile()));
        // Registered before the window is created, so every session event from the first login on
        // is recorded.
        core.Session()->RegisterHandler(u"/session"_qs, [this](const QString& event, TXMLTag*) { events << event; });
        window = std::make_unique<TfrmInterimMain>(*core.Session(), core.Params());
        // Two seconds keep the countdown tests short; CountdownTextAndItsDefaultLength sets the
        // default back.
        window->SetReconnectSeconds(2);
        window->OnClosed = [this] {
            closedAfter = events;
            closed = true;
        };
        window->show();
    }

    void TearDown() override
    {
        // A test that left the window open gets an orderly quit with up to five seconds for the
        // session to close before the core stops.
        if (window && !closed) {
            window->RequestQuit();
            WaitFor([&] { return closed; }, 5000);
        }
        window.reset();
        core.StopCore();
        CloseConfig();
        SetUserDataFolder(QString());
        SettingsFixture::TearDown();
    }

    QString prefsFile() const { return QDir(userData.path()).filePath(TPrefController::kDefaultsFileName); }

    // Fills in and accepts the profile dialog, as a user would.
    void createProfile(const QString& name, quint16 port, const QString& user, const QString& password)
    {
        // The editor has to appear and be visible. Clicking Ok must close it, which clears
        // ProfileEditor, and the new profile must become the selected one.
        window->EditProfile(true);
        ASSERT_TRUE(window->ProfileEditor);
        TProfileDialog* dialog = window->ProfileEditor;
        EXPECT_TRUE(dialog->isVisible());
        dialog->Name->setText(name);
        dialog->Username->setText(user);
        dialog->Server->setText(u"localhost"_qs);
        // Server is the account's domain; Host and Port are the address actually dialled.
        dialog->Host->setText(u"127.0.0.1"_qs);
        dialog->Port->setValue(port);
        dialog->Resource->setText(u"zeph"_qs);
        dialog->Password->setText(password);
        dialog->SavePassword->setChecked(true);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        ASSERT_TRUE(WaitFor([&] { return !window->ProfileEditor; }));
        ASSERT_EQ(window->Profiles->currentText(), name);
    }

    bool loginAndWait()
    {
        // Clearing first means an earlier disconnect cannot satisfy a later waitDisconnected.
        events.clear();
        window->LoginButton->click();
        return WaitFor([&] { return window->Online; }, kLoginMs);
    }

    bool waitDisconnected()
    {
        return WaitFor([&] { return events.contains(u"/session/disconnected"_qs); }, kLoginMs);
    }

    // Expected texts are looked up in the loaded language file, so they follow its wording.
    QString lang(const char* key) const { return Lang(QString::fromLatin1(key)); }

    QTemporaryDir userData;
    TCore core;
    std::unique_ptr<TfrmInterimMain> window;
    QStringList events;
    QStringList closedAfter;
    bool closed = false;
};

TEST_F(Shell, LoginThroughTheWindowAndLogout)
{
    TProsodyServer& server = prosody();
    TDebugWindow* console = window->ShowDebugWindow();
    createProfile(u"Work"_qs, server.C2SPort(), u"alice"_qs, u"wonderland"_qs);
    // The password from the dialog appears in the window's password field.
    EXPECT_EQ(window->Password->text(), u"wonderland"_qs);

    // The profile is stored, its password not readable in the file.
    const QByteArray stored = readFile(prefsFile());
    // The file names the profile but does not hold the password in readable form.
    EXPECT_TRUE(stored.contains("Work"));
    EXPECT_FALSE(stored.contains("wonderland"));

    window->LoginButton->click();
    // While connecting, the button turns into a cancel button and the profile choice is locked.
    EXPECT_EQ(window->LoginButton->text(), lang("CancelLogin"));
    EXPECT_FALSE(window->Profiles->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return window->Online; }, kLoginMs)) << events.join(u' ').toStdString();
    // The state line is the online text followed by the full address, user@server/resource.
    EXPECT_EQ(window->State->text(), lang("StateOnline") + u"alice@localhost/zeph"_qs);
    EXPECT_EQ(OwnUserName(), u"alice"_qs);
    EXPECT_TRUE(window->LogoutButton->isEnabled());
    EXPECT_FALSE(window->LoginButton->isVisible());
    const TJabberProfile* p = core.Session()->CurrentProfile;
    ASSERT_NE(p, nullptr);
    // With Host given, that address is used as is and no SRV lookup takes place.
    EXPECT_EQ(p->ResolvedHost, u"127.0.0.1"_qs);
    EXPECT_EQ(p->ResolvedPort, server.C2SPort());
    EXPECT_FALSE(p->SRV);

    // The console shows the exchange without the authentication payload.
    const QString shown = console->Text();
    // The auth element is shown, but its payload is masked as ***.
    EXPECT_TRUE(shown.contains(u"<auth"_qs)) << shown.left(2000).toStdString();
    EXPECT_TRUE(shown.contains(u">***</auth>"_qs));
    EXPECT_TRUE(shown.contains(u"<bind"_qs));

    // A requested logout is not followed by a reconnect.
    window->LogoutButton->click();
    ASSERT_TRUE(waitDisconnected());
    EXPECT_FALSE(window->Online);
    EXPECT_EQ(window->State->text(), lang("StateOffline"));
    EXPECT_TRUE(window->LoginButton->isVisible());
    EXPECT_EQ(window->LoginButton->text(), lang("Login"));
    EXPECT_TRUE(window->Profiles->isEnabled());
    EXPECT_FALSE(window->CountdownRunning());
    events.clear();
    // 2600 ms is longer than the two-second countdown, so any reconnect would have raised
    // /session/connecting.
    Settle(2600);
    EXPECT_FALSE(events.contains(u"/session/connecting"_qs));

    // The window's bounds went into the user's own settings.
    TConfigXml config(u"alice"_qs);
    // Saved in the logged-in user's own settings, not in the shared file.
    EXPECT_GT(config.GetInt(u"main_width"_qs, 0), 0);
}

TEST_F(Shell, WrongPasswordIsForgottenAndNotRetried)
{
    createProfile(u"Typo"_qs, prosody().C2SPort(), u"alice"_qs, u"wonderlant"_qs);
    QStringList messages;
    QObject::connect(window.get(), &TfrmZeph_Base::MessageShown, window.get(),
                     [&](const QString&, const QString& text) { messages << text; });
    window->LoginButton->click();
    // Waits for the error message itself rather than for the disconnect.
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }, kLoginMs)) << events.join(u' ').toStdString();
    EXPECT_EQ(window->LastMessage.Caption, lang("LoginFailed"));
    EXPECT_EQ(window->LastMessage.Text, lang("UsernamePwdError"));
    EXPECT_EQ(window->LastMessage.Icon, QMessageBox::Critical);
    ASSERT_TRUE(waitDisconnected());
    // The rejected password is cleared from both the field and the profile, so the user must enter
    // it again.
    EXPECT_TRUE(window->Password->text().isEmpty());
    EXPECT_TRUE(core.Session()->CurrentProfile->Password().isEmpty());
    EXPECT_FALSE(window->Online);
    EXPECT_EQ(window->LoginButton->text(), lang("Login"));

    events.clear();
    Settle(3000);  // longer than the reconnect countdown
    EXPECT_FALSE(window->CountdownRunning());
    EXPECT_FALSE(events.contains(u"/session/connecting"_qs));
}

TEST_F(Shell, CountdownTextAndItsDefaultLength)
{
    // At the default length the label reads 00:00:15; after one tick it reads 00:00:14.
    window->SetReconnectSeconds(TfrmZeph_Base::kReconnectSeconds);
    window->StartCountdown();
    EXPECT_EQ(window->CountdownText(), lang("ReConnect") + u" 00:00:15"_qs);
    EXPECT_EQ(window->Countdown->text(), window->CountdownText());
    ASSERT_TRUE(WaitFor([&] { return window->CountdownText() != lang("ReConnect") + u" 00:00:15"_qs; }));
    EXPECT_EQ(window->CountdownText(), lang("ReConnect") + u" 00:00:14"_qs);
    window->StopCountdown();
    // Stopping the countdown clears the label.
    EXPECT_TRUE(window->Countdown->text().isEmpty());
}

TEST_F(Shell, AReconnectThatCannotStartGivesTheWindowBack)
{
    // Port 5222 is never dialled, because the connection type below is refused first.
    createProfile(u"Broken"_qs, 5222, u"alice"_qs, u"wonderland"_qs);
    // Selects the last profile, which is the one created above.
    core.Session()->UseProfile(core.Session()->Prefs().ProfileCount() - 1);
    core.Session()->CurrentProfile->ConnectionType = 7;  // no such transport: Connect() refuses
    window->SetReconnectSeconds(1);
    window->StartCountdown();
    EXPECT_EQ(window->LoginButton->text(), lang("CancelLogin"));
    // When the reconnect cannot start, the countdown ends and the window returns to the Login
    // state without a stream.
    ASSERT_TRUE(WaitFor([&] { return !window->CountdownRunning(); }));
    EXPECT_EQ(window->LoginButton->text(), lang("Login"));
    EXPECT_TRUE(window->Profiles->isEnabled());
    EXPECT_FALSE(core.Session()->HasStream());
}

// A server that goes away and comes back: its own, behind a relay that keeps
// the address while the server gets new ports.
class ShellServerLoss : public Shell {
protected:
    // Has its own server, so killing it leaves the shared one alone. The relay gives the profile a
    // fixed port while a restarted server gets new ports. Login completes during setup.
    void SetUp() override
    {
        Shell::SetUp();
        ASSERT_TRUE(startServer());
        ASSERT_TRUE(relay.Start());
        relay.SetTarget(server.C2SPort());
        createProfile(u"Relay"_qs, relay.Port(), u"bob"_qs, u"builder"_qs);
        ASSERT_TRUE(loginAndWait()) << events.join(u' ').toStdString();
    }

    bool startServer()
    {
        const bool ok = StartTrusted(server, {}, {{u"bob"_qs, u"builder"_qs}});
        EXPECT_TRUE(ok) << server.LastError().toStdString();
        return ok;
    }

    void killServer()
    {
        // The relay's target is cleared before the kill. SIGKILL gives the server no chance to
        // close the stream, so the client sees the connection lost rather than closed.
        relay.SetTarget(0);
        ::kill(pid_t(server.Pid()), SIGKILL);
        server.Stop();
        ASSERT_TRUE(waitDisconnected()) << events.join(u' ').toStdString();
    }

    TProsodyServer server;
    TTcpRelay relay;
};

TEST_F(ShellServerLoss, ReconnectsWhenTheServerIsBack)
{
    killServer();
    EXPECT_FALSE(window->Online);
    ASSERT_TRUE(window->CountdownRunning());
    // The two-second countdown starts as soon as the loss is detected.
    EXPECT_EQ(window->Countdown->text(), lang("ReConnect") + u" 00:00:02"_qs);
    EXPECT_EQ(window->LoginButton->text(), lang("CancelLogin"));

    // Attempts while it is down fail and the countdown starts over.
    const int before = relay.Connections();
    // A rise in relay connections while the countdown is running again means an attempt was made,
    // failed and restarted the countdown.
    ASSERT_TRUE(WaitFor([&] { return relay.Connections() > before && window->CountdownRunning(); }, 8000));

    ASSERT_TRUE(startServer());
    relay.SetTarget(server.C2SPort());
    // Thirty seconds leaves room for several countdown cycles.
    ASSERT_TRUE(WaitFor([&] { return window->Online; }, 30000)) << events.join(u' ').toStdString();
    EXPECT_FALSE(window->CountdownRunning());
    EXPECT_TRUE(window->Countdown->text().isEmpty());
}

TEST_F(ShellServerLoss, CancelDuringTheCountdown)
{
    killServer();
    ASSERT_TRUE(window->CountdownRunning());
    // Cancel stops the countdown, unlocks the controls and keeps the password.
    window->LoginButton->click();
    EXPECT_FALSE(window->CountdownRunning());
    EXPECT_EQ(window->LoginButton->text(), lang("Login"));
    EXPECT_TRUE(window->Profiles->isEnabled());
    EXPECT_TRUE(window->Password->isEnabled());
    EXPECT_EQ(window->Password->text(), u"builder"_qs);

    ASSERT_TRUE(startServer());
    relay.SetTarget(server.C2SPort());
    const int before = relay.Connections();
    Settle(3000);
    // Three seconds is longer than the countdown, and no relay connection means no reconnect is
    // running in the background.
    EXPECT_EQ(relay.Connections(), before);
    EXPECT_FALSE(window->Online);

    // Ready: the next click logs in.
    ASSERT_TRUE(loginAndWait()) << events.join(u' ').toStdString();
}

TEST_F(Shell, PasswordChangeNeedsAProtectedConnection)
{
    // Logged in with SCRAM through plain HTTP polling: the new password
    // would travel readable, so it does not leave.
    ScriptServer gateway;
    ASSERT_TRUE(gateway.StartPollingGateway(prosody().C2SPort())) << gateway.Log().toStdString();
    createProfile(u"Polling"_qs, prosody().C2SPort(), u"alice"_qs, u"wonderland"_qs);
    TPrefController& prefs = core.Session()->Prefs();
    TJabberProfile* p = prefs.FindProfile(u"Polling"_qs);
    ASSERT_NE(p, nullptr);
    // Switches the profile to the polling gateway at URL, so the stream is not protected.
    p->ConnectionType = 1;
    p->URL = QStringLiteral("http://127.0.0.1:%1/").arg(gateway.Port());
    p->Poll = 300;
    prefs.SaveProfiles();
    QString sent;
    // Records every outgoing text on /data/send, to show that no registration query leaves.
    const int dataHandler = core.Session()->RegisterDataHandler(TDataMethod{
        [&](const QString& event, TXMLTag*, const QString& text) {
            if (event == u"/data/send")
                sent += text;
        },
        {}, {}});
    ASSERT_TRUE(loginAndWait()) << events.join(u' ').toStdString();
    ASSERT_FALSE(core.Session()->StreamProtected());
    QStringList messages;
    QObject::connect(window.get(), &TfrmZeph_Base::MessageShown, window.get(),
                     [&](const QString&, const QString& text) { messages << text; });
    window->ChangePassword(u"alice"_qs, u"new-secret"_qs);
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }, 10000));
    EXPECT_EQ(window->LastMessage.Text, lang("ModPwdFailed"));
    Settle(300);
    EXPECT_FALSE(sent.contains(u"jabber:iq:register"_qs)) << sent.toStdString();
    EXPECT_EQ(core.Session()->CurrentProfile->Password(), u"wonderland"_qs);
    // Removed because the handler refers to sent, a local of this test.
    core.Session()->UnregisterHandler(dataHandler);
}

TEST_F(Shell, ExitWhileConnectedDisconnectsFirst)
{
    createProfile(u"Work"_qs, prosody().C2SPort(), u"alice"_qs, u"wonderland"_qs);
    ASSERT_TRUE(loginAndWait());
    // The quit is held back while the session disconnects; the window closes only after that.
    window->RequestQuit();
    // Refused for now: the session is asked to disconnect.
    EXPECT_FALSE(closed);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(WaitFor([&] { return closed; }, 10000));
    // closedAfter holds the events seen at close, so the disconnect happened first.
    EXPECT_TRUE(closedAfter.contains(u"/session/disconnected"_qs));
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(core.Session()->HasStream());
    EXPECT_FALSE(window->CountdownRunning());
}

TEST_F(Shell, PasswordChangeSucceedsAndFails)
{
    createProfile(u"Pat"_qs, prosody().C2SPort(), u"pat"_qs, u"first-secret"_qs);
    ASSERT_TRUE(loginAndWait());
    QStringList messages;
    QObject::connect(window.get(), &TfrmZeph_Base::MessageShown, window.get(),
                     [&](const QString&, const QString& text) { messages << text; });

    // Reads a fresh controller from the file, so it checks what was saved, not what is in memory.
    const auto storedPassword = [&] {
        TPrefController stored(prefsFile());
        stored.LoadProfiles();
        const TJabberProfile* p = stored.FindProfile(u"Pat"_qs);
        return p ? p->Password() : u"(no profile)"_qs;
    };
    ASSERT_EQ(storedPassword(), u"first-secret"_qs);

    // Refused by the server (someone else's account): nothing changes.
    window->ChangePassword(u"alice"_qs, u"stolen"_qs);
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }, 10000));
    EXPECT_EQ(window->LastMessage.Caption, lang("OperationFailed"));
    EXPECT_EQ(window->LastMessage.Text, lang("ModPwdFailed"));
    EXPECT_EQ(core.Session()->CurrentProfile->Password(), u"first-secret"_qs);
    EXPECT_EQ(storedPassword(), u"first-secret"_qs);

    messages.clear();
    window->ChangePassword(u"pat"_qs, u"second-secret"_qs);
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }, 10000));
    EXPECT_EQ(window->LastMessage.Caption, lang("OperationSucceed"));
    EXPECT_EQ(window->LastMessage.Text, lang("ModPwdSucceed"));
    EXPECT_EQ(core.Session()->CurrentProfile->Password(), u"second-secret"_qs);
    EXPECT_EQ(storedPassword(), u"second-secret"_qs);

    // The server took it: the new password logs in, and only it.
    window->Logout();
    ASSERT_TRUE(waitDisconnected());
    EXPECT_EQ(window->Password->text(), u"second-secret"_qs);
    ASSERT_TRUE(loginAndWait()) << events.join(u' ').toStdString();
    window->Logout();
    ASSERT_TRUE(waitDisconnected());
    // The old password must now be rejected.
    window->Password->setText(u"first-secret"_qs);
    messages.clear();
    window->LoginButton->click();
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }, kLoginMs));
    EXPECT_EQ(window->LastMessage.Text, lang("UsernamePwdError"));
}

TEST_F(Shell, CertificateQuestionRefusedThenAccepted)
{
    const TTestCert ca = MakeCA(u"Unknown Authority"_qs);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    TProsodyServer server;
    TProsodyOptions options;
    // The certificate comes from an unknown authority and is for another host, which gives two
    // separate certificate errors.
    options.Certificate = MakeLeaf(ca, u"wrong.example"_qs, {u"wrong.example"_qs}, now.addDays(-1), now.addDays(30));
    ASSERT_TRUE(server.Start(options)) << server.LastError().toStdString();
    ASSERT_TRUE(server.AddUser(u"frank"_qs, u"trusting"_qs));
    createProfile(u"Odd"_qs, server.C2SPort(), u"frank"_qs, u"trusting"_qs);
    // SHA-256 fingerprint as uppercase hex pairs joined by colons; the details are checked only
    // against its first 20 characters.
    const QString fingerprint = QString::fromLatin1(QSslCertificate::fromData(options.Certificate->CertPem)
                                                        .first()
                                                        .digest(QCryptographicHash::Sha256)
                                                        .toHex(':')
                                                        .toUpper());

    // Refused: no login and no reconnect that would ask again.
    window->LoginButton->click();
    ASSERT_TRUE(WaitFor([&] { return bool(window->CertificateQuestion); }, kLoginMs)) << events.join(u' ').toStdString();
    const QString details = window->CertificateQuestion->Details();
    EXPECT_TRUE(details.contains(u"wrong.example"_qs)) << details.toStdString();
    EXPECT_TRUE(details.contains(u"Unknown Authority"_qs)) << details.toStdString();
    EXPECT_TRUE(details.contains(fingerprint.left(20), Qt::CaseInsensitive)) << details.toStdString();
    EXPECT_TRUE(details.contains(u"Certificate does not match host"_qs)) << details.toStdString();
    // A refusal ends the attempt without authenticating, and within three seconds no reconnect
    // starts that would ask again.
    window->CertificateQuestion->RefuseButton->click();
    ASSERT_TRUE(waitDisconnected());
    EXPECT_FALSE(events.contains(u"/session/authenticated"_qs));
    events.clear();
    Settle(3000);
    EXPECT_FALSE(window->CountdownRunning());
    EXPECT_FALSE(events.contains(u"/session/connecting"_qs));

    // Accepted: the login goes on and the next one does not ask.
    events.clear();
    window->LoginButton->click();
    ASSERT_TRUE(WaitFor([&] { return bool(window->CertificateQuestion); }, kLoginMs));
    window->CertificateQuestion->AcceptButton->click();
    ASSERT_TRUE(WaitFor([&] { return window->Online; }, kLoginMs)) << events.join(u' ').toStdString();
    // Acceptance is stored as the fingerprint, so the next login raises no certificate error.
    EXPECT_EQ(core.Session()->CurrentProfile->AcceptedCertificate, fingerprint);
    window->Logout();
    ASSERT_TRUE(waitDisconnected());
    ASSERT_TRUE(loginAndWait());
    EXPECT_FALSE(events.contains(u"/session/sslerror"_qs));
}

TEST_F(Shell, ListenerFailureIsWrittenToTheErrorLog)
{
    core.Session()->RegisterHandler(u"/session/test"_qs,
                                    [](const QString&, TXMLTag*) { throw std::runtime_error("listener broke"); });
    // Delivery is synchronous, so the log file is already in the user data tmp folder when this
    // call returns.
    core.Session()->RaiseEvent(u"/session/test"_qs, nullptr);
    const QDir tmp(QDir(userData.path()).filePath(u"tmp"_qs));
    const QStringList logs = tmp.entryList(QDir::Files);
    ASSERT_EQ(logs.size(), 1) << logs.join(u' ').toStdString();
    const QString text = QString::fromUtf8(readFile(tmp.filePath(logs.first())));
    EXPECT_TRUE(text.contains(u"listener broke"_qs)) << text.toStdString();
}

// The real program, stopped with SIGTERM while logged in: it disconnects,
// saves the user's settings and ends normally.
TEST_F(Shell, ProgramEndsInOrderOnSigterm)
{
    // The shared server is used; the program under test gets its own data folder, profile and CA
    // file.
    TProsodyServer& server = prosody();
    // A profile written the way the program stores it, in a data folder of
    // its own.
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // Without a session bus the program keeps its key in the data folder;
    // the password is sealed with that key here.
    SecretStore::SetKeyProvider(std::make_unique<TFileSecretKeyProvider>(QDir(data.path()).filePath(u"secret.key"_qs)));
    {
        // Scoped so the profile is saved and the controller released before the program starts and
        // reads the file.
        TPrefController prefs(QDir(data.path()).filePath(TPrefController::kDefaultsFileName));
        prefs.LoadProfiles();
        TJabberProfile* p = prefs.CreateProfile(u"Sig"_qs);
        p->Username = u"alice"_qs;
        p->SetPassword(u"wonderland"_qs);
        p->SavePasswd = true;
        p->Server = u"localhost"_qs;
        p->Host = u"127.0.0.1"_qs;
        p->Port = server.C2SPort();
        p->Resource = u"sig"_qs;
        prefs.SaveProfiles();
    }
    const QString ca = QDir(data.path()).filePath(u"ca.pem"_qs);
    {
        QFile f(ca);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The program is given the test server's CA through --ca-file so that it trusts the
        // server.
        f.write(server.CA().CertPem);
    }
    QProcess zeph;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
    // Removing the bus makes the program use the file key in its data folder, the same key that
    // sealed the password above.
    env.remove(u"DBUS_SESSION_BUS_ADDRESS"_qs);
    // Enables the info output of the shell and main categories so the run can be followed in its
    // output.
    env.insert(u"QT_LOGGING_RULES"_qs, u"zeph.shell.info=true;zeph.main.info=true"_qs);
    zeph.setProcessEnvironment(env);
    zeph.setProcessChannelMode(QProcess::MergedChannels);
    zeph.start(QStringLiteral(ZEPH_BINARY),
               {u"--data-dir"_qs, data.path(), u"--ca-file"_qs, ca, u"--profile"_qs, u"Sig"_qs, u"--autologin"_qs});
    QString output;
    // Output is collected on each poll. The wait ends when the address appears or the process
    // exits, and the next assertion tells the two apart.
    ASSERT_TRUE(WaitFor([&] {
        output += QString::fromUtf8(zeph.readAll());
        return output.contains(u"alice@localhost/sig"_qs) || zeph.state() == QProcess::NotRunning;
    }, kLoginMs)) << output.toStdString();
    ASSERT_TRUE(output.contains(u"alice@localhost/sig"_qs)) << output.toStdString();

    ::kill(pid_t(zeph.processId()), SIGTERM);
    ASSERT_TRUE(zeph.waitForFinished(15000)) << output.toStdString();
    output += QString::fromUtf8(zeph.readAll());
    EXPECT_EQ(zeph.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(zeph.exitCode(), 0) << output.toStdString();
    // The checks require a disconnect, then closing, then stopped, in that order in the output.
    const qsizetype disconnected = output.indexOf(u"disconnected"_qs);
    const qsizetype closing = output.indexOf(u"closing"_qs);
    const qsizetype stopped = output.indexOf(u"stopped"_qs);
    EXPECT_GE(disconnected, 0) << output.toStdString();
    EXPECT_GT(closing, disconnected) << output.toStdString();
    EXPECT_GT(stopped, closing) << output.toStdString();

    // The window's place went into alice's own settings in that data folder.
    SetUserDataFolder(data.path());
    TConfigXml config(u"alice"_qs);
    EXPECT_GT(config.GetInt(u"main_width"_qs, 0), 0);
    SetUserDataFolder(userData.path());
}

}  // namespace
