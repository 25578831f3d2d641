// Service discovery: one request per entity, answers kept, failures kept as
// "nothing supported", bounds, and the cache emptied when entities leave.
#include "MessagingFixture.h"

#include "Messaging/EntityCache.h"

using namespace zeph;

namespace {

// Fixture that records every /session/entity/info event in infos as element name, sender and type,
// or as a dash when the event carries no element.
class Discovery : public MessagingFixture {
protected:
    void SetUp() override
    {
        MessagingFixture::SetUp();
        session->RegisterHandler(u"/session/entity/info"_qs, [this](const QString&, TXMLTag* e) {
            infos << (e ? e->Name + u' ' + e->GetAttribute(u"from") + u' ' + e->GetAttribute(u"type") : u"-"_qs);
        });
    }

    TJabberEntityCache& cache() { return session->EntityCache(); }

    // The disco#info requests written so far: "to id node".
    QStringList requests()
    {
        QStringList out;
        // Only sent stanzas holding a disco#info query count; a request with no node ends in a
        // space.
        for (const auto& e : settledSent())
            if (e->SelectFirst(u"/iq/query[@xmlns=\"http://jabber.org/protocol/disco#info\"]"_qs))
                out << e->GetAttribute(u"to") + u' ' + e->GetAttribute(u"id") + u' ' +
                           e->SelectText(u"/iq/query@node"_qs);
        return out;
    }
    QString lastRequestId()
    {
        const QStringList r = requests();
        // The id is the second field of the last request, or an empty string when none was sent.
        return r.isEmpty() ? QString() : r.last().section(u' ', 1, 1);
    }
    void answer(const QString& from, const QString& id, const QString& query)
    {
        // Injects a result iq as if it were received, with the given sender, id and payload.
        inject(QStringLiteral("<iq type='result' from='%1' id='%2'>%3</iq>").arg(from, id, query));
    }

    QStringList infos;
};

// Builds a disco#info query; each identity is written as category/type/name, and a missing part
// becomes an empty attribute.
QString query(const QStringList& features, const QStringList& identities = {})
{
    QString q = u"<query xmlns='http://jabber.org/protocol/disco#info'>"_qs;
    for (const QString& i : identities) {
        const QStringList p = i.split(u'/');
        q += QStringLiteral("<identity category='%1' type='%2' name='%3'/>").arg(p.value(0), p.value(1), p.value(2));
    }
    for (const QString& f : features)
        q += QStringLiteral("<feature var='%1'/>").arg(f);
    return q + u"</query>"_qs;
}

}  // namespace

TEST_F(Discovery, TwoCallsSendOneRequestAndAKnownAnswerComesAtOnce)
{
    // Two calls before any answer share one entity and one request, and no info event fires yet.
    TJabberEntity* first = cache().GetEntity(u"peer@example.com/r"_qs, *session);
    TJabberEntity* second = cache().GetEntity(u"peer@example.com/r"_qs, *session);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    ASSERT_EQ(requests().size(), 1);
    EXPECT_TRUE(infos.isEmpty());
    EXPECT_TRUE(first->Pending());

    answer(u"peer@example.com/r"_qs, lastRequestId(),
           query({u"http://jabber.org/protocol/si"_qs}, {u"client/pc/Peer"_qs, u"client/phone/Other"_qs}));
    EXPECT_EQ(infos, QStringList{u"iq peer@example.com/r result"_qs});
    EXPECT_TRUE(first->HasInfo);
    // Features are matched without regard to case.
    EXPECT_TRUE(first->HasFeature(u"HTTP://jabber.org/protocol/SI"_qs));
    EXPECT_EQ(first->Category, u"client"_qs);
    EXPECT_EQ(first->DiscoType, u"pc"_qs);
    EXPECT_EQ(first->Name, u"Peer"_qs);
    ASSERT_EQ(first->Identities.size(), 2u);
    // An identity's Key is its category and type joined by a slash.
    EXPECT_EQ(first->Identities[1].Key(), u"client/phone"_qs);

    infos.clear();
    // flushSent drops the stanzas sent so far, so requests() below sees only new ones.
    flushSent();
    EXPECT_EQ(cache().GetEntity(u"peer@example.com/r"_qs, *session), first);
    // A known entity fires its info event at once, with an entity element and no type, and sends
    // no request.
    EXPECT_EQ(infos, QStringList{u"entity peer@example.com/r "_qs});
    EXPECT_TRUE(requests().isEmpty());
}

TEST_F(Discovery, FailuresCountAsAnsweredWithNothing)
{
    // An error answer: passed on, nothing supported, not asked again.
    TJabberEntity* e = cache().GetEntity(u"err@example.com"_qs, *session);
    // The error reply carries the pending request's id, so it is taken as the answer.
    inject(QStringLiteral("<iq type='error' from='err@example.com' id='%1'><error type='cancel'>"
                          "<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>")
               .arg(lastRequestId()));
    EXPECT_EQ(infos.last(), u"iq err@example.com error"_qs);
    // HasInfo is set even though the reply was an error.
    EXPECT_TRUE(e->HasInfo);
    EXPECT_TRUE(e->Features.isEmpty());

    // An answer without a query: known, empty; the event carries the answer.
    e = cache().GetEntity(u"bare@example.com"_qs, *session);
    // The result carries an empty payload.
    answer(u"bare@example.com"_qs, lastRequestId(), QString());
    EXPECT_EQ(infos.last(), u"iq bare@example.com result"_qs);
    EXPECT_TRUE(e->HasInfo);
    EXPECT_TRUE(e->Features.isEmpty() && e->Identities.empty());

    // An answer from somebody else is not the answer.
    e = cache().GetEntity(u"real@example.com"_qs, *session);
    const int before = int(infos.size());
    // The id is right but the sender is not, so the reply is ignored: no event, and the entity is
    // still pending.
    answer(u"forger@example.com"_qs, lastRequestId(), query({u"jabber:iq:gateway"_qs}));
    EXPECT_EQ(int(infos.size()), before);
    EXPECT_TRUE(e->Pending());

    // A time-out: an event without element.
    cache().RequestTimeout = 1;
    e = cache().GetEntity(u"slow@example.com"_qs, *session);
    // The time-out fires the info event with no element, logged as a dash.
    ASSERT_TRUE(WaitFor([&] { return infos.last() == u"-"; }, 5000));
    EXPECT_TRUE(e->HasInfo);
    // After the time-out the entity counts as known and is no longer pending.
    EXPECT_FALSE(e->Pending());
}

TEST_F(Discovery, TheEndOfTheConnectionRaisesNothingAndEmptiesTheCache)
{
    cache().GetEntity(u"peer@example.com/r"_qs, *session);
    const QString id = lastRequestId();
    // Disconnecting drops every entry and fires no info event for the one still pending.
    session->Disconnect();
    ASSERT_TRUE(WaitFor([&] { return !session->HasStream(); }));
    EXPECT_TRUE(infos.isEmpty());
    EXPECT_EQ(cache().Count(), 0);
    // A late answer finds nobody waiting.
    answer(u"peer@example.com/r"_qs, id, query({u"x"_qs}));
    EXPECT_TRUE(infos.isEmpty());
}

TEST_F(Discovery, DerivedFeatures)
{
    const struct {
        QStringList features;
        QString identity;
        QStringList derived;
    } cases[] = {
        {{u"jabber:iq:search"_qs, u"jabber:iq:register"_qs}, u"directory/user"_qs, {u"search"_qs, u"register"_qs}},
        {{u"http://jabber.org/protocol/muc"_qs, u"gc-1.0"_qs}, u"conference/text"_qs,
         {u"groupchat"_qs, u"groupchat"_qs, u"groupchat"_qs}},
        {{u"http://jabber.org/protocol/muc"_qs}, u"conference/text"_qs, {u"groupchat"_qs, u"groupchat"_qs}},
        {{}, u"gateway/msn"_qs, {u"msn"_qs}},
        {{u"jabber:iq:gateway"_qs}, u"gateway/msn"_qs, {u"msn"_qs}},
        {{}, u"gateway/sms"_qs, {}},
        {{u"jabber:iq:gateway"_qs}, u"gateway/sms"_qs, {u"sms"_qs}},
        {{u"jabber:iq:gateway"_qs}, QString(), {QString()}},
        {{u"Jabber:iq:search"_qs}, QString(), {u"search"_qs}},  // features are compared ignoring case
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case uses its own address, e1 to e9, so each gets a fresh request.
        const QString jid = QStringLiteral("e%1.example.com").arg(++n);
        TJabberEntity* e = cache().GetEntity(jid, *session);
        answer(jid, lastRequestId(), query(c.features, c.identity.isEmpty() ? QStringList() : QStringList{c.identity}));
        // Derived names follow the listed features. Traced: muc and gc-1.0 with a conference
        // identity give three groupchat entries, and muc alone gives two. gateway/msn gives msn
        // with or without jabber:iq:gateway, while gateway/sms gives sms only with it.
        // jabber:iq:gateway with no identity appends one empty string.
        EXPECT_EQ(e->Features, c.features + c.derived) << jid;
    }
    // e2 is the case with muc and gc-1.0.
    TJabberEntity* room = cache().Find(u"e2.example.com"_qs);
    ASSERT_TRUE(room);
    EXPECT_TRUE(room->HasFeature(u"groupchat"_qs));
}

TEST_F(Discovery, AnAnswerKeepsBoundedFeaturesIdentitiesAndTexts)
{
    QStringList features;
    // 600 features and 60 identities, the first identity's name 5000 characters long, all past the
    // entity's limits.
    for (int i = 0; i < 600; ++i)
        features << QStringLiteral("urn:f:%1").arg(i);
    QStringList identities;
    for (int i = 0; i < 60; ++i)
        identities << QStringLiteral("client/pc/%1").arg(i == 0 ? QString(5000, u'n') : QString::number(i));
    TJabberEntity* e = cache().GetEntity(u"big@example.com"_qs, *session);
    answer(u"big@example.com"_qs, lastRequestId(), query(features, identities));
    EXPECT_EQ(e->Features.size(), TJabberEntity::kMaxFeatures);
    EXPECT_EQ(int(e->Identities.size()), TJabberEntity::kMaxIdentities);
    // Name comes from the first identity and is cut to kMaxText.
    EXPECT_EQ(e->Name.size(), TJabberEntity::kMaxText);
}

TEST_F(Discovery, KeyedByThePreparedAddressWithTheResourcesCaseKept)
{
    TJabberEntity* e = cache().GetEntity(u"Peer@EXAMPLE.com/Res"_qs, *session);
    ASSERT_TRUE(e);
    // User part and domain are lowercased; the resource keeps its case.
    EXPECT_EQ(e->JID.FullForm(), u"peer@example.com/Res"_qs);
    EXPECT_EQ(cache().Find(u"peer@example.com/Res"_qs), e);
    // A resource in another case is a different entity.
    EXPECT_EQ(cache().Find(u"peer@example.com/res"_qs), nullptr);
    EXPECT_EQ(cache().GetEntity(u"peer@example.com/Res"_qs, *session), e);
    // The third call found the first entry, so there is still one request.
    EXPECT_EQ(requests().size(), 1);
    // An invalid address yields no entity.
    EXPECT_EQ(cache().GetEntity(u"a@b@c"_qs, *session), nullptr);
    // A node is an entity of its own.
    TJabberEntity* node = cache().GetEntity(u"peer@example.com/Res"_qs, *session, u"http://x#1"_qs);
    EXPECT_NE(node, e);
    // The node is sent as the request's node attribute, the last field in requests().
    EXPECT_TRUE(requests().last().endsWith(u" http://x#1"_qs));
}

TEST_F(Discovery, ADepartedResourceTakesItsEntriesButNotItsNodes)
{
    // Both resources are online before the entries are made.
    online(u"peer@example.com/r"_qs);
    online(u"peer@example.com/other"_qs);
    cache().GetEntity(u"peer@example.com"_qs, *session);
    cache().GetEntity(u"peer@example.com/r"_qs, *session);
    cache().GetEntity(u"peer@example.com/r"_qs, *session, u"caps#1"_qs);
    cache().GetEntity(u"peer@example.com/other"_qs, *session);
    // Only resource r leaves.
    inject(u"<presence from='peer@example.com/r' type='unavailable'/>"_qs);
    EXPECT_FALSE(cache().Find(u"peer@example.com"_qs));
    EXPECT_FALSE(cache().Find(u"peer@example.com/r"_qs));
    // The departed resource's node entry stays and so does the other resource's entry, while the
    // bare address entry goes.
    EXPECT_TRUE(cache().Find(u"peer@example.com/r"_qs, u"caps#1"_qs));
    EXPECT_TRUE(cache().Find(u"peer@example.com/other"_qs));
    // Asked again, it is asked anew.
    flushSent();
    cache().GetEntity(u"peer@example.com/r"_qs, *session);
    // The entry was removed, so asking for the same address sends a new request.
    EXPECT_EQ(requests().size(), 1);
}

TEST_F(Discovery, ListByCategoryTypeSkipsTheUnansweredAndAppends)
{
    for (const QString& jid : {u"proxy2.example.com"_qs, u"Proxy1.example.com"_qs, u"other.example.com"_qs}) {
        cache().GetEntity(jid, *session);
        // The answer comes from the address as TJabberID prepares it, proxy1.example.com for
        // Proxy1.example.com.
        answer(TJabberID(jid).FullForm(), lastRequestId(),
               query({}, {jid.startsWith(u"other") ? u"store/file"_qs : u"proxy/bytestreams"_qs}));
    }
    // Never answered, so it is skipped below.
    cache().GetEntity(u"waiting.example.com"_qs, *session);
    QStringList list{u"kept"_qs};
    // Category and type match ignoring case; addresses are appended after the kept entry, proxy1
    // before proxy2 even though proxy2 was answered first.
    cache().ListByCategoryType(u"PROXY"_qs, u"ByteStreams"_qs, list);
    EXPECT_EQ(list, (QStringList{u"kept"_qs, u"proxy1.example.com"_qs, u"proxy2.example.com"_qs}));
    list.clear();
    // Empty category and type match nothing.
    cache().ListByCategoryType(QString(), QString(), list);
    EXPECT_TRUE(list.isEmpty());
}

// Without a stream nothing is asked, which makes filling the cache cheap.
class DiscoveryOffline : public SettingsFixture {};

TEST_F(DiscoveryOffline, TheLeastRecentlyUsedGoFirst)
{
    // Without a stream, GetEntity creates entries but sends no request.
    TJabberSession session(programFile(u"user.xml"_qs));
    TJabberEntityCache& cache = session.EntityCache();
    const auto address = [](int i) { return QStringLiteral("e%1@example.com").arg(i); };
    for (int i = 0; i < TJabberEntityCache::kMaxEntities; ++i)
        ASSERT_TRUE(cache.GetEntity(address(i), session));
    EXPECT_EQ(cache.Count(), TJabberEntityCache::kMaxEntities);
    // Find counts as use, so address 0 is no longer the oldest.
    EXPECT_TRUE(cache.Find(address(0)));  // used now: no longer the oldest
    cache.GetEntity(address(TJabberEntityCache::kMaxEntities), session);
    EXPECT_EQ(cache.Count(), TJabberEntityCache::kMaxEntities);
    EXPECT_TRUE(cache.Find(address(0)));
    // Adding one entry past kMaxEntities evicts the least recently used one, address 1.
    EXPECT_FALSE(cache.Find(address(1)));
    EXPECT_TRUE(cache.Find(address(2)));
    // Nothing was known without a connection.
    EXPECT_FALSE(cache.Find(address(2))->HasInfo);
}

TEST_F(DiscoveryOffline, TakingEntitiesOutLeavesEveryOtherFindable)
{
    // Addresses long and short (past what an entry keeps beside its hash),
    // with nodes beside them, taken out in a scattered order: each time,
    // exactly the remaining ones are found.
    TJabberSession session(programFile(u"user.xml"_qs));
    TJabberEntityCache& cache = session.EntityCache();
    struct Key {
        QString address, node;
    };
    std::vector<Key> keys;
    // Every third address is long with a non-ASCII resource; every fifth gets node "node" and
    // every seventh an extra entry with node "other". Worked: 600 keys plus 86 for i = 0, 7, up to
    // 595, 686 keys in all.
    for (int i = 0; i < 600; ++i) {
        const QString address = i % 3 ? QStringLiteral("u%1@example.com/r").arg(i)
                                       : QStringLiteral("someone.with.a.long.name%1@conference.example.com/Résumé").arg(i);
        keys.push_back({address, i % 5 ? QString() : u"node"_qs});
        if (i % 7 == 0)
            keys.push_back({address, u"other"_qs});
    }
    for (const Key& k : keys)
        ASSERT_TRUE(cache.GetEntity(k.address, session, k.node)) << k.address;
    std::vector<bool> present(keys.size(), true);
    for (size_t step = 0; step < keys.size(); ++step) {
        // 686 is 2 times 7 cubed and 389 shares no factor with it, so step times 389 modulo 686
        // visits every index exactly once, and each key is removed once.
        const size_t gone = (step * 389) % keys.size();
        cache.Remove(keys[gone].address, keys[gone].node);
        present[gone] = false;
        // All keys are checked after step 0, after every fiftieth step and after the last one.
        if (step % 50 != 0 && step + 1 != keys.size())
            continue;
        for (size_t i = 0; i < keys.size(); ++i) {
            const TJabberEntity* e = cache.Find(keys[i].address, keys[i].node);
            ASSERT_EQ(e != nullptr, bool(present[i])) << keys[i].address << ' ' << keys[i].node << " after " << step;
            if (e) {
                // A found entry must be the one with the requested node, not another entry for the
                // same address.
                EXPECT_EQ(e->Node, keys[i].node);
            }
        }
    }
    // Every key has been removed.
    EXPECT_EQ(cache.Count(), 0);
}
