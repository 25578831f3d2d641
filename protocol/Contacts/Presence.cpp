/*
 * Parses presence packets into TJabberPres records and keeps, per bare address, the resources that
 * are available. The handler that SetSession registers sorts each packet by type: errors,
 * unavailability, subscriptions and availability each take their own path, and the session raises
 * presence events after the table changes. An address's records are ordered by priority, highest
 * first, and both the resources per address and the addresses outside the roster are capped.
 * TCapPresence adds capabilities to the built element.
 */
#include "Contacts/Presence.h"

#include "Contacts/Roster.h"
#include "Session/Session.h"
#include "Settings/PrefController.h"
#include "XML/TextHelpers.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPresence, "zeph.presence")

namespace zeph {

namespace {

const QString kStanzasNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");

// Legacy error codes of the defined conditions (XEP-0086).
const QHash<QString, QString>& legacyCodes()
{
    // Several conditions share a code, e.g. bad-request and jid-malformed both give "400", so the
    // mapping only goes from condition to code.
    static const QHash<QString, QString> codes{
        {QStringLiteral("bad-request"), QStringLiteral("400")},
        {QStringLiteral("conflict"), QStringLiteral("409")},
        {QStringLiteral("feature-not-implemented"), QStringLiteral("501")},
        {QStringLiteral("forbidden"), QStringLiteral("403")},
        {QStringLiteral("gone"), QStringLiteral("302")},
        {QStringLiteral("internal-server-error"), QStringLiteral("500")},
        {QStringLiteral("item-not-found"), QStringLiteral("404")},
        {QStringLiteral("jid-malformed"), QStringLiteral("400")},
        {QStringLiteral("not-acceptable"), QStringLiteral("406")},
        {QStringLiteral("not-allowed"), QStringLiteral("405")},
        {QStringLiteral("not-authorized"), QStringLiteral("401")},
        {QStringLiteral("payment-required"), QStringLiteral("402")},
        {QStringLiteral("policy-violation"), QStringLiteral("406")},
        {QStringLiteral("recipient-unavailable"), QStringLiteral("404")},
        {QStringLiteral("redirect"), QStringLiteral("302")},
        {QStringLiteral("registration-required"), QStringLiteral("407")},
        {QStringLiteral("remote-server-not-found"), QStringLiteral("404")},
        {QStringLiteral("remote-server-timeout"), QStringLiteral("504")},
        {QStringLiteral("resource-constraint"), QStringLiteral("500")},
        {QStringLiteral("service-unavailable"), QStringLiteral("503")},
        {QStringLiteral("subscription-required"), QStringLiteral("407")},
        {QStringLiteral("undefined-condition"), QStringLiteral("500")},
        {QStringLiteral("unexpected-request"), QStringLiteral("400")},
    };
    return codes;
}

// Out-of-range numbers are clamped, e.g. a priority of 1000 becomes kMaxPriority; text that is no
// integer gives 0.
qint16 priorityOf(const QString& text)
{
    bool ok = false;
    const qlonglong value = TrimCtl(text).toLongLong(&ok);
    if (!ok) {
        // Beyond 64 bits is still a number, only a large one.
        const QString digits = TrimCtl(text);
        static const QRegularExpression integer(QStringLiteral("^[+-]?[0-9]+$"));
        if (!integer.match(digits).hasMatch())
            return 0;
        // Only the sign decides the bound: "-99999999999999999999" gives kMinPriority.
        return digits.startsWith(u'-') ? TJabberPres::kMinPriority : TJabberPres::kMaxPriority;
    }
    return qint16(std::clamp<qlonglong>(value, TJabberPres::kMinPriority, TJabberPres::kMaxPriority));
}

bool isSubscriptionType(const QString& type)
{
    return type == u"subscribe" || type == u"subscribed" || type == u"unsubscribe" || type == u"unsubscribed";
}

}  // namespace

// The code attribute wins; otherwise the first child in the stanzas namespace that the table knows
// gives the code, e.g. an item-not-found condition gives "404". Unknown conditions are skipped,
// and no match gives an empty string.
QString StanzaErrorCode(const TXMLTag& stanza)
{
    const TXMLTag* error = stanza.FirstChild(QStringLiteral("error"));
    if (!error)
        return QString();
    const QString code = TrimCtl(error->GetAttribute(u"code"));
    if (!code.isEmpty())
        return code;
    for (const TXMLTag* condition : error->ChildElements()) {
        if (condition->GetAttribute(u"xmlns") != kStanzasNs)
            continue;
        const auto it = legacyCodes().constFind(condition->Name);
        if (it != legacyCodes().constEnd())
            return *it;
    }
    return QString();
}

// ---- TJabberPres ------------------------------------------------------------------

void TJabberPres::Parse(const TXMLTag& element)
{
    element_ = TXMLTag::Create(element);
    PresType = element.GetAttribute(u"type");
    Status = element.ChildText(QStringLiteral("status"));
    Show = element.ChildText(QStringLiteral("show"));
    // priorityOf turns a missing or malformed priority into 0; ErrorCode below is filled only for
    // type "error".
    Priority = priorityOf(element.ChildText(QStringLiteral("priority")));
    FromAddress = TJabberID(element.GetAttribute(u"from"));
    ToAddress = TJabberID(element.GetAttribute(u"to"));
    ErrorCode = PresType == u"error" ? StanzaErrorCode(element) : QString();
}

// Only fields that are set become attributes or children: from is written in bare form, and a
// negative Priority is left out.
TXMLTagPtr TJabberPres::BuildElement() const
{
    TXMLTagPtr e = TXMLTag::Create(QStringLiteral("presence"));
    if (!ToAddress.Domain.isEmpty())
        e->SetAttribute(QStringLiteral("to"), ToAddress.FullForm());
    if (!FromAddress.Domain.isEmpty())
        e->SetAttribute(QStringLiteral("from"), FromAddress.BareForm());
    if (!PresType.isEmpty())
        e->SetAttribute(QStringLiteral("type"), PresType);
    if (!Status.isEmpty())
        e->AddTextChild(QStringLiteral("status"), Status);
    if (!Show.isEmpty())
        e->AddTextChild(QStringLiteral("show"), Show);
    if (Priority >= 0)
        e->AddTextChild(QStringLiteral("priority"), QString::number(Priority));
    return e;
}

TCapPresence::TCapPresence(const TPrefController& prefs)
    : caps_(prefs.GetBool(QStringLiteral("client_caps"))), node_(prefs.GetString(QStringLiteral("client_caps_uri")))
{
}

TXMLTagPtr TCapPresence::BuildElement() const
{
    TXMLTagPtr e = TJabberPres::BuildElement();
    // Capabilities depend on the client_caps preference as read at construction; later changes of
    // it do not reach this object.
    if (caps_) {
        TXMLTag* c = e->AddChildNS(QStringLiteral("c"), QStringLiteral("http://jabber.org/protocol/caps"));
        c->SetAttribute(QStringLiteral("node"), node_);
        c->SetAttribute(QStringLiteral("ver"), ReadFileVersion());
    }
    return e;
}

// ---- TJabberPPDB ------------------------------------------------------------------

TJabberPPDB::TJabberPPDB() = default;

TJabberPPDB::~TJabberPPDB()
{
    if (session_)
        session_->UnregisterHandler(handler_);
}

void TJabberPPDB::SetSession(TJabberSession* session)
{
    // The old handler is released before the new one is registered, so at most one is active.
    if (session_)
        session_->UnregisterHandler(std::exchange(handler_, -1));
    session_ = session;
    if (session_)
        handler_ = session_->RegisterHandler(QStringLiteral("/packet/presence"), ZEPH_METHOD(this, onPresence));
}

TJabberPres* TJabberPPDB::FindPres(const QString& bare, const QString& resource) const
{
    // Without a resource, the first record is returned, which AddPres keeps as the highest
    // priority.
    if (!resource.isEmpty())
        return FindExact(bare, resource);
    const auto it = contacts_.find(key(bare));
    return it == contacts_.end() || it->second.empty() ? nullptr : it->second.front().get();
}

TJabberPres* TJabberPPDB::FindExact(const QString& bare, const QString& resource) const
{
    const auto it = contacts_.find(key(bare));
    if (it == contacts_.end())
        return nullptr;
    for (const auto& record : it->second)
        if (record->FromAddress.Resource == resource)
            return record.get();
    return nullptr;
}

TJabberPres* TJabberPPDB::NextPres(const TJabberPres* record) const
{
    if (!record)
        return nullptr;
    // Walks the record's own list; the next one has the same or a lower priority, and the last
    // gives null.
    const auto it = contacts_.find(key(record->FromAddress.BareForm()));
    if (it == contacts_.end())
        return nullptr;
    const TList& list = it->second;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].get() == record)
            return i + 1 < list.size() ? list[i + 1].get() : nullptr;
    return nullptr;
}

std::vector<TJabberPres*> TJabberPPDB::Resources(const QString& bare) const
{
    std::vector<TJabberPres*> out;
    const auto it = contacts_.find(key(bare));
    if (it != contacts_.end())
        for (const auto& record : it->second)
            out.push_back(record.get());
    return out;
}

void TJabberPPDB::AddPres(std::unique_ptr<TJabberPres> record)
{
    // Inserted before the first record of equal or lower priority, so the list stays descending
    // with the newest first among equals: 5, 0 plus a new 0 give 5, new 0, 0.
    TList& list = contacts_[key(record->FromAddress.BareForm())];
    const auto at = std::find_if(list.begin(), list.end(),
                                 [&](const auto& other) { return other->Priority <= record->Priority; });
    list.insert(at, std::move(record));
}

void TJabberPPDB::DeletePres(const TJabberPres* record)
{
    if (!record)
        return;
    const auto it = contacts_.find(key(record->FromAddress.BareForm()));
    if (it == contacts_.end())
        return;
    TList& list = it->second;
    // Records are compared by address, so record must be one held here. An emptied list removes
    // the address and its stranger mark, freeing a place under kMaxStrangers.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& r) { return r.get() == record; }), list.end());
    if (list.empty()) {
        strangers_.remove(it->first);
        contacts_.erase(it);
    }
}

void TJabberPPDB::Clear()
{
    contacts_.clear();
    strangers_.clear();
}

void TJabberPPDB::fire(const QString& event, TXMLTag& packet, TJabberPres* record)
{
    if (session_)
        session_->RaisePresenceEvent(event, &packet, record);
}

void TJabberPPDB::onPresence(const QString&, TXMLTag* packet)
{
    if (!packet)
        return;
    // Occupants of the rooms the user is in are no contacts: their room
    // keeps them (and a crowded room would only fill this table).
    const QMap<QString, QString>& rooms = session_->JoinedRooms();
    // Room occupants are told by the from address up to its first slash being a key of
    // JoinedRooms.
    if (!rooms.isEmpty()) {
        const QString from = packet->GetAttribute(u"from");
        const qsizetype slash = from.indexOf(u'/');
        if (rooms.contains(slash < 0 ? from : from.left(slash)))
            return;
    }
    auto record = std::make_unique<TJabberPres>();
    record->Parse(*packet);
    const QString type = record->PresType;
    // Errors come before the from check, since the server's own refusal carries no from address.
    if (type == u"error") {
        handleError(std::move(record), *packet);
        return;
    }
    if (!record->FromAddress.Valid) {
        qCWarning(lcPresence) << "presence from an unusable address ignored:" << packet->GetAttribute(u"from");
        return;
    }
    // Taken before any change, so it tells whether the address had an available resource before
    // this packet; handleAvailable raises /presence/online only when it had none.
    const bool known = contacts_.contains(key(record->FromAddress.BareForm()));
    if (type == u"unavailable")
        handleUnavailable(std::move(record), *packet);
    else if (isSubscriptionType(type))
        fire(QStringLiteral("/presence/subscription"), *packet, record.get());
    else if (type.isEmpty())
        handleAvailable(std::move(record), *packet, known);
    else
        // "probe" and inventions are no statement of availability.
        qCInfo(lcPresence) << "presence of type" << type << "ignored from" << record->FromAddress.FullForm();
}

void TJabberPPDB::handleUnavailable(std::unique_ptr<TJabberPres> record, TXMLTag& packet)
{
    const QString bare = record->FromAddress.BareForm();
    // An unavailable presence for a resource not held is dropped without any event.
    const TJabberPres* gone = FindExact(bare, record->FromAddress.Resource);
    if (!gone)
        return;
    DeletePres(gone);
    // /presence/offline follows the address's last resource, /presence/unavailable any other;
    // OnResourceGone runs first either way, and the event carries the new packet's record, not the
    // deleted one.
    const bool remains = FindPres(bare, QString()) != nullptr;
    if (OnResourceGone)
        OnResourceGone(bare, record->FromAddress.FullForm());
    fire(remains ? QStringLiteral("/presence/unavailable") : QStringLiteral("/presence/offline"), packet, record.get());
}

void TJabberPPDB::handleError(std::unique_ptr<TJabberPres> record, TXMLTag& packet)
{
    // The server refusing an invisible presence: be visible instead of absent.
    if (session_ && session_->InvisibleMode && record->ErrorCode == u"400" && packet.GetAttribute(u"from").isEmpty()) {
        // Only code 400 on a packet without from counts as this refusal; the session's priority is
        // kept, and no /presence/error is raised.
        qCInfo(lcPresence) << "the server refused the invisible presence; going online visibly";
        session_->InvisibleMode = false;
        session_->SendOwnPresence(QString(), QStringLiteral("Available"), session_->Priority);
        return;
    }
    const QString code = record->ErrorCode;
    // Codes 500, 502 and 504 also reach the interface event before the ordinary error event.
    if (session_ && (code == u"502" || code == u"500" || code == u"504"))
        session_->RaiseEvent(QStringLiteral("/session/gui/pres-error"), &packet);
    fire(QStringLiteral("/presence/error"), packet, record.get());
}

void TJabberPPDB::handleAvailable(std::unique_ptr<TJabberPres> record, TXMLTag& packet, bool known)
{
    const QString bare = record->FromAddress.BareForm();
    const QString resource = record->FromAddress.Resource;
    // A resource already held is replaced: its old record is deleted and the new one inserted
    // where its priority puts it.
    if (const TJabberPres* old = FindExact(bare, resource)) {
        DeletePres(old);
    } else if (const auto list = contacts_.find(key(bare));
               list != contacts_.end() && int(list->second.size()) >= kMaxResources) {
        // A new resource is refused once the address holds kMaxResources; a resource already held
        // is never refused.
        qCWarning(lcPresence) << "more than" << kMaxResources << "resources of" << bare << "- ignoring" << resource;
        return;
    } else if (list == contacts_.end() && session_ && !session_->Roster().Find(bare) &&
               key(bare) != key(TJabberID(session_->OwnBareAddress()).BareForm())) {
        // Strangers are counted only when their first resource arrives; DeletePres removes the
        // mark when their last one goes.
        if (strangers_.size() >= kMaxStrangers) {
            qCWarning(lcPresence) << "presence of more than" << kMaxStrangers
                                  << "addresses outside the roster; ignoring" << bare;
            return;
        }
        strangers_.insert(key(bare));
    }
    // kept stays valid after the move, since the list now owns the same object.
    TJabberPres* kept = record.get();
    AddPres(std::move(record));
    if (!known) {
        // A first resource raises /presence/online before /presence/available; later ones raise
        // only the latter.
        fire(QStringLiteral("/presence/online"), packet, kept);
        // A listener may have cleared the database (a disconnection).
        if (FindExact(bare, resource) != kept)
            return;
    }
    fire(QStringLiteral("/presence/available"), packet, kept);
}

}  // namespace zeph
