// The history window: a peer's chat log in a browser window of its own.
#pragma once

#include <QString>
#include <QWidget>

namespace zeph {

class TBrowserControl;

class TfrmChatHistory : public QWidget {
    Q_OBJECT
public:
    explicit TfrmChatHistory(QWidget* parent = nullptr);

    // Shows the log file (streamed to the page) under the caption for
    // `displayName`.
    void ShowFile(const QString& path, const QString& displayName);
    TBrowserControl* Browser() const { return browser_; }

private:
    TBrowserControl* browser_;
};

// Opens (or reuses) the history window on the peer's log; nothing happens
// when there is no log. Returns the window shown, or null.
TfrmChatHistory* ShowChatHistory(const QString& userName, const QString& displayName, const QString& key);

}  // namespace zeph
