/*
 * Runs one multi-user chat room against a session: Join checks the address and nick, registers
 * packet and session handlers, and startJoin waits for the room's discovery information before
 * sending the join presence. Presences from the room are split into error, unavailable and
 * available, and these keep the members_ map keyed by prepared occupant address. Room messages,
 * and notices built locally, both pass through roomMessage and go out as events. Every event goes
 * through raise or notice, which read the shared alive_ flag afterwards, so a listener that frees
 * the core stops the method that raised it. A process-wide list of live cores lets Find locate the
 * room for a session, and a chain of owner queries unlocks a room the user has just created.
 */
#include "GroupChat/MultiUserChatRoomCore.h"

#include "GroupChat/MUCPackets.h"
#include "GroupChat/MultiUserChatEvents.h"
#include "GroupChat/RoomTexts.h"
#include "Messaging/EntityCache.h"
#include "Messaging/JabberMessage.h"
#include "Session/JabberIQ.h"
#include "Session/Session.h"
#include "XML/JabberID.h"

#include <QHash>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcRoom, "zeph.groupchat.room")

namespace zeph {

namespace {

const QString kStanzasNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");
const QString kStreamsNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-streams");
const QString kDataNs = QStringLiteral("jabber:x:data");
// Show value that stands for a presence without a show element.
const QString kAvailable = QStringLiteral("Available");
// Show value of a blocked occupant: roomMessage drops that occupant's lines, and presenceAvailable
// keeps the occupant's real show in BlockedShow instead of overwriting this value.
const QString kBlocked = QStringLiteral("Blocked");

// Feature names that passwordProtected looks for in the room's discovery information; both
// spellings, underscore and hyphen, are checked, and any one of them is enough.
const QStringList& passwordFeatures()
{
    static const QStringList features{QStringLiteral("muc_passwordprotected"), QStringLiteral("muc_password"),
                                      QStringLiteral("muc-passwordprotected"), QStringLiteral("muc-password")};
    return features;
}

// The first "x" in the room-user namespace: what the room says about an
// occupant.
const TXMLTag* userData(const TXMLTag& packet)
{
    // The namespace is compared through the xmlns attribute; null when the packet carries no such
    // child.
    for (const TXMLTag* x : packet.ChildrenNamed(QStringLiteral("x")))
        if (x->GetAttribute(u"xmlns") == kMucUserNs)
            return x;
    return nullptr;
}

// Every status code, not only the first: 110 and a removal reason come
// together.
QList<int> statusCodes(const TXMLTag* user)
{
    QList<int> codes;
    if (!user)
        return codes;
    // Codes that do not parse as integers are skipped, so a presence with codes "110" and "307"
    // yields [110, 307].
    for (const TXMLTag* status : user->ChildrenNamed(QStringLiteral("status"))) {
        bool ok = false;
        const int code = status->GetAttribute(u"code").toInt(&ok);
        if (ok)
            codes << code;
    }
    return codes;
}

// The error's code: the legacy attribute, else the condition in the
// stanza-error namespace (servers today send only the condition).
QString errorCode(const TXMLTag& error)
{
    // A legacy numeric attribute wins over any condition child.
    const QString legacy = error.GetAttribute(u"code").trimmed();
    if (!legacy.isEmpty())
        return legacy;
    // Each condition maps to the legacy number so presenceError can treat both forms the same way;
    // an unmapped condition yields an empty code, which matches none of presenceError's branches.
    static const QHash<QString, QString> conditions{
        {QStringLiteral("conflict"), QStringLiteral("409")},
        {QStringLiteral("not-authorized"), QStringLiteral("401")},
        {QStringLiteral("forbidden"), QStringLiteral("403")},
        {QStringLiteral("item-not-found"), QStringLiteral("404")},
        {QStringLiteral("not-allowed"), QStringLiteral("405")},
        {QStringLiteral("registration-required"), QStringLiteral("407")},
    };
    // Only condition elements in the stanza-error namespace count, and the first known one wins.
    for (const TXMLTag* child : error.ChildElements())
        if (child->GetAttribute(u"xmlns") == kStanzasNs && conditions.contains(child->Name))
            return conditions.value(child->Name);
    return QString();
}

// The human-readable text of an error, from the stanza or the stream
// namespace, else the element's own text; empty when there is none.
QString errorText(const TXMLTag& error)
{
    // The first non-empty text in either namespace is used, trimmed and passed through
    // OneLineText.
    for (const TXMLTag* text : error.ChildrenNamed(QStringLiteral("text"))) {
        const QString ns = text->GetAttribute(u"xmlns");
        if (ns == kStanzasNs || ns == kStreamsNs) {
            const QString t = OneLineText(text->Text().trimmed());
            if (!t.isEmpty())
                return t;
        }
    }
    // Fallback: the error element's own character data, treated the same way.
    return OneLineText(error.Text().trimmed());
}

// Everything after the first slash, so "room@service/a/b" gives "a/b"; empty when there is no
// slash.
QString resourceOf(const QString& occupant)
{
    const qsizetype slash = occupant.indexOf(u'/');
    return slash < 0 ? QString() : occupant.mid(slash + 1);
}

// Every constructed core that has not yet been destroyed, in construction order; the constructor
// adds to it, the destructor removes from it, and Find scans it.
std::vector<TMultiUserChatRoomCore*>& liveCores()
{
    static std::vector<TMultiUserChatRoomCore*> cores;
    return cores;
}

}  // namespace

TMultiUserChatRoomCore::TMultiUserChatRoomCore(TJabberSession& session) : session_(session)
{
    liveCores().push_back(this);
}

// The flag goes false first, so IQ callbacks and listeners reached during Leave see a dead core.
// The core is then taken off the list so Find cannot return it. Leave resets only when something
// is registered or a join is under way, which is why a still-pending configuration query is also
// cancelled here.
TMultiUserChatRoomCore::~TMultiUserChatRoomCore()
{
    *alive_ = false;
    std::erase(liveCores(), this);
    Leave();
    if (configIq_)
        configIq_->Cancel();
}

// The shared_ptr is copied before the call: if a listener deletes this core, the destructor sets
// the flag false and the local copy keeps it readable. A false result means the caller must not
// touch any member.
template <class Call>
bool TMultiUserChatRoomCore::raise(Call&& call)
{
    const std::shared_ptr<bool> alive = alive_;
    call(MultiUserChatEvents());
    return *alive;
}

QString TMultiUserChatRoomCore::ConferenceService(TJabberSession& session)
{
    QString domain = session.Prefs().GetString(QStringLiteral("conference_domain")).trimmed();
    if (domain.isEmpty())
        domain = session.Server();
    // With an empty preference and server S, the result is NamePrep("conference.S").
    return NamePrep(QStringLiteral("conference.") + domain);
}

QString TMultiUserChatRoomCore::NewRoomAddress(TJabberSession& session)
{
    // A clock value can be guessed and the room taken first; a number from
    // the system's random source cannot.
    const QString number = QString::number(QRandomGenerator::system()->generate64());
    // Username and number are prepared together as the node part; the service part is already
    // prepared by ConferenceService.
    return NodePrep(session.Username() + number) + u'@' + ConferenceService(session);
}

TMultiUserChatRoomCore* TMultiUserChatRoomCore::Find(const TJabberSession& session, const QString& room)
{
    // Matches on session identity, exact prepared RoomJid and an active state. Idle or Left cores
    // stay on the list but are never returned, and when several match, the first constructed wins.
    for (TMultiUserChatRoomCore* core : liveCores())
        if (&core->session_ == &session && core->RoomJid == room &&
            (core->state_ == TState::Joined || core->state_ == TState::WaitingForInfo))
            return core;
    return nullptr;
}

const TMultiUserChatMember* TMultiUserChatRoomCore::FindMember(const QString& occupantJid) const
{
    // The key must be in the prepared form that occupantOf produces; raw sender text may miss.
    const auto it = members_.find(occupantJid);
    return it == members_.end() ? nullptr : it->second.get();
}

// ---- joining ----------------------------------------------------------------

void TMultiUserChatRoomCore::Join(const QString& roomJid, const QString& nick, const QString& password)
{
    // Rejoining while active leaves first, so the old room's handlers and members are dropped
    // before RoomJid changes.
    if (state_ == TState::Joined || state_ == TState::WaitingForInfo)
        Leave();
    const TJabberID room(roomJid);
    // A full address such as "room@service/nick" has a resource and is refused, as is one without
    // a node.
    const bool usable = room.Valid && !room.Node.isEmpty() && room.Resource.isEmpty();
    // An unusable address is kept raw so the event and the log show what was given.
    RoomJid = usable ? room.BareForm() : roomJid;
    Nick = ResourcePrep(nick);
    Password = password;
    inRoom_ = false;
    if (!usable) {
        qCWarning(lcRoom) << "not a room address:" << roomJid;
        // Nothing is registered yet on these early exits, so there is nothing to undo.
        raise([&](auto& d) { d.RaiseRoomNotFound(*this, RoomText(QStringLiteral("Status404"))); });
        return;
    }
    if (Nick.trimmed().isEmpty()) {
        qCWarning(lcRoom) << "unusable nick for" << RoomJid;
        raise([&](auto& d) { d.RaiseNickConflict(*this, RoomText(QStringLiteral("Status409"))); });
        return;
    }
    // Offline, the join waits for the room's discovery like any other.
    registerHandlers();
    startJoin();
}

// Each slot is filled only while it holds -1, so calling this again while registered adds nothing
// twice.
void TMultiUserChatRoomCore::registerHandlers()
{
    TSignalDispatcher& dispatcher = session_.Dispatcher();
    const QString cls = QStringLiteral("TMultiUserChatRoomCore");
    // Exact addresses instead of a text prefix: "room@service.evil" is not
    // the room, and a nick may hold any character.
    if (handlers_[rgMessages] < 0)
        handlers_[rgMessages] = dispatcher.RegisterHandler(
            QStringLiteral("/packet/message[@type=\"groupchat\"]"),
            TSignalMethod{[this](const QString& e, TXMLTag* p) { onMessage(e, p); }, cls, QStringLiteral("OnMessage")},
            [this](const TXMLTag& packet) { return fromRoom(packet, true); });
    // Error messages are accepted only from the bare room address (occupantsToo is false);
    // groupchat messages and presences also come from occupants.
    if (handlers_[rgErrors] < 0)
        handlers_[rgErrors] = dispatcher.RegisterHandler(
            QStringLiteral("/packet/message[@type=\"error\"]"),
            TSignalMethod{[this](const QString& e, TXMLTag* p) { onMessage(e, p); }, cls, QStringLiteral("OnError")},
            [this](const TXMLTag& packet) { return fromRoom(packet, false); });
    if (handlers_[rgPresence] < 0)
        handlers_[rgPresence] = dispatcher.RegisterHandler(
            QStringLiteral("/packet/presence"),
            TSignalMethod{[this](const QString& e, TXMLTag* p) { onPresence(e, p); }, cls,
                          QStringLiteral("OnPresence")},
            [this](const TXMLTag& packet) { return fromRoom(packet, true); });
    if (handlers_[rgEntityInfo] < 0)
        handlers_[rgEntityInfo] =
            session_.RegisterHandler(QStringLiteral("/session/entity/info"), ZEPH_METHOD(this, onEntityInfo));
    if (handlers_[rgSession] < 0)
        handlers_[rgSession] = session_.RegisterHandler(QStringLiteral("/session"), ZEPH_METHOD(this, onSession));
}

// Every slot is handed to UnregisterHandler and goes back to -1, set or not.
void TMultiUserChatRoomCore::unregisterHandlers()
{
    for (int& id : handlers_)
        session_.UnregisterHandler(std::exchange(id, -1));
}

// Shared by every way out of a room: the pending configuration query is cancelled, no further
// packets reach the handlers, members are dropped and the room leaves the session's joined list.
// The caller picks Idle (refusal, disconnect) or Left (Leave).
void TMultiUserChatRoomCore::reset(TState state)
{
    if (configIq_)
        configIq_->Cancel();
    unregisterHandlers();
    members_.clear();
    fullNoticed_ = false;
    if (!RoomJid.isEmpty())
        session_.RemoveJoinedRoom(RoomJid);
    WaitingForInfo = false;
    inRoom_ = false;
    state_ = state;
}

// False when the room is not cached at all, so an unknown room is treated as open.
bool TMultiUserChatRoomCore::passwordProtected() const
{
    const TJabberEntity* entity = session_.EntityCache().Find(RoomJid);
    if (!entity)
        return false;
    for (const QString& feature : passwordFeatures())
        if (entity->HasFeature(feature))
            return true;
    return false;
}

void TMultiUserChatRoomCore::startJoin()
{
    // Asking the cache may answer at once, through onEntityInfo.
    if (starting_)
        return;
    // Re-entrance guard: GetEntity may synchronously fire onEntityInfo, which calls startJoin
    // again; that nested call is ignored.
    starting_ = true;
    // GetEntity may run handlers that free this core, so starting_ is touched only while the flag
    // holds true.
    const std::shared_ptr<bool> alive = alive_;
    TJabberEntityCache& cache = session_.EntityCache();
    TJabberEntity* entity = cache.Find(RoomJid);
    if (!entity || !entity->HasInfo) {
        WaitingForInfo = true;
        state_ = TState::WaitingForInfo;
        // The answer, or the end of some discovery, comes back through onEntityInfo, which calls
        // startJoin again.
        cache.GetEntity(RoomJid, session_);
        if (*alive)
            starting_ = false;
        return;
    }
    starting_ = false;
    // A room is recognised by the "conference" category in any letter case, or by the MUC feature.
    const bool isRoom = entity->Category.compare(u"conference", Qt::CaseInsensitive) == 0 || entity->HasFeature(kMucNs);
    // The password check comes before the existence check, so a protected room without a password
    // asks for it even when RequireExistingRoom is set.
    if (Password.isEmpty() && passwordProtected()) {
        // Nothing more comes of this join; a new Join with the password follows.
        reset(TState::Idle);
        raise([&](auto& d) { d.RaisePasswordRequired(*this, RoomText(QStringLiteral("Status401"))); });
        return;
    }
    if (RequireExistingRoom && !isRoom) {
        qCWarning(lcRoom) << RoomJid << "is no room: not joining";
        reset(TState::Idle);
        raise([&](auto& d) { d.RaiseRoomNotFound(*this, RoomText(QStringLiteral("Status404"))); });
        return;
    }
    // The state becomes Joined even offline, where sendJoinPresence sends nothing; the joined-room
    // list is filled only with a stream.
    WaitingForInfo = false;
    sendJoinPresence();
    state_ = TState::Joined;
    if (session_.HasStream())
        session_.AddJoinedRoom(RoomJid, Nick);
}

void TMultiUserChatRoomCore::sendJoinPresence()
{
    TXMLTagPtr presence = TMUCEnter{RoomJid, Nick}.Build();
    static const QStringList shows{QStringLiteral("away"), QStringLiteral("chat"), QStringLiteral("dnd"),
                                   QStringLiteral("xa")};
    // Only these four values become a show element; any other value of session_.Show, the empty
    // string included, sends none.
    if (shows.contains(session_.Show))
        presence->AddTextChild(QStringLiteral("show"), session_.Show);
    if (!session_.Status.isEmpty())
        presence->AddChild(QStringLiteral("status"))->AddPlainText(session_.Status);
    // The x child of TMUCEnter's element is used without a check, so that element must carry one.
    TXMLTag* x = presence->FirstChild(QStringLiteral("x"));
    if (!Password.isEmpty())
        x->AddChild(QStringLiteral("password"))->AddPlainText(Password);
    const int history = session_.Prefs().GetInt(QStringLiteral("muc_history"));
    // Zero asks for no history, and a negative preference omits the element, leaving the amount to
    // the room.
    if (history >= 0)
        x->AddChild(QStringLiteral("history"))->SetAttribute(QStringLiteral("maxstanzas"), QString::number(history));
    if (session_.HasStream())
        session_.SendElement(std::move(presence));
}

void TMultiUserChatRoomCore::onEntityInfo(const QString&, TXMLTag* element)
{
    // Discovery results arrive for every entity; only a pending join cares.
    if (!WaitingForInfo)
        return;
    // No element: some discovery ended; look again.
    if (element) {
        const QString from = element->GetAttribute(u"from");
        // The full form of the sender must equal the bare RoomJid, so a result sent from an
        // address with a resource is ignored.
        if (!from.isEmpty() && TJabberID(from).FullForm() != RoomJid)
            return;
    }
    startJoin();
}

void TMultiUserChatRoomCore::onSession(const QString& event, TXMLTag*)
{
    // After a disconnect the core is Idle with no handlers; getting back into the room takes a new
    // Join.
    if (event.compare(u"/session/disconnected", Qt::CaseInsensitive) == 0)
        reset(TState::Idle);
}

// ---- who is talking -----------------------------------------------------------

QString TMultiUserChatRoomCore::occupantOf(const QString& from) const
{
    // Before any Join nobody is from the room.
    if (RoomJid.isEmpty())
        return QString();
    // The bare room address maps to itself, which callers use to tell the room's own lines and
    // errors apart.
    if (from == RoomJid)
        return RoomJid;
    // What servers send is prepared already: only the nick needs a look.
    if (from.size() > RoomJid.size() && from.startsWith(RoomJid) && from.at(RoomJid.size()) == u'/') {
        const QString nick = ResourcePrep(from.mid(RoomJid.size() + 1));
        return nick.isEmpty() ? QString() : RoomJid + u'/' + nick;
    }
    // Slow path for senders whose bare part is not yet in prepared form: it must equal RoomJid
    // once parsed.
    const TJabberID id(from);
    if (!id.Valid || id.BareForm() != RoomJid)
        return QString();
    return id.Resource.isEmpty() ? RoomJid : id.FullForm();
}

bool TMultiUserChatRoomCore::fromRoom(const TXMLTag& packet, bool occupantsToo) const
{
    const TAttr* from = packet.Attributes().Find(u"from");
    // A packet without a from attribute is never the room's.
    if (!from)
        return false;
    const QString occupant = occupantOf(from->Value);
    return occupantsToo ? !occupant.isEmpty() : occupant == RoomJid;
}

// ---- presence -------------------------------------------------------------------

void TMultiUserChatRoomCore::onPresence(const QString&, TXMLTag* packet)
{
    // Only error, unavailable and plain available presences mean something here; every other type
    // is dropped.
    if (!packet)
        return;
    const QString occupant = occupantOf(packet->GetAttribute(u"from"));
    if (occupant.isEmpty())
        return;
    const QString type = packet->GetAttribute(u"type");
    const TXMLTag* user = userData(*packet);
    if (type == u"error")
        presenceError(*packet, occupant);
    else if (type == u"unavailable")
        presenceUnavailable(*packet, occupant, user);
    else if (type.isEmpty())
        presenceAvailable(*packet, occupant, user);
}

void TMultiUserChatRoomCore::presenceError(const TXMLTag& presence, const QString& occupant)
{
    // Errors about other occupants are ignored; only the room itself or the user's own occupant
    // address count.
    if (occupant != RoomJid && occupant != OwnOccupant())
        return;
    const TXMLTag* error = presence.FirstChild(QStringLiteral("error"));
    if (!error)
        return;
    const QString code = errorCode(*error);
    using TRaise = void (TMultiUserChatEventDispatcher::*)(TMultiUserChatRoomCore&, const QString&);
    TRaise event = nullptr;
    // The default text is keyed by the numeric code. A 401 raises the password event only when
    // discovery shows a protected room, and a 403 prefers the server's own wording.
    QString text = RoomText(QStringLiteral("Status") + code);
    if (code == u"409") {
        event = &TMultiUserChatEventDispatcher::RaiseNickConflict;
    } else if (code == u"401") {
        if (passwordProtected())
            event = &TMultiUserChatEventDispatcher::RaisePasswordRequired;
    } else if (code == u"404") {
        event = &TMultiUserChatEventDispatcher::RaiseRoomNotFound;
    } else if (code == u"405") {
        event = &TMultiUserChatEventDispatcher::RaiseNotAllowed;
    } else if (code == u"407") {
        event = &TMultiUserChatEventDispatcher::RaiseMembersOnly;
    } else if (code == u"403") {
        event = &TMultiUserChatEventDispatcher::RaiseForbidden;
        const QString told = errorText(*error);
        if (!told.isEmpty())
            text = told;
    }
    // A refused join leaves nothing behind: the room is not joined, and a
    // new Join (with a password, another nick) starts afresh.
    if (!inRoom_ && state_ == TState::Joined)
        reset(TState::Idle);
    // No event for codes outside the branches above, e.g. an empty or unmapped code.
    if (event)
        raise([&](auto& d) { (d.*event)(*this, text); });
}

void TMultiUserChatRoomCore::presenceAvailable(const TXMLTag& presence, const QString& occupant, const TXMLTag* user)
{
    if (occupant == RoomJid)
        return;
    const QList<int> codes = statusCodes(user);
    // Status 110 marks the user's own presence even under another address: joining as "bob" and
    // being answered from "r@s/bob2" sets Nick to "bob2".
    const bool own = occupant == OwnOccupant() || codes.contains(110);
    if (own && occupant != OwnOccupant()) {
        // The room gave the user another nick (210) or normalised it.
        Nick = resourceOf(occupant);
        session_.AddJoinedRoom(RoomJid, Nick);
    }
    auto it = members_.find(occupant);
    const bool added = it == members_.end();
    if (added) {
        // Once kMaxMembers entries exist, new occupants are dropped; the warning is logged once
        // until reset clears fullNoticed_.
        if (int(members_.size()) >= kMaxMembers) {
            if (!fullNoticed_)
                qCWarning(lcRoom) << RoomJid << "has more than" << kMaxMembers << "occupants: ignoring the rest";
            fullNoticed_ = true;
            return;
        }
        auto member = std::make_unique<TMultiUserChatMember>();
        member->OccupantJid = occupant;
        member->Nick = resourceOf(occupant);
        it = members_.emplace(occupant, std::move(member)).first;
        // Those present before the user came are no news.
        if (user && inRoom_ && !own &&
            !notice(FormatRoomText(RoomText(QStringLiteral("NewUserCome")), {OneLineText(resourceOf(occupant))})))
            return;
        // Status 201 on the user's own first presence means the room was just created and is
        // locked until configured.
        if (user && own && codes.contains(201)) {
            ConfigureNewRoom(SubmitDirectly);
        }
    }
    TMultiUserChatMember* member = it->second.get();
    const TXMLTag* item = user ? user->FirstChild(QStringLiteral("item")) : nullptr;
    // Role changes are announced only for the user's own entry, already known, with a new
    // non-empty role. Visitor-to-participant and participant-to-visitor each have a fixed text;
    // any other change uses NewRole with nick and role.
    if (!added && item) {
        const QString role = item->GetAttribute(u"role");
        if (!role.isEmpty() && own && role != member->Role) {
            QString text;
            if (member->Role == u"visitor" && role == u"participant")
                text = RoomText(QStringLiteral("NoSpeechRight"));
            else if (member->Role == u"participant" && role == u"visitor")
                text = RoomText(QStringLiteral("GetSpeechRight"));
            else
                text = FormatRoomText(RoomText(QStringLiteral("NewRole")), {OneLineText(Nick), OneLineText(role)});
            if (!notice(text))
                return;
            // A handler may have left the room meanwhile.
            it = members_.find(occupant);
            if (it == members_.end())
                return;
            member = it->second.get();
        }
    }
    // With user data, role, real address and affiliation are replaced, or cleared when there is no
    // item; without it they keep their earlier values.
    if (user) {
        member->Role = item ? item->GetAttribute(u"role") : QString();
        member->RealJid = item ? item->GetAttribute(u"jid") : QString();
        member->Affiliation = item ? item->GetAttribute(u"affiliation") : QString();
    }
    member->Nick = resourceOf(occupant);
    // Role "none" removes the entry silently, with no MemberLeft event.
    if (member->Role == u"none") {
        members_.erase(it);
        return;
    }
    // inRoom_ turns true on the first own presence whose role is not "none".
    if (own)
        inRoom_ = true;
    // On the user's first own presence, a visitor or moderator role gets a note; any other role
    // gets none.
    if (added && own) {
        QString text;
        if (member->Role == u"visitor")
            text = RoomText(QStringLiteral("CannotSpeek"));
        else if (member->Role == u"moderator")
            text = RoomText(QStringLiteral("NotModerator"));
        if (!text.isEmpty()) {
            if (!notice(text))
                return;
            it = members_.find(occupant);
            if (it == members_.end())
                return;
            member = it->second.get();
        }
    }
    const QString show = presence.ChildText(QStringLiteral("show")).trimmed();
    // A blocked entry keeps "Blocked" as its show, and the sent show goes into BlockedShow. Status
    // is replaced on every presence, and an empty show becomes "Available".
    if (member->Show == kBlocked)
        member->BlockedShow = show;
    else
        member->Show = show;
    member->Status = presence.ChildText(QStringLiteral("status"));
    if (member->Show.isEmpty())
        member->Show = kAvailable;
    raise([&](auto& d) { d.RaiseMemberPresence(*this, *member); });
}

void TMultiUserChatRoomCore::presenceUnavailable(const TXMLTag&, const QString& occupant, const TXMLTag* user)
{
    if (occupant == RoomJid)
        return;
    const QList<int> codes = statusCodes(user);
    // The user's own presence is recognised the same way as in presenceAvailable.
    const bool own = occupant == OwnOccupant() || codes.contains(110);
    if (own) {
        // Status 303 on the user's own presence: the new nick comes prepared from the item. The
        // old entry is erased so the next presence under the new name adds it fresh; without a
        // nick nothing changes.
        if (codes.contains(303)) {
            // The user's nick changed: the new name comes in the item.
            const TXMLTag* item = user ? user->FirstChild(QStringLiteral("item")) : nullptr;
            const QString nick = item ? ResourcePrep(item->GetAttribute(u"nick")) : QString();
            if (!nick.isEmpty()) {
                members_.erase(occupant);
                Nick = nick;
                session_.AddJoinedRoom(RoomJid, Nick);
            }
            return;
        }
        // Any one of these codes takes the user out of the room.
        static const QList<int> removals{301, 307, 321, 322, 332};
        for (int code : codes)
            if (removals.contains(code)) {
                ownRemoval(codes);
                return;
            }
        // The echo of the user's own leave changes nothing.
        return;
    }
    // Occupants that were never recorded, e.g. those beyond kMaxMembers, leave silently.
    const auto it = members_.find(occupant);
    if (it == members_.end())
        return;
    const QString nick = OneLineText(it->second->Nick);
    using TRaise = void (TMultiUserChatEventDispatcher::*)(TMultiUserChatRoomCore&, const QString&);
    TRaise event = nullptr;
    QString text;
    // Priority is 303, then 301, then 307. A leave without codes is announced only when a role is
    // known. Other codes give neither a text nor an event, but the entry is still removed.
    if (codes.contains(303)) {
        text = RoomText(QStringLiteral("Status303"));
        event = &TMultiUserChatEventDispatcher::RaiseNickChanged;
    } else if (codes.contains(301)) {
        text = RoomText(QStringLiteral("Status301"));
        event = &TMultiUserChatEventDispatcher::RaiseBanned;
    } else if (codes.contains(307)) {
        text = RoomText(QStringLiteral("Status307"));
        event = &TMultiUserChatEventDispatcher::RaiseKicked;
    } else if (codes.isEmpty() && !it->second->Role.isEmpty()) {
        text = FormatRoomText(RoomText(QStringLiteral("UserLeft")), {nick});
    }
    if (!text.isEmpty() && !notice(text))
        return;
    // Each step may free the core or reset the room, so each is checked before going on.
    if (event && !raise([&](auto& d) { (d.*event)(*this, text); }))
        return;
    const auto gone = members_.find(occupant);
    if (gone == members_.end())
        return;
    // The entry is moved out before erasing it, so the member handed to RaiseMemberLeft stays
    // valid for the whole event.
    std::unique_ptr<TMultiUserChatMember> member = std::move(gone->second);
    members_.erase(gone);
    raise([&](auto& d) { d.RaiseMemberLeft(*this, *member); });
}

void TMultiUserChatRoomCore::ownRemoval(const QList<int>& codes)
{
    // 301 counts as a ban; every other removal code (307, 321, 322, 332) is reported as a kick.
    const bool banned = codes.contains(301);
    const QString text = RoomText(banned ? QStringLiteral("Status301") : QStringLiteral("Status307"));
    if (!notice(text))
        return;
    // Out of the room: nothing of it is kept, and a new Join may follow
    // from the event.
    reset(TState::Idle);
    if (banned)
        raise([&](auto& d) { d.RaiseBanned(*this, text); });
    else
        raise([&](auto& d) { d.RaiseKicked(*this, text); });
}

// ---- messages -----------------------------------------------------------------------

void TMultiUserChatRoomCore::onMessage(const QString&, TXMLTag* packet)
{
    if (packet)
        roomMessage(*packet);
}

bool TMultiUserChatRoomCore::notice(const QString& text)
{
    // An empty text shows nothing and counts as success.
    if (text.isEmpty())
        return true;
    // The line is built as a groupchat message from the bare room address, so roomMessage gives it
    // no nick and treats it like any other room line.
    TXMLTagPtr message = TXMLTag::Create(QStringLiteral("message"));
    message->SetAttribute(QStringLiteral("from"), RoomJid);
    message->SetAttribute(QStringLiteral("type"), QStringLiteral("groupchat"));
    message->AddChild(QStringLiteral("body"))->AddPlainText(text);
    const std::shared_ptr<bool> alive = alive_;
    roomMessage(*message);
    return *alive;
}

void TMultiUserChatRoomCore::roomMessage(const TXMLTag& packet)
{
    // Data-form messages are never shown.
    TJabberMessage record(packet);
    if (record.IsXData)
        return;
    const QString occupant = occupantOf(record.FromAddress);
    if (occupant.isEmpty())
        return;
    // A bounced message becomes an "ERROR: " line with no nick, using the server's text or a fixed
    // fallback.
    if (packet.GetAttribute(u"type") == u"error") {
        record.Nick.clear();
        const TXMLTag* error = packet.FirstChild(QStringLiteral("error"));
        QString text = error ? errorText(*error) : QString();
        if (text.isEmpty())
            text = QStringLiteral("Your message to the room bounced.");
        record.Body = QStringLiteral("ERROR: ") + text;
        record.Action = false;
    } else {
        const TMultiUserChatMember* member = FindMember(occupant);
        // Lines from blocked occupants are dropped.
        if (member && member->Show == kBlocked)
            return;
        // The nick comes from the recorded entry when there is one, else from the address; the
        // room itself has none.
        record.Nick = member ? member->Nick : (occupant == RoomJid ? QString() : resourceOf(occupant));
        // A line is marked as the user's own by a plain text compare with the current Nick.
        record.Outgoing = !record.Nick.isEmpty() && record.Nick == Nick;
        // A subject without a body is shown as a notice; an empty subject shows nothing.
        if (record.Body.isEmpty() && packet.HasChild(QStringLiteral("subject"))) {
            // A new subject (every join brings the current one): a notice.
            const QString subject = OneLineText(record.Subject.trimmed());
            if (subject.isEmpty())
                return;
            record.Nick.clear();
            record.Outgoing = false;
            record.Body = RoomText(QStringLiteral("Subject")) + QStringLiteral(": ") + subject;
        }
    }
    // Any other message without a body, e.g. one with only a subject next to a body that is empty,
    // is dropped.
    if (record.Body.isEmpty())
        return;
    raise([&](auto& d) { d.RaiseMessage(*this, record); });
}

void TMultiUserChatRoomCore::SendMessage(const QString& text, const QString& html)
{
    // A join still waiting for discovery is not Joined, so messages sent then are dropped with a
    // warning.
    if (state_ != TState::Joined || !session_.HasStream()) {
        qCWarning(lcRoom) << "not in" << RoomJid << ": message not sent";
        return;
    }
    session_.SendElement(TMUCGroupMessage{RoomJid, html, text}.Build());
}

void TMultiUserChatRoomCore::Invite(const QString& jid, const QString& reason)
{
    const TJabberID invitee(jid);
    // Being Joined is not required: a RoomJid, a valid invitee with a domain and a live stream are
    // enough.
    if (RoomJid.isEmpty() || !invitee.Valid || invitee.Domain.isEmpty() || !session_.HasStream()) {
        qCWarning(lcRoom) << "cannot invite" << jid << "to" << RoomJid;
        return;
    }
    session_.SendElement(TInviteUser{RoomJid, invitee.FullForm(), reason}.Build());
}

void TMultiUserChatRoomCore::Leave()
{
    // Nothing to do when no handler is registered and no join is under way, which also makes a
    // second Leave, and the one in the destructor, harmless.
    const bool registered = std::any_of(std::begin(handlers_), std::end(handlers_), [](int id) { return id >= 0; });
    if (!registered && state_ != TState::Joined && state_ != TState::WaitingForInfo)
        return;
    // The exit presence goes out only when the join presence could have gone out; the state ends
    // as Left either way.
    if (state_ == TState::Joined && session_.HasStream())
        session_.SendElement(TMUCExit{RoomJid, Nick}.Build());
    reset(TState::Left);
}

// ---- configuring a new room -------------------------------------------------------

void TMultiUserChatRoomCore::ConfigureNewRoom(bool submitDirectly)
{
    configure(submitDirectly);
}

void TMultiUserChatRoomCore::configure(bool submit)
{
    // Only one configuration query runs at a time; an older one is cancelled.
    if (configIq_)
        configIq_->Cancel();
    if (!session_.HasStream())
        return;
    // Only a weak reference and a flag check go into the callback, so an answer that arrives after
    // this core is freed or destroyed does nothing.
    const std::weak_ptr<bool> alive = alive_;
    TJabberIQ* iq = TJabberIQ::Create(session_, 10, [this, alive, submit](const QString& event, TXMLTag* packet) {
        if (const auto a = alive.lock(); a && *a)
            configureAnswer(submit, false, event, packet);
    });
    iq->Addressee = RoomJid;
    iq->QueryNamespace = kMucOwnerNs;
    iq->RequestType = submit ? QStringLiteral("set") : QStringLiteral("get");
    // Submit mode sends an empty submitted form at once, accepting the defaults; get mode asks for
    // the form first.
    if (submit)
        iq->QueryElement()->AddChildNS(QStringLiteral("x"), kDataNs)->SetAttribute(QStringLiteral("type"),
                                                                                     QStringLiteral("submit"));
    // Kept so reset and the destructor can cancel it; QPointer empties itself if the query object
    // goes away.
    configIq_ = iq;
    iq->Submit();
}

// Three stages. A direct submit that succeeds raises RoomReady; if it fails, the form is asked
// for. A form that arrives is answered with an empty submit whose answer is handled with second
// true. Trace with SubmitDirectly false: get, result, set, result, RoomReady.
void TMultiUserChatRoomCore::configureAnswer(bool submitted, bool second, const QString& event, TXMLTag* packet)
{
    // The query that called back has ended, so there is nothing left to cancel.
    configIq_ = nullptr;
    // Success means an "xml" event carrying a "result" packet; timeouts, errors and disconnects
    // all count as failure.
    const bool result = event == u"xml" && packet && packet->GetAttribute(u"type") == u"result";
    if (second) {
        // An error means the room is still locked: it is not ready.
        if (result)
            raise([&](auto& d) { d.RaiseRoomReady(*this); });
        else
            qCWarning(lcRoom) << "the room" << RoomJid << "refused its configuration";
        return;
    }
    if (submitted) {
        if (result)
            raise([&](auto& d) { d.RaiseRoomReady(*this); });
        else if (event != u"/session/disconnected")
            configure(false);
        return;
    }
    // The form came: submit it as it is, an instant room with the defaults.
    if (!result || !session_.HasStream())
        return;
    const std::weak_ptr<bool> alive = alive_;
    TJabberIQ* iq = TJabberIQ::Create(session_, 15, [this, alive](const QString& e, TXMLTag* p) {
        if (const auto a = alive.lock(); a && *a)
            configureAnswer(true, true, e, p);
    });
    iq->Addressee = RoomJid;
    iq->QueryNamespace = kMucOwnerNs;
    iq->RequestType = QStringLiteral("set");
    iq->QueryElement()->AddChildNS(QStringLiteral("x"), kDataNs)->SetAttribute(QStringLiteral("type"),
                                                                                 QStringLiteral("submit"));
    configIq_ = iq;
    iq->Submit();
}

}  // namespace zeph
