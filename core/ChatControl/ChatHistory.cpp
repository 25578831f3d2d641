/*
 * Shows a peer's chat log in one reusable browser window. ShowChatHistory finds the log file,
 * creates the window on first use and points it at the file. The window deletes itself when it is
 * closed or when the application quits.
 */
#include "ChatControl/ChatHistory.h"

#include "ChatControl/BrowserControl.h"
#include "ChatControl/ChatLog.h"
#include "ChatControl/WebEngineSetup.h"
#include "Settings/Language.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>

namespace zeph {

TfrmChatHistory::TfrmChatHistory(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    resize(640, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    browser_ = new TBrowserControl(this);
    layout->addWidget(browser_);
    // Its page must be gone before the engine's profile.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QObject::deleteLater);
}

void TfrmChatHistory::ShowFile(const QString& path, const QString& displayName)
{
    QString caption = Lang(QStringLiteral("ChatRecordWith"));
    // The localized caption holds "%s" where the peer's name goes.
    caption.replace(QStringLiteral("%s"), displayName);
    setWindowTitle(caption);
    browser_->LoadUrl(TChatSchemeHandler::Publish(path));
}

TfrmChatHistory* ShowChatHistory(const QString& userName, const QString& displayName, const QString& key)
{
    // QPointer clears itself once the window is deleted, which happens on close, so the next call
    // builds a new window.
    static QPointer<TfrmChatHistory> window;
    const QString path = ChatLogFileOf(userName, key);
    // When there is no log, no window is created or shown.
    if (path.isEmpty())
        return nullptr;
    if (!window)
        window = new TfrmChatHistory;
    window->ShowFile(path, displayName);
    window->show();
    window->raise();
    return window;
}

}  // namespace zeph
