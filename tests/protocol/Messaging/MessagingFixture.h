// A session with a stream to a server played by the test (which only says
// hello): packets are handed to the session as if they had arrived, and
// what the session writes is read back as elements.
#pragma once

#include "Contacts/Presence.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/GUIFactory.h"
#include "ScriptedServer.h"
#include "Session/Session.h"
#include "Settings/ConfigXml.h"
#include "Settings/JabberProfile.h"
#include "SettingsFixture.h"
#include "StreamRecorder.h"
#include "XML/FragmentScanner.h"

#include <QCoreApplication>

#include <memory>
#include <vector>

// An agent that logs nobody in: the stream stays open and idle.
class IdleAgent : public zeph::TJabberAuth {
public:
    void BeginLogin() override { ++logins; }
    void AbortLogin() override {}
    bool BeginRegistration() override { return false; }
    void AbortRegistration() override {}
    int logins = 0;
};

// Records what the factory asks of the user interface.
class RecordingDelegate : public zeph::TDelegateGUI {
public:
    void OpenChat(const QString& bare, const QString& resource, const QString& name) override
    {
        calls << u"open "_qs + bare + u'/' + resource + u' ' + name;
    }
    void ShowError(const QString& text) override { calls << u"error "_qs + text; }
    void ShowInvalidContact(const QString& address) override { calls << u"invalid "_qs + address; }
    void AskConfirmation(const zeph::TConfirmRequest& r, std::function<void(bool)> answer) override
    {
        calls << u"ask "_qs + r.Requester + u' ' + r.Method + u' ' + r.Url + u' ' + r.Id;
        answers.push_back(std::move(answer));
    }
    QStringList calls;
    std::vector<std::function<void(bool)>> answers;
};

class MessagingFixture : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        server = std::make_unique<ScriptedServer>([](QTcpSocket* s) {
            s->write("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                     "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.com'>");
        });
        session = std::make_unique<zeph::TJabberSession>(programFile(QStringLiteral("user-defaults.xml")));
        auto agent = std::make_unique<IdleAgent>();
        IdleAgent* a = agent.get();
        session->UseAuthAgent(std::move(agent));
        zeph::TJabberProfile* p = session->Prefs().CreateProfile(QStringLiteral("me"));
        p->Username = QStringLiteral("me");
        p->Server = QStringLiteral("example.com");
        p->Resource = QStringLiteral("desk");
        p->Host = QStringLiteral("127.0.0.1");
        p->Port = server->port();
        session->UseProfile(0);
        session->RegisterHandler(QStringLiteral("/session"), [this](const QString& event, zeph::TXMLTag* element) {
            events << event;
            if (element)
                eventXml << event + u' ' + element->AsXML();
        });
        zeph::CloseConfig();
        zeph::OpenConfig(QStringLiteral("me"));
        // Each test starts with nobody blocked.
        zeph::ConfigSetString(QStringLiteral("blockers"), QString());
        session->Connect();
        ASSERT_TRUE(WaitFor([a] { return a->logins > 0; }));
        // The client's stream header is out before any test looks.
        ASSERT_TRUE(WaitFor([this] { return server->fromClient.contains("<stream:stream"); }));
        clearSent();
        events.clear();
        eventXml.clear();
    }

    void TearDown() override
    {
        // As the program does before it ends: requests still waiting end
        // with the connection and free themselves.
        if (session) {
            session->Disconnect();
            WaitFor([this] { return !session->HasStream(); });
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        session.reset();
        server.reset();
        zeph::CloseConfig();
        SettingsFixture::TearDown();
    }

    // As the session does with a received element.
    void inject(const QString& xml)
    {
        zeph::TXMLTagPtr packet = ParseXml(xml);
        ASSERT_TRUE(packet);
        session->RaiseEvent(QStringLiteral("/log"), packet.get());
        session->RaiseEvent(QStringLiteral("/filter"), packet.get());
    }

    // What the session has written since the header, as elements.
    std::vector<zeph::TXMLTagPtr> sentElements() const
    {
        std::vector<zeph::TXMLTagPtr> out;
        zeph::TFragmentScanner scanner;
        QByteArray text = server->fromClient;
        // The client's header is never closed; the scanner wants a document.
        scanner.FeedBytes(text, [&](zeph::TXMLTagPtr e) {
            if (e->Name != u"stream:stream")
                out.push_back(std::move(e));
        });
        return out;
    }
    // Waits until `count` elements are written, and returns those.
    std::vector<zeph::TXMLTagPtr> waitSent(size_t count, int timeoutMs = 5000)
    {
        WaitFor([&] { return sentElements().size() >= count; }, timeoutMs);
        return sentElements();
    }
    // Lets what is on its way arrive, then the elements written.
    std::vector<zeph::TXMLTagPtr> settledSent(int ms = 150)
    {
        Settle(ms);
        return sentElements();
    }
    void clearSent() { server->fromClient.clear(); }
    // Lets what is still on its way arrive first.
    void flushSent()
    {
        Settle(150);
        clearSent();
    }

    // A contact in the roster, as the server's push would put it there.
    void addContact(const QString& jid, const QString& subscription, const QString& name = QString())
    {
        inject(QStringLiteral("<iq type='set' id='push%1'><query xmlns='jabber:iq:roster'>"
                              "<item jid='%2' subscription='%3' name='%4'/></query></iq>")
                   .arg(++pushes)
                   .arg(jid, subscription, name));
    }
    void online(const QString& full, int priority = 0)
    {
        inject(QStringLiteral("<presence from='%1'><priority>%2</priority></presence>").arg(full).arg(priority));
    }

    int count(const QString& event) const { return int(events.count(event)); }

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<zeph::TJabberSession> session;
    QStringList events;
    QStringList eventXml;
    int pushes = 0;
};
