// What the group chat tests share: the room texts in English and a listener
// that writes every room event down as one line.
#pragma once

#include "GroupChat/MultiUserChatEvents.h"
#include "GroupChat/MultiUserChatRoomCore.h"
#include "GroupChat/RoomTexts.h"
#include "Settings/Language.h"
#include "TestXml.h"

#include <QFile>
#include <QStringList>

// ASSERT_TRUE returns from this void function when the file cannot be opened, so the room texts
// stay unloaded and the caller keeps running; a caller can check HasFatalFailure afterwards.
inline void LoadEnglishRoomTexts()
{
    QFile file(QStringLiteral(ZEPH_ASSETS_DIR "/Languages/English.lng"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    zeph::TLanguageTable table;
    table.LoadText(QString::fromUtf8(file.readAll()));
    zeph::LoadRoomTexts(table);
}

// Lines such as "message alice own Hello", "presence bob participant
// Available", "left bob", "kicked <text>", "ready", "invitation ROOM join".
class RoomRecorder {
public:
    // The listener is bound to `room`, and every handler is set before the listener is attached,
    // so no event arrives while the listener is half set up.
    explicit RoomRecorder(zeph::TMultiUserChatRoomCore* room = nullptr) : listener_(room)
    {
        using namespace zeph;
        // Builds a handler that writes `name`, a space and the event's text, so OnKicked with "x"
        // records "kicked x"; `name` is always a string literal here, so capturing the pointer
        // stays valid.
        auto text = [this](const char* name) {
            return [this, name](TMultiUserChatRoomCore& core, const QString& t) {
                add(core, QString::fromLatin1(name) + u' ' + t);
            };
        };
        listener_.OnBanned = text("banned");
        listener_.OnNickChanged = text("nickchanged");
        listener_.OnKicked = text("kicked");
        listener_.OnPasswordRequired = text("password");
        listener_.OnForbidden = text("forbidden");
        listener_.OnRoomNotFound = text("notfound");
        listener_.OnNotAllowed = text("notallowed");
        listener_.OnMembersOnly = text("membersonly");
        listener_.OnNickConflict = text("nickconflict");
        listener_.OnMessage = [this](TMultiUserChatRoomCore& core, const TJabberMessage& m) {
            // An empty nick is written as "-" and an outgoing message gets " own ", which gives
            // lines such as "message alice own Hello".
            add(core, u"message "_qs + (m.Nick.isEmpty() ? u"-"_qs : m.Nick) + (m.Outgoing ? u" own "_qs : u" "_qs) +
                          m.Body);
        };
        listener_.OnInvitation = [this](const QString& room, const TXMLTag&, bool joining) {
            // An invitation comes with no room core, so it goes straight into `lines` and never
            // gets the " @" room suffix.
            lines << u"invitation "_qs + room + (joining ? u" join"_qs : u" ask"_qs);
        };
        listener_.OnRoomReady = [this](TMultiUserChatRoomCore& core) { add(core, u"ready"_qs); };
        listener_.OnMemberPresence = [this](TMultiUserChatRoomCore& core, const TMultiUserChatMember& m) {
            add(core, u"presence "_qs + m.Nick + u' ' + m.Role + u' ' + m.Show);
        };
        listener_.OnMemberLeft = [this](TMultiUserChatRoomCore& core, const TMultiUserChatMember& m) {
            add(core, u"left "_qs + m.Nick);
        };
        // Attach and Detach pass the same address of listener_, which ties the registration to
        // this object's lifetime.
        zeph::MultiUserChatEvents().AttachListener(&listener_);
    }
    ~RoomRecorder() { zeph::MultiUserChatEvents().DetachListener(&listener_); }

    // Lines starting with `prefix`.
    QStringList With(const QString& prefix) const
    {
        QStringList out;
        for (const QString& l : lines)
            if (l.startsWith(prefix))
                out << l;
        return out;
    }

    // With `rooms` set, each line ends with " @" and the core's room.
    bool rooms = false;
    QStringList lines;
    zeph::TMultiUserChatEventListener& Listener() { return listener_; }

private:
    void add(zeph::TMultiUserChatRoomCore& core, const QString& line)
    {
        // With `rooms` set, "ready" recorded for a core whose RoomJid is R becomes "ready @R".
        lines << (rooms ? line + u" @"_qs + core.RoomJid : line);
    }

    zeph::TMultiUserChatEventListener listener_;
};
