/*
 * Shows chat content in a web view while keeping every navigation under the program's control. The
 * page loads only what the program sets or loads itself. A clicked link, or a request for a new
 * window, becomes a LinkActivated signal, and the view passes it to OnOpenUrl only for an allowed
 * scheme. The view also replaces the engine's context menu with Copy and Select All, and swallows
 * F5 and Ctrl+N in the child widget that receives the keys.
 */
#include "ChatControl/BrowserControl.h"

#include "ChatControl/WebEngineSetup.h"
#include "Settings/Language.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMenu>

// Declares the logging category used to report refused navigations.
Q_DECLARE_LOGGING_CATEGORY(lcChatView)

namespace zeph {

namespace {

// A page made for a link that asks for a new window: it reports the
// address to its opener and goes away without loading anything.
class TLinkCatcherPage : public QWebEnginePage {
public:
    // Shares the opener's profile and is parented to the opener, so it is freed with it if
    // deleteLater has not run first.
    TLinkCatcherPage(TChatPage* opener) : QWebEnginePage(opener->profile(), opener), opener_(opener) {}

protected:
    // Reports only the first navigation, since reported_ guards against repeats. It then refuses
    // the load and schedules its own deletion, so nothing is ever shown in a new window.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (!reported_) {
            reported_ = true;
            Q_EMIT opener_->LinkActivated(url);
        }
        deleteLater();
        return false;
    }

private:
    TChatPage* opener_;
    bool reported_ = false;
};

}  // namespace

bool IsOpenableLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    // The scheme is compared in lower case, so "HTTPS" passes. An invalid URL or any scheme
    // outside these five, such as file, is rejected.
    return url.isValid() && (scheme == u"http" || scheme == u"https" || scheme == u"ftp" || scheme == u"mailto" ||
                             scheme == u"xmpp");
}

TChatPage::TChatPage(QObject* parent) : QWebEnginePage(ChatProfile(), parent)
{
    ApplyChatSettings(settings());
}

bool TChatPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    // Only the program's own calls (setHtml, load) make typed navigations;
    // nothing in a page can.
    if (isMainFrame && type == NavigationTypeTyped)
        return true;
    // A clicked link is reported rather than followed. Every other kind of navigation is refused
    // and logged by scheme alone.
    if (type == NavigationTypeLinkClicked)
        Q_EMIT LinkActivated(url);
    else
        qCDebug(lcChatView) << "refused a navigation to" << url.scheme();
    return false;
}

QWebEnginePage* TChatPage::createWindow(WebWindowType)
{
    // Each new-window request gets a fresh catcher page, which reports the target address once and
    // deletes itself.
    return new TLinkCatcherPage(this);
}

void TChatPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int,
                                         const QString&)
{
    // Counts every console message and passes its text on; the level, line and source are ignored.
    ++consoleMessages_;
    Q_EMIT ConsoleMessage(message);
}

TBrowserControl::TBrowserControl(QWidget* parent) : QWebEngineView(parent)
{
    page_ = new TChatPage(this);
    setPage(page_);
    setAcceptDrops(false);
    // By default an accepted link opens through the desktop's handler. A caller may replace or
    // clear this.
    OnOpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    // Page links pass through LinkActivated, so the scheme check applies before OnOpenUrl.
    connect(page_, &TChatPage::LinkActivated, this, [this](const QUrl& url) { LinkActivated(url); });
    menu_ = new QMenu(this);
    QAction* copy = menu_->addAction(Lang(QStringLiteral("Copy")), this, &TBrowserControl::CopySelection);
    QAction* selectAll = menu_->addAction(Lang(QStringLiteral("SelectAll")), this, &TBrowserControl::SelectAllText);
    // The actions' enabled state is refreshed each time the menu opens, so Copy follows the
    // current selection.
    connect(menu_, &QMenu::aboutToShow, this, [this, copy, selectAll] {
        copy->setEnabled(CanCopy());
        selectAll->setEnabled(CanSelectAll());
    });
}

TBrowserControl::~TBrowserControl() = default;

void TBrowserControl::LoadHtml(const QString& html)
{
    page_->setHtml(html, ChatPageBaseUrl());
}

void TBrowserControl::LoadUrl(const QUrl& url)
{
    page_->load(url);
}

bool TBrowserControl::CanCopy() const { return page_->hasSelection(); }

bool TBrowserControl::CanSelectAll() const { return true; }

void TBrowserControl::CopySelection() { page_->triggerAction(QWebEnginePage::Copy); }

void TBrowserControl::SelectAllText() { page_->triggerAction(QWebEnginePage::SelectAll); }

void TBrowserControl::FocusView()
{
    if (QWidget* top = window())
        top->activateWindow();
    // Activates the top window first; focus is taken only when the view can accept it.
    if (isVisible() && isEnabled())
        setFocus(Qt::OtherFocusReason);
}

void TBrowserControl::LinkActivated(const QUrl& url)
{
    if (IsOpenableLink(url) && OnOpenUrl)
        OnOpenUrl(url);
}

void TBrowserControl::contextMenuEvent(QContextMenuEvent* event)
{
    // Shows the program's own menu in place of the engine's default one.
    menu_->popup(event->globalPos());
    event->accept();
}

bool TBrowserControl::event(QEvent* event)
{
    // The engine draws into a child widget that gets the keys: filter there.
    if (event->type() == QEvent::ChildAdded) {
        // Installs the filter on each widget child as it is added, which catches the child the
        // engine draws into.
        if (QObject* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType())
            child->installEventFilter(this);
    }
    return QWebEngineView::event(event);
}

bool TBrowserControl::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // F5 and Ctrl+N are accepted and consumed both as shortcut overrides and as key presses,
        // so the child never acts on them.
        if (key->key() == Qt::Key_F5 || (key->key() == Qt::Key_N && (key->modifiers() & Qt::ControlModifier))) {
            event->accept();
            return true;
        }
    }
    // Context-menu events from the child are sent to the program's menu and go no further.
    if (event->type() == QEvent::ContextMenu) {
        contextMenuEvent(static_cast<QContextMenuEvent*>(event));
        return true;
    }
    return QWebEngineView::eventFilter(watched, event);
}

}  // namespace zeph
