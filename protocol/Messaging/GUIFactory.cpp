/*
 * Turns the session's "/session/gui/" events into work for the user interface. A chat message
 * either opens a window through delegate_, or, when preferences hold it back, becomes a
 * TJabberEvent that is announced, answered with a "displayed" receipt where asked, logged and
 * kept. Kept events form a list bounded by count and bytes, with each event's size in eventBytes_
 * at the same position; OpenEvent and DropEvent take one out by its index.
 */
#include "Messaging/GUIFactory.h"

#include "Contacts/Roster.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/JabberMessage.h"
#include "Messaging/NotifyController.h"
#include "Session/Session.h"
#include "Settings/ConfigXml.h"

#include <QCoreApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcGui, "zeph.messaging.gui")

namespace zeph {

namespace {

// Translations are looked up under the context "TGUIFactory".
QString tr(const char* text) { return QCoreApplication::translate("TGUIFactory", text); }

}  // namespace

TGUIFactory::TGUIFactory(TJabberSession& session, TNotifyController* notify) : session_(session), notify_(notify) {}

TGUIFactory::~TGUIFactory()
{
    // Unregistered first, so no event reaches the factory while it is torn down.
    session_.UnregisterHandler(handler_);
    // Held-back chats are released before the chats go.
    events_.clear();
}

void TGUIFactory::SetSession()
{
    // Drops an earlier registration, so calling this again leaves one handler, not two.
    session_.UnregisterHandler(handler_);
    handler_ = session_.RegisterHandler(QStringLiteral("/session/gui/"), ZEPH_METHOD(this, onEvent));
}

namespace {

// An occupant of a joined room is known by the nick: the room's name says
// nothing about who writes, and a real address is not the chat's to use.
QString occupantName(const TJabberSession& session, const QString& bare, const QString& resource)
{
    return !resource.isEmpty() && session.IsJoinedRoom(bare) ? OneLineText(resource) : QString();
}

}  // namespace

QStringList TGUIFactory::Blocked() const { return session_.BlockedAddresses(); }

QString TGUIFactory::ChatName(const QString& address) const
{
    // The visitors' names come with the visitor registry; until then the
    // node names the partner.
    const TJabberID id = session_.ChatList().Sender(address);
    return OneLineText(id.Valid ? (id.Node.isEmpty() ? id.Domain : id.Node) : address);
}

void TGUIFactory::onEvent(const QString& event, TXMLTag* element)
{
    // Every queued message comes by here: compare without making a copy.
    const auto is = [&event]<size_t N>(const char (&name)[N]) {
        // The length is checked first, N - 1 leaving out the literal's terminating null; then the
        // texts are compared ignoring case.
        return event.size() == qsizetype(N - 1) &&
               event.compare(QLatin1StringView(name, qsizetype(N - 1)), Qt::CaseInsensitive) == 0;
    };
    if (is("/session/gui/chat") && element) {
        // A chat is held back as an event while the show is "dnd" with "queue_dnd_chats" set, or
        // when it arrived delayed with "queue_offline" set; otherwise its window opens at once.
        const bool dnd = session_.Prefs().GetBool(QStringLiteral("queue_dnd_chats")) && session_.Show == u"dnd";
        const bool offline = session_.Prefs().GetBool(QStringLiteral("queue_offline")) && HasDelay(*element);
        if (dnd || offline) {
            auto record = std::make_unique<TJabberEvent>();
            record->Build(session_, *element);
            showEvent(std::move(record), *element);
        } else {
            openChat(*element);
        }
    } else if (is("/session/gui/msgaddress") && element) {
        openChat(*element);
    } else if (is("/session/gui/msgevent") && element) {
        auto record = std::make_unique<TJabberEvent>();
        record->Build(session_, *element);
        showEvent(std::move(record), *element);
    } else if (is("/session/gui/headline") && element) {
        auto record = std::make_unique<TJabberEvent>();
        record->Build(session_, *element);
        // Headlines are kept without a notice, a receipt or a log entry.
        keep(std::move(record));
    } else if (is("/session/gui/no-inband-reg")) {
        session_.BeginRegistration();
    } else if (is("/session/gui/reg-not-supported")) {
        error(tr("Your authentication mechanism does not support registration."));
    } else if (is("/session/gui/pres-error") && element) {
        const TJabberID sender = session_.ChatList().Sender(element->GetAttribute(u"from"));
        // Shown only for a roster contact, with "roster_pres_errors" on and a delegate set.
        if (sender.Valid && session_.Roster().Find(sender.BareForm()) &&
            session_.Prefs().GetBool(QStringLiteral("roster_pres_errors")) && delegate_)
            delegate_->ShowInvalidContact(sender.BareForm());
    } else if (is("/session/gui/prefs-write-error")) {
        error(tr("There was an error attempting to save your options. Another process may be accessing your "
                 "options file. Some options may be lost. "));
    }
}

void TGUIFactory::openChat(const TXMLTag& message)
{
    const TJabberID sender = session_.ChatList().Sender(message.GetAttribute(u"from"));
    if (!sender.Valid || sender.Domain.isEmpty())
        return;
    if (!delegate_) {
        qCInfo(lcGui) << "no window for the chat with" << sender.FullForm();
        return;
    }
    const QString occupant = occupantName(session_, sender.BareForm(), sender.Resource);
    // The title is the occupant's nick in a joined room, else the name ChatName gives the bare
    // address.
    delegate_->OpenChat(sender.BareForm(), sender.Resource, occupant.isEmpty() ? ChatName(sender.BareForm()) : occupant);
}

void TGUIFactory::showEvent(std::unique_ptr<TJabberEvent> record, const TXMLTag& message)
{
    const QString bare = session_.ChatList().Sender(record->From).BareForm();
    switch (record->EventType) {
    case TJabberEvent::etMessage:
        if (notify_)
            notify_->Notify(0, TNotifyController::ntMessage, tr("Msg from ") + OneLineText(bare));
        // The receipt goes out only when the message asks for "displayed" and is not an error.
        if (RequestsMessageEvent(message, QStringLiteral("displayed")) && message.GetAttribute(u"type") != u"error")
            SendMessageEvent(session_, message, QStringLiteral("displayed"));
        if (session_.Prefs().GetBool(QStringLiteral("log"))) {
            TJabberMessage logged(message);
            const TJabberRosterItem* item = session_.Roster().Find(bare);
            // The log names the sender by its roster display name, or by the message's sender
            // address when it is not in the roster.
            logged.Nick = item ? item->DisplayName() : logged.FromAddress;
            LogMessage(session_, logged);
        }
        break;
    case TJabberEvent::etInvite:
        if (notify_)
            notify_->Notify(0, TNotifyController::ntInvite, tr("Invite from ") + OneLineText(bare));
        break;
    case TJabberEvent::etChat:
        if (notify_)
            notify_->Notify(0, TNotifyController::ntChat, tr("Chat with ") + OneLineText(bare));
        break;
    default:
        break;
    }
    keep(std::move(record));
}

void TGUIFactory::keep(std::unique_ptr<TJabberEvent> record)
{
    // Events of no known kind are not kept.
    if (record->EventType == TJabberEvent::etNone)
        return;
    // keptBytes_ stays the sum of eventBytes_; the loop below drops the oldest until both bounds
    // hold, but never the newest, so a single event heavier than kMaxEventBytes still stays.
    const qsizetype bytes = record->Element() ? MessageWeight(*record->Element()) : 0;
    events_.push_back(std::move(record));
    eventBytes_.push_back(bytes);
    keptBytes_ += bytes;
    // A flood of big messages must not pile up unseen; the newest stays.
    while (events_.size() > 1 && (int(events_.size()) > kMaxEvents || keptBytes_ > kMaxEventBytes))
        forget(0);
}

void TGUIFactory::forget(size_t index)
{
    // Both lists change at the same index, keeping eventBytes_[i] the size of events_[i].
    keptBytes_ -= eventBytes_[index];
    eventBytes_.erase(eventBytes_.begin() + qsizetype(index));
    events_.erase(events_.begin() + qsizetype(index));
}

void TGUIFactory::OpenEvent(int index)
{
    if (index < 0 || index >= int(events_.size()))
        return;
    // Moved out before forget erases its place, so the record lives until this method returns.
    std::unique_ptr<TJabberEvent> record = std::move(events_[size_t(index)]);
    forget(size_t(index));
    // Any other kind, or a chat with no delegate, is only removed.
    if (record->EventType == TJabberEvent::etChat && record->Chat() && delegate_) {
        const TChatController* chat = record->Chat();
        // The window takes its own reference before the event lets go.
        const QString occupant = occupantName(session_, chat->JID, chat->Resource);
        delegate_->OpenChat(chat->JID, chat->Resource, occupant.isEmpty() ? ChatName(chat->JID) : occupant);
    } else if (record->EventType == TJabberEvent::etInvite && record->Element()) {
        // Accepting a room invitation: the group chat joins it.
        TXMLTagPtr invitation = TXMLTag::Create(*record->Element());
        // Listeners get a copy, so the record can go when this method returns.
        session_.RaiseEvent(QStringLiteral("/session/gui/accept-invitation"), invitation.get());
    }
}

void TGUIFactory::DropEvent(int index)
{
    // An index out of range is ignored.
    if (index >= 0 && index < int(events_.size()))
        forget(size_t(index));
}

void TGUIFactory::error(const QString& text)
{
    qCWarning(lcGui) << text;
    // Without a delegate the text reaches only the log.
    if (delegate_)
        delegate_->ShowError(text);
}

}  // namespace zeph
