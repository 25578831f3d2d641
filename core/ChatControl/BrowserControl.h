// The embedded browser of the conversation and history windows: a page that
// refuses every navigation but our own loads and reports clicked links, and
// a view with our context menu and without reload or new-window keys.
#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

class QMenu;

namespace zeph {

class TChatPage : public QWebEnginePage {
    Q_OBJECT
public:
    explicit TChatPage(QObject* parent = nullptr);

    // Messages written to the page's console: page scripts ran.
    int ConsoleMessages() const { return consoleMessages_; }

Q_SIGNALS:
    // A link the user clicked, in this page or in one that asked to open a
    // new window; the page itself stays where it is.
    void LinkActivated(const QUrl& url);
    void ConsoleMessage(const QString& text);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    int consoleMessages_ = 0;
};

class TBrowserControl : public QWebEngineView {
    Q_OBJECT
public:
    explicit TBrowserControl(QWidget* parent = nullptr);
    ~TBrowserControl() override;

    TChatPage* ChatPage() const { return page_; }

    // Loads a whole document with the program folder as its base.
    void LoadHtml(const QString& html);
    void LoadUrl(const QUrl& url);

    bool CanCopy() const;
    bool CanSelectAll() const;
    void CopySelection();
    void SelectAllText();
    // Activates the window and focuses the page; failures are ignored.
    void FocusView();

    // Where allowed links go; by default the desktop's handler.
    std::function<void(const QUrl&)> OnOpenUrl;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Links other than "trans://" go here; allowed schemes are opened.
    virtual void LinkActivated(const QUrl& url);

private:
    TChatPage* page_ = nullptr;
    QMenu* menu_ = nullptr;
};

// Whether a link may be handed to the desktop: http, https, ftp, mailto, xmpp.
bool IsOpenableLink(const QUrl& url);

}  // namespace zeph
