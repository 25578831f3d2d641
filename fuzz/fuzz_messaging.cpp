// Messages and discovery answers from outside: each element of the input is
// read as a message record, as an event, as a discovery answer, and is
// routed through a session's packet levels with every messaging listener.
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/Entity.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/JabberEvent.h"
#include "Messaging/JabberMessage.h"
#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"
#include "Session/Session.h"
#include "XML/XMLTagParser.h"

#include <QDir>

#include <cstdint>
#include <memory>

using namespace zeph;

namespace {

// Members are initialised in declaration order, so session, gui, notify and idle all exist before
// responders receives references and pointers to them.
struct Client {
    Client()
        : session(QDir::tempPath() + QStringLiteral("/zeph-fuzz-messaging.xml")), gui(session), notify(session),
          responders(TResponderContext{session, &notify, &gui, &idle})
    {
        // Called after construction, once every member is built.
        gui.SetSession();
        notify.SetSession();
        gui.SetNotifyController(&notify);
        // Fixed before any input, so every run handles messages under the same preference value.
        session.Prefs().SetInt(QStringLiteral("msg_treatment"), 1);
    }
    TJabberSession session;
    TGUIFactory gui;
    TNotifyController notify;
    TIdleClock idle;
    TResponders responders;
};

// Recurses through every child element. Each attribute value is tried as a delay stamp in both
// modes and as one-line text.
void readAttributes(const TXMLTag& element)
{
    for (const TAttr& a : element.Attributes()) {
        (void)ParseDelayStamp(a.Value, true);
        (void)ParseDelayStamp(a.Value, false);
        (void)OneLineText(a.Value);
    }
    for (const TXMLTag* child : element.ChildElements())
        readAttributes(*child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static: one session and its listeners persist across all inputs.
    static Client client;
    TXMLTagParser parser;
    parser.ParseUtf8(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    while (TXMLTagPtr e = parser.TakeElement()) {
        readAttributes(*e);
        TJabberMessage record(*e);
        (void)record.GetTag();
        TJabberEvent event;
        event.Build(client.session, *e);
        // The entity is named by the element's from attribute, and any element is then offered to
        // it as a discovery answer.
        TJabberEntity entity(TJabberID(e->GetAttribute(u"from")), QString());
        entity.ReadAnswer(*e);
        (void)entity.HasFeature(QStringLiteral("groupchat"));
        // Routed through the log level first and then the filter level.
        client.session.RaiseEvent(QStringLiteral("/log"), e.get());
        client.session.RaiseEvent(QStringLiteral("/filter"), e.get());
    }
    return 0;
}
