/*
 * Drives a real web-engine chat view shown as a widget. Messages enter through DisplayChatMessage,
 * AddMessage and the transfer calls, and the view keeps a mirror document (GetDocumentHtml) that
 * must match the engine's DOM after both are normalised. Changes apply asynchronously, so each
 * test waits with WaitUntil and settle before reading the page through RunScript. The fixture
 * copies chat assets, loads templates, emoticons and labels, and records the view's opened URLs
 * and transfer actions. TRemoteCounter, a local TCP listener, catches any load that leaves the
 * program folder.
 */
#include "ChatControl/WebChatControl.h"

#include "ChatControl/ChatDisplay.h"
#include "ChatControl/ChatFolders.h"
#include "ChatControl/ChatViewEvents.h"
#include "ChatControl/Emotions.h"
#include "ChatControl/HtmlTree.h"
#include "ChatControl/WebEngineSetup.h"
#include "ChatFixture.h"
#include "Settings/Language.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <gtest/gtest.h>

using namespace zeph;
using chattest::WaitUntil;

namespace {

// Counts every connection made to it: any would be a remote load.
class TRemoteCounter : public QObject {
public:
    TRemoteCounter()
    {
        // Port 0 lets the system pick a free port. Base builds the URL that replaces REMOTE in the
        // corpus.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++Hits;
                // It answers with an empty 404 and closes, so the engine gets a reply instead of
                // waiting on the socket.
                socket->write("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                socket->disconnectFromHost();
            }
        });
    }
    QString Base() const { return u"http://127.0.0.1:"_qs + QString::number(server.serverPort()); }
    QTcpServer server;
    int Hits = 0;
};

// Reparses and reserializes a document with the program's HTML tree. Engine DOM and mirror then
// compare equal despite differences in quoting or implied tags.
QString normalised(const QString& document)
{
    return SerializeHtml(*ParseHtmlDocument(document));
}

class ChatView : public chattest::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        copyChatAssets();
        templates.LoadTemplates();
        english = templates.FindTemplate(u"english"_qs);
        ASSERT_NE(english, nullptr);
        emotions.LoadFromFile(EmotionsFolder() + u"emotion.def"_qs);
        Languages().LoadText(u"Accept=Accept\nSaveAs=Save as\nReject=Reject\nCancel=Cancel\nOpenDir=Open"_qs);
    }

    void TearDown() override
    {
        Languages().LoadText(QString());
        ChatFixture::TearDown();
    }

    std::unique_ptr<TWebChatControl> makeView(TTemplateItem* tmpl)
    {
        auto view = std::make_unique<TWebChatControl>();
        view->resize(800, 600);
        view->show();
        view->SetTemplate(tmpl);
        // These callbacks fill opened and actions, which the click test compares against.
        view->OnOpenUrl = [this](const QUrl& url) { opened += url.toString(); };
        view->OnTransferAction = [this](int id, TTransferAction action) { actions.push_back({id, int(action)}); };
        return view;
    }

    QVariant evaluate(TWebChatControl& view, const QString& body, const QJsonArray& arguments = {})
    {
        QVariant result;
        bool done = false;
        // Script arguments arrive in the script as the array a (a[0] is the first). The result
        // comes back through the callback, and WaitUntil keeps events flowing until it does.
        view.RunScript(body, arguments, [&](const QVariant& value) {
            result = value;
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done; }));
        return result;
    }

    QString engineDocument(TWebChatControl& view)
    {
        return evaluate(view, u"return document.documentElement.outerHTML;"_qs).toString();
    }

    void settle(TWebChatControl& view)
    {
        bool done = false;
        // The callback runs once the view has applied its pending changes, so a DOM read after
        // this sees them.
        view.WhenSettled([&] { done = true; });
        ASSERT_TRUE(WaitUntil([&] { return done; }));
    }

    // Clicks the middle of the first element matching `selector`.
    void click(TWebChatControl& view, const QString& selector)
    {
        const QVariantList at = evaluate(view,
                                         u"var e=document.querySelector(a[0]);if(!e)return null;"
                                         u"e.scrollIntoView();var r=e.getBoundingClientRect();"
                                         u"return [r.left+r.width/2,r.top+r.height/2];"_qs,
                                         {selector})
                                    .toList();
        // A selector that matches nothing makes the script return null, which gives an empty list
        // and stops the test here.
        ASSERT_EQ(at.size(), 2) << selector.toStdString();
        // Input goes to the focus proxy when the view has one, since that widget receives the
        // engine's mouse and key events.
        QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(int(at[0].toDouble()), int(at[1].toDouble())));
    }

    TTemplateManager templates;
    TTemplateItem* english = nullptr;
    TEmotionManager emotions;
    QStringList opened;
    std::vector<std::pair<int, int>> actions;
};

// The body is the text form; when html is set, the tests pass "x" as the body and the markup as
// the html.
TDisplayFields incoming(const QString& body, const QString& html = QString())
{
    TDisplayFields fields;
    fields.Sender = u"Mallory"_qs;
    fields.Body = body;
    fields.Html = html;
    return fields;
}

}  // namespace

TEST_F(ChatView, ShowsMessagesInTheTemplateAndMirrorsThePage)
{
    auto view = makeView(english);
    TDisplayFields mine;
    mine.Sender = u"Alice"_qs;
    mine.Outgoing = true;
    mine.Body = u"Hello :)"_qs;
    DisplayChatMessage(*view, mine, &emotions);
    // The text holds markup characters and a bare www address: 415 expects them escaped, and 416
    // expects the ":)" in the first message as the smile picture.
    DisplayChatMessage(*view, incoming(u"Hi <there> & www.example.com"_qs), &emotions);
    view->AddMessage(std::make_unique<TChatMessage>(QString(), kSenderOther, u"Bob joined"_qs, u"10:00"_qs));
    settle(*view);
    EXPECT_TRUE(view->HasMessages());
    const QString dom = engineDocument(*view);
    EXPECT_TRUE(dom.contains(u"class=\"msg self\""_qs));
    EXPECT_TRUE(dom.contains(u"class=\"msg other\""_qs));
    EXPECT_TRUE(dom.contains(u"Hi &lt;there&gt; &amp; "_qs));
    EXPECT_TRUE(dom.contains(u"/Emotions/smile.png"_qs));
    // The central invariant: once settled, the mirror holds the same document the engine shows.
    EXPECT_EQ(normalised(dom), normalised(view->GetDocumentHtml()));
    // The emoticon picture loaded from the program folder.
    EXPECT_TRUE(WaitUntil([&] {
        // The wait passes only once the image reports complete with a natural width of 40, which
        // is what this picture is expected to have; a failed load gives 0.
        return evaluate(*view, u"var i=document.querySelector('img');return i&&i.complete&&i.naturalWidth;"_qs)
                   .toInt() == 40;
    }));
}

// Changes made before the page has loaded wait for it, in order.
TEST_F(ChatView, ChangesBeforeThePageIsReadyWait)
{
    auto view = std::make_unique<TWebChatControl>();
    // The spy is attached before SetTemplate, so the PageReady signal cannot be missed.
    QSignalSpy ready(view.get(), &TWebChatControl::PageReady);
    view->SetTemplate(english);
    // Right after SetTemplate the page isn't ready yet, so the four changes below queue up, and
    // 439 to 440 check they land in the order made.
    ASSERT_FALSE(view->IsPageReady());
    DisplayChatMessage(*view, incoming(u"early one"_qs), &emotions);
    view->ShowTransferLine(u"file.txt"_qs, 1, TTransferLineKind::OutgoingOffer);
    view->UpdateTransferLine(u"file.txt (sent)"_qs, 1, false);
    DisplayChatMessage(*view, incoming(u"early two"_qs), &emotions);
    ASSERT_TRUE(WaitUntil([&] { return ready.count() > 0; }));
    settle(*view);
    const QString dom = engineDocument(*view);
    EXPECT_LT(dom.indexOf(u"early one"_qs), dom.indexOf(u"file.txt (sent)"_qs));
    EXPECT_LT(dom.indexOf(u"file.txt (sent)"_qs), dom.indexOf(u"early two"_qs));
    EXPECT_EQ(normalised(dom), normalised(view->GetDocumentHtml()));
}

TEST_F(ChatView, TemplateChangesRedrawTheMessages)
{
    // A template file has sections: frameHtml is the page, fragment renders a message with
    // ${sender} and ${message}, and systemMsg renders system lines.
    writeProgramFile(u"templates/plain.tmp"_qs,
                     "[frameHtml]\n<html><head></head><body><p id=\"top\">plain</p></body></html>\n"
                     "[fragment]\n<p class=\"line\">${sender}: ${message}</p>\n[systemMsg]\n<p>${message}</p>");
    templates.LoadTemplates();
    english = templates.FindTemplate(u"english"_qs);
    auto view = makeView(english);
    for (int i = 0; i < 150; ++i)
        DisplayChatMessage(*view, incoming(u"message "_qs + QString::number(i)), &emotions);
    // Switching templates redraws all 150 earlier messages into the new fragment, counted by their
    // class at 457.
    view->SetTemplate(templates.FindTemplate(u"plain"_qs));
    settle(*view);
    QString dom = engineDocument(*view);
    EXPECT_EQ(dom.count(u"class=\"line\""_qs), 150);
    EXPECT_TRUE(dom.contains(u"Mallory: message 149"_qs));
    EXPECT_EQ(normalised(dom), normalised(view->GetDocumentHtml()));
    // Without a template: bare messages on a borderless white body.
    view->SetTemplate(nullptr);
    settle(*view);
    dom = engineDocument(*view);
    EXPECT_TRUE(dom.contains(u"border-style: none"_qs));
    EXPECT_EQ(normalised(dom), normalised(view->GetDocumentHtml()));
    // ResetPage followed by ClearMessages leaves no messages in the view or in the page.
    view->ResetPage();
    view->ClearMessages();
    settle(*view);
    EXPECT_FALSE(view->HasMessages());
    EXPECT_FALSE(engineDocument(*view).contains(u"message 1"_qs));
}

// Hostile messages, as they are shown and as they are, run nothing and load
// nothing remote; as they are shown they leave no script and no handler.
TEST_F(ChatView, InjectionCorpusRunsNothing)
{
    TRemoteCounter remote;
    ASSERT_TRUE(remote.server.isListening());
    QString corpus = QString::fromUtf8(chattest::ReadFile(chattest::TestData(u"injection-corpus.html"_qs)));
    corpus.replace(u"REMOTE"_qs, remote.Base());
    const QStringList entries = corpus.split(u"\n====\n"_qs);
    // Entries are split on "====" lines. More than 30 guards against a missing or empty corpus,
    // which would yield a single entry.
    ASSERT_GT(entries.size(), 30);

    auto view = makeView(english);
    for (const QString& entry : entries) {
        DisplayChatMessage(*view, incoming(entry), &emotions);           // as text
        DisplayChatMessage(*view, incoming(u"x"_qs, entry), &emotions);  // as HTML
    }
    // The same, bypassing the sanitizer: the engine's settings alone.
    for (const QString& entry : entries)
        view->RunScript(u"document.body.insertAdjacentHTML('beforeend', a[0]);"_qs, {entry});
    settle(*view);
    // A picture from our folder loads: loading works, and the engine has
    // dealt with the pictures before it.
    view->RunScript(u"document.body.insertAdjacentHTML('beforeend', a[0]);"_qs,
                    {u"<img id=\"probe\" src=\""_qs + LocalFileUrl(EmotionsFolder() + u"smile.png"_qs) + u"\">"_qs});
    EXPECT_TRUE(WaitUntil([&] {
        return evaluate(*view, u"var i=document.getElementById('probe');return i.complete&&i.naturalWidth;"_qs)
                   .toInt() == 40;
    }));
    settle(*view);
    // No console output means no corpus script ran; 513 to 515 show the same corpus does log once
    // scripts are enabled.
    EXPECT_EQ(view->ChatPage()->ConsoleMessages(), 0);
    EXPECT_EQ(remote.Hits, 0);

    // What was shown through the sanitizer: no script, no handler, no frame,
    // nothing remote but links.
    const QString shown = view->GetDocumentHtml();
    // ExpectNoActiveContent returns the element count. Over 100 shows the sanitized entries stayed
    // markup rather than all turning into text.
    const int elements = chattest::ExpectNoActiveContent(shown);
    EXPECT_GT(elements, 100);

    // The detector itself: with page scripts on, the raw corpus runs.
    auto detector = std::make_unique<TWebChatControl>();
    // A second view with JavaScript turned on acts as the detector, proving the corpus would run
    // if the engine allowed it.
    detector->ChatPage()->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    detector->LoadHtml(u"<html><body>"_qs + entries.join(QString()) + u"</body></html>"_qs);
    EXPECT_TRUE(WaitUntil([&] { return detector->ChatPage()->ConsoleMessages() > 0; }));
}

// A connection to the counter is seen: a page outside our profile and
// settings loads the remote picture.
TEST_F(ChatView, RemoteCounterSeesRemoteLoads)
{
    TRemoteCounter remote;
    QWebEnginePage page;
    // A bare page outside the view's profile, with an http base URL, fetches the image and bumps
    // Hits, so the counter is known to work.
    page.setHtml(u"<img src=\""_qs + remote.Base() + u"/x.png\">"_qs, QUrl(u"http://127.0.0.1/"_qs));
    EXPECT_TRUE(WaitUntil([&] { return remote.Hits > 0; }));
}

TEST_F(ChatView, ClicksOpenAllowedLinksOnceAndTransferLinksReportTheirAction)
{
    auto view = makeView(english);
    DisplayChatMessage(*view, incoming(u"x"_qs, u"<a href=\"http://example.org/plain\">plain link</a>"_qs),
                       &emotions);
    DisplayChatMessage(*view, incoming(u"see www.example.com/blank"_qs), &emotions);
    view->ShowTransferLine(u"photo.jpg"_qs, 12, TTransferLineKind::IncomingOffer);
    view->RunScript(u"document.body.insertAdjacentHTML('beforeend', a[0]);"_qs,
                    {u"<p><a id=\"js\" href=\"javascript:console.log(1)\">script link</a> "
                     u"<a id=\"unknown\" href=\"foo://bar\">foo</a></p>"_qs});
    settle(*view);
    // Snapshot of the page before the clicks, compared at the end to show no click navigated away.
    const QString before = normalised(engineDocument(*view));

    click(*view, u"a[href='http://example.org/plain']"_qs);
    ASSERT_TRUE(WaitUntil([&] { return opened.size() == 1; }));
    click(*view, u"a[target=_blank]"_qs);
    ASSERT_TRUE(WaitUntil([&] { return opened.size() == 2; }));
    click(*view, u"a[href^='trans://saveAs']"_qs);
    ASSERT_TRUE(WaitUntil([&] { return !actions.empty(); }));
    // The javascript: and foo: links are clicked too, but neither opens a URL, reports an action
    // or logs anything, as 553 to 557 check.
    click(*view, u"#js"_qs);
    click(*view, u"#unknown"_qs);
    click(*view, u"a[href^='trans://reject']"_qs);
    ASSERT_TRUE(WaitUntil([&] { return actions.size() == 2; }));
    settle(*view);

    EXPECT_EQ(opened, (QStringList{u"http://example.org/plain"_qs, u"http://www.example.com/blank"_qs}));
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0], std::make_pair(12, int(TTransferAction::SaveAs)));
    EXPECT_EQ(actions[1], std::make_pair(12, int(TTransferAction::Reject)));
    EXPECT_EQ(view->ChatPage()->ConsoleMessages(), 0);
    // The page never left.
    EXPECT_EQ(normalised(engineDocument(*view)), before);
}

// Reports from transfer threads arrive as events 7047 to 7049.
TEST_F(ChatView, TransferEventsUpdateThePage)
{
    auto view = makeView(english);
    // The image id is its file name; the picture events below look images up by that id.
    DisplayChatMessage(*view, incoming(u"x"_qs, u"<img src=\"C:\\p\\F00D.jpg\" id=\"F00D.jpg\">"_qs), &emotions);
    view->ShowTransferLine(u"big <file>.zip"_qs, 7, TTransferLineKind::IncomingOffer);
    TUpdateMsg progress{u"Receiving big.zip"_qs, 512, 2048, 3, 1.5f, true};
    // The first progress report for transfer 7 replaces its offer with a progress bar that carries
    // a cancel link.
    QCoreApplication::postEvent(view.get(), new TProgressEvent(7, progress));
    writeProgramFile(u"Images/F00D.jpg"_qs, "not really a picture");
    QCoreApplication::postEvent(view.get(), new TPictureEvent(true, programFile(u"Images/F00D.jpg"_qs)));
    // PicturePath is set when the picture event is handled, so this wait ensures the event has run
    // before settling.
    ASSERT_TRUE(WaitUntil([&] { return view->PicturePath.endsWith(u"F00D.jpg"_qs); }));
    settle(*view);
    QString dom = engineDocument(*view);
    EXPECT_TRUE(dom.contains(u"Receiving big.zip"_qs));
    EXPECT_TRUE(dom.contains(u"trans://cancel_7"_qs));
    EXPECT_TRUE(dom.contains(u"<img src=\""_qs + LocalFileUrl(programFile(u"Images/F00D.jpg"_qs)) + u"\">"_qs));
    EXPECT_EQ(normalised(dom), normalised(view->GetDocumentHtml()));

    // The final report, done equal to total, removes the cancel link.
    progress.FirstReport = false;
    progress.Done = 2048;
    QCoreApplication::postEvent(view.get(), new TProgressEvent(7, progress));
    DisplayChatMessage(*view, incoming(u"x"_qs, u"<img src=\"C:\\p\\BAD.jpg\" id=\"BAD.jpg\">"_qs), &emotions);
    // A failed picture event removes the image, so "BAD.jpg" appears nowhere in the DOM, not even
    // as an id.
    QCoreApplication::postEvent(view.get(), new TPictureEvent(false, programFile(u"Images/BAD.jpg"_qs)));
    ASSERT_TRUE(WaitUntil([&] { return view->PicturePath.endsWith(u"BAD.jpg"_qs); }));
    settle(*view);
    dom = engineDocument(*view);
    EXPECT_FALSE(dom.contains(u"trans://cancel_7"_qs));
    EXPECT_FALSE(dom.contains(u"BAD.jpg"_qs));
    EXPECT_EQ(normalised(dom), normalised(view->GetDocumentHtml()));
}

TEST_F(ChatView, ReloadAndNewWindowKeysDoNothing)
{
    auto view = makeView(english);
    DisplayChatMessage(*view, incoming(u"stay"_qs), &emotions);
    settle(*view);
    QSignalSpy loads(view->ChatPage(), &QWebEnginePage::loadStarted);
    QWidget* target = view->focusProxy() ? view->focusProxy() : view.get();
    // F5 and Ctrl+N would reload or open a window; the spy at 603 shows no load started and the
    // message is still there.
    QTest::keyClick(target, Qt::Key_F5);
    QTest::keyClick(target, Qt::Key_N, Qt::ControlModifier);
    settle(*view);
    EXPECT_EQ(loads.count(), 0);
    EXPECT_TRUE(engineDocument(*view).contains(u"stay"_qs));
    // Copy and select-all work on the page.
    EXPECT_FALSE(view->CanCopy());
    view->FocusView();
    view->SelectAllText();
    const bool selected = WaitUntil([&] { return view->CanCopy(); }, 5000);
    EXPECT_TRUE(selected);
}
