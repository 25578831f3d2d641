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
    int Count() const { return int(items_.size()); }

    // The time-out new entities ask with.
    int RequestTimeout = TJabberEntity::kDefaultTimeout;

private:
    // One entity, its address and when it was last looked up (the smallest
    // goes first). A look-up among many entities is dominated by memory
    // that is not in the cache: an entity's hash sits in a compact table of
    // slots, and its address's first characters sit beside the rest of what
    // a look-up reads, in one item of two cache lines.
    static constexpr int kInline = 35;
    struct alignas(64) Item {
        std::shared_ptr<TJabberEntity> Entity;
        QString Address;
        quint64 Used = 0;
        size_t Hash = 0;
        bool NoNode = true;  // the entity of the address itself, known without looking at it
        char16_t Inline[kInline] = {};
    };
    struct Slot {
        quint32 Tag = 0;
        qint32 Index = -1;  // into items_, or -1 for a free slot
    };

    static size_t hashOf(const QString& address);
    static quint32 tagOf(size_t hash) { return quint32(quint64(hash) >> 32) ^ quint32(hash); }
    static bool sameAddress(const Item& item, QStringView address);
    static bool matches(const Item& item, const QString& node)
    {
        return node.isEmpty() ? item.NoNode : (!item.NoNode && item.Entity->Node == node);
    }
    // The slot of the entity with this address and node, or -1.
    qsizetype find(const QString& address, size_t hash, const QString& node) const;
    void add(std::shared_ptr<TJabberEntity> entity, const QString& address, const QString& node);
    void place(qint32 index);
    void grow();
    qsizetype slotOf(qint32 index) const;
    void erase(qsizetype slot);
    void evict();

    std::vector<Item> items_;
    std::vector<Slot> slots_;  // a power of two, at most half full
    quint64 clock_ = 0;
};

}  // namespace zeph
