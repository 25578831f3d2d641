// The session's own presence, the visible-to list and the block list.
#include "Session/Session.h"

#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Session/JabberIQ.h"
#include "Settings/ConfigXml.h"
#include "Settings/JabberProfile.h"
#include "XML/JabberID.h"
#include "XML/TextHelpers.h"

#include <QLoggingCategory>

#include <algorithm>
#include <vector>

Q_LOGGING_CATEGORY(lcOwnPresence, "zeph.session.presence")

namespace zeph {

namespace {

// The config key whose value holds the block list, one bare address per line.
const QString kBlockers = QStringLiteral("blockers");
const QString kBlockingNs = QStringLiteral("urn:xmpp:blocking");

// Splits on line breaks, trims control characters and drops empty lines; for example,
// "a@x\r\n\r\nb@y" gives two entries.
QStringList splitLines(const QString& text)
{
    QStringList lines;
    for (const QString& line : text.split(LineBreakPattern())) {
        const QString trimmed = TrimCtl(line);
        if (!trimmed.isEmpty())
            lines << trimmed;
    }
    return lines;
}

void storeBlockers(const QStringList& lines)
{
    ConfigSetString(kBlockers, lines.join(QStringLiteral("\r\n")));
    // Written at once: a block must survive a crash as well as a logout.
    if (TConfigXml* config = CurrentConfig())
        config->Write();
}

}  // namespace

void TJabberSession::SendOwnPresence(const QString& show, const QString& status, int priority)
{
    // Stored before the checks below, so the values are kept even when nothing is sent.
    Show = show;
    Status = status;
    Priority = priority;
    // Before authentication a presence would only upset the server.
    if (!stream_ || !LoggedIn)
        return;

    TCapPresence presence(*prefs_);
    presence.Show = show;
    presence.Status = status;
    // -1 becomes 0 and everything else is clamped to the signed byte range; for example, 200 is
    // sent as 127.
    presence.Priority = qint16(std::clamp(priority == -1 ? 0 : priority, -128, 127));
    TXMLTagPtr element = presence.BuildElement();
    const QString hash = CurrentProfile ? CurrentProfile->AvatarHash : QString();
    // The avatar hash is advertised under both namespaces.
    if (!hash.isEmpty()) {
        element->AddChildNS(QStringLiteral("x"), QStringLiteral("vcard-temp:x:update"))
            ->AddTextChild(QStringLiteral("photo"), hash);
        element->AddChildNS(QStringLiteral("x"), QStringLiteral("jabber:x:avatar"))
            ->AddTextChild(QStringLiteral("hash"), hash);
    }
    // Handlers run between building and sending, so the stream is checked again afterwards.
    RaiseEvent(QStringLiteral("/session/before_presence"), element.get());
    if (!stream_)
        return;

    // Once the first presence has gone out, an invisible user sends only directed copies, one to
    // each visible-to address, reusing the same element with its "to" changed.
    if (InvisibleMode && !FirstPresencePending) {
        for (const QString& address : visibleTo_) {
            element->SetAttribute(QStringLiteral("to"), address);
            SendText(element->AsXML());
        }
    } else {
        // The first presence while invisible is a broadcast of type "invisible".
        if (InvisibleMode)
            element->SetAttribute(QStringLiteral("type"), QStringLiteral("invisible"));
        // Blocks made while offline reach the server before anybody sees us.
        if (FirstPresencePending)
            sendBlocking(QStringLiteral("block"), BlockedAddresses());
        // A broadcast does not reach rooms: each gets its copy, so that the
        // occupants see the user go away. Never while invisible.
        std::vector<TXMLTagPtr> rooms;
        if (!InvisibleMode) {
            for (auto it = joinedRooms_.cbegin(); it != joinedRooms_.cend(); ++it) {
                rooms.push_back(TXMLTag::Create(*element));
                rooms.back()->SetAttribute(QStringLiteral("to"), it.key() + u'/' + it.value());
            }
        }
        SendElement(std::move(element));
        for (TXMLTagPtr& copy : rooms)
            SendElement(std::move(copy));
        // Cleared after the first broadcast, so later changes while invisible take the directed
        // path.
        FirstPresencePending = false;
    }
    RaiseEvent(QStringLiteral("/session/presence"), nullptr);
}

void TJabberSession::AddVisibleTo(const QString& address)
{
    if (!visibleTo_.contains(address))
        visibleTo_ << address;
}

void TJabberSession::RemoveVisibleTo(const QString& address) { visibleTo_.removeAll(address); }

QStringList TJabberSession::BlockedAddresses() const { return splitLines(ConfigGetString(kBlockers, QString())); }

bool TJabberSession::AddressBlocked(const QString& address) { return AddressBlocked(TJabberID(address)); }

bool TJabberSession::AddressBlocked(const TJabberID& address)
{
    // Only bare forms are compared: one entry blocks every resource of that address.
    if (BlockedAddresses().contains(address.BareForm()))
        return true;
    if (!prefs_->GetBool(QStringLiteral("block_nonroster")))
        return false;
    // With "block_nonroster" set, anyone not in the roster by bare or full form counts as blocked.
    return !roster_->Find(address.BareForm()) && !roster_->Find(address.FullForm());
}

void TJabberSession::BlockAddress(const TJabberID& address)
{
    // Invalid addresses are never written to the list.
    if (!address.Valid) {
        qCWarning(lcOwnPresence) << "cannot block the unusable address" << address.Raw;
        return;
    }
    const QString bare = address.BareForm();
    QStringList lines = BlockedAddresses();
    if (!lines.contains(bare)) {
        lines << bare;
        storeBlockers(lines);
    }
    // Sent even when the address was already listed, so the server's list is brought in line
    // again.
    sendBlocking(QStringLiteral("block"), {bare});
    TXMLTagPtr event = TXMLTag::Create(QStringLiteral("block"));
    event->SetAttribute(QStringLiteral("jid"), bare);
    RaiseEvent(QStringLiteral("/session/block"), event.get());
}

void TJabberSession::UnblockAddress(const TJabberID& address)
{
    const QString bare = address.BareForm();
    QStringList lines = BlockedAddresses();
    if (lines.removeAll(bare) > 0)
        storeBlockers(lines);
    // The local entry is removed even for an invalid address; only the server request needs a
    // valid one.
    if (address.Valid)
        sendBlocking(QStringLiteral("unblock"), {bare});
    TXMLTagPtr event = TXMLTag::Create(QStringLiteral("unblock"));
    event->SetAttribute(QStringLiteral("jid"), bare);
    RaiseEvent(QStringLiteral("/session/unblock"), event.get());
}

// The server's block list (XEP-0191) follows the local one. A refusal
// changes nothing here: the local list is what the client goes by.
void TJabberSession::sendBlocking(const QString& verb, const QStringList& addresses)
{
    // When offline nothing is sent; the first presence after login sends the whole local list as
    // one "block".
    if (!stream_ || !LoggedIn || addresses.isEmpty())
        return;
    TJabberIQ* iq = TJabberIQ::Create(*this, 15, [verb](const QString& event, TXMLTag* packet) {
        if (event != u"xml" || !packet || packet->GetAttribute(u"type") != u"result")
            qCWarning(lcOwnPresence) << "the server did not take the" << verb
                                     << (packet ? packet->AsXML() : event);
    });
    iq->RequestType = QStringLiteral("set");
    iq->QueryNamespace = kBlockingNs;
    // The query child is renamed to the verb ("block" or "unblock"), keeping the blocking
    // namespace Submit sets.
    iq->QueryElement()->Name = verb;
    for (const QString& address : addresses)
        iq->QueryElement()->AddChild(QStringLiteral("item"))->SetAttribute(QStringLiteral("jid"), address);
    iq->Submit();
}

}  // namespace zeph
