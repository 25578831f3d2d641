// The interim user interface of messaging, until the skinned chat windows
// exist: conversations as plain-text message lists, error boxes, the
// invalid-contact notice and the HTTP-authentication question.
#pragma once

#include "Messaging/GUIFactory.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

class QLineEdit;
class QPlainTextEdit;

namespace zeph {

class TChatController;
class TIdleClock;
class TJabberSession;

// One conversation: what arrives, as plain text, and a line to answer.
class TPlainChatWindow : public QWidget {
    Q_OBJECT
public:
    // Attaches to the chat (taking a reference) and shows what waited.
    TPlainChatWindow(TJabberSession& session, TChatController& chat, const QString& name, QWidget* parent = nullptr);
    // Detaches, releasing the chat.
    ~TPlainChatWindow() override;

    TChatController& Chat() const { return chat_; }
    QString Text() const;
    void Send(const QString& text);
    // Lets go of the chat before the session goes (the window may live on).
    void Detach();

    QPlainTextEdit* View;
    QLineEdit* Input;

private:
    void showMessage(const TXMLTag& message);

    TJabberSession& session_;
    TChatController& chat_;
    QString name_;
    bool attached_ = true;
};

class TInterimChatDelegate : public QObject, public TDelegateGUI {
    Q_OBJECT
public:
    // `parent` owns the boxes shown, not the delegate.
    TInterimChatDelegate(TJabberSession& session, TGUIFactory& factory, QWidget* parent);
    // Closes the chat windows and leaves the factory without a delegate.
    ~TInterimChatDelegate() override;

    void OpenChat(const QString& bare, const QString& resource, const QString& displayName) override;
    void ShowError(const QString& text) override;
    void ShowInvalidContact(const QString& address) override;
    void AskConfirmation(const TConfirmRequest& request, std::function<void(bool accepted)> answer) override;

    TPlainChatWindow* FindWindow(const QString& bare) const;
    std::vector<TPlainChatWindow*> Windows() const;

private:
    TJabberSession& session_;
    TGUIFactory& factory_;
    QPointer<QWidget> parent_;
    std::vector<QPointer<TPlainChatWindow>> windows_;
};

// Counts every key press and mouse click in the program as the user's
// activity.
class TIdleWatcher : public QObject {
    Q_OBJECT
public:
    explicit TIdleWatcher(TIdleClock& clock, QObject* parent = nullptr) : QObject(parent), clock_(clock) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TIdleClock& clock_;
};

}  // namespace zeph
