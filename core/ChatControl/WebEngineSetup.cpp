/*
 * Sets up the web engine for chat pages. It registers two URL schemes before the application
 * starts, builds one shared in-memory profile on first use, and limits what pages may load. Each
 * request first passes TChatRequestInterceptor, which lets through data URLs, log-scheme URLs,
 * allowed picture files and files under the program's templates folder, and blocks the rest.
 * Log-scheme requests then reach TChatSchemeHandler, which serves a file only if Publish earlier
 * stored its path under the token in the URL. Publish and requestStarted share that token map
 * behind one mutex.
 */
#include "ChatControl/WebEngineSetup.h"

#include "ChatControl/ChatFolders.h"
#include "Settings/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QRandomGenerator>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

Q_LOGGING_CATEGORY(lcChatView, "zeph.chatview")

namespace zeph {

namespace {

// Function-local statics are built on first use, so the lock and the map do not depend on the
// order in which files' statics are initialized.
QMutex& publishedLock()
{
    static QMutex lock;
    return lock;
}

QHash<QString, QString>& published()
{
    static QHash<QString, QString> files;
    return files;
}

}  // namespace

void PrepareWebEngine()
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QWebEngineUrlScheme trans(kTransScheme);
    trans.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    QWebEngineUrlScheme::registerScheme(trans);
    QWebEngineUrlScheme log(kLogScheme);
    log.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A log is a local page: it may show the pictures in our folders.
    log.setFlags(QWebEngineUrlScheme::LocalScheme | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(log);
}

QWebEngineProfile* ChatProfile()
{
    static QPointer<QWebEngineProfile> profile;
    // QPointer turns null if the profile is destroyed along with the application object, so a
    // later call would build a fresh profile.
    if (!profile) {
        // No storage name: off the record, nothing written to disk.
        profile = new QWebEngineProfile(QCoreApplication::instance());
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        profile->setSpellCheckEnabled(false);
        // The interceptor and the handler are parented to the profile, so they are destroyed with
        // it.
        auto* interceptor = new TChatRequestInterceptor;
        interceptor->setParent(profile);
        profile->setUrlRequestInterceptor(interceptor);
        auto* handler = new TChatSchemeHandler;
        handler->setParent(profile);
        profile->installUrlSchemeHandler(kTransScheme, handler);
        profile->installUrlSchemeHandler(kLogScheme, handler);
        ApplyChatSettings(profile->settings());
    }
    return profile;
}

void ApplyChatSettings(QWebEngineSettings* settings)
{
    using S = QWebEngineSettings;
    // Only four entries are true: file access for local content, public-only WebRTC interfaces,
    // automatic image loading and user gestures for playback. Pictures from file URLs still load
    // while scripts stay off.
    const std::pair<S::WebAttribute, bool> attributes[] = {
        {S::JavascriptEnabled, false},          {S::JavascriptCanOpenWindows, false},
        {S::JavascriptCanAccessClipboard, false}, {S::JavascriptCanPaste, false},
        {S::LocalStorageEnabled, false},        {S::LocalContentCanAccessRemoteUrls, false},
        {S::LocalContentCanAccessFileUrls, true}, {S::PluginsEnabled, false},
        {S::ErrorPageEnabled, false},           {S::FullScreenSupportEnabled, false},
        {S::ScreenCaptureEnabled, false},       {S::WebGLEnabled, false},
        {S::Accelerated2dCanvasEnabled, false}, {S::AutoLoadIconsForPage, false},
        {S::TouchIconsEnabled, false},          {S::HyperlinkAuditingEnabled, false},
        {S::AllowRunningInsecureContent, false}, {S::AllowGeolocationOnInsecureOrigins, false},
        {S::AllowWindowActivationFromJavaScript, false}, {S::DnsPrefetchEnabled, false},
        {S::PdfViewerEnabled, false},           {S::NavigateOnDropEnabled, false},
        {S::WebRTCPublicInterfacesOnly, true},  {S::AutoLoadImages, true},
        {S::FocusOnNavigationEnabled, false},   {S::PlaybackRequiresUserGesture, true},
    };
    for (const auto& [attribute, on] : attributes)
        settings->setAttribute(attribute, on);
    // Unknown schemes are refused, which is why kTransScheme and kLogScheme are registered in
    // PrepareWebEngine.
    settings->setUnknownUrlSchemePolicy(S::DisallowUnknownUrlSchemes);
}

QUrl ChatPageBaseUrl() { return QUrl::fromLocalFile(ProgramFolder()); }

bool TChatRequestInterceptor::IsAllowed(const QUrl& url)
{
    // The scheme is lowercased, so "DATA:" matches as well as "data:".
    const QString scheme = url.scheme().toLower();
    if (scheme == u"data" || scheme == QLatin1String(kLogScheme))
        return true;
    // Only file URLs with an empty host go further; a file URL that names a host is refused.
    if (scheme != u"file" || !url.host().isEmpty())
        return false;
    // cleanPath resolves ".." first, so ".../templates/../x" becomes a path outside templates and
    // fails the prefix test below.
    const QString path = QDir::cleanPath(url.toLocalFile());
    if (IsAllowedPicturePath(path))
        return true;
    const QString templates = ProgramFolder() + QStringLiteral("templates/");
    // The size test requires at least one character after "templates/", so the folder itself does
    // not match.
    return path.startsWith(templates) && path.size() > templates.size();
}

void TChatRequestInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (IsAllowed(info.requestUrl()))
        return;
    // RemoveQuery keeps query strings out of the debug log.
    qCDebug(lcChatView) << "refused to load" << info.requestUrl().toString(QUrl::RemoveQuery);
    info.block(true);
}

QUrl TChatSchemeHandler::Publish(const QString& path)
{
    // The token is a 64-bit value from the system generator written in hex; for example, 255
    // becomes "ff". QHash::insert replaces any earlier path stored under the same token.
    const QString token = QString::number(QRandomGenerator::system()->generate64(), 16);
    QMutexLocker locker(&publishedLock());
    published().insert(token, path);
    return QUrl(QStringLiteral("%1://history/%2").arg(QLatin1String(kLogScheme), token));
}

void TChatSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    // Every request without the log scheme and the host "history", including every "trans"
    // request, is denied here.
    if (url.scheme() != QLatin1String(kLogScheme) || url.host() != u"history") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path;
    {
        QMutexLocker locker(&publishedLock());
        // The URL path "/ff" gives the token "ff". An unknown token yields an empty path, which
        // the check below turns into UrlNotFound.
        path = published().value(url.path().mid(1));
    }
    // The file is parented to the job, so it is freed with the job whether the reply is sent or
    // the job fails.
    auto* file = new QFile(path, job);
    if (path.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    job->reply("text/html;charset=utf-8", file);
}

}  // namespace zeph
