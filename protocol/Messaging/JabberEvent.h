// A message that is not shown in a chat, as the user is told about it: a
// normal message, a room invitation, roster items sent by a contact, or a
// new chat held back.
#pragma once

#include "XML/XMLTag.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

namespace zeph {

class TChatController;
class TJabberRosterItem;
class TJabberSession;

class TJabberEvent {
public:
    enum TEventType {
        etNone = 0,
        etMessage = 1,
        etInvite = 2,
        etRosterItems = 3,
        etChat = 8,
    };

    TJabberEvent();
    // Releases the chat a new-chat event holds.
    ~TJabberEvent();
    TJabberEvent(const TJabberEvent&) = delete;
    TJabberEvent& operator=(const TJabberEvent&) = delete;

    // Classifies the message and fills the record; "groupchat" leaves it
    // empty (etNone). A new chat takes a reference on the sender's chat.
    void Build(TJabberSession& session, const TXMLTag& message);

    int EventType = etNone;
    QString From;
    QString ID;
    QDateTime Time;
    bool Delayed = false;
    QString Caption;  // one line, plain text
    QStringList Lines;
    bool IsError = false;
    // Roster items sent by a contact, by bare address.
    QMap<QString, std::shared_ptr<TJabberRosterItem>> Items;
    // A copy of the message (none for new chats: those wait in their chat).
    const TXMLTag* Element() const { return element_.get(); }
    TChatController* Chat() const { return chat_; }

    // Roster items in one message: no more are read.
    static constexpr int kMaxItems = 1000;

private:
    TXMLTagPtr element_;
    TChatController* chat_ = nullptr;
};

}  // namespace zeph
