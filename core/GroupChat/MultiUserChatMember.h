// One occupant of a multi-user room, as the room's own presences describe it.
#pragma once

#include <QString>

namespace zeph {

struct TMultiUserChatMember {
    QString Nick;         // the resource of the occupant address
    QString OccupantJid;  // room "/" nick, prepared: the occupant's identity
    QString Status;
    QString Show;         // "Available" without a show; "Blocked" for a blocked occupant
    QString BlockedShow;  // where the show goes while Show is "Blocked"
    QString Role;         // "moderator", "participant", "visitor" or "none"
    QString Affiliation;
    // What the room says the occupant's real address is: empty in
    // semi-anonymous rooms unless the user moderates. Never used to decide
    // who sent something.
    QString RealJid;
};

}  // namespace zeph
