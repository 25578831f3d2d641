// How the conversation view's engine is set up: the schemes it knows, the
// profile every chat page shares (off the record, with a request filter),
// and the page settings (no page scripts, no remote content, no plugins).
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;
class QWebEngineSettings;

namespace zeph {

// "trans": transfer actions in the view, never loaded. "zeph-log": chat logs
// shown in the history window.
inline constexpr char kTransScheme[] = "trans";
inline constexpr char kLogScheme[] = "zeph-log";

// Must run before the QApplication is made: registers the schemes and lets
// the engine share the application's GL contexts.
void PrepareWebEngine();

// The profile of every chat page. Made on first use, owned by the
// application object; pages must be gone before the application ends.
QWebEngineProfile* ChatProfile();
void ApplyChatSettings(QWebEngineSettings* settings);

// The base address of chat pages: the program folder as a file URL, so that
// pictures in its folders can load.
QUrl ChatPageBaseUrl();

// Lets a page load data: URLs, our schemes, and files inside the allowed
// picture folders (and the program's "templates" folder); every other
// request is blocked.
class TChatRequestInterceptor : public QWebEngineUrlRequestInterceptor {
public:
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
    static bool IsAllowed(const QUrl& url);
};

// Answers "zeph-log://history/<token>" with a file published under that
// token; anything else fails. "trans" requests fail too (they exist only so
// that clicks on them reach the page's navigation check).
class TChatSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    void requestStarted(QWebEngineUrlRequestJob* job) override;
    // Publishes a file and returns the URL that reads it.
    static QUrl Publish(const QString& path);
};

}  // namespace zeph
