/*
 * Implements the request lifecycle and the registration of responders. Create gives a request its
 * own id or the session's next one. Submit writes the attributes onto the "iq", registers a
 * disconnection handler and an id-matched answer handler on the session, sends the text and starts
 * a one-second tick. Whichever comes first of answer, timeout or disconnection goes through
 * finish: it marks the request done, stops the timer, drops both handlers and schedules deletion,
 * then calls the callback. Cancel does the same without calling it, and a responder holds one
 * handler from its construction until its destruction.
 */
#include "Session/JabberIQ.h"

#include "XML/JabberID.h"
#include "Session/Session.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcIq, "zeph.iq")

namespace zeph {

TJabberIQ* TJabberIQ::Create(TJabberSession& session, int timeoutSeconds, TOutcome callback, const QString& id)
{
    // An empty id is replaced here by the session's next id, so Submit normally has an id to set
    // and to match answers against.
    return new TJabberIQ(session, timeoutSeconds, std::move(callback), id.isEmpty() ? session.NewID() : id);
}

TJabberIQ::TJabberIQ(TJabberSession& session, int timeoutSeconds, TOutcome callback, const QString& id)
    : ID(id), TimeoutSeconds(timeoutSeconds), session_(session), callback_(std::move(callback)),
      element_(TXMLTag::Create(QStringLiteral("iq")))
{
    // query_ points into element_, which owns it; Submit sets its xmlns from QueryNamespace
    // whatever name the caller gives it.
    query_ = element_->AddChild(QStringLiteral("query"));
    // One tick per second: Elapsed counts ticks, so it compares directly with TimeoutSeconds.
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &TJabberIQ::tick);
}

TJabberIQ::~TJabberIQ() { unregister(); }

// A finished request is freed later, possibly after the session: it must not
// touch the session again once its handlers are gone.
void TJabberIQ::unregister()
{
    // std::exchange sets each id to -1 before unregistering, so a second call, from finish and
    // then the destructor, does nothing.
    for (int* id : {&answerHandler_, &disconnectHandler_})
        if (*id >= 0)
            session_.UnregisterHandler(std::exchange(*id, -1));
}

void TJabberIQ::Submit()
{
    // Without a stream the outcome comes at once, inside Submit, and the request is already
    // scheduled for deletion when Submit returns.
    if (!session_.HasStream()) {
        finish(QStringLiteral("/session/disconnected"), nullptr);
        return;
    }
    if (!ID.isEmpty())
        element_->SetAttribute(QStringLiteral("id"), ID);
    if (!RequestType.isEmpty())
        element_->SetAttribute(QStringLiteral("type"), RequestType);
    if (!Addressee.isEmpty())
        element_->SetAttribute(QStringLiteral("to"), Addressee);
    query_->SetAttribute(QStringLiteral("xmlns"), QueryNamespace);
    if (!session_.Locale.isEmpty())
        element_->SetAttribute(QStringLiteral("xml:lang"), session_.Locale);
    disconnectHandler_ = session_.RegisterHandler(
        QStringLiteral("/session/disconnected"),
        TSignalMethod{[this](const QString& event, TXMLTag*) { finish(event, nullptr); }, QStringLiteral("TJabberIQ"),
                      QStringLiteral("disCallback")});
    // The pattern matches any iq with this id, whatever its type; answered then filters by sender.
    answerHandler_ = session_.RegisterHandler(
        QStringLiteral("/packet/iq[@id=\"%1\"]").arg(DoubleQuotes(ID)),
        TSignalMethod{[this](const QString&, TXMLTag* packet) { answered(packet); }, QStringLiteral("TJabberIQ"),
                      QStringLiteral("iqCallback")});
    session_.SendText(element_->AsXML());
    timer_.start();
}

// An answer counts only from the entity asked: the addressee, or, for a
// request to the own account, no sender, the own address or the server.
bool TJabberIQ::fromAddressee(const TXMLTag& packet) const
{
    const QString from = packet.GetAttribute(u"from");
    // For example, with Addressee equal to the own bare address, an answer without "from" is
    // accepted.
    if (from.isEmpty())
        return Addressee.isEmpty() || TJabberID(Addressee).FullForm() == TJabberID(session_.OwnBareAddress()).FullForm();
    const TJabberID sender(from);
    if (!Addressee.isEmpty())
        return sender.FullForm() == TJabberID(Addressee).FullForm();
    const TJabberID own(session_.OwnFullAddress());
    return sender.FullForm() == own.BareForm() || sender.FullForm() == own.FullForm() ||
           sender.FullForm() == TJabberID(session_.Server()).FullForm() ||
           (session_.CurrentProfile && sender.FullForm() == TJabberID(session_.CurrentProfile->Server).FullForm());
}

void TJabberIQ::answered(TXMLTag* packet)
{
    if (done_ || !packet)
        return;
    if (!fromAddressee(*packet)) {
        qCWarning(lcIq) << "ignoring an answer to" << ID << "from" << packet->GetAttribute(u"from");
        return;
    }
    // The answer carries the whole seconds waited, for the callback to read.
    packet->SetAttribute(QStringLiteral("iq_elapsed_time"), QString::number(Elapsed));
    finish(QStringLiteral("xml"), packet);
}

void TJabberIQ::tick()
{
    if (done_)
        return;
    ++Elapsed;
    // For example, with TimeoutSeconds 15, the fifteenth tick makes Elapsed 15 and ends the
    // request; with 0, the first tick does.
    if (Elapsed < TimeoutSeconds)
        return;
    finish(QStringLiteral("timeout"), nullptr);
}

void TJabberIQ::finish(const QString& event, TXMLTag* packet)
{
    if (done_)
        return;
    // Set first, so an outcome arriving while the callback runs is ignored.
    done_ = true;
    timer_.stop();
    unregister();
    // Exactly one outcome; the request is gone after its callback.
    TOutcome callback = std::move(callback_);
    // deleteLater rather than delete: finish runs inside a handler lambda that holds this, and the
    // callback still uses the object.
    deleteLater();
    if (callback)
        callback(event, packet);
}

void TJabberIQ::Cancel()
{
    if (done_)
        return;
    done_ = true;
    timer_.stop();
    unregister();
    deleteLater();
}

TJabberResponder::TJabberResponder(TJabberSession& session, const QString& ns)
    : TJabberResponder(session, QStringLiteral("query"), ns)
{
}

TJabberResponder::TJabberResponder(TJabberSession& session, const QString& tagName, const QString& ns)
    : Session(session)
{
    // For example, tagName "query" and ns "jabber:iq:version" give the pattern
    // /packet/iq[@type="get"]/query[@xmlns="jabber:iq:version"]; "set" requests never reach a
    // responder.
    HandlerID = session.RegisterHandler(
        QStringLiteral("/packet/iq[@type=\"get\"]/%1[@xmlns=\"%2\"]").arg(tagName, DoubleQuotes(ns)),
        TSignalMethod{[this](const QString& event, TXMLTag* packet) { iqCallback(event, packet); },
                      QStringLiteral("TJabberResponder"), QStringLiteral("iqCallback")});
}

TJabberResponder::~TJabberResponder() { Session.UnregisterHandler(HandlerID); }

}  // namespace zeph
