/*
 * Keeps discovery entities in a dense vector of items, found through an open-addressed table of
 * slots with linear probing; each slot holds a 32-bit tag folded from the hash and the item's
 * position. Find stamps the item with a rising clock, and when an add passes kMaxEntities, evict
 * removes the item with the oldest stamp. Removal shifts later slots of the probe run back and
 * moves the last item into the freed position, so items_ has no gaps.
 */
#include "Messaging/EntityCache.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcEntityCache, "zeph.messaging.entitycache")

namespace zeph {

TJabberEntityCache::TJabberEntityCache() = default;

TJabberEntityCache::~TJabberEntityCache() { Clear(); }

// Seeded per run, as the table's own: addresses come from other entities,
// which must not be able to pick colliding ones.
size_t TJabberEntityCache::hashOf(const QString& address) { return qHash(address, QHashSeed::globalSeed()); }

bool TJabberEntityCache::sameAddress(const Item& item, QStringView address)
{
    // Lengths first; then up to kInline characters come from the copy inside the item, and only a
    // longer address reads the rest from Address: for 50 characters, 35 are compared inline and 15
    // from the string.
    const qsizetype n = address.size();
    if (item.Address.size() != n)
        return false;
    const qsizetype inlined = std::min<qsizetype>(n, kInline);
    if (std::memcmp(item.Inline, address.data(), size_t(inlined) * sizeof(char16_t)) != 0)
        return false;
    return n <= kInline || QStringView(item.Address).sliced(inlined) == address.sliced(inlined);
}

qsizetype TJabberEntityCache::find(const QString& address, size_t hash, const QString& node) const
{
    if (slots_.empty())
        return -1;
    const size_t mask = slots_.size() - 1;
    const quint32 tag = tagOf(hash);
    // The probe ends at the first free slot; as the table is never more than half full, one is
    // always met.
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.Index < 0)
            return -1;
        if (slot.Tag != tag)
            continue;
        const Item& item = items_[size_t(slot.Index)];
        // The tag only narrows the search: the full hash, the address and the node must all match.
        if (item.Hash == hash && sameAddress(item, address) && matches(item, node))
            return qsizetype(i);
    }
}

TJabberEntity* TJabberEntityCache::Find(const QString& address, const QString& node)
{
    const qsizetype slot = find(address, hashOf(address), node);
    if (slot < 0)
        return nullptr;
    Item& item = items_[size_t(slots_[size_t(slot)].Index)];
    // Each successful look-up makes the item the most recently used, which is the order evict goes
    // by.
    item.Used = ++clock_;
    return item.Entity.get();
}

void TJabberEntityCache::place(qint32 index)
{
    const size_t mask = slots_.size() - 1;
    const size_t hash = items_[size_t(index)].Hash;
    size_t i = hash & mask;
    while (slots_[i].Index >= 0)
        i = (i + 1) & mask;
    slots_[i] = Slot{tagOf(hash), index};
}

void TJabberEntityCache::grow()
{
    // At least 16 slots, doubled until they are twice the items counted with the one about to be
    // added: 8 items in 16 slots need 18, so the table becomes 32; 7 items need 16, and nothing is
    // rebuilt.
    size_t capacity = std::max<size_t>(slots_.size(), 16);
    while (capacity < 2 * (items_.size() + 1))
        capacity *= 2;
    if (capacity == slots_.size())
        return;
    // A new size empties every slot and places each item again, since positions depend on the
    // mask.
    slots_.assign(capacity, Slot{});
    for (size_t i = 0; i < items_.size(); ++i)
        place(qint32(i));
}

void TJabberEntityCache::add(std::shared_ptr<TJabberEntity> entity, const QString& address, const QString& node)
{
    grow();
    Item item;
    item.Entity = std::move(entity);
    item.Address = address;
    item.Used = ++clock_;
    item.Hash = hashOf(address);
    item.NoNode = node.isEmpty();
    std::memcpy(item.Inline, address.constData(),
                size_t(std::min<qsizetype>(address.size(), kInline)) * sizeof(char16_t));
    items_.push_back(std::move(item));
    place(qint32(items_.size() - 1));
}

TJabberEntity* TJabberEntityCache::GetEntity(const QString& address, TJabberSession& session, const QString& node)
{
    // The address is tried as given first, so a prepared one costs no parsing; otherwise it is
    // prepared and looked up again under its full form.
    TJabberEntity* entity = Find(address, node);
    QString full = address;
    if (!entity) {
        const TJabberID jid(address);
        if (!jid.Valid || jid.Domain.isEmpty()) {
            qCWarning(lcEntityCache) << "no discovery for the unusable address" << address;
            return nullptr;
        }
        full = jid.FullForm();
        entity = Find(full, node);
        if (!entity) {
            auto made = std::make_shared<TJabberEntity>(jid, node);
            made->RequestTimeout = RequestTimeout;
            entity = made.get();
            add(std::move(made), full, node);
            evict();
        }
    }
    entity->DiscoInfo(session);
    // Listeners of an answer known already ran inside DiscoInfo.
    return Find(full, node) == entity ? entity : nullptr;
}

// Takes one entity out; it goes once the cache is consistent again, as its
// destructor may make others look.
void TJabberEntityCache::erase(qsizetype slot)
{
    const size_t mask = slots_.size() - 1;
    const qint32 index = slots_[size_t(slot)].Index;
    std::shared_ptr<TJabberEntity> gone = std::move(items_[size_t(index)].Entity);
    // Close the gap: later slots of the run move back where their probe
    // would still find them.
    size_t hole = size_t(slot);
    for (size_t i = (hole + 1) & mask; slots_[i].Index >= 0; i = (i + 1) & mask) {
        const size_t home = items_[size_t(slots_[i].Index)].Hash & mask;
        // A slot moves into the hole only when its home is not after the hole in the run: with
        // mask 15, hole 3 and the slot at 5, an item whose home is 2 moves (3 >= 2); one whose
        // home is 4 stays (1 < 2).
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole] = Slot{};
    // The last item fills the place of the one taken out.
    const qint32 last = qint32(items_.size() - 1);
    // The slot of the last item is repointed while items_[last] still holds the hash that slotOf
    // probes with.
    if (index != last) {
        slots_[size_t(slotOf(last))].Index = index;
        items_[size_t(index)] = std::move(items_[size_t(last)]);
    }
    items_.pop_back();
}

qsizetype TJabberEntityCache::slotOf(qint32 index) const
{
    const size_t mask = slots_.size() - 1;
    for (size_t i = items_[size_t(index)].Hash & mask;; i = (i + 1) & mask)
        if (slots_[i].Index == index)
            return qsizetype(i);
}

// Only when an entity is added past the bound: a walk over all of them,
// which costs less than keeping an order on every look-up.
void TJabberEntityCache::evict()
{
    while (items_.size() > size_t(kMaxEntities)) {
        const auto oldest = std::min_element(items_.begin(), items_.end(),
                                             [](const Item& a, const Item& b) { return a.Used < b.Used; });
        // erase moves the last item into the freed position, so the oldest is searched afresh each
        // round.
        erase(slotOf(qint32(oldest - items_.begin())));
    }
}

void TJabberEntityCache::Remove(const QString& address, const QString& node)
{
    const qsizetype slot = find(address, hashOf(address), node);
    if (slot >= 0)
        erase(slot);
}

void TJabberEntityCache::Clear()
{
    // Items are moved out first, so the cache is already empty while the entities are destroyed.
    std::vector<Item> gone;
    gone.swap(items_);
    slots_.clear();
    gone.clear();
}

void TJabberEntityCache::ListByCategoryType(const QString& category, const QString& type, QStringList& list) const
{
    std::vector<const TJabberEntity*> found;
    const auto consider = [&](const Item& e) {
        // Only entities with a category are listed; an address is appended once per entity, so an
        // address with several nodes can appear more than once.
        if (!e.Entity->Category.isEmpty() && e.Entity->Category.compare(category, Qt::CaseInsensitive) == 0 &&
            e.Entity->DiscoType.compare(type, Qt::CaseInsensitive) == 0)
            found.push_back(e.Entity.get());
    };
    for (const Item& item : items_)
        consider(item);
    // In address order, letter case aside.
    std::sort(found.begin(), found.end(), [](const TJabberEntity* a, const TJabberEntity* b) {
        const QString ka = a->JID.FullForm(), kb = b->JID.FullForm();
        const int c = ka.compare(kb, Qt::CaseInsensitive);
        if (c != 0)
            return c < 0;
        // Addresses equal but for case fall back to a case-sensitive order, then to the node, so
        // the order is fixed.
        return ka != kb ? ka < kb : a->Node < b->Node;
    });
    for (const TJabberEntity* e : found)
        list << e->JID.FullForm();
}

}  // namespace zeph
