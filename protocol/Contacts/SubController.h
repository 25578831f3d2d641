// Presence subscriptions: answers contacts asking to see the user's presence
// (accept, refuse or ask the user, by the preference "s10n_auto_accept") and
// notices contacts refusing the user's own request. Also the one-line senders
// of subscription presences the other units use.
#pragma once

#include "XML/XMLTag.h"

#include <QSet>
#include <QString>

#include <functional>

namespace zeph {

class TJabberRosterItem;
class TJabberSession;

// Each sends a presence of that type to `address` (nothing without a stream).
void SendSubscribe(TJabberSession& session, const QString& address);
void SendSubscribed(TJabberSession& session, const QString& address);
void SendUnsubscribed(TJabberSession& session, const QString& address);

class TSubController {
public:
    // What "s10n_auto_accept" holds.
    enum TMode { kAsk = 0, kAcceptKnown = 1, kAcceptAll = 2, kRefuseAll = 3 };

    explicit TSubController(TJabberSession& session);
    ~TSubController();
    TSubController(const TSubController&) = delete;
    TSubController& operator=(const TSubController&) = delete;

    // Shows the user that a contact did not grant the user's request; the
    // shell installs it (an information message). The text is complete.
    std::function<void(const QString& text)> OnNotGranted;

private:
    void onSubscribe(const QString& event, TXMLTag* packet);
    void onUnsubscribed(const QString& event, TXMLTag* packet);
    void onNothingToDo(const QString& event, TXMLTag* packet);
    void onRoster(const QString& event, TXMLTag* element, TJabberRosterItem* item);
    void accept(const QString& bare, const QString& node);

    TJabberSession& session_;
    int handlers_[5] = {-1, -1, -1, -1, -1};
    // Contacts the user asked and that have not answered yet. A server may
    // push the item without its "ask" before it passes the refusal on, and
    // then the item alone no longer tells.
    QSet<QString> asked_;
};

}  // namespace zeph
