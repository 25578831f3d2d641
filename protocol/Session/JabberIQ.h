// Requests the client sends and waits for (TJabberIQ), and the base of the
// objects that answer requests (TJabberResponder).
#pragma once

#include "XML/XMLTag.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace zeph {

class TJabberSession;

// One "iq" request. It registers for its answer, times out, notices a
// disconnection, calls its callback exactly once with the outcome ("xml"
// with the answer, "timeout", or "/session/disconnected"), and then goes
// away by itself. Owners that may cancel keep a QPointer to it. A request
// still waiting when its session goes is freed with it, without an outcome.
class TJabberIQ : public QObject {
    Q_OBJECT
public:
    using TOutcome = std::function<void(const QString& event, TXMLTag* packet)>;

    // A request whose id is `id`, or the session's next id when empty.
    static TJabberIQ* Create(TJabberSession& session, int timeoutSeconds, TOutcome callback,
                             const QString& id = QString());

    TXMLTag& Element() { return *element_; }
    // The request's child; the caller may rename and fill it.
    TXMLTag* QueryElement() const { return query_; }

    void Submit();
    // Gives up before an outcome: nothing is called.
    void Cancel();

    QString ID;
    QString QueryNamespace;
    QString RequestType;
    QString Addressee;
    int TimeoutSeconds = 0;
    int Elapsed = 0;

private:
    TJabberIQ(TJabberSession& session, int timeoutSeconds, TOutcome callback, const QString& id);
    ~TJabberIQ() override;
    void tick();
    void answered(TXMLTag* packet);
    void finish(const QString& event, TXMLTag* packet);
    bool fromAddressee(const TXMLTag& packet) const;
    void unregister();

    TJabberSession& session_;
    TOutcome callback_;
    TXMLTagPtr element_;
    TXMLTag* query_ = nullptr;
    QTimer timer_;
    int answerHandler_ = -1;
    int disconnectHandler_ = -1;
    bool done_ = false;
};

// The base of every automatic answerer: receives the "get" requests whose
// child `tagName` is in `ns`.
class TJabberResponder {
public:
    TJabberResponder(TJabberSession& session, const QString& ns);
    TJabberResponder(TJabberSession& session, const QString& tagName, const QString& ns);
    virtual ~TJabberResponder();
    TJabberResponder(const TJabberResponder&) = delete;
    TJabberResponder& operator=(const TJabberResponder&) = delete;

protected:
    virtual void iqCallback(const QString& event, TXMLTag* packet) = 0;

    TJabberSession& Session;
    int HandlerID = -1;
};

}  // namespace zeph
