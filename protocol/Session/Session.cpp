/*
 * Keeps one XMPP connection and the components that live on it: preferences, presence database,
 * roster, message and chat lists, entity cache and an authentication agent. Every event passes
 * through a dispatcher where handlers register by path pattern. Connect builds a socket or HTTP
 * stream from the profile; stream events reach onStreamEvent, and parsed elements go to
 * handleElement, which enforces the order header, then features. handleFeatures negotiates
 * STARTTLS, then zlib compression, then authentication through the agent; after AuthResult the
 * stream restarts, and the next features lead to resource binding, session establishment and
 * /session/authenticated. A pending certificate question holds authentication back, and
 * handleDisconnection resets every per-connection field.
 */
#include "Session/Session.h"

#include "XML/JabberID.h"
#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Messaging/Chat.h"
#include "Messaging/EntityCache.h"
#include "Messaging/MsgList.h"
#include "Session/JabberIQ.h"
#include "Settings/JabberProfile.h"
#include "Settings/ServerPrefs.h"
#include "XML/TextHelpers.h"
#include "Transport/XMLHttpStream.h"
#include "Transport/XMLSocketStream.h"

#include <QLoggingCategory>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcSession, "zeph.session")

namespace zeph {

namespace {

const QString kTlsNs = QStringLiteral("urn:ietf:params:xml:ns:xmpp-tls");
const QString kCompressNs = QStringLiteral("http://jabber.org/protocol/compress");
// Two minutes for the user to answer about a certificate before the connection is refused.
constexpr int kCertificateAnswerMs = 120000;

}  // namespace

QString MaskSecrets(const QString& text)
{
    // Element content only; the tags stay, so the debug window still shows
    // what was exchanged.
    static const QRegularExpression secrets(
        QStringLiteral("(<(auth|response|password|digest|hash)(\\s[^>]*)?>)([^<]+)(</\\2>)"));
    QString masked = text;
    masked.replace(secrets, QStringLiteral("\\1***\\5"));
    return masked;
}

TJabberSession::TJabberSession(const QString& prefsFile, QObject* parent)
    : QObject(parent), prefs_(std::make_unique<TPrefController>(prefsFile))
{
    // Standard signals go in before anything registers with the dispatcher.
    dispatcher_.InstallStandardSignals();
    prefs_->SetSession([this](const QString& event, TXMLTag* element) { RaiseEvent(event, element); });
    // Profiles are loaded before the components are built.
    prefs_->LoadProfiles();
    ppdb_ = std::make_unique<TJabberPPDB>();
    ppdb_->SetSession(this);
    roster_ = std::make_unique<TJabberRoster>();
    roster_->SetSession(this);
    msgList_ = std::make_unique<TJabberMsgList>(*this);
    msgList_->SetSession();
    chatList_ = std::make_unique<TJabberChatList>(*this);
    chatList_->SetSession();
    entityCache_ = std::make_unique<TJabberEntityCache>();
    // What a departed resource supported may differ when it comes back.
    ppdb_->OnResourceGone = [this](const QString& bare, const QString& full) {
        entityCache_->Remove(bare);
        entityCache_->Remove(full);
    };
    // Locale is stamped on every outgoing element, and only when always_lang is set.
    if (prefs_->GetBool(QStringLiteral("always_lang")))
        Locale = prefs_->GetString(QStringLiteral("locale"));
    certTimer_.setSingleShot(true);
    certTimer_.setInterval(kCertificateAnswerMs);
    // The single-shot timer refuses, and so disconnects, only if the question is still open when
    // it fires.
    connect(&certTimer_, &QTimer::timeout, this, [this] {
        if (certPending_) {
            qCInfo(lcSession) << "no answer about the server certificate: disconnecting";
            RefuseCertificate();
        }
    });
}

TJabberSession::~TJabberSession()
{
    entityCache_.reset();
    chatList_.reset();
    msgList_.reset();
    roster_.reset();
    ppdb_.reset();
    agent_.reset();
    // Requests still waiting go first: their timers and listeners lead
    // into this session.
    for (QObject* request : findChildren<TJabberIQ*>(Qt::FindDirectChildrenOnly))
        delete request;
    // The stream's signals are cut before deletion so nothing calls back into this half-destroyed
    // session.
    if (stream_) {
        stream_->disconnect(this);
        delete stream_.data();
    }
}

// ---- events ---------------------------------------------------------------

int TJabberSession::RegisterHandler(const QString& pattern, const TSignalMethod& method)
{
    const int id = dispatcher_.RegisterHandler(pattern, method);
    // Only the exact pattern "/log/logger" is tracked: its id is remembered, the log preference is
    // turned on and /session/logger is raised.
    if (id >= 0 && pattern == u"/log/logger") {
        loggerRegistered_ = true;
        loggerId_ = id;
        prefs_->SetBool(QStringLiteral("log"), true);
        RaiseEvent(QStringLiteral("/session/logger"), nullptr);
    }
    return id;
}

int TJabberSession::RegisterHandler(const QString& pattern, TSignalCallback callback)
{
    // Wraps a bare callback with empty class and method names.
    return RegisterHandler(pattern, TSignalMethod{std::move(callback), QString(), QString()});
}

void TJabberSession::UnregisterHandler(int id)
{
    // Negative ids are ignored, so callers can pass -1 from an unused slot without checking.
    if (id < 0)
        return;
    dispatcher_.Detach(id);
    if (loggerRegistered_ && id == loggerId_) {
        loggerRegistered_ = false;
        loggerId_ = -1;
        RaiseEvent(QStringLiteral("/session/logger"), nullptr);
    }
}

void TJabberSession::RaiseEvent(const QString& event, TXMLTag* element) { dispatcher_.Deliver(event, element); }

int TJabberSession::RegisterDataHandler(const TDataMethod& method) { return dispatcher_.RegisterDataHandler(method); }

void TJabberSession::onRawData(bool sent, const QString& text)
{
    // Stream errors are recognised from parsed elements only: text that
    // merely mentions one (in a CDATA section, say) is no error.
    TStringSignal* data = dispatcher_.DataSignal();
    // Raw text is masked and forwarded only when a data listener exists.
    if (data && data->Count() > 0)
        data->FireText(sent ? QStringLiteral("/data/send") : QStringLiteral("/data/recv"), MaskSecrets(text));
}

// ---- identity ---------------------------------------------------------------

QString TJabberSession::NewID() { return QStringLiteral("zeph_") + QString::number(idCounter_++); }

void TJabberSession::UseProfile(int index)
{
    // Q_ASSERT checks only in debug builds; a null profile otherwise stays null and Connect
    // throws.
    CurrentProfile = prefs_->Profiles(index);
    Q_ASSERT(CurrentProfile);
    if (CurrentProfile)
        Priority = CurrentProfile->Priority;
}

void TJabberSession::UseAuthAgent(std::unique_ptr<TJabberAuth> agent) { agent_ = std::move(agent); }

QString TJabberSession::Username() const { return CurrentProfile ? CurrentProfile->Username : QString(); }

void TJabberSession::SetUsername(const QString& user)
{
    if (CurrentProfile)
        CurrentProfile->Username = user;
}

QString TJabberSession::Server() const
{
    // Once the stream header names the server, that name wins over the profile's; disconnection
    // clears it.
    if (!StreamFrom.isEmpty())
        return StreamFrom;
    return CurrentProfile ? CurrentProfile->Server : QString();
}

QString TJabberSession::Resource() const { return CurrentProfile ? CurrentProfile->Resource : QString(); }

QString TJabberSession::Password() const { return CurrentProfile ? CurrentProfile->Password() : QString(); }

QString TJabberSession::OwnBareAddress() const
{
    return CurrentProfile ? CurrentProfile->Username + u'@' + CurrentProfile->Server : QString();
}

QString TJabberSession::OwnFullAddress() const
{
    return OwnBareAddress() + u'/' + (CurrentProfile ? CurrentProfile->Resource : QString());
}

// ---- connecting -------------------------------------------------------------

void TJabberSession::Connect()
{
    // Connect needs a profile, no current stream and an auth agent; each missing one throws
    // ESessionError.
    if (!CurrentProfile)
        throw ESessionError("Invalid profile");
    if (stream_)
        throw ESessionError("Session is already connected");
    if (!agent_)
        throw ESessionError("No auth agent has been assigned");
    TXMLStream* stream = nullptr;
    // ConnectionType 0 is a socket stream and 1 HTTP; anything else throws before any state
    // changes.
    switch (CurrentProfile->ConnectionType) {
    case 0: stream = new TXMLSocketStream(prefs_.get(), this); break;
    case 1: stream = new TXMLHttpStream(prefs_.get(), this); break;
    default: throw ESessionError("Invalid connection type");
    }
    // Per-connection flags are reset before the stream can raise its first event.
    HeaderSent = false;
    certPending_ = false;
    authDeferred_ = false;
    stream_ = stream;
    stream->AddCallback([this](const QString& event, TXMLTag* element) { onStreamEvent(event, element); });
    stream->OnRawData = [this](bool sent, const QString& text) { onRawData(sent, text); };
    // Lets the stream skip producing raw text when nobody listens for it.
    stream->RawDataWanted = [this] {
        const TStringSignal* data = dispatcher_.DataSignal();
        return data && data->Count() > 0;
    };
    // The first element expected is the server's stream header.
    headerExpected_ = true;
    // Known from the stream once it is up, whatever the profile asks for.
    TLSActive = false;
    stream->Connect(*CurrentProfile);
}

QString TJabberSession::streamHeader(bool restart) const
{
    // The header is left open, not self-closed, since every later stanza lives inside it.
    QString header = QStringLiteral("<stream:stream to=\"") + XMLEscape(TrimCtl(Server())) +
                     QStringLiteral("\" xmlns=\"jabber:client\" xmlns:stream=\"http://etherx.jabber.org/streams\" ");
    const QString locale = prefs_->GetString(QStringLiteral("locale"));
    // xml:lang goes only into the first header, not into restarts.
    if (!restart && !locale.isEmpty())
        header += QStringLiteral(" xml:lang=\"") + XMLEscape(locale) + QStringLiteral("\" ");
    header += QStringLiteral("version=\"1.0\" >");
    return header;
}

void TJabberSession::SendText(const QString& text)
{
    // SendText does nothing without a stream, whereas SendElement throws.
    if (stream_)
        stream_->SendText(text);
}

void TJabberSession::SendElement(TXMLTagPtr element)
{
    if (!stream_)
        throw ESessionError("Invalid stream");
    if (!Locale.isEmpty())
        element->SetAttribute(QStringLiteral("xml:lang"), Locale);
    stream_->SendElement(*element);
}

void TJabberSession::onStreamEvent(const QString& event, TXMLTag* element)
{
    if (event == u"connected") {
        // Encryption state is read from the stream, and the header goes out once per connection.
        TLSActive = stream_ && stream_->Encrypted();
        if (!HeaderSent) {
            SendText(streamHeader(false));
            HeaderSent = true;
        }
    } else if (event == u"ssl-error") {
        // The same certificate the user accepted before passes quietly.
        const QString sha256 = element ? element->GetAttribute(u"sha256") : QString();
        if (!sha256.isEmpty() && CurrentProfile && CurrentProfile->AcceptedCertificate == sha256)
            return;
        // Until answered, StreamProtected is false, so PLAIN is not selected unless the profile
        // allows it, and startAuthentication defers.
        certPending_ = true;
        pendingCertificate_ = sha256;
        certTimer_.start();
        RaiseEvent(QStringLiteral("/session/sslerror"), element);
    } else if (event == u"tlserror") {
        TLSActive = false;
        RaiseEvent(QStringLiteral("/session/tlserror"), nullptr);
    } else if (event == u"disconnected") {
        handleDisconnection();
    } else if (event == u"commtimeout") {
        RaiseEvent(QStringLiteral("/session/commtimeout"), nullptr);
    } else if (event == u"commerror") {
        RaiseEvent(QStringLiteral("/session/commerror"), nullptr);
    } else if (event == u"xml" && element) {
        handleElement(*element);
    }
}

void TJabberSession::handleElement(TXMLTag& element)
{
    if (element.Name == u"stream:stream") {
        // A header comes first and after each restart we asked for; any
        // other would start the negotiation again on a stream in use.
        if (!std::exchange(headerExpected_, false)) {
            streamError(QStringLiteral("bad-format"), QStringLiteral("a stream header that is no restart"));
            return;
        }
        // A header follows every change of the connection (TLS included).
        TLSActive = stream_ && stream_->Encrypted();
        ServerStreamID = element.GetAttribute(u"id");
        // Only version 1.0 announces features; with an older stream authentication starts right
        // after the header.
        Version1 = element.GetAttribute(u"version") == u"1.0";
        featuresExpected_ = Version1;
        StreamFrom = element.GetAttribute(u"from");
        RaiseEvent(QStringLiteral("/session/connected"), nullptr);
        if (!Version1 && stream_)
            startAuthentication();
        return;
    }
    if (element.Name == u"stream:error") {
        RaiseEvent(QStringLiteral("/session/stream:error"), &element);
        return;
    }
    // Features outside a version-1.0 stream fall through to the /filter event like any stanza.
    if (element.Name == u"stream:features" && Version1) {
        // Once per header: more would start the login or the binding again.
        if (!std::exchange(featuresExpected_, false)) {
            streamError(QStringLiteral("unsupported-stanza-type"), QStringLiteral("features that follow no header"));
            return;
        }
        handleFeatures(element);
        return;
    }
    // These change the stream under us: only as the answer to our request.
    const bool proceed = element.Name == u"proceed" && element.GetAttribute(u"xmlns") == kTlsNs;
    if ((proceed && proceedHandler_ < 0) ||
        (element.Name == u"compressed" && element.GetAttribute(u"xmlns") == kCompressNs && compressedHandler_ < 0)) {
        streamError(QStringLiteral("unsupported-stanza-type"), QStringLiteral("unrequested ") + element.Name);
        return;
    }
    // All else goes to /log, then /filter, where the registered packet handlers such as SASL's are
    // reached.
    RaiseEvent(QStringLiteral("/log"), &element);
    RaiseEvent(QStringLiteral("/filter"), &element);
}

void TJabberSession::handleFeatures(const TXMLTag& features)
{
    // A copy is kept for later lookups: in-band registration and whether the session is optional.
    lastFeatures_ = TXMLTag::Create(features);
    // Features after the post-login restart lead to resource binding.
    if (LoggedIn) {
        bindResource();
        return;
    }
    // Both handlers are registered before starttls is sent, so the answer cannot arrive unhandled.
    if (features.HasChild(QStringLiteral("starttls")) && stream_ && stream_->TLSAvailable()) {
        proceedHandler_ = RegisterHandler(
            QStringLiteral("/packet/proceed[@xmlns=\"%1\"]").arg(kTlsNs), [this](const QString&, TXMLTag*) {
                UnregisterHandler(std::exchange(proceedHandler_, -1));
                UnregisterHandler(std::exchange(tlsFailureHandler_, -1));
                try {
                    stream_->StartTLS();
                    // TLSActive turns true only if StartTLS and the restart threw nothing.
                    restartStream();
                    TLSActive = true;
                } catch (const std::exception& e) {
                    qCWarning(lcSession) << "TLS failed:" << e.what();
                    TLSActive = false;
                    RaiseEvent(QStringLiteral("/session/tlserror"), nullptr);
                }
            });
        // A refusal of TLS is reported; the server closes the stream then.
        tlsFailureHandler_ = RegisterHandler(
            QStringLiteral("/packet/failure[@xmlns=\"%1\"]").arg(kTlsNs), [this](const QString&, TXMLTag*) {
                UnregisterHandler(std::exchange(proceedHandler_, -1));
                UnregisterHandler(std::exchange(tlsFailureHandler_, -1));
                RaiseEvent(QStringLiteral("/session/tlserror"), nullptr);
            });
        TXMLTagPtr starttls = TXMLTag::Create(QStringLiteral("starttls"));
        starttls->SetAttribute(QStringLiteral("xmlns"), kTlsNs);
        // The stream is told a TLS change is coming before the request goes out.
        stream_->AwaitStreamChange(TStreamChange::TLS);
        SendElement(std::move(starttls));
        return;
    }
    // Compressed is true after a successful restart, so compression is asked for at most once per
    // connection. When no zlib method is offered, /session/compressionerror is raised and
    // authentication starts anyway.
    if (!Compressed) {
        for (const TXMLTag* method : features.Select(
                 QStringLiteral("/stream:features/compression[@xmlns=\"http://jabber.org/features/compress\"]/method"))) {
            if (method->Text() == u"zlib") {
                requestCompression(QStringLiteral("zlib"));
                return;
            }
        }
        RaiseEvent(QStringLiteral("/session/compressionerror"), nullptr);
    }
    startAuthentication();
}

// Authentication waits while the user has not answered about a server
// certificate that failed the checks.
void TJabberSession::startAuthentication()
{
    if (certPending_) {
        // AcceptCertificate resumes from here.
        authDeferred_ = true;
        return;
    }
    authDeferred_ = false;
    const bool newAccount = RegisterMode || (CurrentProfile && CurrentProfile->NewAccount);
    if (!newAccount) {
        agent_->BeginLogin();
        return;
    }
    // On a version-1.0 stream, registration needs the in-band registration feature; without it
    // only a GUI event is raised.
    if (Version1 && lastFeatures_ &&
        !lastFeatures_->SelectFirst(
            QStringLiteral("/stream:features/register[@xmlns=\"http://jabber.org/features/iq-register\"]"))) {
        RaiseEvent(QStringLiteral("/session/gui/no-inband-reg"), nullptr);
        return;
    }
    BeginRegistration();
}

// Encrypted and with no open certificate question.
bool TJabberSession::StreamProtected() const { return stream_ && stream_->Encrypted() && !certPending_; }

void TJabberSession::AcceptCertificate()
{
    if (!certPending_)
        return;
    certPending_ = false;
    certTimer_.stop();
    // The fingerprint is remembered for the next connection and saved unless the profile is
    // temporary.
    if (CurrentProfile && !pendingCertificate_.isEmpty()) {
        CurrentProfile->AcceptedCertificate = pendingCertificate_;
        if (!CurrentProfile->Temp)
            prefs_->SaveProfiles();
    }
    if (authDeferred_ && stream_)
        startAuthentication();
}

void TJabberSession::RefuseCertificate()
{
    // Flags are cleared before Disconnect so the deferred login cannot resume.
    certPending_ = false;
    authDeferred_ = false;
    certTimer_.stop();
    Disconnect();
}

void TJabberSession::requestCompression(const QString& method)
{
    // On success the restart brings new features with Compressed set, which go straight on to
    // authentication.
    compressedHandler_ = RegisterHandler(
        QStringLiteral("/packet/compressed[@xmlns=\"%1\"]").arg(kCompressNs), [this](const QString&, TXMLTag*) {
            UnregisterHandler(std::exchange(compressedHandler_, -1));
            UnregisterHandler(std::exchange(compressFailureHandler_, -1));
            try {
                stream_->StartCompression();
                restartStream();
                Compressed = true;
            } catch (const std::exception& e) {
                qCWarning(lcSession) << "compression failed:" << e.what();
                RaiseEvent(QStringLiteral("/session/compressionerror"), nullptr);
            }
        });
    // handleFeatures returned without authenticating, so a refusal starts authentication here.
    compressFailureHandler_ = RegisterHandler(
        QStringLiteral("/packet/failure[@xmlns=\"%1\"]").arg(kCompressNs), [this](const QString&, TXMLTag* packet) {
            UnregisterHandler(std::exchange(compressedHandler_, -1));
            UnregisterHandler(std::exchange(compressFailureHandler_, -1));
            RaiseEvent(QStringLiteral("/session/compressionerror"), packet);
            // The server goes on with the plain stream: so does the login.
            startAuthentication();
        });
    TXMLTagPtr compress = TXMLTag::Create(QStringLiteral("compress"));
    compress->SetAttribute(QStringLiteral("xmlns"), kCompressNs);
    compress->AddTextChild(QStringLiteral("method"), method);
    stream_->AwaitStreamChange(TStreamChange::Compression);
    SendElement(std::move(compress));
}

void TJabberSession::restartStream()
{
    // New parser and header flag, then a header without xml:lang.
    stream_->RenewParser();
    headerExpected_ = true;
    SendText(streamHeader(true));
}

void TJabberSession::streamError(const QString& condition, const QString& why)
{
    qCWarning(lcSession) << "the server broke the stream:" << why;
    // The stream reports the condition to the server.
    if (stream_)
        stream_->StreamError(condition, why);
}

void TJabberSession::BeginRegistration()
{
    RegisterMode = true;
    // An agent that cannot register leaves RegisterMode off; TSASLAuth always returns false here.
    if (!agent_ || !agent_->BeginRegistration()) {
        RegisterMode = false;
        RaiseEvent(QStringLiteral("/session/gui/reg-not-supported"), nullptr);
    }
}

void TJabberSession::AuthResult(bool ok, TXMLTag* packet, bool restartStream)
{
    if (!ok) {
        // Failure only raises /session/autherror; the stream stays as it is.
        RaiseEvent(QStringLiteral("/session/autherror"), packet);
        return;
    }
    LoggedIn = true;
    RegisterMode = false;
    if (CurrentProfile)
        CurrentProfile->NewAccount = false;
    // Agents that need no restart go directly to session establishment.
    if (restartStream)
        this->restartStream();
    else
        establishSession();
}

void TJabberSession::bindResource()
{
    TJabberIQ* iq = TJabberIQ::Create(*this, 15, [this](const QString& event, TXMLTag* packet) {
        if (event != u"xml" || !packet || packet->GetAttribute(u"type") != u"result") {
            RaiseEvent(QStringLiteral("/session/autherror"), packet);
            return;
        }
        const QString jid = packet->SelectText(QStringLiteral("/iq/bind[@xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"]/jid"));
        if (!jid.isEmpty() && CurrentProfile) {
            // The bound JID overwrites the profile's Username, Host and Resource.
            const TJabberID bound(jid);
            CurrentProfile->Username = bound.Node;
            CurrentProfile->Host = bound.Domain;
            CurrentProfile->Resource = bound.Resource;
        }
        // A server that marks the session optional has it established with
        // the binding: one round trip less.
        if (lastFeatures_ && lastFeatures_->SelectFirst(QStringLiteral(
                                 "/stream:features/session[@xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"]/optional"))) {
            sessionEstablished(packet);
            return;
        }
        establishSession();
    });
    iq->RequestType = QStringLiteral("set");
    iq->QueryNamespace = QStringLiteral("urn:ietf:params:xml:ns:xmpp-bind");
    iq->QueryElement()->Name = QStringLiteral("bind");
    iq->QueryElement()->AddTextChild(QStringLiteral("resource"), Resource());
    iq->Submit();
}

void TJabberSession::establishSession()
{
    TJabberIQ* iq = TJabberIQ::Create(*this, 15, [this](const QString& event, TXMLTag* packet) {
        if (event != u"xml" || !packet || packet->GetAttribute(u"type") != u"result") {
            RaiseEvent(QStringLiteral("/session/autherror"), packet);
            return;
        }
        sessionEstablished(packet);
    });
    iq->RequestType = QStringLiteral("set");
    iq->QueryNamespace = QStringLiteral("urn:ietf:params:xml:ns:xmpp-session");
    iq->QueryElement()->Name = QStringLiteral("session");
    iq->Submit();
}

// The flag, the event and the server preferences fetch all follow establishment, by either path.
void TJabberSession::sessionEstablished(TXMLTag* packet)
{
    FirstPresencePending = true;
    RaiseEvent(QStringLiteral("/session/authenticated"), packet);
    FetchServerPrefs(*this, *prefs_);
}

// ---- ending -----------------------------------------------------------------

void TJabberSession::Disconnect()
{
    // Cleared even without a stream, so a later connection starts in login mode.
    RegisterMode = false;
    if (!stream_)
        return;
    if (stream_->Running()) {
        // Announces unavailability only for a logged-in session.
        if (LoggedIn)
            SendText(QStringLiteral("<presence type=\"unavailable\"/>"));
        stream_->Disconnect();
        // A stream still connecting goes quietly: nobody would say it ended.
        if (stream_ && !stream_->Running())
            handleDisconnection();
        return;
    }
    // A stream that is no longer running is cleaned up here directly.
    handleDisconnection();
}

void TJabberSession::handleDisconnection()
{
    // A second call finds stream_ null and does nothing.
    if (!stream_)
        return;
    // A login or registration still in progress is aborted so the agent's handlers are detached.
    if (!LoggedIn && agent_) {
        if (RegisterMode)
            agent_->AbortRegistration();
        else
            agent_->AbortLogin();
    }
    FirstPresencePending = false;
    LoggedIn = false;
    TLSActive = false;
    Compressed = false;
    StreamFrom.clear();
    certPending_ = false;
    authDeferred_ = false;
    certTimer_.stop();
    // Handlers of an unfinished TLS or compression negotiation are removed.
    for (int* handler : {&proceedHandler_, &tlsFailureHandler_, &compressedHandler_, &compressFailureHandler_})
        UnregisterHandler(std::exchange(*handler, -1));
    // The stream goes once its callback has returned.
    TXMLStream* stream = stream_.data();
    // Cleared before the event so its handlers already see a disconnected session and may call
    // Connect.
    stream_ = nullptr;
    RaiseEvent(QStringLiteral("/session/disconnected"), nullptr);
    lastFeatures_.reset();
    ppdb_->Clear();
    roster_->Clear();
    if (stream) {
        stream->disconnect(this);
        // deleteLater defers deletion until the stream's own callback has returned.
        stream->deleteLater();
    }
    entityCache_->Clear();
    joinedRooms_.clear();
    // The revision is incremented together with the clearing of the joined-rooms list.
    ++joinedRoomsRevision_;
}

}  // namespace zeph
