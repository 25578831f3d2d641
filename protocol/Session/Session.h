// The client's session: the stream of the current connection, the event
// dispatcher, the preferences, and the negotiation from the server's stream
// header to an established session.
#pragma once

#include "Session/JabberAuth.h"
#include "Settings/PrefController.h"
#include "Events/Signals.h"
#include "Transport/XMLStream.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <stdexcept>

namespace zeph {

class TJabberChatList;
class TJabberEntityCache;
class TJabberID;
class TJabberMsgList;
class TJabberPPDB;
class TJabberProfile;
class TJabberRoster;

// A caller error with the text shown to the user ("Invalid profile", ...).
class ESessionError : public std::runtime_error {
public:
    explicit ESessionError(const char* text) : std::runtime_error(text) {}
};

// What goes out and comes in as raw text, with the authentication payloads
// ("auth", "response", legacy "password"/"digest"/"hash") blanked out, for
// the data events, the debug window and every log.
QString MaskSecrets(const QString& text);

class TJabberSession : public QObject {
    Q_OBJECT
public:
    explicit TJabberSession(const QString& prefsFile, QObject* parent = nullptr);
    ~TJabberSession() override;

    // Connection
    void Connect();
    void Disconnect();
    bool HasStream() const { return stream_ != nullptr; }
    TXMLStream* Stream() const { return stream_; }
    void SendElement(TXMLTagPtr element);
    void SendText(const QString& text);
    QString NewID();
    void UseProfile(int index);
    void UseAuthAgent(std::unique_ptr<TJabberAuth> agent);
    TJabberAuth* AuthAgent() const { return agent_.get(); }
    void BeginRegistration();
    // Called by the agent when authentication is over.
    void AuthResult(bool ok, TXMLTag* packet, bool restartStream);

    // A server certificate that failed the checks holds authentication
    // until the user accepts that very certificate (remembered in the
    // profile) or refuses it; no answer in time disconnects.
    void AcceptCertificate();
    void RefuseCertificate();
    bool CertificatePending() const { return certPending_; }
    // Whether what is sent now is protected by TLS: the socket after
    // STARTTLS or from the first byte, or an https polling address, with a
    // certificate that passed the checks or that the user accepted. Only
    // then may a readable password go out, unless the profile allows it.
    bool StreamProtected() const;
    void SetCertificateAnswerTime(int ms) { certTimer_.setInterval(ms); }

    // Identity
    QString Username() const;
    void SetUsername(const QString& user);
    QString Server() const;
    QString Resource() const;
    QString Password() const;
    QString OwnBareAddress() const;
    QString OwnFullAddress() const;

    // Events
    int RegisterHandler(const QString& pattern, const TSignalMethod& method);
    int RegisterHandler(const QString& pattern, TSignalCallback callback);
    void UnregisterHandler(int id);
    void RaiseEvent(const QString& event, TXMLTag* element);
    int RegisterDataHandler(const TDataMethod& method);
    int RegisterRosterHandler(const QString& filter, const TRosterMethod& method)
    {
        return dispatcher_.RegisterRosterHandler(filter, method);
    }
    int RegisterPresenceHandler(const QString& filter, const TPresenceMethod& method)
    {
        return dispatcher_.RegisterPresenceHandler(filter, method);
    }
    // Straight through the typed signals: "/pre" would also take "/presence/...".
    void RaiseRosterEvent(const QString& event, TXMLTag* element, TJabberRosterItem* item)
    {
        if (TRosterSignal* signal = dispatcher_.RosterSignal())
            signal->FireRoster(event, element, item);
    }
    void RaisePresenceEvent(const QString& event, TXMLTag* element, TJabberPres* pres)
    {
        if (TPresenceSignal* signal = dispatcher_.PresenceSignal())
            signal->FirePresence(event, element, pres);
    }
    TSignalDispatcher& Dispatcher() { return dispatcher_; }

    // Contacts: the roster and the presences of its contacts, kept while
    // connected and emptied at every disconnection.
    TJabberRoster& Roster() { return *roster_; }
    TJabberPPDB& PPDB() { return *ppdb_; }

    // Messages: the chats and the routing of what no chat takes (MsgList
    // first, it runs first), and what other entities support, emptied at
    // every disconnection.
    TJabberMsgList& MsgList() { return *msgList_; }
    TJabberChatList& ChatList() { return *chatList_; }
    TJabberEntityCache& EntityCache() { return *entityCache_; }

    // Own presence (OwnPresence.cpp). Remembers the values and, while a
    // stream exists, sends the presence: broadcast, or while invisible after
    // the first one, only to the visible-to list.
    void SendOwnPresence(const QString& show, const QString& status, int priority);
    void AddVisibleTo(const QString& address);
    void RemoveVisibleTo(const QString& address);
    const QStringList& VisibleTo() const { return visibleTo_; }

    // Block list (OwnPresence.cpp): the per-user setting "blockers", one
    // prepared bare address a line, also sent to the server (XEP-0191) so
    // that it stops the contact there and hides the user's presence.
    bool AddressBlocked(const QString& address);
    bool AddressBlocked(const TJabberID& address);
    void BlockAddress(const TJabberID& address);
    void UnblockAddress(const TJabberID& address);
    QStringList BlockedAddresses() const;

    // Rooms joined in this connection (OwnPresence.cpp): prepared bare room
    // address and the user's nick there. The own presence follows to each,
    // and a private message from an occupant stays with that occupant.
    void AddJoinedRoom(const QString& room, const QString& nick)
    {
        joinedRooms_.insert(room, nick);
        ++joinedRoomsRevision_;
    }
    void RemoveJoinedRoom(const QString& room)
    {
        joinedRooms_.remove(room);
        ++joinedRoomsRevision_;
    }
    // Changes whenever the set of joined rooms does.
    quint64 JoinedRoomsRevision() const { return joinedRoomsRevision_; }
    bool IsJoinedRoom(const QString& room) const { return joinedRooms_.contains(room); }
    const QMap<QString, QString>& JoinedRooms() const { return joinedRooms_; }

    TPrefController& Prefs() { return *prefs_; }
    TJabberProfile* CurrentProfile = nullptr;

    bool RegisterMode = false;
    QString ServerStreamID;
    bool Version1 = false;
    QString StreamFrom;
    bool TLSActive = false;  // what the connection really is, read from the stream
    bool Compressed = false;
    QString Locale;
    bool HeaderSent = false;
    bool LoggedIn = false;
    bool FirstPresencePending = false;
    QString Show;
    QString Status;
    int Priority = 0;
    bool InvisibleMode = false;
    const TXMLTag* LastFeatures() const { return lastFeatures_.get(); }

private:
    void onStreamEvent(const QString& event, TXMLTag* element);
    void onRawData(bool sent, const QString& text);
    void handleElement(TXMLTag& element);
    void handleFeatures(const TXMLTag& features);
    void startAuthentication();
    void requestCompression(const QString& method);
    void restartStream();
    void handleDisconnection();
    QString streamHeader(bool restart) const;
    void bindResource();
    void establishSession();
    void sendBlocking(const QString& verb, const QStringList& addresses);
    void sessionEstablished(TXMLTag* packet);
    // The server broke the stream: tell it and end the connection.
    void streamError(const QString& condition, const QString& why);

    TSignalDispatcher dispatcher_;
    std::unique_ptr<TPrefController> prefs_;
    std::unique_ptr<TJabberAuth> agent_;
    QPointer<TXMLStream> stream_;
    TXMLTagPtr lastFeatures_;
    int idCounter_ = 1;
    int proceedHandler_ = -1;
    int tlsFailureHandler_ = -1;
    int compressedHandler_ = -1;
    int compressFailureHandler_ = -1;
    bool headerExpected_ = false;  // the first header, or one after a restart we asked for
    bool featuresExpected_ = false;  // once after each header of a version 1 stream
    bool loggerRegistered_ = false;
    int loggerId_ = -1;

    bool certPending_ = false;
    bool authDeferred_ = false;
    QString pendingCertificate_;
    QTimer certTimer_;

    QStringList visibleTo_;
    QMap<QString, QString> joinedRooms_;
    quint64 joinedRoomsRevision_ = 0;
    std::unique_ptr<TJabberPPDB> ppdb_;
    std::unique_ptr<TJabberRoster> roster_;
    std::unique_ptr<TJabberMsgList> msgList_;
    std::unique_ptr<TJabberChatList> chatList_;
    std::unique_ptr<TJabberEntityCache> entityCache_;
};

}  // namespace zeph
