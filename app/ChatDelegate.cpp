/*
 * Provides the interim chat window and the delegate that opens these windows and answers the
 * factory's dialog requests. Each window holds a reference on one TChatController, drains its
 * queued messages, and then receives later ones through a callback until Detach releases it.
 * Closing or destroying a window writes the shown conversation once to the account's log. The
 * delegate registers itself with the factory, tracks its windows through QPointer so that closed
 * ones drop out, and deletes the rest when it is destroyed. TIdleWatcher records user input on a
 * clock.
 */
#include "ChatDelegate.h"

#include "ChatControl/ChatDisplay.h"
#include "ChatControl/ChatHistory.h"
#include "ChatControl/WebChatControl.h"
#include "Contacts/Presence.h"
#include "Contacts/Roster.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/JabberMessage.h"
#include "Messaging/Responders.h"
#include "Session/Session.h"
#include "Settings/Language.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcChatWindow, "zeph.shell.chat")

namespace zeph {

namespace {

// A message box that asks nothing of the event loop and shows text as text.
QMessageBox* plainBox(QMessageBox::Icon icon, const QString& caption, const QString& text, QWidget* parent,
                      QMessageBox::StandardButtons buttons = QMessageBox::Ok)
{
    // The box is non-modal and deletes itself when closed, so callers only show it. Plain text
    // keeps markup in peer-supplied text from being rendered.
    auto* box = new QMessageBox(icon, caption, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    return box;
}

TChatLogAccount logAccount(const TJabberSession& session)
{
    // Without a current profile, the profile name is empty.
    return TChatLogAccount{session.Username(), session.CurrentProfile ? session.CurrentProfile->Name : QString(),
                           session.OwnFullAddress()};
}

}  // namespace

// ---- TInterimChatWindow -------------------------------------------------------

TInterimChatWindow::TInterimChatWindow(TJabberSession& session, TChatController& chat, const QString& name,
                                       QWidget* parent)
    : QWidget(parent, Qt::Window),
      session_(session),
      chat_(chat),
      name_(name.isEmpty() ? TJabberID(chat.JID).Node : name),
      log_(logAccount(session))
{
    // The fallback order is the given name, the JID's node, then the whole JID.
    if (name_.isEmpty())
        name_ = chat.JID;
    setAttribute(Qt::WA_DeleteOnClose);
    QString caption = Lang(QStringLiteral("ChatWith"));
    // The language text marks the contact with "%s"; the name is first made one line so that it
    // fits the title.
    caption.replace(QStringLiteral("%s"), OneLineText(name_));
    setWindowTitle(caption);
    View = new TWebChatControl(this);
    View->SetTemplate(GetTemplateManager().FindTemplate(QStringLiteral("english")));
    View->OnTransferAction = [this](int id, TTransferAction action) { TransferAction(id, action); };
    Input = new QLineEdit(this);
    SendButton = new QPushButton(Lang(QStringLiteral("Send")), this);
    SendButton->setEnabled(false);
    HistoryButton = new QPushButton(Lang(QStringLiteral("ViewChatRecord")), this);
    auto* inputRow = new QHBoxLayout;
    inputRow->addWidget(Input, 1);
    inputRow->addWidget(SendButton);
    inputRow->addWidget(HistoryButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(View, 1);
    layout->addLayout(inputRow);
    const auto sendInput = [this] {
        if (Input->text().trimmed().isEmpty())
            return;
        Send(Input->text());
        Input->clear();
    };
    connect(Input, &QLineEdit::returnPressed, this, sendInput);
    connect(SendButton, &QPushButton::clicked, this, sendInput);
    // Send stays disabled after Detach, even if text is typed.
    connect(Input, &QLineEdit::textChanged, this,
            [this](const QString& text) { SendButton->setEnabled(attached_ && !text.trimmed().isEmpty()); });
    connect(HistoryButton, &QPushButton::clicked, this, &TInterimChatWindow::ShowHistory);
    resize(560, 520);

    // AddRef is paired with the Release in Detach. Queued messages are shown before SetWindow, so
    // they appear ahead of anything delivered later.
    chat_.AddRef();
    for (const TXMLTagPtr& queued : chat_.TakeQueue())
        showMessage(*queued);
    chat_.SetWindow(this, [this](TXMLTag& message) { showMessage(message); });
}

TInterimChatWindow::~TInterimChatWindow()
{
    // The conversation is logged before the chat is released, while the view and the chat are
    // still usable.
    FinishConversation();
    Detach();
}

void TInterimChatWindow::Detach()
{
    // Detach runs once; later calls, such as the one in the destructor, do nothing.
    if (!attached_)
        return;
    attached_ = false;
    chat_.ClearWindow();
    chat_.Release();
    Input->setEnabled(false);
    SendButton->setEnabled(false);
}

bool TInterimChatWindow::FinishConversation()
{
    // closeEvent and the destructor both call this, and the finished_ flag limits the log write to
    // the first call. Later calls report success.
    if (finished_)
        return true;
    finished_ = true;
    // An empty conversation counts as written.
    if (!View->HasMessages())
        return true;
    if (session_.Username().isEmpty()) {
        // No account, no log folder of its own to write into.
        qCWarning(lcChatWindow) << "the conversation with" << chat_.JID << "has no account to be logged under";
        return false;
    }
    // The mirror holds what the page shows, sanitized, without a round trip
    // to the engine.
    const bool written = log_.Append(name_, chat_.Address(), View->GetDocumentHtml());
    if (!written)
        qCWarning(lcChatWindow) << "the conversation with" << chat_.JID << "was not saved to its log";
    return written;
}

QWidget* TInterimChatWindow::ShowHistory()
{
    return ShowChatHistory(session_.Username(), name_, ChatLogPeerKey(chat_.JID));
}

bool TInterimChatWindow::TransferAction(int id, TTransferAction action)
{
    // File transfer does not exist yet: no id can name one of ours, and a
    // peer's page text must not be able to start anything.
    qCWarning(lcChatWindow).nospace() << "ignored action " << int(action) << " for transfer " << id
                                      << " in the chat with " << chat_.JID << ": no such transfer";
    // Every request is refused and logged, whatever its id or action.
    return false;
}

void TInterimChatWindow::closeEvent(QCloseEvent* event)
{
    FinishConversation();
    QWidget::closeEvent(event);
}

void TInterimChatWindow::display(const TJabberMessage& message, const QString& html)
{
    TDisplayFields fields;
    fields.Outgoing = message.Outgoing;
    fields.Sender = message.Nick;
    // An action is shown as "* nick body" with no HTML part, so it is drawn from the plain body
    // alone.
    fields.Body = message.Action ? QStringLiteral("* %1 %2").arg(message.Nick, message.Body) : message.Body;
    fields.Html = message.Action ? QString() : html;
    DisplayChatMessage(*View, fields);
    Q_EMIT MessageShown(message.Outgoing);
}

void TInterimChatWindow::showMessage(const TXMLTag& message)
{
    TJabberMessage record(message);
    record.Nick = name_;
    // Every message through this path is treated as coming from the peer and carries the window's
    // name.
    record.Outgoing = false;
    // An error bounce becomes a line without a sender, "Not delivered: REASON BODY", and is not
    // logged.
    if (record.MsgType == u"error") {
        const TXMLTag* error = message.FirstChild(QStringLiteral("error"));
        TDisplayFields fields;  // no sender: a line of its own
        const QString reason = OneLineText(error ? error->Text() : QString());
        fields.Body = tr("Not delivered: ") + reason + u' ' + record.Body;
        DisplayChatMessage(*View, fields);
        Q_EMIT Bounced(reason);
        return;
    }
    // The HTML part as the peer sent it: the record's 8-bit copy is for the
    // wire and would lose every character beyond Latin-1.
    const TXMLTag* rtf = message.FirstChild(QStringLiteral("rtf"));
    const QString html = rtf ? FullText(*rtf) : QString();
    // Messages with neither a body nor visible HTML are dropped before display and logging.
    if (record.Body.isEmpty() && html.trimmed().isEmpty())
        return;  // typing notices: nothing to show
    display(record, html);
    LogMessage(session_, record);
}

void TInterimChatWindow::Send(const QString& text)
{
    // The text is cut to kMaxSendChars before trimming, so leading spaces count against the limit.
    const QString body = text.left(kMaxSendChars).trimmed();
    // Nothing is sent after Detach or without a stream, and nothing is shown or logged then
    // either.
    if (body.isEmpty() || !attached_ || !session_.HasStream())
        return;
    TJabberMessage message(chat_.Address(), QString(), body, QStringLiteral("chat"));
    message.ID = session_.NewID();
    message.Thread = chat_.Thread;
    message.Nick = session_.Username();
    message.Outgoing = true;
    session_.SendElement(message.GetTag());
    display(message, QString());
    LogMessage(session_, message);
}

// ---- TInterimChatDelegate -----------------------------------------------------

TInterimChatDelegate::TInterimChatDelegate(TJabberSession& session, TGUIFactory& factory, QWidget* parent)
    : session_(session), factory_(factory), parent_(parent)
{
    // This delegate replaces whatever delegate the factory had.
    factory_.SetDelegate(this);
}

TInterimChatDelegate::~TInterimChatDelegate()
{
    // The factory is cleared only if no other delegate has replaced this one meanwhile.
    if (factory_.Delegate() == this)
        factory_.SetDelegate(nullptr);
    // Windows already closed have deleted themselves, and their QPointer is null, so deleting them
    // is a no-op.
    for (const QPointer<TInterimChatWindow>& window : windows_)
        delete window.data();
}

std::vector<TInterimChatWindow*> TInterimChatDelegate::Windows() const
{
    std::vector<TInterimChatWindow*> open;
    for (const QPointer<TInterimChatWindow>& window : windows_)
        if (window)
            open.push_back(window.data());
    return open;
}

TInterimChatWindow* TInterimChatDelegate::FindWindow(const QString& bare) const
{
    // The comparison is on the chat's JID alone, so the first open window for that address is
    // returned.
    for (TInterimChatWindow* window : Windows())
        if (window->Chat().JID == bare)
            return window;
    return nullptr;
}

void TInterimChatDelegate::OpenChat(const QString& bare, const QString& resource, const QString& displayName)
{
    TJabberChatList& chats = session_.ChatList();
    TChatController* chat = chats.FindChat(bare, resource);
    if (!chat)
        chat = chats.AddChat(bare, resource);
    if (!chat)
        return;
    // A chat that already has a window gets that window restored and raised instead of a second
    // one.
    for (TInterimChatWindow* window : Windows()) {
        if (&window->Chat() == chat) {
            window->showNormal();
            window->raise();
            return;
        }
    }
    // Closed windows are pruned only here, when a new window is added.
    std::erase_if(windows_, [](const QPointer<TInterimChatWindow>& w) { return w.isNull(); });
    // A contact is called what the contact list calls it.
    const TJabberRosterItem* item = session_.Roster().Find(chat->JID);
    const QString name = item && !item->DisplayName().isEmpty() ? item->DisplayName() : displayName;
    // Each window is top-level, with no parent, so it is not closed or deleted together with
    // parent_.
    auto* window = new TInterimChatWindow(session_, *chat, name, nullptr);
    windows_.emplace_back(window);
    window->show();
    Q_EMIT ChatOpened(window);
}

void TInterimChatDelegate::ShowError(const QString& text)
{
    plainBox(QMessageBox::Warning, QStringLiteral("Zeph"), text, parent_)->show();
}

void TInterimChatDelegate::ShowInvalidContact(const QString& address)
{
    plainBox(QMessageBox::Information, tr("Invalid contact"),
             tr("The contact %1 could not be reached. Its address may be wrong.").arg(OneLineText(address)), parent_)
        ->show();
}

void TInterimChatDelegate::AskConfirmation(const TConfirmRequest& request, std::function<void(bool)> answer)
{
    const QString text = tr("Accept authentication request from %1").arg(request.Requester) + u'\n' +
                         tr("Method: %1").arg(request.Method) + u'\n' + tr("URL: %1").arg(request.Url) + u'\n' +
                         tr("ID: %1").arg(request.Id);
    QMessageBox* box = plainBox(QMessageBox::Question, tr("HTTP authentication"), text, parent_,
                                QMessageBox::Ok | QMessageBox::Cancel);
    // Cancel is the default, so pressing Enter refuses. Any way of ending the box other than
    // clicking Ok answers false.
    box->setDefaultButton(QMessageBox::Cancel);
    connect(box, &QMessageBox::finished, box, [box, answer] {
        answer(box->clickedButton() == box->button(QMessageBox::Ok));
    });
    box->show();
}

// ---- TIdleWatcher -------------------------------------------------------------

bool TIdleWatcher::eventFilter(QObject* watched, QEvent* event)
{
    // Only key presses, mouse button presses and wheel turns count as activity; mouse movement
    // does not reset the clock.
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
        clock_.Touch();
        break;
    default:
        break;
    }
    // Every event is passed on unchanged; the watcher never filters anything out.
    return QObject::eventFilter(watched, event);
}

}  // namespace zeph
