/*
 * Asks another entity what it supports and keeps the answer. DiscoInfo either raises
 * "/session/entity/info" at once from what is known, or sends one disco#info "get" and keeps it in
 * pending_, so a second call before the answer sends nothing. The answer comes back through
 * infoCallback, which clears pending_, reads a usable reply with ReadAnswer and then raises the
 * same event.
 */
#include "Messaging/Entity.h"

#include "Session/JabberIQ.h"
#include "Session/Session.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcEntity, "zeph.messaging.entity")

namespace zeph {

namespace {

const QString kDiscoInfoNs = QStringLiteral("http://jabber.org/protocol/disco#info");

// Cuts announced text to kMaxText characters: a 1500-character name keeps its first 1024.
QString bounded(const QString& text)
{
    return text.size() > TJabberEntity::kMaxText ? text.left(TJabberEntity::kMaxText) : text;
}

}  // namespace

TJabberEntity::TJabberEntity(const TJabberID& jid, const QString& node)
    : JID(jid), Node(node)
{
}

TJabberEntity::~TJabberEntity()
{
    if (pending_)
        pending_->Cancel();
}

bool TJabberEntity::HasFeature(const QString& feature) const { return Features.contains(feature, Qt::CaseInsensitive); }

bool TJabberEntity::Pending() const { return !pending_.isNull(); }

void TJabberEntity::DiscoInfo(TJabberSession& session)
{
    if (pending_)
        return;
    if (HasInfo) {
        // Listeners get a new element that carries only the entity's full address in "from", not
        // the earlier reply.
        TXMLTagPtr known = TXMLTag::Create(QStringLiteral("entity"));
        known->SetAttribute(QStringLiteral("from"), JID.FullForm());
        session.RaiseEvent(QStringLiteral("/session/entity/info"), known.get());
        return;
    }
    TJabberSession* s = &session;
    // The callback holds this entity by pointer, which is why the destructor cancels a request
    // still pending.
    TJabberIQ* iq = TJabberIQ::Create(session, RequestTimeout, [this, s](const QString& event, TXMLTag* element) {
        infoCallback(*s, event, element);
    });
    iq->Addressee = JID.FullForm();
    iq->QueryNamespace = kDiscoInfoNs;
    iq->RequestType = QStringLiteral("get");
    if (!Node.isEmpty())
        iq->QueryElement()->SetAttribute(QStringLiteral("node"), Node);
    // pending_ is a QPointer, so it turns nil by itself when the request object is deleted;
    // Pending reads exactly that.
    pending_ = iq;
    iq->Submit();
}

void TJabberEntity::infoCallback(TJabberSession& session, const QString& event, TXMLTag* element)
{
    // Cleared first, so from here on DiscoInfo sees no request under way.
    pending_ = nullptr;
    // A connection that ended took the cache's knowledge with it.
    if (!session.HasStream())
        return;
    if (event == u"xml" && element && element->GetAttribute(u"type") != u"error") {
        ReadAnswer(*element);
    } else {
        // A failed or unanswered request still counts as answered, with no features, so DiscoInfo
        // reports it as known instead of asking again; only an "xml" event passes its element on,
        // any other raises the event with nil.
        HasInfo = true;
        if (event != u"xml")
            element = nullptr;
    }
    // A listener may drop this entity: nothing of it is used after the event.
    session.RaiseEvent(QStringLiteral("/session/entity/info"), element);
}

void TJabberEntity::ReadAnswer(const TXMLTag& reply)
{
    // Each answer replaces what an earlier one said; a reply without a query element leaves the
    // entity answered with no features, not even derived ones.
    HasInfo = true;
    Features.clear();
    Identities.clear();
    const TXMLTag* query = reply.FirstChild(QStringLiteral("query"));
    if (!query)
        return;
    int droppedFeatures = 0;
    int droppedIdentities = 0;
    for (const TXMLTag* feature : query->ChildrenNamed(QStringLiteral("feature"))) {
        // Entries past the caps are only counted for the single warning below: 600 features keep
        // the first 500 and report 100.
        if (Features.size() >= kMaxFeatures) {
            ++droppedFeatures;
            continue;
        }
        Features << bounded(feature->GetAttribute(u"var"));
    }
    for (const TXMLTag* identity : query->ChildrenNamed(QStringLiteral("identity"))) {
        if (int(Identities.size()) >= kMaxIdentities) {
            ++droppedIdentities;
            continue;
        }
        Identities.push_back(TDiscoIdentity{bounded(identity->GetAttribute(u"category")),
                                            bounded(identity->GetAttribute(u"type")),
                                            bounded(identity->GetAttribute(u"name"))});
        // Only the first identity kept sets Category and DiscoType, which ListByCategoryType and
        // the derived features read; its name fills Name only when none is set yet.
        if (Identities.size() == 1) {
            Category = Identities.front().Category;
            DiscoType = Identities.front().DiscoType;
            if (Name.isEmpty())
                Name = Identities.front().Name;
        }
    }
    if (droppedFeatures || droppedIdentities)
        qCWarning(lcEntity) << JID.FullForm() << "announced more than the client keeps:" << droppedFeatures
                            << "features and" << droppedIdentities << "identities ignored";
    addDerivedFeatures();
}

void TJabberEntity::addDerivedFeatures()
{
    // The derived names are appended to Features, so HasFeature finds "groupchat" for a service
    // that announced only the muc namespace or only the category "conference".
    const auto has = [this](const char* name) { return Features.contains(QString::fromLatin1(name), Qt::CaseInsensitive); };
    QStringList derived;
    if (has("jabber:iq:search"))
        derived << QStringLiteral("search");
    if (has("jabber:iq:register"))
        derived << QStringLiteral("register");
    if (has("http://jabber.org/protocol/muc"))
        derived << QStringLiteral("groupchat");
    if (has("gc-1.0"))
        derived << QStringLiteral("groupchat");
    if (Category == u"conference")
        derived << QStringLiteral("groupchat");
    if (DiscoType == u"aim" || DiscoType == u"msn" || DiscoType == u"icq" || DiscoType == u"yahoo")
        derived << DiscoType;
    else if (has("jabber:iq:gateway"))
        derived << DiscoType;
    Features << derived;
}

}  // namespace zeph
