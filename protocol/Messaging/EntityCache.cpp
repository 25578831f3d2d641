#include "Messaging/EntityCache.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcEntityCache, "zeph.messaging.entitycache")

namespace zeph {

TJabberEntityCache::TJabberEntityCache() = default;

TJabberEntityCache::~TJabberEntityCache() { Clear(); }

TJabberEntityCache::TEntries::iterator TJabberEntityCache::lookup(const QString& address, const QString& node)
{
    const auto it = index_.constFind(key(address, node));
    if (it == index_.constEnd())
        return entries_.end();
    // Used now: to the front, last to be evicted.
    entries_.splice(entries_.begin(), entries_, *it);
    return entries_.begin();
}

TJabberEntity* TJabberEntityCache::Find(const QString& address, const QString& node)
{
    const auto it = lookup(address, node);
    return it == entries_.end() ? nullptr : it->Entity.get();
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
            auto made = std::make_unique<TJabberEntity>(jid, node);
            made->RequestTimeout = RequestTimeout;
            entity = made.get();
            entries_.push_front(Entry{key(full, node), std::move(made)});
            index_.insert(entries_.front().Key, entries_.begin());
            evict();
        }
    }
    entity->DiscoInfo(session);
    // Listeners of an answer known already ran inside DiscoInfo.
    return Find(full, node) == entity ? entity : nullptr;
}

void TJabberEntityCache::evict()
{
    while (int(entries_.size()) > kMaxEntities) {
        index_.remove(entries_.back().Key);
        entries_.pop_back();
    }
}

void TJabberEntityCache::Remove(const QString& address, const QString& node)
{
    auto it = lookup(address, node);
    if (it == entries_.end())
        return;
    // Out of the list first: the entity's destructor may make others look.
    std::unique_ptr<TJabberEntity> gone = std::move(it->Entity);
    index_.remove(it->Key);
    entries_.erase(it);
}

void TJabberEntityCache::Clear()
{
    TEntries gone;
    gone.swap(entries_);
    index_.clear();
    gone.clear();
}

void TJabberEntityCache::ListByCategoryType(const QString& category, const QString& type, QStringList& list) const
{
    std::vector<const Entry*> found;
    for (const Entry& e : entries_)
        if (e.Entity->Category.compare(category, Qt::CaseInsensitive) == 0 &&
            e.Entity->DiscoType.compare(type, Qt::CaseInsensitive) == 0 && !e.Entity->Category.isEmpty())
            found.push_back(&e);
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) {
        const int c = a->Key.compare(b->Key, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a->Key < b->Key;
    });
    for (const Entry* e : found)
        list << e->Entity->JID.FullForm();
}

}  // namespace zeph
