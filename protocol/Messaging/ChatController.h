// One conversation partner's chat: the messages routed to it, queued while no
// window shows the conversation, and the references that keep it alive.
#pragma once

#include "XML/XMLTag.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>
#include <functional>

namespace zeph {

class TJabberChatList;
class TJabberSession;

class TChatController {
public:
    using TWindowCallback = std::function<void(TXMLTag& message)>;

    // Made by the chat list (AddChat), which keeps it until the last
    // reference goes.
    TChatController(TJabberSession& session, TJabberChatList& list);
    ~TChatController();
    TChatController(const TChatController&) = delete;
    TChatController& operator=(const TChatController&) = delete;

    void AddRef();
    // At zero references the controller leaves the chat list and is freed;
    // the caller must not use it after its last Release.
    void Release();
    int RefCount() const { return refs_; }

    // Binds the chat to a prepared address: bare, or bare "/" resource. An
    // address that cannot be prepared leaves the binding as it was (false).
    bool SetJID(const QString& address);
    // The address the chat is bound to (bare, or bare "/" resource).
    QString Address() const;

    // A message for this chat (from the chat list's routing).
    void OnMessage(const QString& event, TXMLTag* message);

    // The window showing the conversation takes each message through its
    // callback; while none is set, messages wait in the queue.
    void SetWindow(QObject* window, TWindowCallback callback);
    void ClearWindow();
    bool HasWindow() const { return bool(callback_); }
    QObject* Window() const { return window_; }

    // What arrived while no window was open, oldest first; the window takes
    // it when it attaches.
    const std::vector<TXMLTagPtr>& Queue() const { return queue_; }
    std::vector<TXMLTagPtr> TakeQueue();

    QString JID;       // the partner's prepared bare address
    QString Resource;  // the resource the chat is bound to, or empty
    QString Thread;

private:
    friend class TJabberChatList;
    void enqueue(TXMLTag& message);
    void overflow(TXMLTag& message);

    TJabberSession& session_;
    TJabberChatList& list_;
    int refs_ = 0;
    int busy_ = 0;
    bool released_ = false;
    bool overflowNoticed_ = false;
    QPointer<QObject> window_;
    TWindowCallback callback_;
    std::vector<TXMLTagPtr> queue_;
    qsizetype queuedBytes_ = 0;  // what the queue holds, as the chat list counts it
};

}  // namespace zeph
