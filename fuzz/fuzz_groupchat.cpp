// What rooms send: every element of the input reaches a joined room core
// through the session's packet levels, and the invitation handler directly.
#include "GroupChat/MultiUserChatEvents.h"
#include "GroupChat/MultiUserChatInvitations.h"
#include "GroupChat/MultiUserChatRoomCore.h"
#include "GroupChat/RoomTexts.h"
#include "Messaging/EntityCache.h"
#include "Session/Session.h"
#include "Settings/Language.h"
#include "XML/XMLTagParser.h"

#include <QDir>

#include <cstdint>
#include <memory>

using namespace zeph;

namespace {

// Must match the from address in the discovery answer in enter(), so that the answer is read into
// the entity cached for this room.
const QString kRoom = QStringLiteral("room@conference.example.com");

struct Client {
    Client() : session(QDir::tempPath() + QStringLiteral("/zeph-fuzz-groupchat.xml")), invitations(session)
    {
        TLanguageTable texts;
        // Loaded before the first room core is created, so the room code looks up these patterns
        // instead of the empty strings RoomText returns before loading.
        texts.LoadText(QStringLiteral("Subject=Subject\nNewUserCome=%s came\nUserLeft=%s left\nNewRole=%s is %s\n"
                                      "Status303=renamed\nStatus307=kicked\nStatus301=banned\nStatus403=forbidden\n"
                                      "InviteDeclined=%s declined: %s\nNoSpeechRight=voice\nGetSpeechRight=no voice\n"));
        LoadRoomTexts(texts);
        // Both listeners only add sizes into seen, so that the fields a room event carries are
        // actually read.
        listener.OnMessage = [this](TMultiUserChatRoomCore&, const TJabberMessage& m) { seen += m.Body.size(); };
        listener.OnMemberPresence = [this](TMultiUserChatRoomCore&, const TMultiUserChatMember& m) {
            seen += m.Nick.size() + m.RealJid.size();
        };
        // Attached once; the listener lives as long as the static client, so it stays valid for
        // the whole run.
        MultiUserChatEvents().AttachListener(&listener);
        enter();
    }
    // A room that has answered its discovery and has the user in.
    void enter()
    {
        // Reassigning destroys the previous room core before the new one joins the same room with
        // the same nick.
        core = std::make_unique<TMultiUserChatRoomCore>(session);
        core->Join(kRoom, QStringLiteral("me"));
        // The answer is fed only when the entity exists and has no info yet. On a re-entry after
        // the info was read, this step is skipped.
        if (TJabberEntity* room = session.EntityCache().Find(kRoom); room && !room->HasInfo) {
            TXMLTagParser parser;
            parser.ParseText(QStringLiteral("<iq type='result' from='room@conference.example.com'><query><identity "
                                            "category='conference' type='text'/><feature "
                                            "var='http://jabber.org/protocol/muc'/></query></iq>"));
            if (TXMLTagPtr answer = parser.TakeElement())
                room->ReadAnswer(*answer);
        }
        // Raised with no data after the answer is in place, so it fires on every entry, whatever
        // state the cache was in.
        session.RaiseEvent(QStringLiteral("/session/entity/info"), nullptr);
    }
    TJabberSession session;
    TMultiUserChatInvitations invitations;
    TMultiUserChatEventListener listener;
    std::unique_ptr<TMultiUserChatRoomCore> core;
    qsizetype seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static: one session and room core serve every input, so state carries over from one input to
    // the next.
    static Client client;
    TXMLTagParser parser;
    parser.ParseUtf8(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    while (TXMLTagPtr e = parser.TakeElement()) {
        // Each element goes to the log level first, then the filter level, then straight to the
        // invitation handler.
        client.session.RaiseEvent(QStringLiteral("/log"), e.get());
        client.session.RaiseEvent(QStringLiteral("/filter"), e.get());
        client.invitations.OnInvitation(*e);
        // Thrown out (kicked, banned, refused): in again for the next input.
        if (client.core->State() != TMultiUserChatRoomCore::TState::Joined)
            client.enter();
    }
    return 0;
}
