/*
 * Shows the conversation in a web engine page while keeping TPageMirror in step: each change is
 * applied to the mirror at once and passed to submit, which runs it as a script or queues it while
 * the page is not ready. loadFrame replaces the page and starts a load; only one load runs at a
 * time, and a page wanted during a load is loaded when that load finishes. onLoadFinished then
 * marks the page ready and runs the queue in order, grouping consecutive appends into one script.
 * SetTemplate reloads the frame and appends every stored message again.
 */
#include "ChatControl/WebChatControl.h"

#include "ChatControl/ChatFolders.h"
#include "ChatControl/ChatViewEvents.h"
#include "ChatControl/HtmlSanitizer.h"
#include "ChatControl/WebEngineSetup.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QWebEngineScript>

Q_DECLARE_LOGGING_CATEGORY(lcChatView)

namespace zeph {

namespace {

// A page without a template, and how its body looks.
const QString kBarePage = QStringLiteral("<html><head></head><body></body></html>");
const QString kBareBodyStyle = QStringLiteral("border-style: none; border-width: thin; border-color: white");

// Every script takes its values from `a`, a JSON array.
const QString kAppendScript = QStringLiteral(
    "var b=document.body;if(!b)return;"
    "for(var i=0;i<a.length;i+=3){"
    "if(a[i+1]){var d=document.createElement('div');d.setAttribute('style',a[i+2]);b.appendChild(d);}"
    "var c=b.lastElementChild;if(c)c.insertAdjacentHTML('beforeend',a[i]);}");
const QString kScrollScript = QStringLiteral(
    "var s=document.scrollingElement||document.documentElement;if(s){s.scrollLeft=0;s.scrollTop=s.scrollHeight;}");
const QString kInnerScript =
    QStringLiteral("var e=document.getElementById(a[0]);if(e)e.innerHTML=a[1];");
// Each pass removes the id from the element it found, so getElementById finds the next one; the
// loop ends when none is left, as ReplacePicture does for the mirror.
const QString kPictureScript = QStringLiteral(
    "for(;;){var e=document.getElementById(a[0]);if(!e)break;e.removeAttribute('id');"
    "if(e.tagName=='IMG')e.setAttribute('src',a[1]);}");
const QString kBodyStyleScript = QStringLiteral("if(document.body)document.body.setAttribute('style',a[0]);");

// Arguments go in as a compact JSON array, so strings never become part of the code: kInnerScript
// with msg_3 and x gives (function(a){...})(["msg_3","x"]);.
QString scriptWith(const QString& body, const QJsonArray& arguments)
{
    return QStringLiteral("(function(a){") + body + QStringLiteral("})(") +
           QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)) + QStringLiteral(");");
}

}  // namespace

TWebChatControl::TWebChatControl(QWidget* parent) : TBrowserControl(parent)
{
    // Restarting a running single shot pushes it back, so several ScrollToBottom calls within 1 ms
    // end in one later scroll.
    scrollTimer_.setSingleShot(true);
    scrollTimer_.setInterval(1);
    connect(&scrollTimer_, &QTimer::timeout, this,
            [this] { submit({scriptWith(kScrollScript, {}), {}, false, {}}); });
    connect(ChatPage(), &QWebEnginePage::loadFinished, this, &TWebChatControl::onLoadFinished);
    // A page whose renderer died is drawn again from the mirror's source.
    connect(ChatPage(), &QWebEnginePage::renderProcessTerminated, this, [this] {
        // Clearing the flag lets SetTemplate start the reload at once, rather than only marking it
        // as wanted behind a load still counted as running.
        loadInFlight_ = false;
        SetTemplate(template_);
    });
    loadFrame();
}

TWebChatControl::~TWebChatControl() = default;

void TWebChatControl::loadFrame()
{
    const QString frame = template_ ? template_->GetFrameHtml() : QString();
    const QString page = frame.isEmpty() ? kBarePage : frame;
    // Changes still waiting were meant for the page being replaced; only
    // those somebody waits for stay.
    std::erase_if(pending_, [](const TPending& pending) { return !pending.Callback; });
    mirror_.Load(page);
    wantedPage_ = page;
    ready_ = false;
    if (loadInFlight_)
        reloadWanted_ = true;
    else
        startLoad();
    // Without a template, the body style is set on the mirror and also sent through submit, after
    // the load has been started or deferred.
    if (!template_) {
        mirror_.SetBodyAttribute(QStringLiteral("style"), kBareBodyStyle);
        submit({scriptWith(kBodyStyleScript, {kBareBodyStyle}), {}, false, {}});
    }
}

void TWebChatControl::startLoad()
{
    loadInFlight_ = true;
    reloadWanted_ = false;
    LoadHtml(wantedPage_);
}

void TWebChatControl::SetTemplate(TTemplateItem* tmpl)
{
    template_ = tmpl;
    loadFrame();
    // Stored messages already hold sanitized bodies, so here they are only rendered again with the
    // new template.
    for (const auto& message : messages_)
        append(message->ToHtml(template_));
    ScrollToBottom();
}

void TWebChatControl::ResetPage() { loadFrame(); }

void TWebChatControl::ClearMessages() { messages_.clear(); }

void TWebChatControl::AddMessage(std::unique_ptr<TChatMessage> message)
{
    if (!message)
        return;
    // The sanitized body replaces the original in the message, so later redraws reuse it.
    message->Body = SanitizeHtml(message->Body);
    append(message->ToHtml(template_));
    messages_.push_back(std::move(message));
    ScrollToBottom();
}

void TWebChatControl::append(const QString& html)
{
    const bool newBlock = mirror_.Append(html);
    // An empty Script marks an append: submit builds kAppendScript from Html and NewBlock, and the
    // mirror's flag keeps the page's blocks the same as the mirror's.
    submit({QString(), html, newBlock, {}});
}

void TWebChatControl::setInner(const QString& id, const QString& html)
{
    mirror_.SetInnerHtml(id, html);
    submit({scriptWith(kInnerScript, {id, html}), {}, false, {}});
}

void TWebChatControl::ScrollToBottom()
{
    submit({scriptWith(kScrollScript, {}), {}, false, {}});
    // Once more after the engine has laid out what was just added.
    scrollTimer_.start();
}

void TWebChatControl::ShowTransferLine(const QString& text, int id, TTransferLineKind kind)
{
    // A failed transfer with a positive id also loses the action links of its earlier line.
    if (kind == TTransferLineKind::Error && id > 0)
        setInner(QStringLiteral("action_") + QString::number(id), QString());
    append(SystemLineHtml(TransferLineColor(kind), TransferLineHtml(text, id, kind)));
    ScrollToBottom();
}

void TWebChatControl::UpdateTransferLine(const QString& text, int id, bool withCancel)
{
    setInner(QStringLiteral("msg_") + QString::number(id), InfoIconHtml() + HtmlEscape(text));
    setInner(QStringLiteral("action_") + QString::number(id), withCancel ? TransferLinkHtml(TTransferAction::Cancel, id) : QString());
}

void TWebChatControl::ShowProgress(int id)
{
    // Progress is the member that event fills just before this call.
    setInner(QStringLiteral("msg_") + QString::number(id), ProgressHtml(180, 15, Progress));
    if (Progress.FirstReport) {
        setInner(QStringLiteral("action_") + QString::number(id), TransferLinkHtml(TTransferAction::Cancel, id));
        ScrollToBottom();
    } else if (Progress.Done == Progress.Total) {
        setInner(QStringLiteral("action_") + QString::number(id), QString());
    }
}

void TWebChatControl::PictureArrived(const QString& path)
{
    // The picture's id in the page is its file name: /tmp/x/p.png gives p.png.
    const QString id = QFileInfo(path).fileName();
    const QString source = LocalFileUrl(path);
    mirror_.ReplacePicture(id, source);
    submit({scriptWith(kPictureScript, {id, source}), {}, false, {}});
}

void TWebChatControl::PictureFailed(const QString& path)
{
    const QString id = QFileInfo(path).fileName();
    mirror_.ReplacePicture(id, QString());
    submit({scriptWith(kPictureScript, {id, QString()}), {}, false, {}});
}

void TWebChatControl::WhenSettled(std::function<void()> callback)
{
    // The trivial script goes through the same queue as every other change, so the callback comes
    // after the changes submitted before it.
    submit({QStringLiteral("0"), {}, false, [callback = std::move(callback)](const QVariant&) { callback(); }});
}

void TWebChatControl::RunScript(const QString& body, const QJsonArray& arguments,
                                std::function<void(const QVariant&)> callback)
{
    submit({scriptWith(body, arguments), {}, false, std::move(callback)});
}

void TWebChatControl::submit(TPending pending)
{
    if (!IsPageReady()) {
        pending_.push_back(std::move(pending));
        return;
    }
    // kAppendScript reads a as triples of html, new-block flag and block style; a single append is
    // one triple.
    if (pending.Script.isEmpty())
        execute(scriptWith(kAppendScript, {pending.Html, pending.NewBlock, TPageMirror::kBlockStyle}), {});
    else
        execute(pending.Script, std::move(pending.Callback));
}

void TWebChatControl::execute(const QString& script, std::function<void(const QVariant&)> callback)
{
    if (callback)
        ChatPage()->runJavaScript(script, QWebEngineScript::ApplicationWorld, callback);
    else
        ChatPage()->runJavaScript(script, QWebEngineScript::ApplicationWorld);
}

void TWebChatControl::onLoadFinished(bool ok)
{
    // Load finishes that do not follow startLoad are ignored.
    if (!loadInFlight_)
        return;
    loadInFlight_ = false;
    // A newer page was wanted during this load: it is loaded now, and the queue waits for that
    // load to finish.
    if (reloadWanted_) {
        startLoad();
        return;
    }
    ready_ = true;
    // A failed load is only logged; the page still counts as ready, and the queue runs against it.
    if (!ok)
        qCWarning(lcChatView) << "the conversation page did not load";
    // Appends that waited go in as one script: drawing a long conversation
    // again after a template change is one round trip.
    std::deque<TPending> waiting;
    waiting.swap(pending_);
    QJsonArray batch;
    const auto flushBatch = [&] {
        if (!batch.isEmpty())
            execute(scriptWith(kAppendScript, batch), {});
        batch = QJsonArray();
    };
    // Order is kept: for append A, append B, script X, append C, the engine gets one append script
    // for A and B, then X, then one append script for C.
    for (TPending& item : waiting) {
        if (item.Script.isEmpty()) {
            batch.append(item.Html);
            batch.append(item.NewBlock);
            batch.append(TPageMirror::kBlockStyle);
            continue;
        }
        flushBatch();
        execute(item.Script, std::move(item.Callback));
    }
    flushBatch();
    Q_EMIT PageReady();
}

bool TWebChatControl::event(QEvent* event)
{
    switch (int(event->type())) {
    case kProgressEventId: {
        const auto* progress = static_cast<TProgressEvent*>(event);
        // The payload is copied to a member before the call that reads it.
        Progress = progress->Progress;
        ShowProgress(progress->TransferId);
        return true;
    }
    case kPictureArrivedEventId:
        PicturePath = static_cast<TPictureEvent*>(event)->Path;
        PictureArrived(PicturePath);
        return true;
    case kPictureFailedEventId:
        PicturePath = static_cast<TPictureEvent*>(event)->Path;
        PictureFailed(PicturePath);
        return true;
    default:
        return TBrowserControl::event(event);
    }
}

void TWebChatControl::LinkActivated(const QUrl& url)
{
    // A trans link whose number cannot be read is consumed with no action; links with other
    // schemes go to the base class.
    if (url.scheme().compare(QLatin1String(kTransScheme), Qt::CaseInsensitive) == 0) {
        if (const auto click = ParseTransferUrl(url); click && OnTransferAction)
            OnTransferAction(click->Id, click->Action);
        return;
    }
    TBrowserControl::LinkActivated(url);
}

}  // namespace zeph
