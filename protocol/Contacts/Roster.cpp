/*
 * Keeps the client's copy of the server-side contact list, its groups and its conference
 * bookmarks. SetSession registers for roster pushes and presence events, and Fetch must come after
 * it, since without a session nothing is asked. Roster replies and pushes go through takeItem,
 * which indexes items by lower-cased full address, and then UpdateGroups, which creates groups on
 * demand (nested when the preferences say so) and records each item's memberships in membership_.
 * Presence events only move the groups' online counts, which add up through every ancestor group.
 * Each change is passed to the session as a "/roster" event.
 */
#include "Contacts/Roster.h"

#include "Contacts/Presence.h"
#include "Contacts/SubController.h"
#include "Session/JabberIQ.h"
#include "Session/Session.h"
#include "Settings/JabberProfile.h"
#include "XML/TextHelpers.h"

#include <QLoggingCategory>
#include <QSet>

#include <algorithm>

Q_LOGGING_CATEGORY(lcRoster, "zeph.roster")

namespace zeph {

namespace {

// The roster namespace, and the private-storage namespace whose "storage" child, in the bookmarks
// namespace, is what fetchBookmarks asks for.
const QString kRosterNs = QStringLiteral("jabber:iq:roster");
const QString kPrivateNs = QStringLiteral("jabber:iq:private");
const QString kBookmarksNs = QStringLiteral("storage:bookmarks");
// Deeper paths are kept whole below this depth: a group name from the server
// must not make the client recurse without end.
constexpr int kMaxGroupDepth = 32;

// Only "to" and "both" mean the user receives the contact's presence; "from", empty (Parse turns
// "none" into empty) and "remove" do not.
bool seesPresence(const QString& subscription) { return subscription == u"to" || subscription == u"both"; }

}  // namespace

// ---- TJabberRosterItem ------------------------------------------------------------

bool TJabberRosterItem::Parse(const TXMLTag& item, const TJabberID* prepared)
{
    // Checked before any field is assigned, so a refused item keeps every earlier value.
    const TJabberID jid = prepared ? *prepared : TJabberID(item.GetAttribute(u"jid"));
    if (!jid.Valid)
        return false;
    JID = jid;
    Ask = item.GetAttribute(u"ask");
    Nickname = item.GetAttribute(u"name");
    Subscription = item.GetAttribute(u"subscription");
    if (Subscription == u"none")
        Subscription.clear();
    // A fresh copy from the server drops any working copy that was never written back.
    EditGroups.reset();
    Groups.clear();
    QSet<QString> seen;
    // Blank names are skipped and duplicates are dropped by exact, case-sensitive text, and the
    // kMaxGroups limit counts only distinct names; for example, groups "B", "", "B", "A" end up as
    // ["A", "B"].
    for (const TXMLTag* group : item.ChildrenNamed(QStringLiteral("group"))) {
        const QString name = group->Text();
        if (IsBlank(name) || seen.contains(name))
            continue;
        if (Groups.size() >= kMaxGroups) {
            qCWarning(lcRoster) << "more than" << kMaxGroups << "groups for" << jid.FullForm() << "- the rest ignored";
            break;
        }
        seen.insert(name);
        Groups << name;
    }
    // Sorted, so the list does not depend on the order the server sent.
    Groups.sort();
    return true;
}

QString TJabberRosterItem::DisplayName() const
{
    // When the trimmed nickname is empty, the address's node is shown instead.
    const QString nick = TrimCtl(Nickname);
    return nick.isEmpty() ? JID.Node : nick;
}

void TJabberRosterItem::AddGroup(const QString& name)
{
    if (IsBlank(name))
        return;
    // Groups is copied only on the first edit, so it stays the server's view until a push or reply
    // calls Parse again.
    if (!EditGroups)
        EditGroups = Groups;
    if (!EditGroups->contains(name))
        EditGroups->append(name);
}

void TJabberRosterItem::DelGroup(const QString& name)
{
    if (!EditGroups)
        EditGroups = Groups;
    // Removing a name the list does not hold changes nothing.
    EditGroups->removeAll(name);
}

bool TJabberRosterItem::IsOnline() const
{
    TJabberSession* session = roster_ ? roster_->Session() : nullptr;
    // Online means the presence database holds a best record for the bare address; without a
    // roster or a session it is false.
    return session && session->PPDB().FindPres(JID.BareForm(), QString()) != nullptr;
}

TXMLTagPtr TJabberRosterItem::BuildQuery() const
{
    TXMLTagPtr query = TXMLTag::Create(QStringLiteral("query"));
    query->SetAttribute(QStringLiteral("xmlns"), kRosterNs);
    TXMLTag* item = query->AddChild(QStringLiteral("item"));
    item->SetAttribute(QStringLiteral("jid"), JID.FullForm());
    // "name" is always written, even when empty, and the groups come from the working copy when
    // there is one.
    item->SetAttribute(QStringLiteral("name"), Nickname);
    for (const QString& group : CurrentGroups())
        item->AddTextChild(QStringLiteral("group"), group);
    if (Subscription == u"remove")
        item->SetAttribute(QStringLiteral("subscription"), QStringLiteral("remove"));
    return query;
}

void TJabberRosterItem::Update()
{
    TJabberSession* session = roster_ ? roster_->Session() : nullptr;
    // Nothing is queued while disconnected: the change is logged and dropped.
    if (!session || !session->HasStream()) {
        qCWarning(lcRoster) << "not connected: cannot write" << JID.FullForm() << "back";
        return;
    }
    TXMLTagPtr iq = TXMLTag::Create(QStringLiteral("iq"));
    iq->SetAttribute(QStringLiteral("type"), QStringLiteral("set"));
    // A fresh id, but no handler waits for the server's answer.
    iq->SetAttribute(QStringLiteral("id"), session->NewID());
    iq->AdoptChild(BuildQuery());
    session->SendElement(std::move(iq));
}

void TJabberRosterItem::Remove()
{
    // The local subscription becomes "remove" before sending; the item stays in the roster until a
    // push with "remove" reaches onPush.
    Subscription = QStringLiteral("remove");
    Update();
}

// ---- TJabberGroup -----------------------------------------------------------------

// Members are kept by their prepared address; the bare form is what is left
// of it before the resource.
QString TJabberGroup::memberKey(const QString& address) const
{
    // Members are stored lower-cased. The address is tried whole, then the part before its first
    // slash; for example, "Alice@X/phone" finds a member stored as "alice@x". An empty result
    // means no member.
    const QString lowered = address.toLower();
    if (members_.count(lowered))
        return lowered;
    const qsizetype slash = lowered.indexOf(u'/');
    if (slash < 0)
        return QString();
    const QString bare = lowered.left(slash);
    return members_.count(bare) ? bare : QString();
}

void TJabberGroup::AddMember(const QString& address)
{
    // Nothing is added when the address or its bare form is already a member, and a new member
    // starts offline.
    if (memberKey(address).isEmpty())
        members_.emplace(address.toLower(), false);
}

void TJabberGroup::RemoveMember(const QString& address)
{
    const QString key = memberKey(address);
    const auto it = members_.find(key);
    if (key.isEmpty() || it == members_.end())
        return;
    // An online member is taken off the counts first, so OnlineCount keeps matching the members
    // still present.
    if (it->second)
        addOnline(-1);
    members_.erase(it);
}

bool TJabberGroup::HasMember(const QString& address) const { return !memberKey(address).isEmpty(); }

bool TJabberGroup::MemberOnline(const QString& address) const
{
    const auto it = members_.find(memberKey(address));
    return it != members_.end() && it->second;
}

QStringList TJabberGroup::Members() const
{
    QStringList out;
    for (const auto& [address, online] : members_)
        out << address;
    return out;
}

void TJabberGroup::SetPresence(const QString& address, const TJabberPres* presence)
{
    const QString key = memberKey(address);
    const auto it = members_.find(key);
    if (key.isEmpty() || it == members_.end())
        return;
    // No record, or one of type "unavailable", counts as offline.
    const bool online = presence && presence->PresType != u"unavailable";
    // Counts move only on a change of state, so two "online" calls in a row raise OnlineCount
    // once.
    if (it->second && !online)
        addOnline(-1);
    else if (!it->second && online)
        addOnline(1);
    it->second = online;
}

void TJabberGroup::addOnline(int delta)
{
    // Walks up the Parent chain; for example, a member of "Work/Team" coming online raises both
    // Team and Work by one.
    for (TJabberGroup* g = this; g; g = g->Parent)
        g->OnlineCount += delta;
}

// ---- TJabberBookmark --------------------------------------------------------------

TXMLTagPtr TJabberBookmark::BuildElement() const
{
    TXMLTagPtr e = TXMLTag::Create(BookmarkType);
    e->SetAttribute(QStringLiteral("jid"), JID.FullForm());
    e->SetAttribute(QStringLiteral("name"), Name);
    // Autojoin is written as "-1" or "0", never as "true" or "false".
    e->SetAttribute(QStringLiteral("autojoin"), AutoJoin ? QStringLiteral("-1") : QStringLiteral("0"));
    if (!Nick.isEmpty())
        e->AddTextChild(QStringLiteral("nick"), Nick);
    return e;
}

// ---- TJabberRoster ----------------------------------------------------------------

TJabberRoster::TJabberRoster() = default;

TJabberRoster::~TJabberRoster()
{
    // The old session's handlers are unregistered first; QPointer is null for requests that have
    // already gone, so only live ones are cancelled.
    SetSession(nullptr);
    for (const QPointer<TJabberIQ>& request : {rosterRequest_, bookmarksRequest_})
        if (request)
            request->Cancel();
}

void TJabberRoster::SetSession(TJabberSession* session)
{
    if (session_) {
        // The stored ids go back to -1 as they are unregistered.
        session_->UnregisterHandler(std::exchange(pushHandler_, -1));
        session_->UnregisterHandler(std::exchange(presenceHandler_, -1));
    }
    session_ = session;
    if (!session_)
        return;
    // Pushes match any iq carrying a roster query; the presence handler takes an empty filter.
    pushHandler_ = session_->RegisterHandler(QStringLiteral("/packet/iq/query[@xmlns=\"jabber:iq:roster\"]"),
                                             ZEPH_METHOD(this, onPush));
    presenceHandler_ = session_->RegisterPresenceHandler(QString(), ZEPH_METHOD(this, onPresence));
}

// Looked up by the lower-cased full form, so an address with a resource does not find an item
// stored under the bare address.
TJabberRosterItem* TJabberRoster::Find(const QString& address) const { return index_.value(key(address), nullptr); }

TJabberRosterItem* TJabberRoster::Items(int index) const
{
    // Out-of-range indexes, negative ones included, give nil.
    return index >= 0 && index < Count() ? items_[size_t(index)].get() : nullptr;
}

void TJabberRoster::fire(const QString& event, TXMLTag* element, TJabberRosterItem* item)
{
    if (session_)
        session_->RaiseRosterEvent(event, element, item);
}

// ---- groups

QStringList TJabberRoster::groupParts(const QString& name) const
{
    const QString separator = session_ ? session_->Prefs().GetString(QStringLiteral("group_seperator")) : QString();
    // A path is split only with a session, a non-empty separator and "nested_groups" on; otherwise
    // the whole name is one part.
    if (!session_ || separator.isEmpty() || !session_->Prefs().GetBool(QStringLiteral("nested_groups")))
        return {name};
    QStringList parts = name.split(separator);
    // Capped at 32 parts: with 40 parts, the first 31 are kept and the last 9 are joined back into
    // part 32, separators included.
    if (parts.size() > kMaxGroupDepth) {
        const QStringList deep = parts.mid(kMaxGroupDepth - 1);
        parts = parts.mid(0, kMaxGroupDepth - 1);
        parts << deep.join(separator);
    }
    return parts;
}

TJabberGroup* TJabberRoster::FindGroup(const QString& name) const
{
    const auto it = groups_.find(name);
    return it == groups_.end() ? nullptr : it->second.get();
}

TJabberGroup* TJabberRoster::GetGroup(const QString& name)
{
    // Existing groups keep the parts they were made with, even if the preferences change later.
    if (TJabberGroup* existing = FindGroup(name))
        return existing;
    const QStringList parts = groupParts(name);
    auto created = std::make_unique<TJabberGroup>(name, parts);
    TJabberGroup* group = created.get();
    groups_.emplace(name, std::move(created));
    // Reached only when groupParts split the name, which it does only with a session, so session_
    // is set here. The parent's name has one part fewer, so the recursion stops at a top-level
    // group. For example, "Work/Team" also creates "Work", and Work.Children["Team"] points to it.
    if (parts.size() > 1) {
        const QString separator = session_->Prefs().GetString(QStringLiteral("group_seperator"));
        TJabberGroup* parent = GetGroup(parts.mid(0, parts.size() - 1).join(separator));
        parent->Children[group->DisplayName()] = group;
        group->Parent = parent;
    }
    return group;
}

void TJabberRoster::leaveAllGroups(TJabberRosterItem& item)
{
    const QString address = item.JID.FullForm();
    unfiled_.RemoveMember(address);
    // take() also erases the item's record; groups that become empty are kept.
    for (TJabberGroup* group : membership_.take(&item))
        group->RemoveMember(address);
}

void TJabberRoster::UpdateGroups(TJabberRosterItem& item)
{
    // Without a subscription the contact is listed but in no group; one that
    // lost its subscription leaves the groups it was in.
    if (!seesPresence(item.Subscription) &&
        !(session_ && session_->Prefs().GetBool(QStringLiteral("roster_show_unsub")))) {
        leaveAllGroups(item);
        return;
    }
    const QString address = item.JID.FullForm();
    // The best record for the bare address, used for every group the item joins.
    const TJabberPres* presence = session_ ? session_->PPDB().FindPres(item.JID.BareForm(), QString()) : nullptr;
    std::vector<TJabberGroup*> wanted;
    for (const QString& name : item.Groups)
        wanted.push_back(GetGroup(name));

    // Unfiled is joined only by items without groups, and its presence is set only when the item
    // joins it.
    if (!item.Groups.isEmpty()) {
        unfiled_.RemoveMember(address);
    } else if (!unfiled_.HasMember(address)) {
        unfiled_.AddMember(address);
        unfiled_.SetPresence(address, presence);
    }
    // Creates the record on first placement; groups no longer listed are left before the wanted
    // ones are joined.
    std::vector<TJabberGroup*>& current = membership_[&item];
    const QSet<TJabberGroup*> keep(wanted.begin(), wanted.end());
    for (TJabberGroup* group : current)
        if (!keep.contains(group))
            group->RemoveMember(address);
    // Joining a group the item is already in only refreshes its online state.
    for (TJabberGroup* group : wanted) {
        group->AddMember(address);
        group->SetPresence(address, presence);
    }
    current = wanted;
}

// ---- items

TJabberRosterItem* TJabberRoster::takeItem(const TXMLTag& element, bool* created)
{
    // Prepared once here and passed to Parse, whose result is then sure to be true.
    const TJabberID jid(element.GetAttribute(u"jid"));
    if (!jid.Valid) {
        qCWarning(lcRoster) << "roster item with an unusable address skipped:" << element.GetAttribute(u"jid");
        return nullptr;
    }
    const QString k = key(jid.FullForm());
    TJabberRosterItem* item = index_.value(k, nullptr);
    *created = item == nullptr;
    if (!item) {
        items_.push_back(std::make_unique<TJabberRosterItem>(this));
        item = items_.back().get();
        index_.insert(k, item);
    }
    item->Parse(element, &jid);
    return item;
}

void TJabberRoster::removeItem(TJabberRosterItem* item)
{
    // Groups and index are left while the item is still alive, since membership_ is keyed by its
    // pointer; erasing from items_ destroys it.
    leaveAllGroups(*item);
    index_.remove(key(item->JID.FullForm()));
    items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& i) { return i.get() == item; }),
                 items_.end());
}

// Adds the own account as an item with "both" and its node as the name, announces it, and keeps it
// out of every group, Unfiled included. It runs after every roster reply, and takeItem reuses the
// item already there.
void TJabberRoster::addOwnItem()
{
    if (!session_ || !session_->CurrentProfile)
        return;
    const TJabberID own(session_->OwnBareAddress());
    if (!own.Valid)
        return;
    TXMLTagPtr element = TXMLTag::Create(QStringLiteral("item"));
    element->SetAttribute(QStringLiteral("jid"), own.BareForm());
    element->SetAttribute(QStringLiteral("subscription"), QStringLiteral("both"));
    element->SetAttribute(QStringLiteral("name"), own.Node);
    bool created = false;
    TJabberRosterItem* item = takeItem(*element, &created);
    if (!item)
        return;
    leaveAllGroups(*item);
    fire(QStringLiteral("/roster/item"), element.get(), item);
}

void TJabberRoster::AddItem(const QString& address, const QString& nickname, const QString& group, bool subscribe)
{
    const TJabberID jid(address);
    if (!jid.Valid || !session_) {
        qCWarning(lcRoster) << "cannot add" << address;
        return;
    }
    TJabberRosterItem* item = Find(jid);
    // An unknown contact, or one without a usable subscription, gets a full add request; for a
    // known one only the group is added, and the nickname and subscribe flag are not used.
    if (!item || !seesPresence(item->Subscription)) {
        TRosterAddItem{jid, nickname, group, subscribe}.Send(*session_);
        return;
    }
    item->AddGroup(group);
    item->Update();
}

void TJabberRoster::Clear()
{
    // membership_ holds raw pointers into items_ and groups_, and is emptied with them; Unfiled is
    // replaced by a fresh group whose counts start at zero.
    membership_.clear();
    index_.clear();
    items_.clear();
    groups_.clear();
    unfiled_ = TJabberGroup(QStringLiteral("Unfiled"), {QStringLiteral("Unfiled")});
    bookmarks_.clear();
    bookmarksOnServer_ = true;
    notFoundRepeats_ = 0;
}

// ---- fetching

void TJabberRoster::Fetch()
{
    // Each Fetch grants a new allowance of "not found" retries.
    notFoundRepeats_ = 0;
    fetchRoster();
    fetchBookmarks();
}

void TJabberRoster::fetchRoster()
{
    if (!session_)
        return;
    // Any pending fetch is cancelled, so only one roster request is outstanding at a time.
    if (rosterRequest_)
        rosterRequest_->Cancel();
    TJabberIQ* iq = TJabberIQ::Create(*session_, FetchTimeoutSeconds, ZEPH_METHOD(this, onRosterReply).Call);
    iq->RequestType = QStringLiteral("get");
    iq->QueryNamespace = kRosterNs;
    rosterRequest_ = iq;
    iq->Submit();
}

void TJabberRoster::fetchBookmarks()
{
    if (!session_)
        return;
    if (bookmarksRequest_)
        bookmarksRequest_->Cancel();
    TJabberIQ* iq = TJabberIQ::Create(*session_, FetchTimeoutSeconds, ZEPH_METHOD(this, onBookmarksReply).Call);
    iq->RequestType = QStringLiteral("get");
    iq->QueryNamespace = kPrivateNs;
    iq->QueryElement()->AddChildNS(QStringLiteral("storage"), kBookmarksNs);
    bookmarksRequest_ = iq;
    iq->Submit();
}

void TJabberRoster::onRosterReply(const QString& event, TXMLTag* packet)
{
    // Without a reply (a time-out or an ended request), asks again with no limit while the stream
    // lasts.
    if (event != u"xml" || !packet) {
        // Asked again while the connection lasts; a new one fetches anyway.
        if (session_ && session_->HasStream()) {
            qCInfo(lcRoster) << "no roster yet (" << event << "): asking again";
            fetchRoster();
        }
        return;
    }
    if (packet->GetAttribute(u"type") == u"error") {
        // A "404" is asked again up to kMaxNotFoundRepeats times; at the fourth, listeners get an
        // empty start and end pair, so the roster still looks complete.
        if (StanzaErrorCode(*packet) == u"404" && notFoundRepeats_ < kMaxNotFoundRepeats) {
            ++notFoundRepeats_;
            fetchRoster();
            return;
        }
        qCWarning(lcRoster) << "the server refused the roster:" << packet->AsXML();
        fire(QStringLiteral("/roster/start"), nullptr, nullptr);
        fire(QStringLiteral("/roster/end"), nullptr, nullptr);
        return;
    }
    fire(QStringLiteral("/roster/start"), packet, nullptr);
    // Items absent from the reply are not removed here.
    for (TXMLTag* element : packet->Select(QStringLiteral("/iq/query/item"))) {
        bool created = false;
        TJabberRosterItem* item = takeItem(*element, &created);
        if (!item)
            continue;
        UpdateGroups(*item);
        fire(QStringLiteral("/roster/item"), element, item);
    }
    addOwnItem();
    fire(QStringLiteral("/roster/end"), nullptr, nullptr);
}

bool TJabberRoster::pushAllowed(const TXMLTag& packet) const
{
    const QString from = packet.GetAttribute(u"from");
    // A push with no "from" is accepted.
    if (from.isEmpty())
        return true;
    const TJabberID sender(from);
    if (!sender.Valid || !session_)
        return false;
    const QString who = sender.FullForm();
    // The full form of the sender is compared with bare forms, so "user@host/res" is refused even
    // when "user@host" is the own address.
    if (who == TJabberID(session_->OwnBareAddress()).BareForm())
        return true;
    const TJabberID server(session_->CurrentProfile ? session_->CurrentProfile->Server : session_->Server());
    return who == server.BareForm() || who == TJabberID(session_->Server()).BareForm();
}

void TJabberRoster::onPush(const QString&, TXMLTag* packet)
{
    if (!packet || packet->GetAttribute(u"type") != u"set" || !session_)
        return;
    if (!pushAllowed(*packet)) {
        qCWarning(lcRoster) << "roster push from" << packet->GetAttribute(u"from") << "ignored";
        return;
    }
    // Acknowledged with the push's id before its items are applied.
    if (session_->HasStream()) {
        TXMLTagPtr result = TXMLTag::Create(QStringLiteral("iq"));
        result->SetAttribute(QStringLiteral("type"), QStringLiteral("result"));
        result->SetAttribute(QStringLiteral("id"), packet->GetAttribute(u"id"));
        session_->SendElement(std::move(result));
    }
    const TXMLTag* query = packet->FirstChild(QStringLiteral("query"));
    if (!query)
        return;
    for (const TXMLTag* element : query->ChildrenNamed(QStringLiteral("item"))) {
        bool created = false;
        TJabberRosterItem* item = takeItem(*element, &created);
        if (!item)
            continue;
        UpdateGroups(*item);
        // Unlike the fetch, the event carries the whole push packet rather than the item element;
        // removal comes after listeners have seen the item.
        fire(QStringLiteral("/roster/item"), packet, item);
        // A listener may have cleared the roster (a disconnection).
        if (Find(item->JID) == item && item->Subscription == u"remove")
            removeItem(item);
    }
}

// ---- bookmarks

void TJabberRoster::onBookmarksReply(const QString& event, TXMLTag* packet)
{
    if (event != u"xml" || !packet || !session_)
        return;
    TXMLTagList elements;
    // A refused fetch switches to the bookmarks stored in the preferences and marks them as not on
    // the server.
    if (packet->GetAttribute(u"type") == u"error") {
        bookmarksOnServer_ = false;
        if (const TXMLTag* local = session_->Prefs().Bookmarks())
            elements = local->ChildElements();
    } else if (const TXMLTag* storage = packet->SelectFirst(QStringLiteral("/iq/query/storage"))) {
        elements = storage->ChildElements();
    }
    for (const TXMLTag* element : elements) {
        auto bookmark = std::make_unique<TJabberBookmark>();
        bookmark->JID = TJabberID(element->GetAttribute(u"jid"));
        if (!bookmark->JID.Valid) {
            qCWarning(lcRoster) << "bookmark with an unusable address skipped:" << element->GetAttribute(u"jid");
            continue;
        }
        // Elements without a name become "conference" bookmarks.
        bookmark->BookmarkType = element->Name.isEmpty() ? QStringLiteral("conference") : element->Name;
        bookmark->Name = element->GetAttribute(u"name");
        bookmark->AutoJoin = StrToBoolLoose(element->GetAttribute(u"autojoin"));
        bookmark->Nick = element->ChildText(QStringLiteral("nick"));
        // Keyed by the lower-cased address, so a later duplicate replaces an earlier one.
        bookmarks_[key(bookmark->JID.FullForm())] = std::move(bookmark);
        // The "Bookmarks" group is created once any valid bookmark is seen.
        GetGroup(QStringLiteral("Bookmarks"));
    }
    // Every stored bookmark is announced, those from earlier replies included, in key order and
    // rebuilt from the record rather than the received element.
    for (const auto& [k, bookmark] : bookmarks_) {
        TXMLTagPtr element = bookmark->BuildElement();
        fire(QStringLiteral("/roster/bookmark"), element.get(), nullptr);
    }
}

void TJabberRoster::onPresence(const QString& event, TXMLTag*, TJabberPres* presence)
{
    const bool online = event == u"/presence/online";
    // Only the "online" and "offline" events are used; for "offline" a null presence is passed, so
    // the member counts as offline.
    if (!presence || (!online && event != u"/presence/offline"))
        return;
    const QString bare = presence->FromAddress.BareForm();
    // Tried by the bare address first, then by the full one.
    TJabberRosterItem* item = Find(bare);
    if (!item)
        item = Find(presence->FromAddress.FullForm());
    const TJabberPres* now = online ? presence : nullptr;
    // Items with groups update every existing group under the item's own address; others go to
    // Unfiled under the bare address, where non-members are ignored.
    if (item && !item->Groups.isEmpty()) {
        for (const QString& name : item->Groups)
            if (TJabberGroup* group = FindGroup(name))
                group->SetPresence(item->JID.FullForm(), now);
    } else {
        unfiled_.SetPresence(bare, now);
    }
}

// ---- TRosterAddItem ---------------------------------------------------------------

void TRosterAddItem::Send(TJabberSession& session) const
{
    // The callback holds its own copy of the request and a raw session pointer, so the caller's
    // object may go away before the answer.
    const TRosterAddItem request = *this;
    TJabberSession* s = &session;
    TJabberIQ* iq = TJabberIQ::Create(session, kTimeoutSeconds, [request, s](const QString& event, TXMLTag* packet) {
        if (event != u"xml" || !packet)
            return;
        const QString type = packet->GetAttribute(u"type");
        // The subscribe request goes out only when the server accepted the item, subscribing was
        // asked for, and the stream still exists.
        if ((type == u"result" || type == u"set") && request.Subscribe && s->HasStream())
            SendSubscribe(*s, request.Address.BareForm());
    });
    iq->RequestType = QStringLiteral("set");
    iq->QueryNamespace = kRosterNs;
    TXMLTag* item = iq->QueryElement()->AddChild(QStringLiteral("item"));
    item->SetAttribute(QStringLiteral("jid"), Address.FullForm());
    item->SetAttribute(QStringLiteral("name"), Nickname);
    if (!Group.isEmpty())
        item->AddTextChild(QStringLiteral("group"), Group);
    iq->Submit();
}

}  // namespace zeph
