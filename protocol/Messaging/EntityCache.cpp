#include "Messaging/EntityCache.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcEntityCache, "zeph.messaging.entitycache")

namespace zeph {

TJabberEntityCache::TJabberEntityCache() = default;

TJabberEntityCache::~TJabberEntityCache() { Clear(); }

TJabberEntityCache::Entry* TJabberEntityCache::lookup(const QString& address, const QString& node)
{
    const auto it = entries_.find(address);
    if (it == entries_.end())
        return nullptr;
    Entry* found = matches(it->First, node) ? &it->First : nullptr;
    if (!found && it->More)
        for (Entry& e : *it->More)
            if (matches(e, node))
                found = &e;
    if (found)
        found->Used = ++clock_;
    return found;
}

TJabberEntity* TJabberEntityCache::Find(const QString& address, const QString& node)
{
    Entry* e = lookup(address, node);
    return e ? e->Entity.get() : nullptr;
}

TJabberEntity* TJabberEntityCache::GetEntity(const QString& address, TJabberSession& session, const QString& node)
{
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
            Entry entry{std::move(made), ++clock_, node.isEmpty()};
            const auto slot = entries_.find(full);
            if (slot == entries_.end()) {
                entries_.insert(full, Slot{std::move(entry), nullptr});
            } else {
                if (!slot->More)
                    slot->More = std::make_shared<std::vector<Entry>>();
                slot->More->push_back(std::move(entry));
            }
            ++count_;
            evict();
        }
    }
    entity->DiscoInfo(session);
    // Listeners of an answer known already ran inside DiscoInfo.
    return Find(full, node) == entity ? entity : nullptr;
}

// Takes one entity out; it goes once the cache is consistent again, as its
// destructor may make others look.
void TJabberEntityCache::erase(TSlots::iterator slot, Entry* entry)
{
    std::shared_ptr<TJabberEntity> gone = std::move(entry->Entity);
    if (entry == &slot->First) {
        if (slot->More && !slot->More->empty()) {
            slot->First = std::move(slot->More->back());
            slot->More->pop_back();
        } else {
            entries_.erase(slot);
        }
    } else {
        std::vector<Entry>& more = *slot->More;
        more.erase(more.begin() + (entry - more.data()));
    }
    --count_;
}

// Only when an entity is added past the bound: a walk over all of them,
// which costs less than keeping an order on every look-up.
void TJabberEntityCache::evict()
{
    while (count_ > kMaxEntities) {
        TSlots::iterator oldestSlot = entries_.end();
        Entry* oldest = nullptr;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (!oldest || it->First.Used < oldest->Used) {
                oldest = &it->First;
                oldestSlot = it;
            }
            if (it->More)
                for (Entry& e : *it->More)
                    if (e.Used < oldest->Used) {
                        oldest = &e;
                        oldestSlot = it;
                    }
        }
        if (!oldest)
            return;
        erase(oldestSlot, oldest);
    }
}

void TJabberEntityCache::Remove(const QString& address, const QString& node)
{
    const auto it = entries_.find(address);
    if (it == entries_.end())
        return;
    Entry* entry = matches(it->First, node) ? &it->First : nullptr;
    if (!entry && it->More)
        for (Entry& e : *it->More)
            if (matches(e, node))
                entry = &e;
    if (entry)
        erase(it, entry);
}

void TJabberEntityCache::Clear()
{
    TSlots gone;
    gone.swap(entries_);
    count_ = 0;
    gone.clear();
}

void TJabberEntityCache::ListByCategoryType(const QString& category, const QString& type, QStringList& list) const
{
    std::vector<const TJabberEntity*> found;
    const auto consider = [&](const Entry& e) {
        if (!e.Entity->Category.isEmpty() && e.Entity->Category.compare(category, Qt::CaseInsensitive) == 0 &&
            e.Entity->DiscoType.compare(type, Qt::CaseInsensitive) == 0)
            found.push_back(e.Entity.get());
    };
    for (const Slot& slot : entries_) {
        consider(slot.First);
        if (slot.More)
            for (const Entry& e : *slot.More)
                consider(e);
    }
    // In address order, letter case aside.
    std::sort(found.begin(), found.end(), [](const TJabberEntity* a, const TJabberEntity* b) {
        const QString ka = a->JID.FullForm(), kb = b->JID.FullForm();
        const int c = ka.compare(kb, Qt::CaseInsensitive);
        if (c != 0)
            return c < 0;
        return ka != kb ? ka < kb : a->Node < b->Node;
    });
    for (const TJabberEntity* e : found)
        list << e->JID.FullForm();
}

}  // namespace zeph
