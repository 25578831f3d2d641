/*
 * Keeps a two-column tree of roster groups and contacts in step with the session. The constructor
 * registers roster, presence and session handlers. Those handlers never touch the tree directly:
 * they mark contacts in dirty_ or flag a rebuild, then start a zero-interval single-shot timer.
 * When the timer fires, Rebuild redraws everything from the roster, or Refresh redraws only the
 * dirty rows and every group's counts. groupNodes_ and contactNodes_ map group names and
 * lowercased bare addresses to their items, so both must be cleared whenever the tree is, and
 * nothing is drawn until the roster's end event has set rosterLoaded_.
 */
#include "ContactList.h"

#include "Contacts/Avatar.h"
#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "PictureDecoder.h"
#include "Session/Session.h"
#include "Settings/Language.h"
#include "XML/JabberID.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>

#include <algorithm>

namespace zeph {

namespace {

// The group of contacts without groups, apart from any group of that name.
const QString kUnfiledKey = QStringLiteral("\x01unfiled");

// Offline wins over every show, and any online show other than away, xa or dnd, an empty one
// included, reads as Online.
QString showWord(const QString& show, bool online)
{
    if (!online)
        return Lang(QStringLiteral("OfflineGroup"));
    if (show == u"away" || show == u"xa")
        return Lang(QStringLiteral("Away"));
    if (show == u"dnd")
        return Lang(QStringLiteral("Busy"));
    return Lang(QStringLiteral("Online"));
}

// Chooses by the same cases as showWord, so the dot's colour and the status word follow the same
// case; each case has one fixed colour.
QColor showColor(const QString& show, bool online)
{
    if (!online)
        return QColor(0xa0, 0xa0, 0xa0);
    if (show == u"away" || show == u"xa")
        return QColor(0xe8, 0xb0, 0x20);
    if (show == u"dnd")
        return QColor(0xd0, 0x30, 0x30);
    return QColor(0x30, 0xb0, 0x40);
}

// Online contacts first, then by name.
bool contactBefore(QTreeWidgetItem* a, QTreeWidgetItem* b)
{
    // The status column's UserRole holds the online flag set by showContact, so rows compare
    // without looking presence up again.
    const bool onA = a->data(TContactList::kStatusColumn, Qt::UserRole).toBool();
    const bool onB = b->data(TContactList::kStatusColumn, Qt::UserRole).toBool();
    // Online rows come first; only when both rows share a state does the case-insensitive name
    // decide.
    if (onA != onB)
        return onA;
    return a->text(TContactList::kNameColumn).compare(b->text(TContactList::kNameColumn), Qt::CaseInsensitive) < 0;
}

void sortContacts(QTreeWidgetItem* group)
{
    QList<QTreeWidgetItem*> contacts;
    // Walks backwards so that takeChild does not shift the indices still to visit; rows without an
    // address are nested group nodes and stay where they are.
    for (int i = group->childCount(); i-- > 0;)
        if (!group->child(i)->data(TContactList::kNameColumn, TContactList::kAddressRole).toString().isEmpty())
            contacts << group->takeChild(i);
    // The sort is stable, so rows equal by state and name keep their relative order; addChildren
    // then appends the sorted contacts after the remaining subgroup nodes.
    std::stable_sort(contacts.begin(), contacts.end(), contactBefore);
    group->addChildren(contacts);
}

}  // namespace

TContactList::TContactList(TJabberSession& session, QWidget* parent) : QTreeWidget(parent), session_(session)
{
    setColumnCount(2);
    setHeaderHidden(true);
    setIconSize(QSize(kPictureSize, kPictureSize));
    header()->setStretchLastSection(true);
    header()->setSectionResizeMode(kNameColumn, QHeaderView::ResizeToContents);
    // A zero-interval single-shot timer runs once the event loop is free, and restarting it on
    // each request folds a burst of events into one update.
    update_.setSingleShot(true);
    update_.setInterval(0);
    connect(&update_, &QTimer::timeout, this, [this] {
        // The flag is cleared before Rebuild runs; Rebuild also empties dirty_, so a pending
        // refresh is covered by the rebuild.
        if (std::exchange(rebuildPending_, false))
            Rebuild();
        else
            Refresh();
    });
    // The three handler ids are kept so that the destructor can unregister each one.
    rosterHandler_ = session_.RegisterRosterHandler(QString(), ZEPH_METHOD(this, onRoster));
    presenceHandler_ = session_.RegisterPresenceHandler(QString(), ZEPH_METHOD(this, onPresence));
    sessionHandler_ = session_.RegisterHandler(QStringLiteral("/session"), ZEPH_METHOD(this, onSession));
}

TContactList::~TContactList()
{
    for (int id : {rosterHandler_, presenceHandler_, sessionHandler_})
        session_.UnregisterHandler(id);
}

void TContactList::later(bool rebuild)
{
    // A rebuild request stays pending until the timer fires; a later refresh-only request never
    // cancels it.
    rebuildPending_ = rebuildPending_ || rebuild;
    update_.start();
}

void TContactList::onRoster(const QString& event, TXMLTag*, TJabberRosterItem* item)
{
    // Items arriving between the start and end events are ignored, and the end event triggers one
    // rebuild of the whole tree.
    if (event == u"/roster/start") {
        rosterLoaded_ = false;
    } else if (event == u"/roster/end") {
        rosterLoaded_ = true;
        later(true);
    } else if (event == u"/roster/item" && rosterLoaded_ && item) {
        // A change after loading: a push.
        later(true);
    }
}

void TContactList::onPresence(const QString&, TXMLTag*, TJabberPres* pres)
{
    if (!pres || !rosterLoaded_)
        return;
    // Uses the lowercased bare form, the same key as contactNodes_. Presence arriving before the
    // roster is loaded is dropped, because the rebuild reads each contact's presence as it draws
    // it.
    dirty_.insert(pres->FromAddress.BareForm().toLower());
    later(false);
}

void TContactList::onSession(const QString& event, TXMLTag* element)
{
    if (event == u"/session/disconnected") {
        // Everything is reset, and the timer is stopped so that a queued update cannot run against
        // the emptied tree. Drawing resumes only after the next roster end event.
        rosterLoaded_ = false;
        update_.stop();
        rebuildPending_ = false;
        dirty_.clear();
        groupNodes_.clear();
        contactNodes_.clear();
        clear();
    } else if (event == u"/session/avatars") {
        if (rosterLoaded_) {
            // New pictures may belong to any contact, so every drawn contact is marked.
            for (auto it = contactNodes_.constBegin(); it != contactNodes_.constEnd(); ++it)
                dirty_.insert(it.key());
            later(false);
        }
    } else if ((event == u"/session/block" || event == u"/session/unblock") && element && rosterLoaded_) {
        // The jid attribute is lowercased to match the keys of contactNodes_.
        dirty_.insert(element->GetAttribute(u"jid").toLower());
        later(false);
    }
}

void TContactList::Rebuild()
{
    clear();
    groupNodes_.clear();
    contactNodes_.clear();
    dirty_.clear();
    TJabberRoster& roster = session_.Roster();
    // Only top-level groups that have members or nested groups are added here; addGroup descends
    // into the nested ones. The unfiled group comes last, and only when it has members.
    for (const auto& [name, group] : roster.Groups())
        if (!group->Parent && group->MemberCount() + int(group->Children.size()) > 0)
            addGroup(*group, nullptr);
    if (roster.Unfiled().MemberCount() > 0)
        addGroup(roster.Unfiled(), nullptr);
    expandAll();
    Q_EMIT Changed();
}

void TContactList::addGroup(const TJabberGroup& group, QTreeWidgetItem* parent)
{
    auto* node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
    // The unfiled group is filed under kUnfiledKey, so a real group with a similar name cannot
    // collide with it.
    groupNodes_.insert(&group == &session_.Roster().Unfiled() ? kUnfiledKey : group.FullName, node);
    QFont bold = node->font(kNameColumn);
    bold.setBold(true);
    node->setFont(kNameColumn, bold);
    node->setFirstColumnSpanned(true);
    // Subgroup nodes are created before the contact rows, and sortContacts keeps the contact rows
    // after them.
    for (const auto& [display, child] : group.Children)
        addGroup(*child, node);
    addContacts(group, node);
    showGroup(node, group);
}

void TContactList::addContacts(const TJabberGroup& group, QTreeWidgetItem* node)
{
    // A contact in several groups gets one row per group, all listed under its bare address in
    // contactNodes_; members the roster cannot find are skipped.
    for (const QString& address : group.Members()) {
        const TJabberRosterItem* item = session_.Roster().Find(address);
        if (!item)
            continue;
        auto* row = new QTreeWidgetItem(node);
        const QString bare = item->JID.BareForm().toLower();
        row->setData(kNameColumn, kAddressRole, bare);
        row->setToolTip(kNameColumn, item->JID.FullForm());
        contactNodes_[bare] << row;
        showContact(row, *item);
    }
    sortContacts(node);
}

void TContactList::showGroup(QTreeWidgetItem* node, const TJabberGroup& group)
{
    const bool unfiled = &group == &session_.Roster().Unfiled();
    const QString name = unfiled ? Lang(QStringLiteral("Ungrouped")) : group.DisplayName();
    int total = group.MemberCount();
    // Nested groups count what lies below them too.
    std::vector<const TJabberGroup*> below{&group};
    // Uses an index loop because below grows while it is walked, so each nested group is counted
    // once. For example, 3 own members, a child with 2 and a grandchild with 1 give a total of 6.
    for (size_t i = 0; i < below.size(); ++i)
        for (const auto& [display, child] : below[i]->Children) {
            total += child->MemberCount();
            below.push_back(child);
        }
    // The online figure is the group's own OnlineCount while the total includes nested groups, so
    // the text reads like "Friends (2/6)".
    node->setText(kNameColumn, QStringLiteral("%1 (%2/%3)").arg(name).arg(group.OnlineCount).arg(total));
}

void TContactList::showContact(QTreeWidgetItem* node, const TJabberRosterItem& item)
{
    const QString bare = item.JID.BareForm();
    const TJabberPres* pres = session_.PPDB().FindPres(bare, QString());
    // Online simply means FindPres returned a presence for the bare address.
    const bool online = pres != nullptr;
    const QString show = pres ? pres->Show : QString();
    QString name = item.DisplayName();
    if (session_.BlockedAddresses().contains(bare))
        name += Lang(QStringLiteral("BlockedMark"));
    node->setText(kNameColumn, name);
    QString status = showWord(show, online);
    // The status text is trimmed and cut to 200 characters, then joined to the show word.
    if (pres && !pres->Status.trimmed().isEmpty())
        status += QStringLiteral(": ") + pres->Status.trimmed().left(200);
    node->setText(kStatusColumn, status);
    // This flag is what contactBefore sorts by.
    node->setData(kStatusColumn, Qt::UserRole, online);
    node->setIcon(kNameColumn, QIcon(pictureFor(bare, show, online)));
}

QPixmap TContactList::pictureFor(const QString& bare, const QString& show, bool online)
{
    QPixmap picture;
    const TAvatar* avatar = avatars_ ? avatars_->Find(bare) : nullptr;
    if (avatar && avatar->Valid) {
        // Online and offline versions of one picture are cached apart by appending + or - to its
        // hash.
        const QString key = avatar->Hash() + (online ? u'+' : u'-');
        picture = pictures_.value(key);
        if (picture.isNull()) {
            // KeepAspectRatio may leave one side shorter than kPictureSize; the draw below centres
            // the picture on the square canvas.
            QImage image = AvatarImage(*avatar).scaled(kPictureSize, kPictureSize, Qt::KeepAspectRatio,
                                                        Qt::SmoothTransformation);
            if (!online)
                image = image.convertToFormat(QImage::Format_Grayscale8);
            picture = QPixmap::fromImage(image);
            pictures_.insert(key, picture);
        }
    }
    QPixmap canvas(kPictureSize, kPictureSize);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!picture.isNull())
        painter.drawPixmap((kPictureSize - picture.width()) / 2, (kPictureSize - picture.height()) / 2, picture);
    // The state as a dot: the whole picture without one, a corner with one.
    const int dot = picture.isNull() ? kPictureSize / 2 : kPictureSize / 3;
    // With kPictureSize 32, no picture gives a 16-pixel dot at (8, 8), centred. A picture gives a
    // 10-pixel dot at (21, 21), in the bottom-right corner.
    const int at = picture.isNull() ? (kPictureSize - dot) / 2 : kPictureSize - dot - 1;
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(showColor(show, online));
    painter.drawEllipse(at, at, dot, dot);
    return canvas;
}

void TContactList::Refresh()
{
    QSet<QTreeWidgetItem*> groups;
    // exchange empties dirty_ before the work starts, so marks made during it wait for the next
    // update. Contacts gone from the roster keep their old text, but their groups are still
    // resorted.
    for (const QString& bare : std::exchange(dirty_, {})) {
        const TJabberRosterItem* item = session_.Roster().Find(bare);
        for (QTreeWidgetItem* node : contactNodes_.value(bare)) {
            if (item)
                showContact(node, *item);
            // The set gathers each affected group once, however many of its rows changed.
            if (node->parent())
                groups.insert(node->parent());
        }
    }
    // Sorting takes rows out and puts them back: keep the selection.
    QTreeWidgetItem* selected = currentItem();
    {
        // Blocking signals keeps the removal and reinsertion of rows from announcing selection
        // changes.
        const QSignalBlocker quiet(this);
        for (QTreeWidgetItem* node : std::as_const(groups))
            sortContacts(node);
        if (selected && currentItem() != selected)
            setCurrentItem(selected);
    }
    TJabberRoster& roster = session_.Roster();
    for (auto it = groupNodes_.constBegin(); it != groupNodes_.constEnd(); ++it) {
        // Every group's counts are redrawn, since one presence change alters the online count of
        // each group holding the contact; group names the roster no longer knows are skipped.
        const TJabberGroup* group = it.key() == kUnfiledKey ? &roster.Unfiled() : roster.FindGroup(it.key());
        if (group)
            showGroup(it.value(), *group);
    }
    Q_EMIT Changed();
}

QTreeWidgetItem* TContactList::UnfiledNode() const { return groupNodes_.value(kUnfiledKey); }

QString TContactList::SelectedAddress() const
{
    const QTreeWidgetItem* item = currentItem();
    // Group rows carry no address, so selecting one also gives an empty result.
    return item ? item->data(kNameColumn, kAddressRole).toString() : QString();
}

void TContactList::ToggleBlock(const QString& bare)
{
    if (bare.isEmpty())
        return;
    const TJabberID address(bare);
    if (session_.BlockedAddresses().contains(address.BareForm()))
        session_.UnblockAddress(address);
    else
        session_.BlockAddress(address);
}

void TContactList::contextMenuEvent(QContextMenuEvent* event)
{
    QTreeWidgetItem* item = itemAt(viewport()->mapFromGlobal(event->globalPos()));
    const QString bare = item ? item->data(kNameColumn, kAddressRole).toString() : QString();
    // Only contact rows get a menu; group rows and empty space have no address and show nothing.
    if (bare.isEmpty())
        return;
    setCurrentItem(item);
    QMenu menu(this);
    const bool blocked = session_.BlockedAddresses().contains(bare);
    // The address is captured by value. exec runs the menu modally, so the action fires before
    // this function returns.
    menu.addAction(Lang(blocked ? QStringLiteral("UnblockFriend") : QStringLiteral("BlockFriend")), this,
                   [this, bare] { ToggleBlock(bare); });
    menu.exec(event->globalPos());
}

}  // namespace zeph
