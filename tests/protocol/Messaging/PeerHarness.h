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
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "Settings/ConfigXml.h"
#include "Settings/JabberProfile.h"
#include "StreamRecorder.h"
#include "TestXml.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

// Rosters written into Prosody's store before the accounts' first login.
inline bool WriteRosterItems(const zephtest::TProsodyServer& server, const QString& user, const QStringList& items)
{
    QString lua = u"return {\n  [false] = { [\"version\"] = 1; [\"pending\"] = {}; };\n"_qs;
    for (const QString& line : items) {
        const QStringList f = line.split(u' ');
        lua += u"  [\"%1\"] = { [\"subscription\"] = \"%2\"; [\"groups\"] = {}; };\n"_qs.arg(f.value(0), f.value(1));
    }
    lua += u"};\n"_qs;
    const QString folder = server.DataDir() + u'/' + server.Domain() + u"/roster"_qs;
    QDir().mkpath(folder);
    QFile file(folder + u'/' + user + u".dat"_qs);
    return file.open(QIODevice::WriteOnly) && file.write(lua.toUtf8()) > 0;
}

// scripts/test-servers/slix_message_peer.py, logged in as one account.
class MessagePeer {
public:
    ~MessagePeer() { Stop(); }

    // `script` is one of scripts/test-servers, driven the same way.
    bool Start(const zephtest::TProsodyServer& server, const QString& user, const QString& resource = u"peer"_qs,
               const QString& script = u"slix_message_peer.py"_qs)
    {
        Jid = user + u'@' + server.Domain() + u'/' + resource;
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine())
                lines_ << QString::fromUtf8(process_.readLine()).trimmed();
        });
        process_.setStandardErrorFile(log_.filePath(QStringLiteral("stderr.log")));
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/") + script,
                        QStringLiteral("--jid"), Jid, QStringLiteral("--password"), QStringLiteral("pw"),
                        QStringLiteral("--port"), QString::number(server.C2SPort()), QStringLiteral("--cafile"),
                        server.CAFile()});
        return !WaitLine(QStringLiteral("READY"), 30000).isNull();
    }

    void Send(const QString& command)
    {
        process_.write((command + u'\n').toUtf8());
        process_.waitForBytesWritten(1000);
    }

    // The next line from here on that starts with `prefix`; null when none
    // came in time.
    QString WaitLine(const QString& prefix, int timeoutMs = 15000)
    {
        QString found;
        WaitFor(
            [&] {
                for (; next_ < lines_.size(); ++next_) {
                    if (lines_[next_].startsWith(prefix)) {
                        found = lines_[next_++];
                        return true;
                    }
                }
                return process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }
    // Asks and returns the answer line (without its verb), null on none.
    QString Ask(const QString& command, const QString& answer)
    {
        Send(command);
        const QString line = WaitLine(answer);
        return line.isNull() ? line : line.mid(answer.size()).trimmed();
    }

    void Stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        Send(QStringLiteral("quit"));
        if (!process_.waitForFinished(5000)) {
            process_.terminate();
            if (!process_.waitForFinished(3000))
                process_.kill();
        }
    }

    QString Log() const
    {
        QFile f(log_.filePath(QStringLiteral("stderr.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    const QStringList& Lines() const { return lines_; }

    QString Jid;

private:
    QProcess process_;
    QTemporaryDir log_;
    QStringList lines_;
    qsizetype next_ = 0;
};

// The session with the chat lists, the GUI factory (with a recording
// delegate), the notifications and every responder, as start-up makes them.
class MessagingClient {
public:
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
        responders = std::make_unique<TResponders>(TResponderContext{*session, notify.get(), gui.get(), &idle});
        session->RegisterHandler(QStringLiteral("/session"), [this](const QString& event, TXMLTag* element) {
            events << event;
            if (event == u"/session/notify" && element)
                notices << element->GetAttribute(u"NotifyType") + u' ' + element->GetAttribute(u"NotifyMsg");
            if (event == u"/session/server_prefs" && element)
                serverPrefs << element->AsXML();
        });
        session->RegisterDataHandler(TDataMethod{
            [this](const QString& event, TXMLTag*, const QString& text) {
                (event == u"/data/send" ? sent : received) += text;
            },
            {}, {}});
    }

    ~MessagingClient()
    {
        Logout();
        responders.reset();
        notify.reset();
        gui.reset();
        session.reset();
    }

    bool Login(const zephtest::TProsodyServer& server, const QString& user)
    {
        zeph::TPrefController& prefs = session->Prefs();
        zeph::TJabberProfile* p = prefs.FindProfile(user);
        if (!p)
            p = prefs.CreateProfile(user);
        p->Username = user;
        p->SetPassword(QStringLiteral("pw"));
        p->Server = server.Domain();
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = server.C2SPort();
        p->Resource = QStringLiteral("zeph");
        for (int i = 0; i < prefs.ProfileCount(); ++i)
            if (prefs.Profiles(i) == p)
                session->UseProfile(i);
        events.clear();
        session->Connect();
        if (!WaitFor([&] { return events.contains(u"/session/authenticated"_qs) || !session->HasStream(); }, 20000) ||
            !session->HasStream())
            return false;
        zeph::CloseConfig();
        zeph::OpenConfig(user);
        session->Roster().Fetch();
        session->SendOwnPresence(QString(), QStringLiteral("online"), 1);
        return WaitFor([&] { return session->Roster().Count() > 0 || events.contains(u"/session/presence"_qs); });
    }

    void Logout()
    {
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
