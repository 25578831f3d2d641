/*
 * Builds one-line notices for the main window and raises them as "/session/notify" events.
 * SetSession registers onPresence and onQueueFull with the session; they and NotifyQuery all end
 * in Notify. Names come from the roster when it has one, else from the parsed address. NotifyQuery
 * keeps lastQuery_, a time per kind and sender, to hold back repeated query notices, and bounds it
 * by kMaxQuerySenders.
 */
#include "Messaging/NotifyController.h"

#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Messaging/Chat.h"
#include "Messaging/JabberMessage.h"
#include "Session/Session.h"

#include <QCoreApplication>

namespace zeph {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("TNotifyController", text); }

// Remembered query senders; older than a minute they are forgotten when
// there are this many.
constexpr int kMaxQuerySenders = 1000;

}  // namespace

TNotifyController::TNotifyController(TJabberSession& session) : session_(session) {}

TNotifyController::~TNotifyController()
{
    session_.UnregisterHandler(presenceHandler_);
    session_.UnregisterHandler(queueHandler_);
}

void TNotifyController::SetSession()
{
    // Both ids are set to -1 before registering again, so a second SetSession does not leave
    // duplicate handlers.
    session_.UnregisterHandler(std::exchange(presenceHandler_, -1));
    session_.UnregisterHandler(std::exchange(queueHandler_, -1));
    presenceHandler_ = session_.RegisterPresenceHandler(QString(), ZEPH_METHOD(this, onPresence));
    queueHandler_ = session_.RegisterHandler(QStringLiteral("/session/gui/queue-full"), ZEPH_METHOD(this, onQueueFull));
}

void TNotifyController::Notify(quintptr window, int type, const QString& text)
{
    TXMLTagPtr notify = TXMLTag::Create(QStringLiteral("notify"));
    // A window of 0 means the main window; mainWindow_ itself stays 0 until SetMainWindow is
    // called.
    notify->SetAttribute(QStringLiteral("NotifyHandle"), QString::number(window ? window : mainWindow_));
    notify->SetAttribute(QStringLiteral("NotifyType"), QString::number(type));
    notify->SetAttribute(QStringLiteral("NotifyMsg"), OneLineText(text));
    session_.RaiseEvent(QStringLiteral("/session/notify"), notify.get());
}

QString TNotifyController::DisplayName(const QString& address) const
{
    const TJabberID id = session_.ChatList().Sender(address);
    // An unparsable address is looked up in the roster as given.
    const QString bare = id.Valid ? id.BareForm() : address;
    if (const TJabberRosterItem* item = session_.Roster().Find(bare)) {
        const QString name = OneLineText(item->DisplayName());
        if (!name.isEmpty())
            return name;
    }
    return OneLineText(id.Valid ? (id.Node.isEmpty() ? id.Domain : id.Node) : address);
}

void TNotifyController::NotifyQuery(const QString& kind, const QString& from)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Kind and sender are joined with a newline. "Version" and "Time" from one sender are held
    // back separately, and so are two resources of one account, because "from" is used in full.
    const QString key = kind + u'\n' + from;
    const auto last = lastQuery_.constFind(key);
    // A repeat within kQueryNoticeSeconds of the last notice for the same key is silent.
    if (last != lastQuery_.constEnd() && last->secsTo(now) < kQueryNoticeSeconds)
        return;
    // Pruning happens only when the table is full, and removes only entries at least
    // kQueryNoticeSeconds old.
    if (lastQuery_.size() >= kMaxQuerySenders) {
        for (auto it = lastQuery_.begin(); it != lastQuery_.end();)
            it = it->secsTo(now) >= kQueryNoticeSeconds ? lastQuery_.erase(it) : std::next(it);
        // Still full of fresh senders: a flood, of which one notice is enough.
        if (lastQuery_.size() >= kMaxQuerySenders)
            return;
    }
    // The time is recorded before the notice, so a query that gets no notice later in this call
    // still counts.
    lastQuery_.insert(key, now);
    // The bare address when the roster has no name for the sender.
    const TJabberID id = session_.ChatList().Sender(from);
    const TJabberRosterItem* item = id.Valid ? session_.Roster().Find(id.BareForm()) : nullptr;
    // Only a nickname that is not blank after TrimCtl is used; otherwise the bare form, or the raw
    // "from" when it does not parse.
    const QString name = item && !TrimCtl(item->Nickname).isEmpty() ? item->Nickname
                                                                     : (id.Valid ? id.BareForm() : from);
    Notify(0, ntQuery, tr("%1 query from: %2").arg(kind, OneLineText(name)));
}

void TNotifyController::onPresence(const QString& event, TXMLTag*, TJabberPres* pres)
{
    const bool online = event == u"/presence/online";
    // Presence events other than online and offline, and calls without a presence, are ignored.
    if (!pres || (!online && event != u"/presence/offline"))
        return;
    if (session_.AddressBlocked(pres->FromAddress))
        return;
    const QString name = DisplayName(pres->FromAddress.BareForm());
    // An address that gives no name gives no notice.
    if (name.isEmpty())
        return;
    Notify(0, online ? ntOnline : ntOffline, name + (online ? tr(" is now online.") : tr(" is now offline.")));
}

void TNotifyController::onQueueFull(const QString&, TXMLTag* element)
{
    // Without an element or a "jid" attribute, the general wording is used.
    const QString jid = element ? element->GetAttribute(u"jid") : QString();
    Notify(0, ntQueueFull,
           jid.isEmpty() ? tr("Too many messages are waiting: further ones go only to the log.")
                         : tr("Too many messages from %1 are waiting: further ones go only to the log.").arg(jid));
}

}  // namespace zeph
