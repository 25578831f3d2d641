// The main window's base: turns the user's login into a session connection
// and the session's events into the shell's reactions (logged-in window,
// messages, logout, the reconnect countdown, the orderly close).
#pragma once

#include "Session/Session.h"
#include "StartParams.h"

#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace zeph {

// The own user name once logged in, for the other windows.
QString& OwnUserName();

class TfrmZeph_Base : public QWidget {
    Q_OBJECT
public:
    // Posted to itself to close after the session has disconnected.
    static constexpr QEvent::Type kCloseAfterDisconnect = QEvent::Type(1124);
    static constexpr int kReconnectSeconds = 15;

    TfrmZeph_Base(TJabberSession& session, TStartParams& params, QWidget* parent = nullptr);
    ~TfrmZeph_Base() override;

    virtual void ShowResult(bool success, const QString& text);
    virtual void OnAuthenticated();
    virtual void OnAuthError();
    virtual void OnRegError();
    virtual void OnNoAccount();
    virtual void OnDisconnected();
    virtual void OnTLSError();
    virtual void DoConnect();
    virtual void CancelConnect();

    void StartLogin();
    void AbortLogin();
    void Logout();
    void ChangePassword(const QString& user, const QString& password);
    // The user's answer to a server certificate that failed the checks.
    void AnswerCertificate(bool accept);
    // The exit command: a close that really closes.
    void RequestQuit();

    bool NoReconnect = false;
    bool Online = false;
    bool Quitting = false;
    bool ClosingMark = false;

    // The reconnect countdown.
    void StartCountdown();
    void StopCountdown();
    bool CountdownRunning() const { return countdown_.isActive(); }
    QString CountdownText() const { return countdownText_; }
    void SetReconnectSeconds(int seconds) { reconnectSeconds_ = seconds; }

    // What the last message box said.
    struct TShownMessage {
        QString Caption;
        QString Text;
        QMessageBox::Icon Icon = QMessageBox::NoIcon;
    };
    TShownMessage LastMessage;

    // Runs when the close is accepted (the program frees its core there).
    std::function<void()> OnClosed;

    TJabberSession& Session() { return session_; }

Q_SIGNALS:
    void Authenticated();
    void Disconnected();
    void MessageShown(const QString& caption, const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

    // Message box with texts from the language table, without blocking.
    void showMessage(const QString& captionKey, const QString& textKey, QMessageBox::Icon icon);
    // A login that could not even start: the window is ready for the next try.
    void loginDidNotStart();
    // Hooks for the concrete window.
    virtual void setLoginCaption(const QString& caption) { Q_UNUSED(caption); }
    virtual void giveLoginInputsBack() {}
    virtual void buildLoggedIn() {}
    virtual void tearDownLoggedIn() {}
    virtual void countdownChanged() {}
    // The window is closing for good and the core may go right after: let go
    // of the session and the core's objects.
    virtual void detachFromCore() {}
    virtual void sessionEvent(const QString& event, TXMLTag* element)
    {
        Q_UNUSED(event);
        Q_UNUSED(element);
    }

private:
    void dispatch(const QString& event, TXMLTag* element);
    void tick();

    TJabberSession& session_;
    TStartParams& params_;
    int listener_ = -1;
    QTimer countdown_;
    int remaining_ = 0;
    int reconnectSeconds_ = kReconnectSeconds;
    QString countdownText_;
    QString newPassword_;
    bool closed_ = false;
};

}  // namespace zeph
