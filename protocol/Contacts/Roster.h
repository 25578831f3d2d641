// The contact list as the server stores it ("jabber:iq:roster"): contacts,
// their groups (optionally nested) with counts of online members, and the
// conference bookmarks from private storage. Every change is announced as a
// "/roster" event.
#pragma once

#include "XML/JabberID.h"
#include "XML/XMLTag.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace zeph {

class TJabberIQ;
class TJabberPres;
class TJabberRoster;
class TJabberSession;

// The common base of groups, contacts and bookmarks.
class TJabberNodeItem {
public:
    virtual ~TJabberNodeItem() = default;
    virtual QString DisplayName() const = 0;
};

class TJabberRosterItem : public TJabberNodeItem {
public:
    // Groups of one contact beyond this many are ignored (and logged): each
    // presence of the contact touches every group it is in.
    static constexpr int kMaxGroups = 1000;

    explicit TJabberRosterItem(TJabberRoster* roster = nullptr) : roster_(roster) {}

    // Reads "jid" (prepared), "ask", "name", "subscription" ("none" becomes
    // empty) and the non-blank "group" children (sorted, each once, at most
    // kMaxGroups); drops EditGroups.
    // False, with nothing changed, when the address cannot be prepared.
    // `prepared`, when given, is the item's "jid" already prepared.
    bool Parse(const TXMLTag& item, const TJabberID* prepared = nullptr);
    // Writes the item back to the server (an iq "set"; no answer awaited).
    void Update();
    // Asks the server to remove the item.
    void Remove();
    void AddGroup(const QString& name);
    void DelGroup(const QString& name);
    // The groups to write: the working copy when there is one.
    const QStringList& CurrentGroups() const { return EditGroups ? *EditGroups : Groups; }
    bool IsOnline() const;
    // The trimmed nickname, else the node of the address.
    QString DisplayName() const override;
    // The item as the server wants it in a roster "set".
    TXMLTagPtr BuildQuery() const;

    TJabberID JID;
    QString Nickname;
    QString Ask;
    QString Subscription;
    QStringList Groups;
    std::optional<QStringList> EditGroups;

private:
    TJabberRoster* roster_;
};

class TJabberGroup : public TJabberNodeItem {
public:
    TJabberGroup(const QString& fullName, const QStringList& parts) : FullName(fullName), Parts(parts) {}

    // The last part of the path.
    QString DisplayName() const override { return Parts.isEmpty() ? FullName : Parts.last(); }

    void AddMember(const QString& address);
    void RemoveMember(const QString& address);
    // By the address as given, falling back to its bare form.
    bool HasMember(const QString& address) const;
    // Counts a member coming online or going offline, here and in every
    // ancestor. Only whether there is a presence is kept: records belong to
    // the presence database and may be gone by the next call.
    void SetPresence(const QString& address, const TJabberPres* presence);
    bool MemberOnline(const QString& address) const;
    int MemberCount() const { return int(members_.size()); }
    // In no particular order.
    QStringList Members() const;

    QString FullName;
    QStringList Parts;
    std::map<QString, TJabberGroup*> Children;  // by display name
    TJabberGroup* Parent = nullptr;
    int OnlineCount = 0;

private:
    QString memberKey(const QString& address) const;
    void addOnline(int delta);

    std::unordered_map<QString, bool> members_;  // lower-cased address -> online
};

class TJabberBookmark : public TJabberNodeItem {
public:
    QString DisplayName() const override { return Name.isEmpty() ? JID.FullForm() : Name; }
    // The "/roster/bookmark" element: named by the type, "jid", "name",
    // "autojoin" ("-1"/"0") and a "nick" child when there is a nickname.
    TXMLTagPtr BuildElement() const;

    TJabberID JID;
    QString BookmarkType = QStringLiteral("conference");
    QString Name;
    bool AutoJoin = false;
    QString Nick;
};

class TJabberRoster : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultFetchTimeout = 180;
    // How often a fetch answered with "not found" is asked again.
    static constexpr int kMaxNotFoundRepeats = 3;

    TJabberRoster();
    ~TJabberRoster() override;

    // Registers for roster pushes and for contacts coming online and going
    // offline.
    void SetSession(TJabberSession* session);
    // Asks for the roster and the bookmarks.
    void Fetch();

    TJabberRosterItem* Find(const QString& address) const;
    TJabberRosterItem* Find(const TJabberID& address) const { return Find(address.FullForm()); }
    int Count() const { return int(items_.size()); }
    TJabberRosterItem* Items(int index) const;
    TJabberGroup* GetGroup(const QString& name);
    TJabberGroup* FindGroup(const QString& name) const;
    const std::map<QString, std::unique_ptr<TJabberGroup>>& Groups() const { return groups_; }
    TJabberGroup& Unfiled() { return unfiled_; }
    const std::map<QString, std::unique_ptr<TJabberBookmark>>& Bookmarks() const { return bookmarks_; }
    bool BookmarksOnServer() const { return bookmarksOnServer_; }
    // Adds a contact (or a group to a known one); see TRosterAddItem.
    void AddItem(const QString& address, const QString& nickname, const QString& group, bool subscribe);
    void Clear();

    // Places the item into its groups (or "Unfiled") with its presence.
    void UpdateGroups(TJabberRosterItem& item);
    TJabberSession* Session() const { return session_; }

    int FetchTimeoutSeconds = kDefaultFetchTimeout;

private:
    void fetchRoster();
    void fetchBookmarks();
    void onRosterReply(const QString& event, TXMLTag* packet);
    void onBookmarksReply(const QString& event, TXMLTag* packet);
    void onPush(const QString& event, TXMLTag* packet);
    void onPresence(const QString& event, TXMLTag* packet, TJabberPres* presence);
    bool pushAllowed(const TXMLTag& packet) const;
    TJabberRosterItem* takeItem(const TXMLTag& element, bool* created);
    void addOwnItem();
    void removeItem(TJabberRosterItem* item);
    void leaveAllGroups(TJabberRosterItem& item);
    void fire(const QString& event, TXMLTag* element, TJabberRosterItem* item);
    QStringList groupParts(const QString& name) const;
    static QString key(const QString& address) { return address.toLower(); }

    TJabberSession* session_ = nullptr;
    // Groups each item is a member of, so that leaving them needs no walk
    // over every group.
    QHash<const TJabberRosterItem*, std::vector<TJabberGroup*>> membership_;
    int pushHandler_ = -1;
    int presenceHandler_ = -1;
    std::vector<std::unique_ptr<TJabberRosterItem>> items_;
    QHash<QString, TJabberRosterItem*> index_;
    std::map<QString, std::unique_ptr<TJabberGroup>> groups_;
    TJabberGroup unfiled_{QStringLiteral("Unfiled"), {QStringLiteral("Unfiled")}};
    std::map<QString, std::unique_ptr<TJabberBookmark>> bookmarks_;
    bool bookmarksOnServer_ = true;
    int notFoundRepeats_ = 0;
    QPointer<TJabberIQ> rosterRequest_;
    QPointer<TJabberIQ> bookmarksRequest_;
};

// A contact being added: writes the item to the server and, once the server
// accepted it, asks the contact for its presence when told to. The request
// goes away by itself after the answer, a time-out or the end of the
// connection; a failure sends nothing more and reports nothing.
struct TRosterAddItem {
    static constexpr int kTimeoutSeconds = 15;
    void Send(TJabberSession& session) const;

    TJabberID Address;
    QString Nickname;
    QString Group;
    bool Subscribe = false;
};

}  // namespace zeph
