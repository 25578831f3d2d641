// The contact list of the interim main window: groups (nested when the
// preferences say so) with their online and total counts, and below them the
// contacts with name, show and status, and picture. Kept current from the
// roster, presence and picture events.
#pragma once

#include "XML/XMLTag.h"

#include <QHash>
#include <QPixmap>
#include <QSet>
#include <QTimer>
#include <QTreeWidget>

namespace zeph {

class TAvatarCache;
class TJabberGroup;
class TJabberPres;
class TJabberRosterItem;
class TJabberSession;

class TContactList : public QTreeWidget {
    Q_OBJECT
public:
    static constexpr int kPictureSize = 32;
    enum TColumn { kNameColumn = 0, kStatusColumn = 1 };
    enum TRole { kAddressRole = Qt::UserRole + 1 };

    explicit TContactList(TJabberSession& session, QWidget* parent = nullptr);
    ~TContactList() override;

    void SetAvatarCache(TAvatarCache* cache) { avatars_ = cache; }
    // Stops listening to the session, which may be freed before this list.
    void Detach();
    // Builds the whole tree from the roster (also done after the roster's
    // events, once the event loop is free).
    void Rebuild();
    // Brings the rows of pending contacts and the group counts up to date.
    void Refresh();

    // By the group's full name; the group of contacts without one is UnfiledNode.
    QTreeWidgetItem* GroupNode(const QString& fullName) const { return groupNodes_.value(fullName); }
    QTreeWidgetItem* UnfiledNode() const;
    QList<QTreeWidgetItem*> ContactNodes(const QString& bare) const { return contactNodes_.value(bare.toLower()); }
    // The bare address of the selected contact, empty when none.
    QString SelectedAddress() const;
    // Blocks the contact, or unblocks it when it is blocked.
    void ToggleBlock(const QString& bare);

Q_SIGNALS:
    void Changed();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void onRoster(const QString& event, TXMLTag* element, TJabberRosterItem* item);
    void onPresence(const QString& event, TXMLTag* element, TJabberPres* pres);
    void onSession(const QString& event, TXMLTag* element);
    void addGroup(const TJabberGroup& group, QTreeWidgetItem* parent);
    void addContacts(const TJabberGroup& group, QTreeWidgetItem* node);
    void showContact(QTreeWidgetItem* node, const TJabberRosterItem& item);
    void showGroup(QTreeWidgetItem* node, const TJabberGroup& group);
    QPixmap pictureFor(const QString& bare, const QString& show, bool online);
    void later(bool rebuild);

    TJabberSession& session_;
    TAvatarCache* avatars_ = nullptr;
    int rosterHandler_ = -1;
    int presenceHandler_ = -1;
    int sessionHandler_ = -1;
    bool attached_ = true;
    bool rosterLoaded_ = false;
    bool rebuildPending_ = false;
    QSet<QString> dirty_;
    QTimer update_;
    QHash<QString, QTreeWidgetItem*> groupNodes_;
    QHash<QString, QList<QTreeWidgetItem*>> contactNodes_;
    QHash<QString, QPixmap> pictures_;  // by picture hash
};

}  // namespace zeph
