#include "ChatDelegate.h"

#include "Contacts/Presence.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/JabberMessage.h"
#include "Messaging/Responders.h"
#include "Session/Session.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcChatWindow, "zeph.shell.chat")

namespace zeph {

namespace {

// A message box that asks nothing of the event loop and shows text as text.
QMessageBox* plainBox(QMessageBox::Icon icon, const QString& caption, const QString& text, QWidget* parent,
                      QMessageBox::StandardButtons buttons = QMessageBox::Ok)
{
    auto* box = new QMessageBox(icon, caption, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    return box;
}

}  // namespace

// ---- TPlainChatWindow ---------------------------------------------------------

TPlainChatWindow::TPlainChatWindow(TJabberSession& session, TChatController& chat, const QString& name,
                                   QWidget* parent)
    : QWidget(parent, Qt::Window), session_(session), chat_(chat), name_(name)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(name.isEmpty() ? chat.JID : name);
    View = new QPlainTextEdit(this);
    View->setReadOnly(true);
    Input = new QLineEdit(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(View, 1);
    layout->addWidget(Input);
    connect(Input, &QLineEdit::returnPressed, this, [this] {
        Send(Input->text());
        Input->clear();
    });
    resize(420, 360);

    chat_.AddRef();
    for (const TXMLTagPtr& queued : chat_.TakeQueue())
        showMessage(*queued);
    chat_.SetWindow(this, [this](TXMLTag& message) { showMessage(message); });
}

TPlainChatWindow::~TPlainChatWindow() { Detach(); }

void TPlainChatWindow::Detach()
{
    if (!attached_)
        return;
    attached_ = false;
    chat_.ClearWindow();
    chat_.Release();
    Input->setEnabled(false);
}

QString TPlainChatWindow::Text() const { return View->toPlainText(); }

void TPlainChatWindow::showMessage(const TXMLTag& message)
{
    if (!message.HasChild(QStringLiteral("body")))
        return;  // typing notices: nothing to list
    TJabberMessage record(message);
    record.Nick = name_;
    const QString stamp = record.Time.toString(QStringLiteral("HH:mm"));
    if (record.MsgType == u"error") {
        const TXMLTag* error = message.FirstChild(QStringLiteral("error"));
        View->appendPlainText(QStringLiteral("[%1] ").arg(stamp) + tr("Not delivered: ") +
                              OneLineText(error ? error->Text() : QString()) + u' ' + record.Body);
        return;
    }
    View->appendPlainText(record.Action ? QStringLiteral("[%1] * %2 %3").arg(stamp, name_, record.Body)
                                        : QStringLiteral("[%1] %2: %3").arg(stamp, name_, record.Body));
    LogMessage(session_, record);
}

void TPlainChatWindow::Send(const QString& text)
{
    if (text.isEmpty() || !attached_ || !session_.HasStream())
        return;
    TJabberMessage message(chat_.Address(), QString(), text, QStringLiteral("chat"));
    message.ID = session_.NewID();
    message.Thread = chat_.Thread;
    message.Nick = session_.Username();
    session_.SendElement(message.GetTag());
    View->appendPlainText(message.Action ? QStringLiteral("[%1] * %2 %3")
                                               .arg(message.Time.toString(QStringLiteral("HH:mm")), message.Nick,
                                                    message.Body)
                                         : QStringLiteral("[%1] %2: %3")
                                               .arg(message.Time.toString(QStringLiteral("HH:mm")), message.Nick,
                                                    message.Body));
    LogMessage(session_, message);
}

// ---- TInterimChatDelegate -----------------------------------------------------

TInterimChatDelegate::TInterimChatDelegate(TJabberSession& session, TGUIFactory& factory, QWidget* parent)
    : session_(session), factory_(factory), parent_(parent)
{
    factory_.SetDelegate(this);
}

TInterimChatDelegate::~TInterimChatDelegate()
{
    if (factory_.Delegate() == this)
        factory_.SetDelegate(nullptr);
    for (const QPointer<TPlainChatWindow>& window : windows_)
        delete window.data();
}

std::vector<TPlainChatWindow*> TInterimChatDelegate::Windows() const
{
    std::vector<TPlainChatWindow*> open;
    for (const QPointer<TPlainChatWindow>& window : windows_)
        if (window)
            open.push_back(window.data());
    return open;
}

TPlainChatWindow* TInterimChatDelegate::FindWindow(const QString& bare) const
{
    for (TPlainChatWindow* window : Windows())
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
    for (TPlainChatWindow* window : Windows()) {
        if (&window->Chat() == chat) {
            window->showNormal();
            window->raise();
            return;
        }
    }
    std::erase_if(windows_, [](const QPointer<TPlainChatWindow>& w) { return w.isNull(); });
    auto* window = new TPlainChatWindow(session_, *chat, displayName, nullptr);
    windows_.emplace_back(window);
    window->show();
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
    box->setDefaultButton(QMessageBox::Cancel);
    connect(box, &QMessageBox::finished, box, [box, answer] {
        answer(box->clickedButton() == box->button(QMessageBox::Ok));
    });
    box->show();
}

// ---- TIdleWatcher -------------------------------------------------------------

bool TIdleWatcher::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
        clock_.Touch();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace zeph
