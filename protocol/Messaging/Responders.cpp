/*
 * Answers queries sent to the client and routes some messages to callbacks. Each
 * TAnsweringResponder subclass is a TJabberResponder for one tag name and namespace. Its
 * iqCallback checks the sender, builds an iq reply with replyTo, lets answer fill it, sends it and
 * reports the query through the notify controller. TConfirmationResponder instead asks the user
 * through the GUI delegate and replies later, guarded by a generation counter that disconnects and
 * destruction advance. TFactoryResponder hands matching stanzas to a callback, TUnhandledResponder
 * answers unclaimed get and set iqs with an error, and TResponders creates and destroys all of
 * them in a fixed order.
 */
#include "Messaging/Responders.h"

#include "Messaging/Chat.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/JabberMessage.h"
#include "Messaging/MsgList.h"
#include "Messaging/NotifyController.h"
#include "Session/Session.h"
#include "Settings/JabberProfile.h"
#include "XML/JabberID.h"
#include "XML/TextHelpers.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QSysInfo>
#include <QTimeZone>

Q_LOGGING_CATEGORY(lcResponders, "zeph.messaging.responders")

namespace zeph {

namespace {

const QString kStanzasNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-stanzas");
const QString kVersionNs = QStringLiteral("jabber:iq:version");
const QString kTimeNs = QStringLiteral("jabber:iq:time");
const QString kEntityTimeNs = QStringLiteral("urn:xmpp:time");
const QString kLastNs = QStringLiteral("jabber:iq:last");
const QString kAvatarNs = QStringLiteral("jabber:iq:avatar");
const QString kBrowseNs = QStringLiteral("jabber:iq:browse");
const QString kDiscoItemsNs = QStringLiteral("http://jabber.org/protocol/disco#items");
const QString kDiscoInfoNs = QStringLiteral("http://jabber.org/protocol/disco#info");
const QString kHttpAuthNs = QStringLiteral("http://jabber.org/protocol/http-auth");

QString tr(const char* text) { return QCoreApplication::translate("TResponders", text); }

#ifdef Q_OS_LINUX
// PRETTY_NAME of os-release(5); the file may sit in either place, and the
// value may be quoted.
QString osReleaseName()
{
    // /etc is tried first; the first file with a nonempty PRETTY_NAME wins.
    for (const QString& path : {QStringLiteral("/etc/os-release"), QStringLiteral("/usr/lib/os-release")}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            if (!line.startsWith(QStringLiteral("PRETTY_NAME=")))
                continue;
            // 12 is the length of "PRETTY_NAME=".
            QString value = line.mid(12).trimmed();
            // Quotes are stripped only when the same quote ends the value and there are at least
            // two characters: "Example OS 1" in double quotes becomes Example OS 1, while a lone
            // double quote stays.
            if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
                value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty())
                return value;
        }
    }
    // Reached when neither file opens or neither has a usable PRETTY_NAME.
    return QSysInfo::prettyProductName();
}
#endif

// "+hh:mm" or "-hh:mm" for an offset in seconds.
QString offsetText(int seconds)
{
    // For -19800 the sign is '-', 19800 / 3600 is 5 and 19800 / 60 % 60 is 30, giving "-05:30".
    const QChar sign = seconds < 0 ? u'-' : u'+';
    seconds = std::abs(seconds);
    return sign + QStringLiteral("%1:%2").arg(seconds / 3600, 2, 10, QChar(u'0')).arg(seconds / 60 % 60, 2, 10, QChar(u'0'));
}

}  // namespace

// ---- operating system -----------------------------------------------------------

QString OSDistributionName()
{
#ifdef Q_OS_LINUX
    return osReleaseName();
#else
    return QSysInfo::prettyProductName();
#endif
}

int GetOSText(QString& text)
{
    const QString kernel = QSysInfo::kernelType() + u' ' + QSysInfo::kernelVersion();
    const QString arch = QSysInfo::currentCpuArchitecture();
#ifdef Q_OS_LINUX
    text = QStringLiteral("Linux: ") + OSDistributionName() + QStringLiteral(", kernel ") + kernel +
           QStringLiteral(", ") + arch;
#else
    text = QSysInfo::prettyProductName() + QStringLiteral(", kernel ") + kernel + QStringLiteral(", ") + arch;
#endif
    return 255;
}

const QStringList& AnnouncedFeatures()
{
    // Built once and shared by the browse and disco#info answers.
    static const QStringList features{
        QStringLiteral("jabber:iq:search"),
        QStringLiteral("jabber:iq:agents"),
        QStringLiteral("jabber:iq:oob"),
        kBrowseNs,
        kTimeNs,
        kVersionNs,
        kLastNs,
        kDiscoItemsNs,
        kDiscoInfoNs,
        QStringLiteral("storage:bookmarks"),
        QStringLiteral("jabber:x:data"),
        QStringLiteral("jabber:x:conference"),
        QStringLiteral("jabber:x:event"),
        QStringLiteral("http://jabber.org/protocol/muc"),
        QStringLiteral("http://jabber.org/protocol/muc#user"),
        QStringLiteral("http://jabber.org/protocol/muc#owner"),
    };
    return features;
}

// ---- TAnsweringResponder --------------------------------------------------------

TAnsweringResponder::TAnsweringResponder(const TResponderContext& context, const QString& tagName, const QString& ns,
                                         const QString& kind)
    : TJabberResponder(context.Session, tagName, ns), Context(context), Kind(kind)
{
}

// The id is copied even when empty. Without a "from" there is no "to", so the reply goes back to
// the own server.
TXMLTagPtr TAnsweringResponder::replyTo(const TXMLTag& request, const QString& type)
{
    TXMLTagPtr reply = TXMLTag::Create(QStringLiteral("iq"));
    const QString from = request.GetAttribute(u"from");
    if (!from.isEmpty())
        reply->SetAttribute(QStringLiteral("to"), from);
    reply->SetAttribute(QStringLiteral("id"), request.GetAttribute(u"id"));
    reply->SetAttribute(QStringLiteral("type"), type);
    return reply;
}

void TAnsweringResponder::addError(TXMLTag& reply, const QString& code, const QString& type, const QString& condition,
                                   const QString& text)
{
    // The reply's type becomes "error" whatever it was. The condition goes in the stanzas
    // namespace, and a text child is added only for nonempty text.
    reply.SetAttribute(QStringLiteral("type"), QStringLiteral("error"));
    TXMLTag* error = reply.AddChild(QStringLiteral("error"));
    error->SetAttribute(QStringLiteral("code"), code);
    error->SetAttribute(QStringLiteral("type"), type);
    error->AddChildNS(condition, kStanzasNs);
    if (!text.isEmpty())
        error->AddChildNS(QStringLiteral("text"), kStanzasNs)->AddText(text);
}

bool TAnsweringResponder::senderBlocked(const TXMLTag& request) const
{
    const QString from = request.GetAttribute(u"from");
    // Without a sender the request comes from the own account's server.
    if (from.isEmpty())
        return false;
    const TJabberID sender = Session.ChatList().Sender(from);
    // An address that does not parse counts as blocked and gets no answer.
    if (!sender.Valid)
        return true;
    // Domain-only senders and the own account are checked only against the explicit
    // BlockedAddresses list; other senders go through AddressBlocked.
    if (sender.Node.isEmpty() || sender.BareForm() == TJabberID(Session.OwnBareAddress()).BareForm())
        return Session.BlockedAddresses().contains(sender.BareForm());
    return Session.AddressBlocked(sender);
}

void TAnsweringResponder::noteAnswered(const TXMLTag& request)
{
    // Without a notify controller in the context, queries are answered silently.
    if (Context.Notify)
        Context.Notify->NotifyQuery(Kind, request.GetAttribute(u"from"));
}

void TAnsweringResponder::iqCallback(const QString&, TXMLTag* packet)
{
    // A blocked sender gets no reply at all, not even an error; only the log shows it.
    if (!packet || senderBlocked(*packet)) {
        if (packet)
            qCInfo(lcResponders) << "no answer to the blocked" << packet->GetAttribute(u"from");
        return;
    }
    // With no stream, nothing is sent and no notice is raised.
    if (!Session.HasStream())
        return;
    // The reply is sent and noted even when answer turns it into an error with addError.
    TXMLTagPtr reply = replyTo(*packet);
    answer(*packet, *reply);
    Session.SendElement(std::move(reply));
    noteAnswered(*packet);
}

// ---- the answers ----------------------------------------------------------------

TVersionResponder::TVersionResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("query"), kVersionNs, tr("Version"))
{
}

void TVersionResponder::answer(const TXMLTag&, TXMLTag& reply)
{
    TXMLTag* query = reply.AddChildNS(QStringLiteral("query"), kVersionNs);
    query->AddTextChild(QStringLiteral("name"), QStringLiteral("Corvane"));
    // The name is fixed and the version comes from ReadFileVersion.
    query->AddTextChild(QStringLiteral("version"), ReadFileVersion());
    // The distribution only, and not even that when the user says so: the
    // kernel and machine would tell an attacker too much.
    if (Session.Prefs().GetBool(QStringLiteral("send_os_info")))
        query->AddTextChild(QStringLiteral("os"), OSDistributionName());
}

TTimeResponder::TTimeResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("query"), kTimeNs, tr("Time"))
{
}

void TTimeResponder::answer(const TXMLTag&, TXMLTag& reply)
{
    // Local time: "utc" converts it, and "display" shows it in the user's locale.
    const QDateTime now = QDateTime::currentDateTime();
    TXMLTag* query = reply.AddChildNS(QStringLiteral("query"), kTimeNs);
    query->AddTextChild(QStringLiteral("utc"), FormatJabberTime(now.toUTC()));
    // The short name of standard time is sent even while daylight time is in force.
    query->AddTextChild(QStringLiteral("tz"), QTimeZone::systemTimeZone().displayName(QTimeZone::StandardTime,
                                                                                       QTimeZone::ShortName));
    const QLocale locale;
    query->AddTextChild(QStringLiteral("display"), locale.toString(now.date(), QLocale::ShortFormat) + u' ' +
                                                       locale.toString(now.time(), QLocale::LongFormat));
}

TEntityTimeResponder::TEntityTimeResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("time"), kEntityTimeNs, tr("Time"))
{
}

void TEntityTimeResponder::answer(const TXMLTag&, TXMLTag& reply)
{
    const QDateTime now = QDateTime::currentDateTime();
    TXMLTag* time = reply.AddChildNS(QStringLiteral("time"), kEntityTimeNs);
    // At two hours ahead of UTC, "tzo" is "+02:00".
    time->AddTextChild(QStringLiteral("tzo"), offsetText(now.offsetFromUtc()));
    time->AddTextChild(QStringLiteral("utc"), now.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")));
}

TLastResponder::TLastResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("query"), kLastNs, tr("Last"))
{
}

void TLastResponder::answer(const TXMLTag& request, TXMLTag& reply)
{
    // Idle time tells whether the user sits at the machine: only for those
    // who may see the user's presence anyway.
    if (!MaySeeActivity(Session, request.GetAttribute(u"from"))) {
        // Refused senders get the same 503 that an unsupported query would get.
        addError(reply, QStringLiteral("503"), QStringLiteral("cancel"), QStringLiteral("service-unavailable"));
        return;
    }
    // Without an idle source the answer is 0 seconds.
    const qint64 idle = Context.Idle ? Context.Idle->IdleSeconds() : 0;
    reply.AddChildNS(QStringLiteral("query"), kLastNs)->SetAttribute(QStringLiteral("seconds"), QString::number(idle));
}

TAvatarResponder::TAvatarResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("query"), kAvatarNs, tr("Avatar"))
{
}

void TAvatarResponder::answer(const TXMLTag&, TXMLTag& reply)
{
    const TJabberProfile* profile = Session.CurrentProfile;
    // No profile, or an empty avatar, answers 404 item-not-found.
    if (!profile || profile->Avatar.isEmpty()) {
        addError(reply, QStringLiteral("404"), QStringLiteral("cancel"), QStringLiteral("item-not-found"));
        return;
    }
    TXMLTag* data = reply.AddChildNS(QStringLiteral("query"), kAvatarNs)->AddChild(QStringLiteral("data"));
    data->SetAttribute(QStringLiteral("mimetype"), profile->AvatarMime);
    data->AddText(profile->Avatar);
}

TBrowseResponder::TBrowseResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("query"), kBrowseNs, tr("Browse"))
{
}

void TBrowseResponder::answer(const TXMLTag&, TXMLTag& reply)
{
    TXMLTag* user = reply.AddChildNS(QStringLiteral("user"), kBrowseNs);
    user->SetAttribute(QStringLiteral("type"), QStringLiteral("client"));
    // Lists the own full address and username, and each announced namespace as an "ns" child.
    user->SetAttribute(QStringLiteral("jid"), Session.OwnFullAddress());
    user->SetAttribute(QStringLiteral("name"), Session.Username());
    for (const QString& ns : AnnouncedFeatures())
        user->AddTextChild(QStringLiteral("ns"), ns);
}

TDiscoItemsResponder::TDiscoItemsResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("query"), kDiscoItemsNs, tr("Disco"))
{
}

void TDiscoItemsResponder::answer(const TXMLTag& request, TXMLTag& reply)
{
    TXMLTag* query = reply.AddChildNS(QStringLiteral("query"), kDiscoItemsNs);
    // The item list is always empty; only a nonempty node is echoed back.
    const QString node = request.SelectText(QStringLiteral("/iq/query@node"));
    if (!node.isEmpty())
        query->SetAttribute(QStringLiteral("node"), node);
}

TDiscoInfoResponder::TDiscoInfoResponder(const TResponderContext& context)
    : TAnsweringResponder(context, QStringLiteral("query"), kDiscoInfoNs, tr("Disco"))
{
}

void TDiscoInfoResponder::answer(const TXMLTag& request, TXMLTag& reply)
{
    const QString capsNode = Session.Prefs().GetString(QStringLiteral("client_caps_uri")) + u'#' + ReadFileVersion();
    const QString node = request.SelectText(QStringLiteral("/iq/query@node"));
    if (!node.isEmpty() && node != capsNode) {
        addError(reply, QStringLiteral("404"), QStringLiteral("cancel"), QStringLiteral("item-not-found"),
                 QStringLiteral("Unknown node"));
        return;
    }
    TXMLTag* query = reply.AddChildNS(QStringLiteral("query"), kDiscoInfoNs);
    if (!node.isEmpty())
        query->SetAttribute(QStringLiteral("node"), node);
    // A copy, so disco#info announces the shared list plus file transfer and entity time, which
    // browse does not list.
    QStringList features = AnnouncedFeatures();
    features << QStringLiteral("http://jabber.org/protocol/si")
             << QStringLiteral("http://jabber.org/protocol/si/profile/file-transfer")
             << QStringLiteral("http://jabber.org/protocol/bytestreams") << kEntityTimeNs;
    for (const QString& feature : features)
        query->AddChild(QStringLiteral("feature"))->SetAttribute(QStringLiteral("var"), feature);
    // The identity is given only for a query without a node.
    if (node.isEmpty()) {
        TXMLTag* identity = query->AddChild(QStringLiteral("identity"));
        identity->SetAttribute(QStringLiteral("category"), QStringLiteral("user"));
        identity->SetAttribute(QStringLiteral("type"), QStringLiteral("client"));
        identity->SetAttribute(QStringLiteral("name"), Session.Username());
    }
}

// ---- confirmation ---------------------------------------------------------------

TConfirmationResponder::TConfirmationResponder(const TResponderContext& context)
    : TJabberResponder(context.Session, QStringLiteral("confirm"), kHttpAuthNs), context_(context)
{
    // A disconnect advances the generation so any question still on screen cannot reply, and frees
    // every requester's slot.
    disconnectHandler_ = Session.RegisterHandler(QStringLiteral("/session/disconnected"),
                                                 [this](const QString&, TXMLTag*) {
                                                     ++*generation_;
                                                     open_.clear();
                                                 });
}

TConfirmationResponder::~TConfirmationResponder()
{
    Session.UnregisterHandler(disconnectHandler_);
    // Questions still on screen answer nobody.
    ++*generation_;
}

void TConfirmationResponder::iqCallback(const QString&, TXMLTag* packet)
{
    if (!packet)
        return;
    const QString from = packet->GetAttribute(u"from");
    const TJabberID sender = Session.ChatList().Sender(from);
    // An empty "from" means the own server and is not checked for blocking.
    if (!from.isEmpty() && (!sender.Valid || Session.AddressBlocked(sender))) {
        qCInfo(lcResponders) << "no answer to the confirmation request of the blocked" << from;
        return;
    }
    TDelegateGUI* gui = context_.GUI ? context_.GUI->Delegate() : nullptr;
    // A requester is the entity, whichever resource or letter case it writes.
    const QString requester = from.isEmpty() ? QString() : sender.BareForm();
    // One open question per requester and at most kMaxOpenQuestions in all; beyond that, or with
    // no GUI, the request is refused at once.
    if (!gui || open_.contains(requester) || open_.size() >= kMaxOpenQuestions) {
        qCInfo(lcResponders) << "confirmation request from" << from << "denied:"
                             << (!gui ? "nobody to ask" : open_.contains(requester) ? "one is open" : "too many are open");
        reply(*packet, false);
        return;
    }
    const TXMLTag* confirm = packet->FirstChild(QStringLiteral("confirm"));
    // Every field is flattened to one line before it reaches the GUI, and an empty "from" shows
    // the server's name.
    TConfirmRequest request{OneLineText(from.isEmpty() ? Session.Server() : from),
                            OneLineText(confirm->GetAttribute(u"method")),
                            OneLineText(confirm->GetAttribute(u"url")), OneLineText(confirm->GetAttribute(u"id"))};
    open_.insert(requester, true);
    // The request is copied so the reply can still be built after the packet is gone.
    std::shared_ptr<TXMLTag> kept(TXMLTag::Create(*packet).release(), TXMLTagReleaser());
    // After destruction the weak pointer no longer locks, so the callback returns without touching
    // this.
    std::weak_ptr<int> alive = generation_;
    const int asked = *generation_;
    if (context_.Notify)
        context_.Notify->NotifyQuery(tr("HTTP authentication"), from);
    // Guards against the GUI calling the callback more than once.
    auto answered = std::make_shared<bool>(false);
    gui->AskConfirmation(request, [this, kept, alive, asked, requester, answered](bool accepted) {
        const std::shared_ptr<int> generation = alive.lock();
        // A disconnect or destruction since the question was asked makes the answer stale.
        if (!generation || *generation != asked || *answered)
            return;
        *answered = true;
        open_.remove(requester);
        reply(*kept, accepted);
    });
}

void TConfirmationResponder::reply(const TXMLTag& request, bool accepted)
{
    // With no stream the answer is dropped.
    if (!Session.HasStream())
        return;
    TXMLTagPtr answer = TXMLTag::Create(QStringLiteral("iq"));
    const QString from = request.GetAttribute(u"from");
    if (!from.isEmpty())
        answer->SetAttribute(QStringLiteral("to"), from);
    answer->SetAttribute(QStringLiteral("id"), request.GetAttribute(u"id"));
    if (accepted) {
        answer->SetAttribute(QStringLiteral("type"), QStringLiteral("result"));
    } else {
        answer->SetAttribute(QStringLiteral("type"), QStringLiteral("error"));
        // A refusal carries a copy of the confirm element and a 401 not-authorized error.
        if (const TXMLTag* confirm = request.FirstChild(QStringLiteral("confirm")))
            answer->AdoptChild(TXMLTag::Create(*confirm));
        TXMLTag* error = answer->AddChild(QStringLiteral("error"));
        error->SetAttribute(QStringLiteral("code"), QStringLiteral("401"));
        error->SetAttribute(QStringLiteral("type"), QStringLiteral("auth"));
        error->AddChildNS(QStringLiteral("not-authorized"), kStanzasNs);
    }
    Session.SendElement(std::move(answer));
}

// ---- factories and the catch-all ------------------------------------------------

TFactoryResponder::TFactoryResponder(TJabberSession& session, const QString& pattern, THandler handler)
    : session_(session), handler_(std::move(handler))
{
    // Registered for the responder's lifetime; with a null handler_ the lambda does nothing with
    // the packet.
    handlerId_ = session_.RegisterHandler(pattern, TSignalMethod{[this](const QString&, TXMLTag* packet) {
                                                                     if (handler_ && packet)
                                                                         handler_(*packet);
                                                                 },
                                                                 QStringLiteral("TFactoryResponder"),
                                                                 QStringLiteral("Handler")});
}

TFactoryResponder::~TFactoryResponder() { session_.UnregisterHandler(handlerId_); }

TUnhandledResponder::TUnhandledResponder(TJabberSession& session) : session_(session)
{
    handlerId_ = session_.RegisterHandler(QStringLiteral("/unhandled"), ZEPH_METHOD(this, onPacket));
}

TUnhandledResponder::~TUnhandledResponder() { session_.UnregisterHandler(handlerId_); }

void TUnhandledResponder::onPacket(const QString& event, TXMLTag* packet)
{
    if (!packet)
        return;
    const QString type = packet->GetAttribute(u"type");
    // Error messages go to the message list under the "/unhandled" event.
    if (packet->Name == u"message" && type == u"error") {
        session_.MsgList().OnMessage(event, packet);
        return;
    }
    // Only get and set iqs get an error; results and errors are never answered, and nothing is
    // sent without a stream.
    if (packet->Name != u"iq" || (type != u"get" && type != u"set") || !session_.HasStream())
        return;
    const QString from = packet->GetAttribute(u"from");
    if (!from.isEmpty()) {
        const TJabberID sender = session_.ChatList().Sender(from);
        // An unparsable sender gets nothing; domain-only senders are not checked for blocking.
        if (!sender.Valid || (!sender.Node.isEmpty() && session_.AddressBlocked(sender)))
            return;
    }
    // The copy keeps the request's children, so the error carries the original payload.
    TXMLTagPtr reply = TXMLTag::Create(*packet);
    // Swapped; an address that was not there stays away rather than going
    // out empty, which servers refuse as malformed.
    const QString to = packet->GetAttribute(u"to");
    // With from "a@b/r" and to "me@c/d", the reply gets from "me@c/d" and to "a@b/r"; other
    // attributes keep their order and the two moved ones come last.
    std::vector<TAttr> attributes;
    for (const TAttr& a : packet->Attributes())
        if (a.Name != u"from" && a.Name != u"to")
            attributes.push_back(a);
    if (!to.isEmpty())
        attributes.push_back(TAttr{QStringLiteral("from"), to});
    if (!from.isEmpty())
        attributes.push_back(TAttr{QStringLiteral("to"), from});
    reply->AssignAttributes(attributes);
    reply->SetAttribute(QStringLiteral("type"), QStringLiteral("error"));
    TXMLTag* error = reply->AddChild(QStringLiteral("error"));
    // 501 feature-not-implemented with a readable text.
    error->SetAttribute(QStringLiteral("code"), QStringLiteral("501"));
    error->SetAttribute(QStringLiteral("type"), QStringLiteral("cancel"));
    error->AddChildNS(QStringLiteral("feature-not-implemented"), kStanzasNs);
    error->AddChildNS(QStringLiteral("text"), kStanzasNs)->AddText(QStringLiteral("Not Implemented"));
    session_.SendElement(std::move(reply));
}

// ---- all of them ----------------------------------------------------------------

TResponders::TResponders(const TResponderContext& context, std::function<void(TXMLTag& message)> invitation)
{
    TJabberSession& session = context.Session;
    // Responders are created in this order and destroyed in the reverse order by the destructor.
    responders_.push_back(std::make_unique<TVersionResponder>(context));
    responders_.push_back(std::make_unique<TTimeResponder>(context));
    responders_.push_back(std::make_unique<TEntityTimeResponder>(context));
    responders_.push_back(std::make_unique<TLastResponder>(context));
    // Data forms and conference invitations are taken before the chats see
    // them; their windows come with the parts that use them.
    factories_.push_back(std::make_unique<TFactoryResponder>(
        session, QStringLiteral("/pre/message/x[@xmlns=\"jabber:x:data\"]"), nullptr));
    // The invite and decline routes exist only when an invitation callback is given.
    if (invitation) {
        // Not errors: a bounce of the user's own invitation or refusal is the
        // room's error, shown where errors go.
        const QString x =
            QStringLiteral("/pre/message[@type!=\"error\"]/x[@xmlns=\"http://jabber.org/protocol/muc#user\"]");
        factories_.push_back(
            std::make_unique<TFactoryResponder>(session, x + QStringLiteral("/invite"), invitation));
        // A message holding both reaches the handler once, through "invite".
        factories_.push_back(std::make_unique<TFactoryResponder>(
            session, x + QStringLiteral("/decline"), [handler = invitation, invite = TXPLite(x.mid(4) + QStringLiteral("/invite"))](TXMLTag& message) {
                if (!invite.Matches(message))
                    handler(message);
            }));
    }
    factories_.push_back(std::make_unique<TFactoryResponder>(
        session, QStringLiteral("/pre/message/x[@xmlns=\"jabber:x:conference\"]"), nullptr));
    // The catch-all is created after the factories and before the remaining responders.
    unhandled_ = std::make_unique<TUnhandledResponder>(session);
    responders_.push_back(std::make_unique<TAvatarResponder>(context));
    responders_.push_back(std::make_unique<TConfirmationResponder>(context));
    responders_.push_back(std::make_unique<TBrowseResponder>(context));
    responders_.push_back(std::make_unique<TDiscoItemsResponder>(context));
    responders_.push_back(std::make_unique<TDiscoInfoResponder>(context));
}

TResponders::~TResponders()
{
    // Responders go first, back to front, then the catch-all, then the factories, each removing
    // its own registration.
    while (!responders_.empty())
        responders_.pop_back();
    unhandled_.reset();
    while (!factories_.empty())
        factories_.pop_back();
}

}  // namespace zeph
