// What the contact tests share: a slixmpp contact driven line by line, and a
// client session that logs in the way the shell does (roster, then the first
// presence) and records what it sees.
#pragma once

#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "PeerProcess.h"
#include "PictureDecoder.h"
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Settings/ConfigXml.h"
#include "Settings/JabberProfile.h"
#include "StreamRecorder.h"
#include "TestXml.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

// A user's roster written into Prosody's store; only before the user's
// first login, when Prosody reads it. "jid subscription [group]" per item.
inline bool WriteRoster(const zephtest::TProsodyServer& server, const QString& user, const QStringList& items)
{
    // The [false] key carries the roster's own record (version 1, no pending requests) beside the
    // items, in the Lua table form that Prosody's file store reads back.
    QString lua = u"return {\n  [false] = { [\"version\"] = 1; [\"pending\"] = {}; };\n"_qs;
    for (const QString& line : items) {
        const QStringList f = line.split(u' ');
        // Each item is split on spaces, and a missing field comes out empty through
        // QStringList::value; a group is written only when a third field exists. For example,
        // "bob@d both Friends" gives ["bob@d"] = { ["subscription"] = "both"; ["groups"] = {
        // ["Friends"] = true; }; };
        lua += u"  [\"%1\"] = { [\"subscription\"] = \"%2\"; [\"groups\"] = { %3 }; };\n"_qs.arg(
            f.value(0), f.value(1), f.size() > 2 ? u"[\"%1\"] = true;"_qs.arg(f.value(2)) : QString());
    }
    lua += u"};\n"_qs;
    // The file goes to DataDir/<domain>/roster/<user>.dat; the folder is created first because a
    // fresh server has none.
    const QString folder = server.DataDir() + u'/' + server.Domain() + u"/roster"_qs;
    QDir().mkpath(folder);
    QFile file(folder + u'/' + user + u".dat"_qs);
    // Returns false when the file can't be opened or when nothing was written; the result of
    // mkpath is not checked separately, so a failed mkpath shows up here as a failed open.
    return file.open(QIODevice::WriteOnly) && file.write(lua.toUtf8()) > 0;
}

// Two new accounts that see each other's presence.
inline bool AddMutualContacts(zephtest::TProsodyServer& server, const QString& a, const QString& b)
{
    const QString domain = u'@' + server.Domain();
    // && stops at the first failure. Both accounts must exist before either roster is written, and
    // each roster lists the other as "both" so that presence flows both ways.
    return server.AddUser(a, u"pw"_qs) && server.AddUser(b, u"pw"_qs) &&
           WriteRoster(server, a, {b + domain + u" both"_qs}) && WriteRoster(server, b, {a + domain + u" both"_qs});
}

// scripts/test-servers/slix_contact_peer.py, logged in as one account.
class ContactPeer : public zephtest::TPeerProcess {
public:
    bool Start(const zephtest::TProsodyServer& server, const QString& user, const QString& password,
               const QStringList& extra = {})
    {
        // Jid keeps the bare address, while the peer itself logs in with the resource "peer".
        Jid = user + u'@' + server.Domain();
        return TPeerProcess::Start(server, QStringLiteral("slix_contact_peer.py"), Jid + QStringLiteral("/peer"),
                                   password, extra);
    }

    // Its roster on the server: "jid subscription ask groups" per item.
    QStringList Roster()
    {
        // Asks the peer script for its roster, then collects its reply lines until the closing
        // marker.
        Send(QStringLiteral("roster"));
        QStringList items;
        for (;;) {
            const QString line = WaitLine(QStringLiteral("ROSTER"));
            // A null line ends the loop as well as ROSTER-END, so the list can be shorter than the
            // server's roster.
            if (line.isNull() || line == u"ROSTER-END")
                break;
            // mid(7) drops the leading "ROSTER " (six letters and a space) and keeps the item
            // text.
            items << line.mid(7);
        }
        return items;
    }

    QString Jid;
};

// A session that logs in like the shell and records events and traffic.
class ContactClient {
public:
    explicit ContactClient(const QString& prefsFile)
        : session(std::make_unique<zeph::TJabberSession>(prefsFile))
    {
        using namespace zeph;
        InstallPictureDecoder();
        session->UseAuthAgent(std::make_unique<TStandardAuth>(*session));
        // Every event under /session is recorded. For a subscribe request shown to the user, the
        // sender's address is also kept in requests.
        session->RegisterHandler(QStringLiteral("/session"), [this](const QString& event, TXMLTag* element) {
            sessionEvents << event;
            if (event == u"/session/gui/subscribe" && element)
                requests << element->GetAttribute(u"from");
        });
        session->RegisterRosterHandler(
            QString(), TRosterMethod{[this](const QString& event, TXMLTag*, TJabberRosterItem* item) {
                                         // Events without an item, such as /roster/end (which
                                         // Login waits for), are recorded as the bare event name.
                                         rosterEvents << (item ? event + u' ' + item->JID.FullForm() : event);
                                     },
                                     {}, {}});
        session->RegisterPresenceHandler(
            QString(), TPresenceMethod{[this](const QString& event, TXMLTag*, TJabberPres* pres) {
                                           presenceEvents << event + u' ' + (pres ? pres->FromAddress.FullForm() : QString());
                                       },
                                       {}, {}});
        // Outgoing text (/data/send) and all other data text are appended whole to sent and
        // received, so CountSent searches the raw stream.
        session->RegisterDataHandler(TDataMethod{
            [this](const QString& event, TXMLTag*, const QString& text) {
                (event == u"/data/send" ? sent : received) += text;
            },
            {}, {}});
    }

    // Disconnects on destruction, so a test that fails halfway does not leave a stream open;
    // Logout returns at once when no stream exists.
    ~ContactClient() { Logout(); }

    void UseProfile(const zephtest::TProsodyServer& server, const QString& user, const QString& password,
                    const QString& resource = QStringLiteral("zeph"))
    {
        // Reuses the profile named after the user if there is one, otherwise creates it, then
        // points it at the local Prosody's client port.
        zeph::TPrefController& prefs = session->Prefs();
        zeph::TJabberProfile* p = prefs.FindProfile(user);
        if (!p)
            p = prefs.CreateProfile(user);
        p->Username = user;
        p->SetPassword(password);
        p->Server = server.Domain();
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = server.C2SPort();
        p->Resource = resource;
        // The session selects a profile by index, so the loop looks up the index of p among all
        // profiles.
        for (int i = 0; i < prefs.ProfileCount(); ++i)
            if (prefs.Profiles(i) == p)
                session->UseProfile(i);
    }

    // Connects and authenticates; with `contacts`, opens the user's
    // configuration, fetches the roster and sends the first presence as the
    // shell does, and waits for the roster.
    bool Login(const zephtest::TProsodyServer& server, const QString& user, const QString& password,
               bool contacts = true)
    {
        UseProfile(server, user, password);
        // Clearing first keeps events from an earlier connection from satisfying the wait below.
        sessionEvents.clear();
        session->Connect();
        const bool settled = WaitFor([&] {
            return sessionEvents.contains(u"/session/authenticated"_qs) ||
                   sessionEvents.contains(u"/session/autherror"_qs) ||
                   sessionEvents.contains(u"/session/disconnected"_qs);
        }, 20000);
        // Anything other than authentication within 20 s, whether an auth error, a disconnect or a
        // timeout, counts as failure.
        if (!settled || !sessionEvents.contains(u"/session/authenticated"_qs))
            return false;
        if (!contacts)
            return true;
        // Closing and reopening the configuration for this user comes before the roster fetch and
        // the first presence, the same order the shell uses.
        zeph::CloseConfig();
        zeph::OpenConfig(user);
        rosterEvents.clear();
        session->Roster().Fetch();
        session->SendOwnPresence(QString(), QStringLiteral("online"), 1);
        // Only the end of the roster is awaited; presences may still be arriving after this
        // returns.
        return WaitFor([&] { return rosterEvents.contains(u"/roster/end"_qs); }, 20000);
    }

    void Logout()
    {
        if (!session || !session->HasStream())
            return;
        session->Disconnect();
        // Waits up to 10 s for the stream to close; the outcome is not checked.
        WaitFor([&] { return !session->HasStream(); }, 10000);
    }

    // An empty resource asks for the contact's best presence, so this is true while any resource
    // is known.
    bool HasPresence(const QString& bare) const { return session->PPDB().FindPres(bare, QString()) != nullptr; }
    int CountSent(const QString& needle) const { return int(sent.count(needle)); }

    std::unique_ptr<zeph::TJabberSession> session;
    QStringList sessionEvents;
    QStringList rosterEvents;
    QStringList presenceEvents;
    QStringList requests;
    QString sent;
    QString received;
};
