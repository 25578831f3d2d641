// What the tests against Prosody share: a slixmpp correspondent driven line
// by line, and a client with every messaging part that logs in as the
// program does and records what it sees.
#pragma once

#include "MessagingFixture.h"

#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/EntityCache.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"
#include "PeerProcess.h"
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Settings/ConfigXml.h"
#include "Settings/JabberProfile.h"
#include "StreamRecorder.h"
#include "TestXml.h"

#include <QDir>
#include <QFile>

#include <memory>

// Rosters written into Prosody's store before the accounts' first login.
inline bool WriteRosterItems(const zephtest::TProsodyServer& server, const QString& user, const QStringList& items)
{
    // Builds a Lua table in the form of Prosody's roster store. The [false] entry holds version
    // and pending; each item "address subscription" becomes one entry, so "friend1@host both"
    // gives ["friend1@host"] with subscription "both" and no groups.
    QString lua = u"return {\n  [false] = { [\"version\"] = 1; [\"pending\"] = {}; };\n"_qs;
    for (const QString& line : items) {
        // Split on spaces, so the address and the subscription must not contain any. value() makes
        // a missing field an empty string instead of failing.
        const QStringList f = line.split(u' ');
        lua += u"  [\"%1\"] = { [\"subscription\"] = \"%2\"; [\"groups\"] = {}; };\n"_qs.arg(f.value(0), f.value(1));
    }
    lua += u"};\n"_qs;
    // The file goes to DataDir/Domain/roster/<user>.dat, and mkpath creates the folders first.
    const QString folder = server.DataDir() + u'/' + server.Domain() + u"/roster"_qs;
    QDir().mkpath(folder);
    QFile file(folder + u'/' + user + u".dat"_qs);
    // Fails if the file cannot be opened or if nothing was written. WriteOnly replaces any earlier
    // file.
    return file.open(QIODevice::WriteOnly) && file.write(lua.toUtf8()) > 0;
}

// scripts/test-servers/slix_message_peer.py, logged in as one account.
class MessagePeer : public zephtest::TPeerProcess {
public:
    // `script` is one of scripts/test-servers, driven the same way.
    bool Start(const zephtest::TProsodyServer& server, const QString& user, const QString& resource = u"peer"_qs,
               const QString& script = u"slix_message_peer.py"_qs)
    {
        // Jid holds the full address with the resource, "peer" by default, which is why the tests
        // look for chats under the resource "peer".
        Jid = user + u'@' + server.Domain() + u'/' + resource;
        return TPeerProcess::Start(server, script, Jid, QStringLiteral("pw"));
    }

    QString Jid;
};

// The session with the chat lists, the GUI factory (with a recording
// delegate), the notifications and every responder, as start-up makes them.
class MessagingClient {
public:
    // The session comes first because every other part is built on it. The GUI factory and notify
    // controller are attached to it, the notify controller is attached to the factory, and ui is
    // the delegate that records calls.
    explicit MessagingClient(const QString& prefsFile) : session(std::make_unique<zeph::TJabberSession>(prefsFile))
    {
        using namespace zeph;
        session->UseAuthAgent(std::make_unique<TStandardAuth>(*session));
        gui = std::make_unique<TGUIFactory>(*session);
        gui->SetSession();
        notify = std::make_unique<TNotifyController>(*session);
        notify->SetSession();
        gui->SetNotifyController(notify.get());
        gui->SetDelegate(&ui);
        // The responders get pointers to notify, gui and idle, so all three must outlive them; the
        // destructor keeps that order.
        responders = std::make_unique<TResponders>(TResponderContext{*session, notify.get(), gui.get(), &idle});
        // Registered on "/session": events records each event name received, notices keeps "type
        // message" pairs, and serverPrefs keeps the XML of each preferences element.
        session->RegisterHandler(QStringLiteral("/session"), [this](const QString& event, TXMLTag* element) {
            events << event;
            if (event == u"/session/notify" && element)
                notices << element->GetAttribute(u"NotifyType") + u' ' + element->GetAttribute(u"NotifyMsg");
            if (event == u"/session/server_prefs" && element)
                serverPrefs << element->AsXML();
        });
        // All raw traffic is split by event name: "/data/send" goes to sent, everything else goes
        // to received.
        session->RegisterDataHandler(TDataMethod{
            [this](const QString& event, TXMLTag*, const QString& text) {
                (event == u"/data/send" ? sent : received) += text;
            },
            {}, {}});
    }

    ~MessagingClient()
    {
        // Logs out while every part still exists, then destroys the responders first and the
        // session last, so none of them holds a destroyed reference.
        Logout();
        responders.reset();
        notify.reset();
        gui.reset();
        session.reset();
    }

    bool Login(const zephtest::TProsodyServer& server, const QString& user)
    {
        zeph::TPrefController& prefs = session->Prefs();
        // The profile is reused if it exists, so a second Login for the same user overwrites the
        // same profile and creates no new one.
        zeph::TJabberProfile* p = prefs.FindProfile(user);
        if (!p)
            p = prefs.CreateProfile(user);
        p->Username = user;
        p->SetPassword(QStringLiteral("pw"));
        p->Server = server.Domain();
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = server.C2SPort();
        p->Resource = QStringLiteral("zeph");
        // UseProfile takes an index, so the profile's position is found by pointer.
        for (int i = 0; i < prefs.ProfileCount(); ++i)
            if (prefs.Profiles(i) == p)
                session->UseProfile(i);
        // Cleared so that the wait cannot end on an "authenticated" event left from an earlier
        // login.
        events.clear();
        session->Connect();
        // Ends on either authentication or loss of the stream, within 20 s. Failing to
        // authenticate, timing out or losing the stream all return false.
        if (!WaitFor([&] { return events.contains(u"/session/authenticated"_qs) || !session->HasStream(); }, 20000) ||
            !session->HasStream())
            return false;
        // The configuration is reopened under the user's name only once the user is authenticated.
        zeph::CloseConfig();
        zeph::OpenConfig(user);
        session->Roster().Fetch();
        session->SendOwnPresence(QString(), QStringLiteral("online"), 1);
        // Ready once the roster has an item or any presence has arrived.
        return WaitFor([&] { return session->Roster().Count() > 0 || events.contains(u"/session/presence"_qs); });
    }

    void Logout()
    {
        // Does nothing without a stream, so both a test and the destructor may call it.
        if (!session || !session->HasStream())
            return;
        session->Disconnect();
        WaitFor([&] { return !session->HasStream(); }, 10000);
    }

    QString FullAddress() const { return session->OwnFullAddress(); }

    std::unique_ptr<zeph::TJabberSession> session;
    RecordingDelegate ui;
    zeph::TIdleClock idle;
    std::unique_ptr<zeph::TGUIFactory> gui;
    std::unique_ptr<zeph::TNotifyController> notify;
    std::unique_ptr<zeph::TResponders> responders;
    QStringList events;
    QStringList notices;
    QStringList serverPrefs;
    QString sent;
    QString received;
};
