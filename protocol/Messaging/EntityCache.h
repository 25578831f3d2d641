// The answers of other entities to service discovery, kept so that a feature
// test costs a round trip only once per entity and connection. Results are
// announced with "/session/entity/info"; listeners then look here again.
#pragma once

#include "Messaging/Entity.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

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
    int Count() const { return count_; }

    // The time-out new entities ask with.
    int RequestTimeout = TJabberEntity::kDefaultTimeout;

private:
    // An entity and when it was last looked up (the smallest goes first).
    // Shared pointers keep the table's values copyable; the cache is the
    // only holder.
    struct Entry {
        std::shared_ptr<TJabberEntity> Entity;
        quint64 Used = 0;
        bool NoNode = true;  // the entity of the address itself, known without looking at it
    };
    // The entities of one address: the first (almost always the only one)
    // sits in the table itself, so that a look-up touches little memory.
    struct Slot {
        Entry First;
        std::shared_ptr<std::vector<Entry>> More;
    };
    using TSlots = QHash<QString, Slot>;

    static bool matches(const Entry& e, const QString& node)
    {
        return node.isEmpty() ? e.NoNode : (!e.NoNode && e.Entity->Node == node);
    }
    Entry* lookup(const QString& address, const QString& node);
    void erase(TSlots::iterator slot, Entry* entry);
    void evict();

    TSlots entries_;
    int count_ = 0;
    quint64 clock_ = 0;
};

}  // namespace zeph
