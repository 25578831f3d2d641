/*
 * Connects one TJabberSession to the main window. The constructor registers a handler for events
 * under /session. dispatch maps each known event to a virtual reaction, then passes every event on
 * to sessionEvent. Those reactions drive the hooks that a concrete window overrides. NoReconnect
 * is set by errors, logout and abort, and cleared by a login or an accepted certificate; it
 * decides whether OnDisconnected starts the one-second reconnect countdown, whose tick calls
 * StartLogin again. Closing takes two passes: closeEvent with a live stream disconnects and
 * refuses, then OnDisconnected posts kCloseAfterDisconnect so that event() closes again and the
 * close goes through.
 */
#include "ZephBase.h"

#include "Contacts/Roster.h"
#include "Contacts/XMLVCard.h"
#include "Settings/ConfigXml.h"
#include "Session/JabberIQ.h"
#include "Settings/JabberProfile.h"
#include "Settings/Language.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcShell, "zeph.shell")

namespace zeph {

// A function-local static, so the name is created on first use and shared by every caller.
// OnAuthenticated writes it, and nothing in this file clears it on disconnect.
QString& OwnUserName()
{
    static QString name;
    return name;
}

TfrmZeph_Base::TfrmZeph_Base(TJabberSession& session, TStartParams& params, QWidget* parent)
    : QWidget(parent), session_(session), params_(params)
{
    // The returned id is kept in listener_. Exactly one of closeEvent and the destructor
    // unregisters it, depending on closed_.
    listener_ = session_.RegisterHandler(
        QStringLiteral("/session"),
        TSignalMethod{[this](const QString& event, TXMLTag* element) { dispatch(event, element); },
                      QStringLiteral("TfrmZeph_Base"), QStringLiteral("SessionCallback")});
    // Negative start priorities are clamped to 0: -5 becomes 0, while 10 stays 10.
    session_.Priority = params_.Priority < 0 ? 0 : params_.Priority;
    // One timeout per second, so remaining_ counts whole seconds and the countdown text shows the
    // seconds left.
    countdown_.setInterval(1000);
    connect(&countdown_, &QTimer::timeout, this, &TfrmZeph_Base::tick);
}

TfrmZeph_Base::~TfrmZeph_Base()
{
    // Once closeEvent has run, the handler is already gone and OnClosed may have freed the core,
    // so session_ is not touched again.
    if (!closed_)
        session_.UnregisterHandler(listener_);
}

void TfrmZeph_Base::dispatch(const QString& event, TXMLTag* element)
{
    // Only these six names get a built-in reaction. Every event, these six included, still reaches
    // sessionEvent after its reaction has run.
    if (event == u"/session/authenticated")
        OnAuthenticated();
    else if (event == u"/session/autherror")
        OnAuthError();
    else if (event == u"/session/regerror")
        OnRegError();
    else if (event == u"/session/noaccount")
        OnNoAccount();
    else if (event == u"/session/disconnected")
        OnDisconnected();
    else if (event == u"/session/tlserror")
        OnTLSError();
    else if (event == u"/session/sslerror")
        NoReconnect = true;  // a certificate nobody accepted is not retried on its own
    sessionEvent(event, element);
}

void TfrmZeph_Base::showMessage(const QString& captionKey, const QString& textKey, QMessageBox::Icon icon)
{
    // Filled before the box opens, so readers of LastMessage and MessageShown listeners get the
    // translated texts of this very box.
    LastMessage = TShownMessage{Lang(captionKey), Lang(textKey), icon};
    auto* box = new QMessageBox(icon, LastMessage.Caption, LastMessage.Text, QMessageBox::Ok, this);
    // open() returns at once instead of running a nested loop. WA_DeleteOnClose frees the box when
    // it is dismissed, since no pointer to it is kept.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    Q_EMIT MessageShown(LastMessage.Caption, LastMessage.Text);
}

void TfrmZeph_Base::ShowResult(bool success, const QString& text)
{
    // The text only goes to the log. The user sees fixed password-change captions from the
    // language table, whatever the text says.
    qCInfo(lcShell) << text;
    if (success)
        showMessage(QStringLiteral("OperationSucceed"), QStringLiteral("ModPwdSucceed"), QMessageBox::Information);
    else
        showMessage(QStringLiteral("OperationFailed"), QStringLiteral("ModPwdFailed"), QMessageBox::Critical);
}

void TfrmZeph_Base::DoConnect()
{
    // Raised before the profile is resolved and before Connect, so listeners see the connecting
    // state first.
    session_.RaiseEvent(QStringLiteral("/session/connecting"), nullptr);
    // Without a profile the session connects with what it already holds. With one, a non-empty
    // Host overrides Server, the port is used as it is and SRV is switched off; for example, an
    // empty Host and Server "a.b" give ResolvedHost "a.b".
    if (TJabberProfile* p = session_.CurrentProfile) {
        p->ResolvedHost = p->Host.isEmpty() ? p->Server : p->Host;
        p->ResolvedPort = p->Port;
        p->SRV = false;
    }
    session_.Connect();
}

void TfrmZeph_Base::CancelConnect()
{
    // Without a stream there is nothing to cancel, and Disconnect is not called.
    if (session_.HasStream())
        session_.Disconnect();
}

void TfrmZeph_Base::StartLogin()
{
    // A manual login first stops any pending countdown, so the countdown cannot fire a second
    // connect.
    StopCountdown();
    setLoginCaption(Lang(QStringLiteral("CancelLogin")));
    DoConnect();
}

void TfrmZeph_Base::AbortLogin()
{
    // Set before cancelling, so the disconnect that follows does not start the countdown again.
    NoReconnect = true;
    StopCountdown();
    setLoginCaption(Lang(QStringLiteral("Login")));
    CancelConnect();
}

void TfrmZeph_Base::Logout()
{
    NoReconnect = true;
    if (session_.HasStream())
        session_.Disconnect();
    // The cached vCards are dropped on every logout, whether or not a stream existed.
    VCardCache().Clear();
}

void TfrmZeph_Base::OnAuthenticated()
{
    // A successful login turns automatic reconnect back on after an error or abort had turned it
    // off.
    NoReconnect = false;
    Online = true;
    OwnUserName() = session_.Username();
    // Per-user settings: the main window's place.
    CloseConfig();
    // If opening the user's config throws, only a warning is logged and the login carries on.
    try {
        OpenConfig(session_.Username());
    } catch (const std::exception& e) {
        qCWarning(lcShell) << e.what();
    }
    const int left = ConfigGetInt(QStringLiteral("main_left"), 0);
    const int top = ConfigGetInt(QStringLiteral("main_top"), 0);
    const int width = ConfigGetInt(QStringLiteral("main_width"), 0);
    const int height = ConfigGetInt(QStringLiteral("main_height"), 0);
    // A stored size of 0 by 0 (the defaults when nothing is saved) keeps the current geometry; a
    // stored 800 by 600 applies left and top as they were saved.
    if (width + height > 0)
        setGeometry(left, top, width, height);
    session_.Prefs().SaveProfiles();
    buildLoggedIn();
    session_.Roster().Fetch();
    session_.SendOwnPresence(QString(), QStringLiteral("online"), 1);
    qCInfo(lcShell) << "logged in as" << session_.OwnFullAddress();
    Q_EMIT Authenticated();
}

void TfrmZeph_Base::OnAuthError()
{
    // The rejected password is cleared from the profile. NoReconnect keeps the disconnect that
    // follows from starting the countdown.
    if (session_.CurrentProfile)
        session_.CurrentProfile->SetPassword(QString());
    NoReconnect = true;
    CancelConnect();
    showMessage(QStringLiteral("LoginFailed"), QStringLiteral("UsernamePwdError"), QMessageBox::Critical);
    giveLoginInputsBack();
}

void TfrmZeph_Base::OnRegError()
{
    NoReconnect = true;
    showMessage(QStringLiteral("Error"), QStringLiteral("RegError"), QMessageBox::Critical);
    CancelConnect();
}

void TfrmZeph_Base::OnNoAccount()
{
    // Unlike the other errors, this one leaves NoReconnect as it is and does not cancel the
    // connection.
    showMessage(QStringLiteral("LoginFailed"), QStringLiteral("NoAccount"), QMessageBox::Critical);
    giveLoginInputsBack();
}

void TfrmZeph_Base::OnTLSError()
{
    NoReconnect = true;
    showMessage(QStringLiteral("Error"), QStringLiteral("TLSError"), QMessageBox::Critical);
    CancelConnect();
    giveLoginInputsBack();
}

void TfrmZeph_Base::OnDisconnected()
{
    qCInfo(lcShell) << "disconnected";
    Online = false;
    tearDownLoggedIn();
    // The geometry is saved only while a per-user config is open, such as the one OnAuthenticated
    // opened, under the same keys it reads back.
    if (CurrentConfig()) {
        const QRect bounds = geometry();
        ConfigSetInt(QStringLiteral("main_left"), bounds.left());
        ConfigSetInt(QStringLiteral("main_top"), bounds.top());
        ConfigSetInt(QStringLiteral("main_width"), bounds.width());
        ConfigSetInt(QStringLiteral("main_height"), bounds.height());
        CloseConfig();
    }
    setLoginCaption(Lang(QStringLiteral("Login")));
    giveLoginInputsBack();
    // No countdown after an error, logout or abort (NoReconnect), nor while closing. A pending
    // close is posted instead, so it runs after the current handlers return.
    if (!NoReconnect && !ClosingMark)
        StartCountdown();
    Q_EMIT Disconnected();
    if (ClosingMark)
        QCoreApplication::postEvent(this, new QEvent(kCloseAfterDisconnect));
}

void TfrmZeph_Base::StartCountdown()
{
    // A running countdown is left alone, so repeated disconnect events do not restart it.
    if (countdown_.isActive())
        return;
    setLoginCaption(Lang(QStringLiteral("CancelLogin")));
    // The seconds are zero-padded to at least two digits. With the default 15 the text ends in "
    // 00:00:15"; 100 or more shows three digits.
    remaining_ = reconnectSeconds_;
    countdownText_ = Lang(QStringLiteral("ReConnect")) + QStringLiteral(" 00:00:%1").arg(remaining_, 2, 10, QChar(u'0'));
    countdown_.start();
    countdownChanged();
}

void TfrmZeph_Base::StopCountdown()
{
    countdown_.stop();
    countdownText_.clear();
    countdownChanged();
}

void TfrmZeph_Base::tick()
{
    // The first timeout brings 15 down to 14, and the 15th reaches 0 and starts the login. A
    // reconnectSeconds_ of 0 or less goes below zero on the first tick and also logs in.
    --remaining_;
    if (remaining_ > 0) {
        countdownText_ =
            Lang(QStringLiteral("ReConnect")) + QStringLiteral(" 00:00:%1").arg(remaining_, 2, 10, QChar(u'0'));
        countdownChanged();
        return;
    }
    StopCountdown();
    try {
        StartLogin();
    } catch (const std::exception& e) {
        // No session came up, so nothing will bring the countdown back: give the window back.
        qCWarning(lcShell) << "reconnect failed:" << e.what();
        loginDidNotStart();
    }
}

void TfrmZeph_Base::ChangePassword(const QString& user, const QString& password)
{
    // The new password travels readable, like a login with PLAIN.
    const TJabberProfile* profile = session_.CurrentProfile;
    // Refused before anything is sent, unless the stream uses TLS or the profile allows plain
    // authentication.
    if (!session_.StreamProtected() && !(profile && profile->AllowPlainAuth)) {
        ShowResult(false, QStringLiteral("Password change withheld: the connection is not protected by TLS."));
        return;
    }
    // Kept in a member because the reply callback writes it into the profile. A second change sent
    // before the reply arrives overwrites it.
    newPassword_ = password;
    TJabberIQ* iq = TJabberIQ::Create(session_, 120, [this](const QString& event, TXMLTag* packet) {
        // Only an "xml" event whose packet has type "result" counts as success. Any other event, a
        // missing packet or another type reports failure.
        if (event == u"xml" && packet && packet->GetAttribute(u"type") == u"result") {
            if (session_.CurrentProfile) {
                session_.CurrentProfile->SetPassword(newPassword_);
                session_.Prefs().SaveProfiles();
            }
            ShowResult(true, QStringLiteral("Password changed."));
        } else {
            ShowResult(false, QStringLiteral("Error changing password."));
        }
    });
    iq->RequestType = QStringLiteral("set");
    iq->QueryNamespace = QStringLiteral("jabber:iq:register");
    // Sent to the profile's server, or to the session's server when no profile is selected.
    iq->Addressee = session_.CurrentProfile ? session_.CurrentProfile->Server : session_.Server();
    iq->QueryElement()->AddTextChild(QStringLiteral("username"), user);
    iq->QueryElement()->AddTextChild(QStringLiteral("password"), password);
    iq->Submit();
}

void TfrmZeph_Base::AnswerCertificate(bool accept)
{
    // Without a pending certificate the answer is ignored, so a late or repeated answer does
    // nothing.
    if (!session_.CertificatePending())
        return;
    if (accept) {
        // Remembered in the profile, so a reconnect does not ask again.
        NoReconnect = false;
        session_.AcceptCertificate();
    } else {
        // NoReconnect is not changed here. It stays as the sslerror event in dispatch set it, so
        // no retry follows a refusal.
        session_.RefuseCertificate();
    }
}

void TfrmZeph_Base::loginDidNotStart()
{
    setLoginCaption(Lang(QStringLiteral("Login")));
    giveLoginInputsBack();
}

void TfrmZeph_Base::RequestQuit()
{
    // Quitting is only set here. The close itself follows closeEvent's two-pass path.
    Quitting = true;
    close();
}

void TfrmZeph_Base::closeEvent(QCloseEvent* event)
{
    // Once closed, the core (and with it the session) may already be gone.
    if (closed_) {
        event->accept();
        return;
    }
    // Disconnect first; the close comes back once the session is down.
    if (session_.HasStream() && !ClosingMark) {
        ClosingMark = true;
        StopCountdown();
        session_.Disconnect();
        event->ignore();
        return;
    }
    StopCountdown();
    if (!closed_) {
        closed_ = true;
        qCInfo(lcShell) << "closing";
        // OnClosed may free the core and with it the session, so the handler is unregistered
        // before it runs.
        session_.UnregisterHandler(listener_);
        if (OnClosed)
            OnClosed();
    }
    event->accept();
}

bool TfrmZeph_Base::event(QEvent* event)
{
    // Posted by OnDisconnected while closing. close() re-enters closeEvent, which now finds
    // ClosingMark set and completes the close.
    if (event->type() == kCloseAfterDisconnect) {
        close();
        return true;
    }
    return QWidget::event(event);
}

}  // namespace zeph
