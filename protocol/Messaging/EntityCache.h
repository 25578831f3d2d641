// The answers of other entities to service discovery, kept so that a feature
// test costs a round trip only once per entity and connection. Results are
// announced with "/session/entity/info"; listeners then look here again.
#pragma once

#include "Messaging/Entity.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <list>
#include <memory>

namespace zeph {

class TJabberSession;

class TJabberEntityCache {
public:
    // Beyond this many entities the least recently used go first.
    static constexpr int kMaxEntities = 20000;

    TJabberEntityCache();
    ~TJabberEntityCache();
    TJabberEntityCache(const TJabberEntityCache&) = delete;
    TJabberEntityCache& operator=(const TJabberEntityCache&) = delete;

    // The entity of this address and node, made and asked when new, and
    // asked again when unanswered (DiscoInfo). Nil for an address that
    // cannot be prepared, or when a listener of the event raised at once
    // took the entity out again. Do not keep the pointer past the next
    // change of the cache: look the entity up again with Find.
    TJabberEntity* GetEntity(const QString& address, TJabberSession& session, const QString& node = QString());
    // By the prepared full address (the resource's case kept) and the node,
    // both exactly; nil when there is none.
    TJabberEntity* Find(const QString& address, const QString& node = QString());
    // Takes out and frees that entity, cancelling its pending request.
    void Remove(const QString& address, const QString& node = QString());
    void Clear();
    // Appends the full address of every entity whose first identity has this
    // category and type (ignoring case), in address order.
    void ListByCategoryType(const QString& category, const QString& type, QStringList& list) const;
    int Count() const { return int(entries_.size()); }

    // The time-out new entities ask with.
    int RequestTimeout = TJabberEntity::kDefaultTimeout;

private:
    struct Entry {
        QString Key;
        std::unique_ptr<TJabberEntity> Entity;
    };
    using TEntries = std::list<Entry>;

    static QString key(const QString& address, const QString& node) { return address + u'\n' + node; }
    TEntries::iterator lookup(const QString& address, const QString& node);
    void evict();

    TEntries entries_;  // most recently used first
    QHash<QString, TEntries::iterator> index_;
};

}  // namespace zeph
