/*
 * Requests the preferences the server keeps in private storage and installs them as the server
 * layer of the preference controller. FetchServerPrefs sends the IQ; only an "xml" answer reaches
 * takeAnswer. takeAnswer accepts a "result" holding "storage" that stays within the size and entry
 * limits.
 */
#include "Settings/ServerPrefs.h"

#include "Session/JabberIQ.h"
#include "Session/Session.h"
#include "Settings/PrefController.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcServerPrefs, "zeph.settings.server")

namespace zeph {

namespace {

// Elements below `element`, counting stops past `limit`.
int countElements(const TXMLTag& element, int limit)
{
    // Counts every element below `element`, passing the remaining allowance into each recursion
    // and stopping once past `limit`. A storage element with 3 children of 2 children each counts
    // 3 + 6 = 9. Any result above the limit only means "over", not the true count.
    int count = 0;
    for (const TXMLTag* child : element.ChildElements()) {
        count += 1 + countElements(*child, limit - count);
        if (count > limit)
            break;
    }
    return count;
}

void takeAnswer(TJabberSession& session, TPrefController& prefs, const TXMLTag& reply)
{
    if (reply.GetAttribute(u"type") != u"result") {
        qCInfo(lcServerPrefs) << "the server keeps no preferences for us:" << reply.AsXML().left(200);
        return;
    }
    TXMLTag* storage = reply.SelectFirst(QStringLiteral("/iq/query/storage"));
    if (!storage) {
        qCInfo(lcServerPrefs) << "the server's answer holds no stored preferences";
        return;
    }
    // The size is measured on the storage element's XML as UTF-8.
    const qsizetype bytes = storage->AsXML().toUtf8().size();
    const int entries = countElements(*storage, kServerPrefsMaxEntries);
    if (bytes > kServerPrefsMaxBytes || entries > kServerPrefsMaxEntries) {
        qCWarning(lcServerPrefs) << "the preferences stored on the server are too large (" << bytes << "bytes,"
                                 << (entries > kServerPrefsMaxEntries ? "over" : "") << entries
                                 << "entries): ignored";
        return;
    }
    // The layer is replaced before the event is raised, so handlers of "/session/server_prefs"
    // already see the new values.
    prefs.SetServerLayer(std::make_unique<TPrefFile>(*storage));
    session.RaiseEvent(QStringLiteral("/session/server_prefs"), storage);
}

}  // namespace

void FetchServerPrefs(TJabberSession& session, TPrefController& prefs, int timeoutSeconds)
{
    TJabberSession* s = &session;
    TPrefController* p = &prefs;
    // The callback keeps raw pointers, so `session` and `prefs` must still exist when the answer
    // arrives. Events other than "xml" with a reply are ignored.
    TJabberIQ* iq = TJabberIQ::Create(session, timeoutSeconds, [s, p](const QString& event, TXMLTag* reply) {
        if (event == u"xml" && reply)
            takeAnswer(*s, *p, *reply);
    });
    iq->RequestType = QStringLiteral("get");
    iq->QueryNamespace = QStringLiteral("jabber:iq:private");
    iq->QueryElement()->AddChildNS(QStringLiteral("storage"), QStringLiteral("storage:imprefs"));
    iq->Submit();
}

}  // namespace zeph
