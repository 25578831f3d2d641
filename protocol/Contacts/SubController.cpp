/*
 * Turns incoming subscription presences into answers and tracks which of the user's own
 * subscription requests are still unanswered. The constructor registers one packet handler per
 * subscription presence type plus a roster handler, and the destructor unregisters all five by
 * their ids, so an instance must not outlive its session. onRoster rebuilds asked_ from the roster
 * events, and onUnsubscribed reads it to tell a refusal of the user's request from any other
 * "unsubscribed". onSubscribe chooses between accepting, refusing and raising a GUI event from the
 * "s10n_auto_accept" preference; accepting adds the contact to the roster when needed before
 * sending "subscribed".
 */
#include "Contacts/SubController.h"

#include "Contacts/Roster.h"
#include "Session/Session.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSubscriptions, "zeph.subscriptions")

namespace zeph {

namespace {

void sendPresence(TJabberSession& session, const QString& address, const QString& type)
{
    // Without a stream the presence is dropped with a warning, not queued, and the caller is not
    // told.
    if (!session.HasStream()) {
        qCWarning(lcSubscriptions) << "not connected: no" << type << "to" << address;
        return;
    }
    TXMLTagPtr presence = TXMLTag::Create(QStringLiteral("presence"));
    presence->SetAttribute(QStringLiteral("to"), address);
    presence->SetAttribute(QStringLiteral("type"), type);
    session.SendElement(std::move(presence));
}

}  // namespace

void SendSubscribe(TJabberSession& session, const QString& address)
{
    sendPresence(session, address, QStringLiteral("subscribe"));
}

void SendSubscribed(TJabberSession& session, const QString& address)
{
    sendPresence(session, address, QStringLiteral("subscribed"));
}

void SendUnsubscribed(TJabberSession& session, const QString& address)
{
    sendPresence(session, address, QStringLiteral("unsubscribed"));
}

TSubController::TSubController(TJabberSession& session) : session_(session)
{
    // The ids fill handlers_ in this order; the destructor unregisters every slot, so all five
    // must be set here.
    handlers_[0] = session_.RegisterHandler(QStringLiteral("/packet/presence[@type=\"subscribe\"]"),
                                            ZEPH_METHOD(this, onSubscribe));
    // Incoming "subscribed" and "unsubscribe" need no action here and are bound to an empty
    // method.
    handlers_[1] = session_.RegisterHandler(QStringLiteral("/packet/presence[@type=\"subscribed\"]"),
                                            ZEPH_METHOD(this, onNothingToDo));
    handlers_[2] = session_.RegisterHandler(QStringLiteral("/packet/presence[@type=\"unsubscribe\"]"),
                                            ZEPH_METHOD(this, onNothingToDo));
    handlers_[3] = session_.RegisterHandler(QStringLiteral("/packet/presence[@type=\"unsubscribed\"]"),
                                            ZEPH_METHOD(this, onUnsubscribed));
    // Registered with an empty filter; onRoster itself sorts out the events it wants.
    handlers_[4] = session_.RegisterRosterHandler(QString(), ZEPH_METHOD(this, onRoster));
}

TSubController::~TSubController()
{
    for (int id : handlers_)
        session_.UnregisterHandler(id);
}

void TSubController::onNothingToDo(const QString&, TXMLTag*) {}

void TSubController::onRoster(const QString& event, TXMLTag*, TJabberRosterItem* item)
{
    // The set is cleared at "/roster/start" and refilled from the item events that come after it.
    if (event == u"/roster/start") {
        asked_.clear();
        return;
    }
    if (!item || event != u"/roster/item")
        return;
    const QString bare = item->JID.BareForm();
    // Ask "subscribe" marks a pending request of the user; subscription "to" or "both" means it
    // was granted and "remove" means the contact is gone, so those leave the set. Any other item,
    // such as subscription "none" without an ask, keeps its current membership, which is how a
    // refusal still finds the address after the server has dropped the ask.
    if (item->Ask == u"subscribe")
        asked_.insert(bare);
    else if (item->Subscription == u"to" || item->Subscription == u"both" || item->Subscription == u"remove")
        asked_.remove(bare);
}

void TSubController::onSubscribe(const QString&, TXMLTag* packet)
{
    if (!packet)
        return;
    const TJabberID from(packet->GetAttribute(u"from"));
    // The sender must parse as a JID and carry a domain; otherwise nothing is answered.
    if (!from.Valid || from.Domain.isEmpty()) {
        qCWarning(lcSubscriptions) << "subscription request from an unusable address ignored:"
                                   << packet->GetAttribute(u"from");
        return;
    }
    const QString bare = from.BareForm();
    // Blocked senders get no reply at all, not even a refusal.
    if (session_.AddressBlocked(from)) {
        qCInfo(lcSubscriptions) << "subscription request from blocked" << bare << "ignored";
        return;
    }
    const TJabberRosterItem* item = session_.Roster().Find(bare);
    // True when the user already receives the contact's presence; kAcceptKnown accepts such
    // contacts without asking.
    const bool seen = item && (item->Subscription == u"to" || item->Subscription == u"both");
    // Any value other than 0, 1 and 3, kAcceptAll (2) included, reaches the default branch and
    // accepts.
    switch (session_.Prefs().GetInt(QStringLiteral("s10n_auto_accept"))) {
    case kAsk:
        // The whole packet goes to the GUI through "/session/gui/subscribe"; no reply is sent
        // here.
        session_.RaiseEvent(QStringLiteral("/session/gui/subscribe"), packet);
        return;
    case kAcceptKnown:
        if (seen)
            accept(bare, from.Node);
        else
            session_.RaiseEvent(QStringLiteral("/session/gui/subscribe"), packet);
        return;
    case kRefuseAll:
        // The refusal goes to the bare address, so any resource of the sender is dropped.
        SendUnsubscribed(session_, bare);
        return;
    default:
        accept(bare, from.Node);
        return;
    }
}

void TSubController::accept(const QString& bare, const QString& node)
{
    // The contact is added only when it has no roster item, or has one with an empty subscription
    // and no pending ask of the user's own. "subscribed" is sent in every case, also when the item
    // already exists; e.g. an item with empty subscription and ask "subscribe" is left as it is
    // and still answered.
    const TJabberRosterItem* item = session_.Roster().Find(bare);
    if (!item || item->Subscription.isEmpty()) {
        // Our own request to the contact may be pending already.
        if (!item || item->Ask != u"subscribe")
            session_.Roster().AddItem(bare, node, session_.Prefs().GetString(QStringLiteral("roster_default")), true);
    }
    SendSubscribed(session_, bare);
}

void TSubController::onUnsubscribed(const QString&, TXMLTag* packet)
{
    if (!packet)
        return;
    const TJabberID from(packet->GetAttribute(u"from"));
    // Unlike onSubscribe, an invalid sender is dropped silently and the domain is not checked.
    if (!from.Valid)
        return;
    const QString bare = from.BareForm();
    TJabberRosterItem* item = session_.Roster().Find(bare);
    // Only a refusal of the user's own request counts: the item must still carry ask "subscribe",
    // or its bare address must be in asked_. An "unsubscribed" from an address that is not on the
    // roster, or was never asked, is ignored.
    if (!item || (item->Ask != u"subscribe" && !asked_.contains(bare)))
        return;
    asked_.remove(bare);
    // The message is built only when the shell installed OnNotGranted; the item is removed either
    // way.
    if (OnNotGranted)
        OnNotGranted(QStringLiteral("The contact: %1 did not grant your subscription request.\r\nThis user may not exist.")
                         .arg(bare));
    // item points into the roster and must not be used after Remove.
    item->Remove();
}

}  // namespace zeph
