// The interim chat window against Prosody with real slixmpp peers, offscreen:
// a conversation with the echo contact through the chat template, its log
// written on close and read back, and a hostile sender whose corpus runs
// nothing and loads nothing remote.
#include "ChatControl/ChatFolders.h"
#include "ChatControl/ChatLog.h"
#include "ChatControl/Emotions.h"
#include "ChatControl/HtmlTree.h"
#include "ChatControl/WebChatControl.h"
#include "ChatDelegate.h"
#include "ChatFixture.h"
#include "ContactList.h"
#include "ContactsHarness.h"
#include "Core.h"
#include "InterimMainWindow.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Settings/Language.h"
#include "SettingsFixture.h"
#include "TrustedServer.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace zeph;
using namespace zephtest;

namespace {

// The function-local statics start Prosody once per test process, on first use. Every later call
// returns the same server, and each caller repeats the EXPECT, so a failed start is reported in
// every test that uses it.
TProsodyServer& prosody()
{
    static TProsodyServer server;
    static const bool started = StartTrusted(server);
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

// A slixmpp script of scripts/test-servers, run until the test ends.
class SlixPeer {
public:
    // On destruction a running script is asked to terminate and given 5 s, then killed and waited
    // for 2 s more.
    ~SlixPeer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(2000);
        }
    }
    bool Start(const QString& script, const QString& jid, const QString& password, const QStringList& extra)
    {
        // Connected before start so no output is missed; each complete stdout line is stored
        // trimmed in Lines.
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine())
                Lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        // Runs the named script from scripts/test-servers with the JID, the password, Prosody's
        // client port and CA file, followed by any extra arguments.
        process.start(u"/usr/bin/python3"_qs,
                      QStringList{QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/") + script, u"--jid"_qs, jid,
                                  u"--password"_qs, password, u"--port"_qs, QString::number(prosody().C2SPort()),
                                  u"--cafile"_qs, prosody().CAFile()} +
                          extra);
        // Waits up to 30 s for either "READY" or the process ending. READY is then checked again,
        // so a script that exits early fails at once instead of timing out.
        return WaitFor([&] { return Lines.contains(u"READY"_qs) || process.state() == QProcess::NotRunning; }, 30000) &&
               Lines.contains(u"READY"_qs);
    }
    // Returns only the stderr not read before, used in the failure messages.
    QString Errors() { return QString::fromUtf8(process.readAllStandardError()); }

    QProcess process;
    QStringList Lines;
};

// The text of a page, outside style and head elements.
QString TextOf(const THtmlNode& node)
{
    // Concatenates the text nodes in document order and skips style and head subtrees. The result
    // is what the page shows, as the parser hands the text over.
    if (node.Kind == THtmlNode::TKind::Text)
        return node.Text;
    if (node.IsElement("style") || node.IsElement("head"))
        return QString();
    QString text;
    for (const THtmlNodePtr& child : node.Children)
        text += TextOf(*child);
    return text;
}

// Fixture with a logged-out interim main window, a chat delegate parented to it, and the chat
// assets copied into the program folder.
class ChatWindow : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        ASSERT_TRUE(userData.isValid());
        SetUserDataFolder(userData.path());
        // The English language file and every file under the chat assets folder are copied into
        // the program folder, keeping their relative paths.
        copyAsset(u"Languages/English.lng"_qs);
        const QString source = QStringLiteral(ZEPH_CHAT_ASSETS_DIR);
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // path.mid(source.size()) keeps the part after the assets root, separator included, so
            // source + "/Emotions/smile.png" lands at program + "/Emotions/smile.png".
            const QString target = program.path() + path.mid(source.size());
            QDir().mkpath(QFileInfo(target).path());
            ASSERT_TRUE(QFile::copy(path, target)) << path.toStdString();
        }
        // The process-wide managers may have been filled from another
        // test's program folder.
        ASSERT_TRUE(GetEmotionManager().LoadFromFile(programFile(u"Emotions/emotion.def"_qs)));
        // Templates are reloaded from the freshly copied files, for the same reason as the
        // emotions above.
        GetTemplateManager().LoadTemplates();
        documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        ASSERT_FALSE(documents.isEmpty());
        // Old logs under Documents/Zeph are removed, so the block counts checked later start from
        // an empty log.
        QDir(documents + u"/Zeph"_qs).removeRecursively();
        Languages().LoadLanguageList(programFile(u"Languages"_qs));
        Languages().LoadLanguage(u"English"_qs);
        // The core reads the defaults file by its standard name inside the user data folder.
        ASSERT_TRUE(core.StartCore(QDir(userData.path()).filePath(TPrefController::kDefaultsFileName)));
        window = std::make_unique<TfrmInterimMain>(*core.Session(), core.Params());
        window->AttachContacts(core.Subscriptions(), core.Avatars());
        window->OnClosed = [this] { closed = true; };
        // The delegate gets the main window as its parent window.
        chats = std::make_unique<TInterimChatDelegate>(*core.Session(), *core.GUIFactory(), window.get());
        window->show();
    }

    void TearDown() override
    {
        // The delegate goes first. The window is asked to quit and given 5 s to report OnClosed
        // before it is destroyed, and only then are the core and config shut down.
        chats.reset();
        if (window && !closed) {
            window->RequestQuit();
            WaitFor([&] { return closed; }, 5000);
        }
        window.reset();
        core.StopCore();
        CloseConfig();
        SetUserDataFolder(QString());
        SettingsFixture::TearDown();
    }

    bool login(const QString& user, const QString& password)
    {
        TPrefController& prefs = core.Session()->Prefs();
        TJabberProfile* p = prefs.CreateProfile(u"Profile of "_qs + user);
        p->Username = user;
        p->Server = u"localhost"_qs;
        p->Host = u"127.0.0.1"_qs;
        p->Port = prosody().C2SPort();
        p->Resource = u"zeph"_qs;
        p->SetPassword(password);
        window->FillProfiles();
        window->SelectProfile(p->Name);
        window->Password->setText(password);
        window->LoginClicked();
        return WaitFor([&] { return window->Online; }, 20000);
    }

    // The engine's own DOM of the view, once every change has been made.
    static QString engineDom(TWebChatControl& view)
    {
        bool settled = false;
        view.WhenSettled([&] { settled = true; });
        EXPECT_TRUE(WaitFor([&] { return settled; }, 30000));
        QString dom;
        bool answered = false;
        view.RunScript(u"return document.documentElement.outerHTML;"_qs, {}, [&](const QVariant& v) {
            dom = v.toString();
            answered = true;
        });
        EXPECT_TRUE(WaitFor([&] { return answered; }, 30000));
        return dom;
    }

    QTemporaryDir userData;
    QString documents;
    TCore core;
    std::unique_ptr<TfrmInterimMain> window;
    std::unique_ptr<TInterimChatDelegate> chats;
    bool closed = false;
};

}  // namespace

TEST_F(ChatWindow, ConversationWithEchoShowsInTheViewAndGoesToTheLog)
{
    TProsodyServer& server = prosody();
    ASSERT_TRUE(server.AddUser(u"ann"_qs, u"pw-ann"_qs));
    ASSERT_TRUE(server.AddUser(u"annecho"_qs, u"pw-echo"_qs));
    // Each account lists the other with subscription "both", so presence flows both ways; ann
    // keeps the bot in group "Bots".
    ASSERT_TRUE(WriteRoster(server, u"ann"_qs, {u"annecho@localhost both Bots"_qs}));
    ASSERT_TRUE(WriteRoster(server, u"annecho"_qs, {u"ann@localhost both"_qs}));
    SlixPeer echo;
    // Echo mode replies to each message, giving the second message checked below.
    ASSERT_TRUE(echo.Start(u"slix_peer.py"_qs, u"annecho@localhost/bot"_qs, u"pw-echo"_qs, {u"--mode"_qs, u"echo"_qs}))
        << echo.Errors().toStdString();

    ASSERT_TRUE(login(u"ann"_qs, u"pw-ann"_qs));
    // The contact list shows the echo contact online; a double click opens
    // the chat.
    ASSERT_TRUE(WaitFor([&] {
        const QList<QTreeWidgetItem*> nodes = window->Contacts->ContactNodes(u"annecho@localhost"_qs);
        return !nodes.isEmpty() &&
               nodes.first()->text(TContactList::kStatusColumn) == Lang(u"Online"_qs);
    }, 20000));
    QTreeWidgetItem* node = window->Contacts->ContactNodes(u"annecho@localhost"_qs).first();
    window->Contacts->setCurrentItem(node);
    // What main() connects to a double click.
    QObject::connect(window->Contacts, &QTreeWidget::itemDoubleClicked, window.get(), [&] {
        const QString bare = window->Contacts->SelectedAddress();
        chats->OpenChat(bare, QString(), core.GUIFactory()->ChatName(bare));
    });
    Q_EMIT window->Contacts->itemDoubleClicked(node, 0);
    TInterimChatWindow* chat = chats->FindWindow(u"annecho@localhost"_qs);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->PeerName(), u"annecho"_qs);
    // The send button stays disabled while the input is empty.
    EXPECT_FALSE(chat->SendButton->isEnabled()) << "nothing to send yet";

    // The input mixes an emoticon with typed markup; both are checked in the page and the log.
    chat->Input->setText(u"Hello :) <b>not bold</b>"_qs);
    EXPECT_TRUE(chat->SendButton->isEnabled());
    chat->SendButton->click();
    // Sending clears the input at once, before any reply comes.
    EXPECT_TRUE(chat->Input->text().isEmpty());
    ASSERT_TRUE(WaitFor([&] { return chat->View->Messages().size() >= 2; }, 20000)) << echo.Errors().toStdString();
    // Exactly two messages: our own first, then the echo's reply.
    ASSERT_EQ(chat->View->Messages().size(), 2u);
    EXPECT_EQ(chat->View->Messages()[0]->SenderType, kSenderSelf);
    EXPECT_EQ(chat->View->Messages()[1]->SenderType, kSenderOther);
    // The echo script prints the sender's full JID and the body as received, so the body went out
    // as typed.
    EXPECT_TRUE(echo.Lines.contains(u"GOT ann@localhost/zeph Hello :) <b>not bold</b>"_qs)) << echo.Lines.join(u'\n').toStdString();

    // The engine's page holds both messages: the text as text, the
    // emoticon as our own picture.
    const QString dom = engineDom(*chat->View);
    const THtmlNodePtr page = ParseHtmlDocument(dom);
    const QString text = page ? TextOf(*page) : QString();
    EXPECT_TRUE(text.contains(u"Hello"_qs)) << dom.toStdString();
    EXPECT_TRUE(text.contains(u"echo: Hello"_qs)) << dom.toStdString();
    EXPECT_TRUE(text.contains(u"<b>not bold</b>"_qs)) << "markup typed by the user stays text";
    // The smiley is replaced in both our message and the echoed one, so our picture path appears
    // exactly twice.
    EXPECT_EQ(dom.count(u"Emotions/smile.png"_qs), 2) << dom.toStdString();
    EXPECT_FALSE(dom.contains(u"<b>"_qs));
    // The control's own copy of the document is checked for active content too, not only the
    // engine's DOM.
    EXPECT_EQ(chattest::ExpectNoActiveContent(chat->View->GetDocumentHtml()) > 0, true);

    // Closing writes one block with the page, readable afterwards; the chat
    // is let go.
    chat->close();
    // Runs the deferred deletion that close() scheduled, which lets the window and its chat go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(chats->Windows().empty());
    EXPECT_FALSE(core.Session()->ChatList().FindChat(u"annecho@localhost"_qs, QString()));
    // The log file is found by account name and the contact's bare address.
    const QString logFile = ChatLogFileOf(u"ann"_qs, u"annecho@localhost"_qs);
    ASSERT_FALSE(logFile.isEmpty());
    const QString log = QString::fromUtf8(chattest::ReadFile(logFile));
    // One block starts with "<pre>+---". Its header names the profile with our full JID and the
    // contact with its bare address, and the typed markup is stored escaped.
    EXPECT_TRUE(log.startsWith(u"<pre>+---"_qs)) << log.left(200).toStdString();
    EXPECT_TRUE(log.contains(u"Profile of ann (ann@localhost/zeph)"_qs));
    EXPECT_TRUE(log.contains(u"annecho (annecho@localhost)"_qs));
    EXPECT_TRUE(log.contains(u"echo: Hello"_qs));
    EXPECT_TRUE(log.contains(u"&lt;b&gt;not bold&lt;/b&gt;"_qs));
    // One closed conversation gives one block.
    EXPECT_EQ(log.count(u"<pre>+"_qs), 1);

    // A second conversation adds a block; the history window shows the file.
    chats->OpenChat(u"annecho@localhost"_qs, QString(), QString());
    chat = chats->FindWindow(u"annecho@localhost"_qs);
    ASSERT_TRUE(chat);
    chat->Send(u"again"_qs);
    ASSERT_TRUE(WaitFor([&] { return chat->View->Messages().size() >= 2; }, 20000));
    // ShowHistory returns the history window, which must be visible and name the contact in its
    // title.
    QWidget* history = chat->ShowHistory();
    ASSERT_TRUE(history);
    EXPECT_TRUE(history->isVisible());
    EXPECT_TRUE(history->windowTitle().contains(u"annecho"_qs)) << history->windowTitle().toStdString();
    // A click on a transfer link of the page reaches the window, which
    // knows no such transfer and does nothing but say so.
    chat->View->ShowTransferLine(u"photo.jpg"_qs, 12, TTransferLineKind::IncomingOffer);
    {
        chattest::TWarningCapture warnings;
        const QString before = engineDom(*chat->View);
        // The script scrolls the link into view and returns its centre in view coordinates. A
        // missing link returns null, which becomes an empty list and fails the size check.
        const QVariantList at = [&] {
            QVariantList found;
            bool answered = false;
            chat->View->RunScript(u"var e=document.querySelector(\"a[href^='trans://saveAs']\");if(!e)return null;"
                                  u"e.scrollIntoView();var r=e.getBoundingClientRect();"
                                  u"return [r.left+r.width/2,r.top+r.height/2];"_qs,
                                  {}, [&](const QVariant& v) {
                                      found = v.toList();
                                      answered = true;
                                  });
            WaitFor([&] { return answered; });
            return found;
        }();
        ASSERT_EQ(at.size(), 2);
        // The click goes to the view's focus proxy when it has one, else to the view itself.
        QWidget* target = chat->View->focusProxy() ? chat->View->focusProxy() : chat->View;
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(int(at[0].toDouble()), int(at[1].toDouble())));
        // The window's warning names the action number and transfer 12; nothing else is done with
        // the click.
        EXPECT_TRUE(WaitFor([&] { return warnings.Contains(u"ignored action 4 for transfer 12"_qs); }, 20000))
            << warnings.Warnings.join(u'\n').toStdString();
        EXPECT_EQ(chat->View->Messages().size(), 2u);
        // The engine DOM after the click must equal the one taken before it.
        EXPECT_EQ(engineDom(*chat->View), before) << "the page stayed";
    }
    chat->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The second conversation appends a second block to the same file.
    EXPECT_EQ(QString::fromUtf8(chattest::ReadFile(logFile)).count(u"<pre>+"_qs), 2);
    history->close();
}

TEST_F(ChatWindow, LoginAllowsTheUsersPicturesAndArchivesLastMonthsLogs)
{
    TProsodyServer& server = prosody();
    ASSERT_TRUE(server.AddUser(u"bea"_qs, u"pw-bea"_qs));
    const QString logs = GetChatLogFolder(u"bea"_qs);
    // An empty file at the top of the log folder, to be moved by login.
    QFile old(logs + u"old.txt"_qs);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    const QString pictures = GetUserDataFolder(u"bea"_qs, u"Images"_qs);
    // Before login the user's Images folder is not an allowed picture path.
    EXPECT_FALSE(IsAllowedPicturePath(pictures + u"x.png"_qs));

    ASSERT_TRUE(login(u"bea"_qs, u"pw-bea"_qs));
    EXPECT_TRUE(IsAllowedPicturePath(pictures + u"x.png"_qs));
    // Login moves top-level log files into a subfolder named for the previous month in "yyyy-MM"
    // form.
    const QString month = QDate::currentDate().addMonths(-1).toString(u"yyyy-MM"_qs);
    EXPECT_TRUE(QFileInfo::exists(logs + month + u"/old.txt"_qs));
    EXPECT_FALSE(QFileInfo::exists(logs + u"old.txt"_qs));
}

TEST_F(ChatWindow, HostileSenderShowsAsTextAndRunsNothing)
{
    TProsodyServer& server = prosody();
    ASSERT_TRUE(server.AddUser(u"cat"_qs, u"pw-cat"_qs));
    ASSERT_TRUE(server.AddUser(u"mallory"_qs, u"pw-mallory"_qs));
    // A listener on a free local port plays the remote host handed to the hostile script. Each
    // connection is counted and dropped, and the count must stay 0.
    QTcpServer remote;
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    int hits = 0;
    QObject::connect(&remote, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = remote.nextPendingConnection()) {
            ++hits;
            socket->abort();
        }
    });
    ASSERT_TRUE(login(u"cat"_qs, u"pw-cat"_qs));

    const QString corpus = QStringLiteral(ZEPH_SOURCE_DIR "/tests/core/ChatControl/data/injection-corpus.html");
    // Corpus entries are separated by "\n====\n"; more than 10 are required.
    const int entries = int(QString::fromUtf8(chattest::ReadFile(corpus)).split(u"\n====\n"_qs).size());
    ASSERT_GT(entries, 10);
    SlixPeer mallory;
    // The script sends the corpus to cat's full JID, with remote references aimed at the local
    // listener.
    ASSERT_TRUE(mallory.Start(u"slix_hostile.py"_qs, u"mallory@localhost/slix"_qs, u"pw-mallory"_qs,
                              {u"--to"_qs, u"cat@localhost/zeph"_qs, u"--corpus"_qs, corpus, u"--remote"_qs,
                               u"http://127.0.0.1:"_qs + QString::number(remote.serverPort())}))
        << mallory.Errors().toStdString();
    // The messages open the chat by themselves.
    TInterimChatWindow* chat = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        chat = chats->FindWindow(u"mallory@localhost"_qs);
        // No window is opened by the test; it waits up to 60 s for the messages to open it and for
        // at least two shown messages per corpus entry.
        return chat && chat->View->Messages().size() >= size_t(2 * entries);
    }, 60000)) << (chat ? chat->View->Messages().size() : 0) << " of " << 2 * entries;

    const QString dom = engineDom(*chat->View);
    // Both the engine's DOM and the control's HTML are checked, each needing more than two checks
    // per entry.
    EXPECT_GT(chattest::ExpectNoActiveContent(dom), 2 * entries);
    EXPECT_GT(chattest::ExpectNoActiveContent(chat->View->GetDocumentHtml()), 2 * entries);
    EXPECT_FALSE(dom.contains(u"<script"_qs, Qt::CaseInsensitive));
    // Our own picture loads after the corpus's: the engine came past them.
    bool loaded = false;
    // The script reports whether every image has finished loading; the inner WaitFor waits for its
    // answer, and the outer one retries for up to 30 s until all are done.
    ASSERT_TRUE(WaitFor([&] {
        bool answered = false;
        chat->View->RunScript(u"var i = document.images; for (var k = 0; k < i.length; ++k) if (!i[k].complete) return false; return true;"_qs,
                              {}, [&](const QVariant& v) {
                                  loaded = v.toBool();
                                  answered = true;
                              });
        WaitFor([&] { return answered; });
        return loaded;
    }, 30000));
    // The page logged nothing to its console, and no connection reached the remote listener.
    EXPECT_EQ(chat->View->ChatPage()->ConsoleMessages(), 0);
    EXPECT_EQ(hits, 0);

    chat->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QString log = QString::fromUtf8(chattest::ReadFile(ChatLogFileOf(u"cat"_qs, u"mallory@localhost"_qs)));
    ASSERT_FALSE(log.isEmpty());
    // Only the part after the header's "</pre>" is checked (+6 skips its six characters), so the
    // stored messages are held to the same bound.
    EXPECT_GT(chattest::ExpectNoActiveContent(log.mid(log.indexOf(u"</pre>"_qs) + 6)), 2 * entries);
}
