// Single packets of the multi-user chat protocol, for the room core and for
// the workgroup chats that only enter, leave, talk, invite and decline.
// Each Build returns a new element that the caller sends (and owns until
// then).
#pragma once

#include "XML/XMLTag.h"

#include <QString>

namespace zeph {

inline const QString kMucNs = QStringLiteral("http://jabber.org/protocol/muc");
inline const QString kMucUserNs = QStringLiteral("http://jabber.org/protocol/muc#user");
inline const QString kMucOwnerNs = QStringLiteral("http://jabber.org/protocol/muc#owner");

// Enters a room: "presence" to room "/" nick with an "x" in the muc namespace.
struct TMUCEnter {
    QString Room;
    QString Nick;
    TXMLTagPtr Build() const;
};

// Leaves a room: "presence" of type "unavailable" to room "/" nick.
struct TMUCExit {
    QString Room;
    QString Nick;
    TXMLTagPtr Build() const;
};

// A message with the plain text as "body" and the HTML in "rtf" ("body:rtf").
struct TMUCGroupMessage {
    QString To;
    QString Html;
    QString Text;
    QString Type = QStringLiteral("groupchat");
    TXMLTagPtr Build() const;
};

// Asks the room to invite somebody; "reason" is present even when empty.
struct TInviteUser {
    QString Room;
    QString Invitee;
    QString Reason;
    TXMLTagPtr Build() const;
};

// Declines an invitation through the room, naming the inviter.
struct TMUCDeclineInviteEx {
    QString To;
    QString Invitee;
    TXMLTagPtr Build() const;
};

}  // namespace zeph
