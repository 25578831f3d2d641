// What another Jabber entity supports, as its service-discovery answer
// ("disco#info") said.
#pragma once

#include "Messaging/DiscoIdentity.h"
#include "XML/JabberID.h"
#include "XML/XMLTag.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <vector>

namespace zeph {

class TJabberIQ;
class TJabberSession;

class TJabberEntity {
public:
    static constexpr int kDefaultTimeout = 10;
    // What one answer may make the client keep.
    static constexpr int kMaxFeatures = 500;
    static constexpr int kMaxIdentities = 50;
    static constexpr int kMaxText = 1024;

    // An entity for a prepared address; the cache makes and owns them.
    TJabberEntity(const TJabberID& jid, const QString& node);
    // Cancels a pending request: its answer then changes nothing.
    ~TJabberEntity();
    TJabberEntity(const TJabberEntity&) = delete;
    TJabberEntity& operator=(const TJabberEntity&) = delete;

    // Compared ignoring case.
    bool HasFeature(const QString& feature) const;
    // Known: raises "/session/entity/info" at once; asked already: nothing
    // (the answer raises it); else sends the request.
    void DiscoInfo(TJabberSession& session);
    bool Pending() const;

    // Reads an answer: features (and the derived ones), identities.
    void ReadAnswer(const TXMLTag& reply);

    TJabberID JID;
    QString Node;
    QString Name;
    QStringList Features;
    bool HasInfo = false;
    std::vector<TDiscoIdentity> Identities;
    QString Category;
    QString DiscoType;
    int RequestTimeout = kDefaultTimeout;

private:
    void infoCallback(TJabberSession& session, const QString& event, TXMLTag* element);
    void addDerivedFeatures();

    QPointer<TJabberIQ> pending_;
};

}  // namespace zeph
