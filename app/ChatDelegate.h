// The interim user interface of messaging, until the skinned chat windows
// exist: one window per conversation with the HTML chat view, an input line,
// Send and History; error boxes, the invalid-contact notice and the
// HTTP-authentication question.
#pragma once

#include "ChatControl/ChatLog.h"
#include "ChatControl/TransferHtml.h"
#include "Messaging/GUIFactory.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

class QLineEdit;
class QPushButton;

namespace zeph {

class TChatController;
class TIdleClock;
class TJabberMessage;
class TJabberSession;
class TWebChatControl;

// One conversation: what arrives and what the user sends, through the chat
// template, and the conversation's log when the window closes.
class TInterimChatWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxSendChars = 10000;

    // Attaches to the chat (taking a reference) and shows what waited.
    TInterimChatWindow(TJabberSession& session, TChatController& chat, const QString& name, QWidget* parent = nullptr);
    // Finishes the conversation and detaches, releasing the chat.
    ~TInterimChatWindow() override;

    TChatController& Chat() const { return chat_; }
    QString PeerName() const { return name_; }
    // Sends the text (its first 10,000 characters, trimmed) and shows it.
    void Send(const QString& text);
    // Lets go of the chat before the session goes (the window may live on).
    void Detach();
    // Appends the conversation to the peer's log, once, when anything was
    // shown; false when that write failed.
    bool FinishConversation();
    // The peer's log in the history window; null when there is none yet.
    QWidget* ShowHistory();
    // A click on a transfer link of the view. No transfer is known to this
    // window yet, so every click is refused with a note in the log; false.
    bool TransferAction(int id, TTransferAction action);

    TWebChatControl* View;
    QLineEdit* Input;
    QPushButton* SendButton;
    QPushButton* HistoryButton;

Q_SIGNALS:
    // A message went into the view.
    void MessageShown(bool outgoing);
    // A message of ours came back undelivered; its notice is in the view.
    void Bounced(const QString& reason);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void showMessage(const TXMLTag& message);
    void display(const TJabberMessage& message, const QString& html);

    TJabberSession& session_;
    TChatController& chat_;
    QString name_;
    TChatLog log_;
    bool attached_ = true;
    bool finished_ = false;
};

class TInterimChatDelegate : public QObject, public TDelegateGUI {
    Q_OBJECT
public:
    // `parent` owns the boxes shown, not the delegate.
    TInterimChatDelegate(TJabberSession& session, TGUIFactory& factory, QWidget* parent);
    // Closes the chat windows (their conversations go to the logs) and
    // leaves the factory without a delegate.
    ~TInterimChatDelegate() override;

    void OpenChat(const QString& bare, const QString& resource, const QString& displayName) override;
    void ShowError(const QString& text) override;
    void ShowInvalidContact(const QString& address) override;
    void AskConfirmation(const TConfirmRequest& request, std::function<void(bool accepted)> answer) override;

    TInterimChatWindow* FindWindow(const QString& bare) const;
    std::vector<TInterimChatWindow*> Windows() const;

Q_SIGNALS:
    void ChatOpened(TInterimChatWindow* window);

private:
    TJabberSession& session_;
    TGUIFactory& factory_;
    QPointer<QWidget> parent_;
    std::vector<QPointer<TInterimChatWindow>> windows_;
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
