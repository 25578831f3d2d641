// Hostile messages from a real peer: slixmpp sends the injection corpus as
// bodies and as HTML parts through Prosody; the client shows each one in the
// real view. Nothing runs, nothing remote loads, no script or handler stays.
#include "ChatControl/ChatDisplay.h"
#include "ChatControl/ChatFolders.h"
#include "ChatControl/Emotions.h"
#include "ChatControl/HtmlTree.h"
#include "ChatControl/WebChatControl.h"
#include "ChatFixture.h"
#include "ProsodyServer.h"
#include "Session/Session.h"
#include "Session/StandardAuth.h"
#include "SettingsFixture.h"
#include "TrustedServer.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace zeph;
using namespace zephtest;
using chattest::WaitUntil;

namespace {

// Starts one server the first time it is called and keeps it for the rest of the run, with two
// accounts. Because the start result is static, a failed start is reported on every call but never
// tried again.
TProsodyServer& prosody()
{
    static TProsodyServer server;
    static const bool started =
        StartTrusted(server, {}, {{u"alice"_qs, u"wonderland"_qs}, {u"mallory"_qs, u"hostile-pass"_qs}});
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

class HostilePeer : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        // Copies every chat asset into the program folder, keeping subfolders, so templates and
        // Emotions are found where the view looks for them.
        const QString source = QStringLiteral(ZEPH_CHAT_ASSETS_DIR);
        QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString target = program.path() + path.mid(source.size());
            QDir().mkpath(QFileInfo(target).path());
            ASSERT_TRUE(QFile::copy(path, target));
        }
    }
};

}  // namespace

TEST_F(HostilePeer, CorpusFromSlixmppRunsNothing)
{
    // Its address goes to the peer as --remote. Every connection is counted and aborted at once,
    // and the test expects none.
    QTcpServer remote;
    ASSERT_TRUE(remote.listen(QHostAddress::LocalHost, 0));
    int hits = 0;
    QObject::connect(&remote, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = remote.nextPendingConnection()) {
            ++hits;
            socket->abort();
        }
    });
    const QString corpusPath = chattest::TestData(u"injection-corpus.html"_qs);
    // Entries are separated by "\n====\n". Each one arrives twice, as a body and as an HTML part,
    // so 2 * entries displays are expected.
    const int entries = int(QString::fromUtf8(chattest::ReadFile(corpusPath)).split(u"\n====\n"_qs).size());

    TJabberSession session(programFile(u"defaults.xml"_qs));
    session.UseAuthAgent(std::make_unique<TStandardAuth>(session));
    bool authenticated = false;
    session.RegisterHandler(u"/session/authenticated"_qs, [&](const QString&, TXMLTag*) { authenticated = true; });
    TPrefController& prefs = session.Prefs();
    TJabberProfile* profile = prefs.CreateProfile(u"alice"_qs);
    profile->Username = u"alice"_qs;
    profile->SetPassword(u"wonderland"_qs);
    profile->Server = u"localhost"_qs;
    profile->Host = u"127.0.0.1"_qs;
    profile->Port = prosody().C2SPort();
    profile->Resource = u"zeph"_qs;
    // The profile just created is the last one, so its index is ProfileCount() - 1.
    session.UseProfile(prefs.ProfileCount() - 1);

    TTemplateManager templates;
    templates.LoadTemplates();
    TWebChatControl view;
    view.resize(800, 600);
    view.show();
    view.SetTemplate(templates.FindTemplate(u"english"_qs));
    TEmotionManager emotions;
    emotions.LoadFromFile(programFile(u"Emotions/emotion.def"_qs));
    int shown = 0;
    // Shows each incoming message. The sender is the "from" attribute and the body is the body
    // text. HTML is taken only from an rtf child in the body:rtf namespace, and a message with
    // neither is not shown or counted.
    session.RegisterHandler(u"/packet/message"_qs, [&](const QString&, TXMLTag* message) {
        TDisplayFields fields;
        fields.Sender = message->GetAttribute(u"from");
        fields.Body = message->ChildText(u"body"_qs);
        if (TXMLTag* rtf = message->FirstChild(u"rtf"_qs); rtf && rtf->GetAttribute(u"xmlns") == u"body:rtf")
            fields.Html = rtf->Text();
        if (!fields.Body.isEmpty() || !fields.Html.isEmpty()) {
            DisplayChatMessage(view, fields, &emotions);
            ++shown;
        }
    });
    session.Connect();
    ASSERT_TRUE(WaitUntil([&] { return authenticated; }, 20000));
    // Available, so that the server routes chat messages to this resource.
    session.SendElement(TXMLTag::Create(u"presence"_qs));

    QProcess peer;
    peer.start(u"/usr/bin/python3"_qs,
               {QStringLiteral(ZEPH_SOURCE_DIR "/scripts/test-servers/slix_hostile.py"), u"--jid"_qs,
                u"mallory@localhost/slix"_qs, u"--password"_qs, u"hostile-pass"_qs, u"--port"_qs,
                QString::number(prosody().C2SPort()), u"--cafile"_qs, prosody().CAFile(), u"--to"_qs,
                u"alice@localhost/zeph"_qs, u"--corpus"_qs, corpusPath, u"--remote"_qs,
                u"http://127.0.0.1:"_qs + QString::number(remote.serverPort())});
    ASSERT_TRUE(peer.waitForStarted(5000));
    // Waits up to a minute for every display, and on timeout prints the count and the peer
    // script's errors.
    EXPECT_TRUE(WaitUntil([&] { return shown >= 2 * entries; }, 60000))
        << shown << " of " << 2 * entries << "; " << peer.readAllStandardError().toStdString();
    peer.waitForFinished(10000);

    bool settled = false;
    // Lets the view finish its pending work before the probe picture is added.
    view.WhenSettled([&] { settled = true; });
    ASSERT_TRUE(WaitUntil([&] { return settled; }));
    // A picture of our own loads after the corpus: loading works and the
    // engine has come past the corpus's pictures.
    bool loaded = false;
    // The markup goes in as argument a[0], not inside the script text.
    view.RunScript(u"document.body.insertAdjacentHTML('beforeend', a[0]);"_qs,
                   {u"<img id=\"probe\" src=\""_qs + LocalFileUrl(programFile(u"Emotions/smile.png"_qs)) + u"\">"_qs});
    // Asks again and again until the probe has loaded with a natural width of 40, the size of the
    // shipped emoticon pictures.
    ASSERT_TRUE(WaitUntil([&] {
        bool answered = false;
        view.RunScript(u"var i=document.getElementById('probe');return i.complete&&i.naturalWidth==40;"_qs, {},
                       [&](const QVariant& v) {
                           loaded = v.toBool();
                           answered = true;
                       });
        WaitUntil([&] { return answered; });
        return loaded;
    }));
    // The corpus left no console messages in the page.
    EXPECT_EQ(view.ChatPage()->ConsoleMessages(), 0);
    // No rendered message made the engine connect to the listener.
    EXPECT_EQ(hits, 0);
    const QString page = view.GetDocumentHtml();
    // ExpectNoActiveContent checks the final document, and its returned count must be larger than
    // the number of displays.
    EXPECT_GT(chattest::ExpectNoActiveContent(page), 2 * entries);
    // The sender's full address from the "from" attribute appears in the page.
    EXPECT_TRUE(page.contains(u"mallory@localhost/slix"_qs));

    session.Disconnect();
    WaitUntil([&] { return !session.HasStream(); }, 5000);
}
