/*
 * Builds the multi-user chat stanzas for entering and leaving a room, group messages, invitations
 * and refusals. Each Build starts a new element and fills in its attributes and children. Entry
 * and exit share a presence helper that addresses room/nick. Invitations and refusals share a
 * helper that wraps the verb element in a muc#user "x".
 */
#include "GroupChat/MUCPackets.h"

namespace zeph {

namespace {

TXMLTagPtr presenceTo(const QString& room, const QString& nick)
{
    TXMLTagPtr presence = TXMLTag::Create(QStringLiteral("presence"));
    presence->SetAttribute(QStringLiteral("to"), room + u'/' + nick);
    return presence;
}

TXMLTagPtr userMessage(const QString& to, const QString& verb, const QString& whom, const QString& reason)
{
    TXMLTagPtr message = TXMLTag::Create(QStringLiteral("message"));
    message->SetAttribute(QStringLiteral("to"), to);
    // The chain nests the verb element ("invite" or "decline") inside "x", and its "to" names the
    // person concerned.
    TXMLTag* item = message->AddChildNS(QStringLiteral("x"), kMucUserNs)->AddChild(verb);
    item->SetAttribute(QStringLiteral("to"), whom);
    // The "reason" element is always added; it gets text only when a reason was given.
    TXMLTag* why = item->AddChild(QStringLiteral("reason"));
    if (!reason.isEmpty())
        why->AddPlainText(reason);
    return message;
}

}  // namespace

TXMLTagPtr TMUCEnter::Build() const
{
    TXMLTagPtr presence = presenceTo(Room, Nick);
    presence->AddChildNS(QStringLiteral("x"), kMucNs);
    return presence;
}

TXMLTagPtr TMUCExit::Build() const
{
    TXMLTagPtr presence = presenceTo(Room, Nick);
    presence->SetAttribute(QStringLiteral("type"), QStringLiteral("unavailable"));
    return presence;
}

TXMLTagPtr TMUCGroupMessage::Build() const
{
    TXMLTagPtr message = TXMLTag::Create(QStringLiteral("message"));
    message->SetAttribute(QStringLiteral("to"), To);
    message->SetAttribute(QStringLiteral("type"), Type);
    message->AddChild(QStringLiteral("body"))->AddPlainText(Text);
    // The "rtf" element is added even when Html is empty.
    message->AddChildNS(QStringLiteral("rtf"), QStringLiteral("body:rtf"))->AddPlainText(Html);
    return message;
}

TXMLTagPtr TInviteUser::Build() const { return userMessage(Room, QStringLiteral("invite"), Invitee, Reason); }

TXMLTagPtr TMUCDeclineInviteEx::Build() const
{
    // The reason is fixed text, not taken from the caller.
    return userMessage(To, QStringLiteral("decline"), Invitee, QStringLiteral("I am busy right now"));
}

}  // namespace zeph
