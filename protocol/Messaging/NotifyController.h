// Notifications for the main window ("/session/notify"): contacts coming
// online and going offline, queued chats and messages, invitations, queries
// answered on the user's behalf.
#pragma once

#include "XML/XMLTag.h"

#include <QDateTime>
#include <QHash>
#include <QString>

namespace zeph {

class TJabberPres;
class TJabberSession;

class TNotifyController {
public:
    enum TNotifyType {
        ntOnline = 1,
        ntOffline = 2,
        ntChat = 3,
        ntMessage = 4,
        ntInvite = 6,
        ntQuery = 11,
        // Messages wait in such numbers that further ones only reach the log.
        ntQueueFull = 12,
    };
    // A query of one kind from one sender is told at most this often.
    static constexpr int kQueryNoticeSeconds = 60;

    explicit TNotifyController(TJabberSession& session);
    ~TNotifyController();
    TNotifyController(const TNotifyController&) = delete;
    TNotifyController& operator=(const TNotifyController&) = delete;

    // Registers for contacts coming online and going offline, and for
    // queues that filled up.
    void SetSession();
    void SetMainWindow(quintptr handle) { mainWindow_ = handle; }

    // Raises "/session/notify" with "NotifyHandle" (the window, else the
    // main window), "NotifyType" and "NotifyMsg" (one line of plain text).
    void Notify(quintptr window, int type, const QString& text);
    // A query answered for `from`: "<kind> query from: <name>", once a
    // minute per sender and kind.
    void NotifyQuery(const QString& kind, const QString& from);

    // The name shown for an address: the roster's display name, else the
    // node part (else the domain); one line.
    QString DisplayName(const QString& address) const;

private:
    void onPresence(const QString& event, TXMLTag* element, TJabberPres* pres);
    void onQueueFull(const QString& event, TXMLTag* element);

    TJabberSession& session_;
    quintptr mainWindow_ = 0;
    int presenceHandler_ = -1;
    int queueHandler_ = -1;
    QHash<QString, QDateTime> lastQuery_;
};

}  // namespace zeph
