// The client's automatic answers to other entities' requests: software
// version, local time, idle time, HTTP-authentication confirmation, the
// user's picture, browse and service discovery, and "Not Implemented" for
// every other request. Also the description of the operating system.
#pragma once

#include "Session/JabberIQ.h"

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace zeph {

class TGUIFactory;
class TJabberSession;
class TNotifyController;

// The operating system for reports: a kind (255 for every system that is not
// one of the old desktop families) and a line naming distribution, kernel
// and architecture, e.g. "Linux: Debian GNU/Linux 12 (bookworm), kernel
// linux 6.1.0, x86_64".
int GetOSText(QString& text);
// The distribution's name alone ("Debian GNU/Linux 12 (bookworm)"): all a
// version answer tells.
QString OSDistributionName();

// How long the user has not used the program: the windows touch it on
// every input.
class TIdleClock {
public:
    TIdleClock() { timer_.start(); }
    void Touch() { timer_.restart(); }
    qint64 IdleSeconds() const { return timer_.elapsed() / 1000; }

private:
    QElapsedTimer timer_;
};

// What the answering responders share: the session, the notification of
// answered queries, the user interface for questions, the idle clock.
struct TResponderContext {
    TJabberSession& Session;
    TNotifyController* Notify = nullptr;
    TGUIFactory* GUI = nullptr;
    TIdleClock* Idle = nullptr;
};

// A responder that answers "get" requests of one namespace, ignoring
// blocked senders and noting each answer (a type-11 notification).
class TAnsweringResponder : public TJabberResponder {
public:
    TAnsweringResponder(const TResponderContext& context, const QString& tagName, const QString& ns,
                        const QString& kind);

protected:
    void iqCallback(const QString& event, TXMLTag* packet) final;
    // The answer's content; the base sends it, addressed to the requester.
    virtual void answer(const TXMLTag& request, TXMLTag& reply) = 0;
    // The bare reply: "iq" of type "result" to the sender with the request's id.
    static TXMLTagPtr replyTo(const TXMLTag& request, const QString& type = QStringLiteral("result"));
    static void addError(TXMLTag& reply, const QString& code, const QString& type, const QString& condition,
                         const QString& text = QString());
    bool senderBlocked(const TXMLTag& request) const;
    void noteAnswered(const TXMLTag& request);

    TResponderContext Context;
    QString Kind;
};

class TVersionResponder : public TAnsweringResponder {
public:
    explicit TVersionResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

// "jabber:iq:time" (XEP-0090).
class TTimeResponder : public TAnsweringResponder {
public:
    explicit TTimeResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

// "urn:xmpp:time" (XEP-0202), what current clients ask.
class TEntityTimeResponder : public TAnsweringResponder {
public:
    explicit TEntityTimeResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

// The user's idle time in the program, only for the own account and for
// contacts who see the user's presence ("from", "both").
class TLastResponder : public TAnsweringResponder {
public:
    explicit TLastResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

class TAvatarResponder : public TAnsweringResponder {
public:
    explicit TAvatarResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

class TBrowseResponder : public TAnsweringResponder {
public:
    explicit TBrowseResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

class TDiscoItemsResponder : public TAnsweringResponder {
public:
    explicit TDiscoItemsResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

class TDiscoInfoResponder : public TAnsweringResponder {
public:
    explicit TDiscoInfoResponder(const TResponderContext& context);

protected:
    void answer(const TXMLTag& request, TXMLTag& reply) override;
};

// HTTP-authentication confirmation (XEP-0070): never automatic. The user is
// asked without blocking; anything but OK denies (401). One open question
// per requester: a further request meanwhile is denied at once.
class TConfirmationResponder : public TJabberResponder {
public:
    // Questions on screen at once, from all requesters together: beyond
    // this, requests are denied at once (a crowd of addresses must not fill
    // the screen).
    static constexpr int kMaxOpenQuestions = 4;

    explicit TConfirmationResponder(const TResponderContext& context);
    ~TConfirmationResponder() override;
    int OpenQuestions() const { return int(open_.size()); }

protected:
    void iqCallback(const QString& event, TXMLTag* packet) override;

private:
    void reply(const TXMLTag& request, bool accepted);

    TResponderContext context_;
    QHash<QString, bool> open_;  // requesters (prepared bare addresses) with a question on screen
    int disconnectHandler_ = -1;
    // Answers to questions of an earlier connection go nowhere.
    std::shared_ptr<int> generation_ = std::make_shared<int>(0);
};

// Binds a packet pattern to a handler of another part; an empty handler
// takes the packets and does nothing with them.
class TFactoryResponder {
public:
    using THandler = std::function<void(TXMLTag& packet)>;
    TFactoryResponder(TJabberSession& session, const QString& pattern, THandler handler);
    ~TFactoryResponder();
    TFactoryResponder(const TFactoryResponder&) = delete;
    TFactoryResponder& operator=(const TFactoryResponder&) = delete;

private:
    TJabberSession& session_;
    THandler handler_;
    int handlerId_ = -1;
};

// What no listener took: a "get" or "set" request is returned with the 501
// error; an error message goes to the message list.
class TUnhandledResponder {
public:
    explicit TUnhandledResponder(TJabberSession& session);
    ~TUnhandledResponder();
    TUnhandledResponder(const TUnhandledResponder&) = delete;
    TUnhandledResponder& operator=(const TUnhandledResponder&) = delete;

private:
    void onPacket(const QString& event, TXMLTag* packet);

    TJabberSession& session_;
    int handlerId_ = -1;
};

// Every responder of the program, created in the order start-up uses and
// freed in reverse.
class TResponders {
public:
    // `invitation` takes room invitations and refusals ("muc#user" "invite"
    // or "decline") before the message routing; without one they travel on
    // as messages.
    explicit TResponders(const TResponderContext& context,
                         std::function<void(TXMLTag& message)> invitation = nullptr);
    ~TResponders();

private:
    std::vector<std::unique_ptr<TJabberResponder>> responders_;
    std::vector<std::unique_ptr<TFactoryResponder>> factories_;
    std::unique_ptr<TUnhandledResponder> unhandled_;
};

// The namespaces the client announces in browse and discovery answers.
const QStringList& AnnouncedFeatures();

}  // namespace zeph
