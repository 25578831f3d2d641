// Turns the protocol's requests to the user interface ("/session/gui/...")
// into actions: chat windows, events for messages shown outside a chat,
// error boxes, the invalid-contact window. The windows themselves sit
// behind TDelegateGUI, which the program implements.
#pragma once

#include "Messaging/JabberEvent.h"
#include "XML/XMLTag.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>

namespace zeph {

class TJabberSession;
class TNotifyController;

// A request for HTTP authentication (XEP-0070), each field one line of
// plain text.
struct TConfirmRequest {
    QString Requester;
    QString Method;
    QString Url;
    QString Id;
};

class TDelegateGUI {
public:
    virtual ~TDelegateGUI() = default;
    // Opens the chat window for this partner, or shows it again; the window
    // attaches to the chat (TJabberChatList::FindChat, else AddChat) and
    // takes its queue.
    virtual void OpenChat(const QString& bare, const QString& resource, const QString& displayName) = 0;
    virtual void ShowError(const QString& text) = 0;
    // A roster contact whose presence failed: the address is not valid.
    virtual void ShowInvalidContact(const QString& address) = 0;
    // Asks without blocking; `answer(true)` only for OK. The question shows
    // its fields as plain text.
    virtual void AskConfirmation(const TConfirmRequest& request, std::function<void(bool accepted)> answer) = 0;
};

class TGUIFactory {
public:
    // Events shown and not yet opened, oldest dropped first beyond this.
    static constexpr int kMaxEvents = 500;
    // ... and beyond this many bytes of the messages they keep.
    static constexpr qsizetype kMaxEventBytes = 64 * 1024 * 1024;

    explicit TGUIFactory(TJabberSession& session, TNotifyController* notify = nullptr);
    ~TGUIFactory();
    TGUIFactory(const TGUIFactory&) = delete;
    TGUIFactory& operator=(const TGUIFactory&) = delete;

    // Registers for "/session/gui/...".
    void SetSession();
    void SetDelegate(TDelegateGUI* delegate) { delegate_ = delegate; }
    void SetNotifyController(TNotifyController* notify) { notify_ = notify; }
    TDelegateGUI* Delegate() const { return delegate_; }

    // The blocked addresses: the per-user "blockers" setting itself, which
    // "/session/block" and "/session/unblock" announce changes of. A copy
    // kept here would go stale when another account's settings open.
    QStringList Blocked() const;
    // Events waiting for the user, oldest first. A new chat held back keeps
    // its chat alive until it is opened or dropped.
    const std::deque<std::unique_ptr<TJabberEvent>>& Events() const { return events_; }
    // Opens what the event stands for (a held-back chat's window) and
    // forgets it.
    void OpenEvent(int index);
    void DropEvent(int index);

    // The name a chat window shows for an address.
    QString ChatName(const QString& address) const;

private:
    void onEvent(const QString& event, TXMLTag* element);
    void openChat(const TXMLTag& message);
    void showEvent(std::unique_ptr<TJabberEvent> record, const TXMLTag& message);
    void keep(std::unique_ptr<TJabberEvent> record);
    void error(const QString& text);

    TJabberSession& session_;
    TNotifyController* notify_;
    TDelegateGUI* delegate_ = nullptr;
    int handler_ = -1;
    std::deque<std::unique_ptr<TJabberEvent>> events_;
    std::deque<qsizetype> eventBytes_;  // the weight of each event's message
    qsizetype keptBytes_ = 0;
    void forget(size_t index);
};

}  // namespace zeph
