// The conversation view: the page of a chat template that grows by one HTML
// fragment per message, with transfer notices, progress bars and picture
// placeholders. Changes reach the engine's page by scripts in the
// application's own script world (page scripts stay off); values travel
// JSON-encoded, never pasted into script text. Changes made before the page
// has loaded wait and are made once it has. The page's HTML is kept on our
// side as well (TPageMirror), for the chat log.
#pragma once

#include "ChatControl/BrowserControl.h"
#include "ChatControl/ChatTemplate.h"
#include "ChatControl/PageMirror.h"
#include "ChatControl/TransferHtml.h"

#include <QJsonArray>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace zeph {

class TWebChatControl : public TBrowserControl {
    Q_OBJECT
public:
    explicit TWebChatControl(QWidget* parent = nullptr);
    ~TWebChatControl() override;

    // Sets or clears the template and draws the page again with every
    // stored message.
    void SetTemplate(TTemplateItem* tmpl);
    TTemplateItem* Template() const { return template_; }

    // Takes the message, passes its body through the sanitizer, and appends
    // its HTML.
    void AddMessage(std::unique_ptr<TChatMessage> message);
    void ClearMessages();
    // Loads the template's page again, which removes everything shown.
    void ResetPage();
    bool HasMessages() const { return !messages_.empty(); }
    const std::vector<std::unique_ptr<TChatMessage>>& Messages() const { return messages_; }

    // The outer HTML of the page's root element.
    QString GetDocumentHtml() const { return mirror_.OuterHtml(); }
    const TPageMirror& Mirror() const { return mirror_; }

    void ScrollToBottom();
    void ShowTransferLine(const QString& text, int id, TTransferLineKind kind);
    void UpdateTransferLine(const QString& text, int id, bool withCancel);
    void ShowProgress(int id);
    void PictureArrived(const QString& path);
    void PictureFailed(const QString& path);

    bool IsPageReady() const { return ready_; }
    // Calls back once every change made so far has been made in the page.
    void WhenSettled(std::function<void()> callback);
    // Runs a script in the application's world after the changes made so
    // far, with `arguments` JSON-encoded as the script's `a`.
    void RunScript(const QString& body, const QJsonArray& arguments,
                   std::function<void(const QVariant&)> callback = {});

    TUpdateMsg Progress;
    QString PicturePath;
    std::function<void(int id, TTransferAction action)> OnTransferAction;

Q_SIGNALS:
    // The page has loaded and the changes waiting for it are made.
    void PageReady();

protected:
    bool event(QEvent* event) override;
    void LinkActivated(const QUrl& url) override;

private:
    struct TPending {
        QString Script;                       // empty for an append
        QString Html;                         // an append's fragment
        bool NewBlock = false;
        std::function<void(const QVariant&)> Callback;
    };

    void loadFrame();
    void startLoad();
    void append(const QString& html);
    void setInner(const QString& id, const QString& html);
    void submit(TPending pending);
    void execute(const QString& script, std::function<void(const QVariant&)> callback);
    void onLoadFinished(bool ok);

    TTemplateItem* template_ = nullptr;
    std::vector<std::unique_ptr<TChatMessage>> messages_;
    TPageMirror mirror_;
    std::deque<TPending> pending_;
    // One load at a time: a page asked for while another loads follows it,
    // so every load ends in exactly one finished signal.
    QString wantedPage_;
    bool loadInFlight_ = false;
    bool reloadWanted_ = false;
    bool ready_ = false;
    QTimer scrollTimer_;
};

}  // namespace zeph
