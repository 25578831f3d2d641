// The core's messaging objects from start to end, and the interim windows of
// messaging: plain-text chats and the confirmation question.
#include "ChatControl/WebChatControl.h"
#include "ChatDelegate.h"
#include "Core.h"
#include "Messaging/Chat.h"
#include "Messaging/ChatController.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"
#include "Settings/AppPaths.h"
#include "SettingsFixture.h"
#include "StreamRecorder.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

using namespace zeph;

namespace {

class Messaging : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        // An ASSERT inside SetUp ends the test when the temporary directory could not be made, so
        // no test body runs without a folder.
        ASSERT_TRUE(userData.isValid());
        SetUserDataFolder(userData.path());
        ASSERT_TRUE(core.StartCore(userData.filePath(u"defaults.xml"_qs)));
    }
    void TearDown() override
    {
        core.StopCore();
        SetUserDataFolder(QString());
        SettingsFixture::TearDown();
    }

    // Listener filters of one signal.
    QStringList filters(const QString& signal) const
    {
        QStringList out;
        // FindSignal gives null for a signal nobody listens to; the `s &&` guard then returns an
        // empty list, so a missing signal reads the same as one with no listeners.
        const TSignal* s = core.Session()->Dispatcher().FindSignal(signal);
        for (int i = 0; s && i < s->Count(); ++i)
            out << s->Filter(i);
        return out;
    }

    void deliver(const QString& xml)
    {
        // The parsed packet is raised on "/filter" as if it had come in from the server; the
        // TXMLTagPtr owns it, and it lives only until deliver returns.
        TXMLTagPtr packet = ParseXml(xml);
        core.Session()->RaiseEvent(u"/filter"_qs, packet.get());
    }

    // userData is declared before core, and members are destroyed in reverse order, so the core is
    // destroyed before the temporary directory is removed.
    QTemporaryDir userData;
    TCore core;
};

}  // namespace

TEST_F(Messaging, StartCoreMakesTheMessagingObjectsAndStopCoreFreesThem)
{
    ASSERT_TRUE(core.GUIFactory());
    ASSERT_TRUE(core.NotifyController());
    ASSERT_TRUE(core.Idle());
    const QStringList packet = filters(u"/packet"_qs);
    // QStringList::filter is a substring match, so each namespace must match exactly one listener
    // filter on "/packet"; a count of 2 would mean its responder was registered twice.
    for (const char* ns : {"jabber:iq:version", "jabber:iq:time", "urn:xmpp:time", "jabber:iq:last",
                           "http://jabber.org/protocol/http-auth", "jabber:iq:avatar", "jabber:iq:browse",
                           "http://jabber.org/protocol/disco#items", "http://jabber.org/protocol/disco#info"})
        EXPECT_EQ(packet.filter(QString::fromLatin1(ns)).size(), 1) << ns;
    // "/unhandled" has exactly one listener, and its filter is the signal path itself.
    EXPECT_EQ(filters(u"/unhandled"_qs), QStringList{u"/unhandled"_qs});
    // Forms and invitations are taken before the chats see them.
    const QStringList pre = filters(u"/pre"_qs);
    // The fragments carry the closing quote and bracket so that "invite" and "decline" match only
    // the muc#user filters and no other text.
    for (const char* x : {"jabber:x:data", "jabber:x:conference", "muc#user\"]/invite", "muc#user\"]/decline"})
        EXPECT_EQ(pre.filter(QString::fromLatin1(x)).size(), 1) << x;
    // Responders come after the GUI factory and the notifications.
    const QStringList session = filters(u"/session"_qs);
    // The session signal must carry the GUI filter among its listeners.
    EXPECT_TRUE(session.contains(u"/session/gui/"_qs));

    // After StopCore both Session and GUIFactory read as null. The second StartCore on the same
    // TCore, still counting one "/unhandled" listener, shows that registrations do not pile up
    // across runs.
    core.StopCore();
    EXPECT_FALSE(core.Session());
    EXPECT_FALSE(core.GUIFactory());
    // And again: nothing left over from the first run.
    ASSERT_TRUE(core.StartCore(userData.filePath(u"defaults.xml"_qs)));
    EXPECT_EQ(filters(u"/unhandled"_qs).size(), 1);
}

TEST_F(Messaging, AChatWindowShowsTextAsTextAndLetsTheChatGo)
{
    TJabberSession& session = *core.Session();
    // Making the delegate hooks it into the GUI factory, as the next line checks; it has no parent
    // window here.
    TInterimChatDelegate delegate(session, *core.GUIFactory(), nullptr);
    EXPECT_EQ(core.GUIFactory()->Delegate(), &delegate);
    // Waiting messages are there when the window opens.
    deliver(u"<message from='bob@example.com/r' type='chat' id='1'><body>&lt;b&gt;bold?&lt;/b&gt;</body></message>"_qs);
    // The first chat message makes the factory open a window through the delegate, so exactly one
    // window exists before anything else arrives.
    ASSERT_EQ(delegate.Windows().size(), 1u) << "the factory opened it";
    TInterimChatWindow* window = delegate.Windows().front();
    deliver(u"<message from='bob@example.com/r' type='chat' id='2'><body>/me waves</body></message>"_qs);
    // A composing event without a body adds nothing to the view. Of the five packets, ids 1, 2, 4
    // and 5 show, which gives four messages.
    deliver(u"<message from='bob@example.com/r' type='chat' id='3'><x xmlns='jabber:x:event'><composing/>"
            "<id>2</id></x></message>"_qs);
    // An HTML part beyond Latin-1 keeps its characters.
    deliver(u"<message from='bob@example.com/r' type='chat' id='4'><body>x</body>"
            "<rtf xmlns='body:rtf'>&lt;i&gt;\u4f60\u597d&lt;/i&gt;</rtf></message>"_qs);
    QStringList bounced;
    // Connected before the error arrives, so the Bounced signal from the error packet is caught
    // with its reason text.
    QObject::connect(window, &TInterimChatWindow::Bounced, [&](const QString& reason) { bounced << reason; });
    deliver(u"<message from='bob@example.com/r' type='error' id='5'><body>lost</body>"
            "<error type='cancel'>gone</error></message>"_qs);
    const auto& shown = window->View->Messages();
    // Trace: shown[0] is id 1 as text, shown[1] is the /me line, shown[2] is id 4 with its rtf
    // part instead of "x", and shown[3] is the error.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0]->Sender, u"bob"_qs);
    EXPECT_EQ(shown[0]->SenderType, kSenderOther);
    EXPECT_TRUE(shown[0]->Body.contains(u"&lt;b&gt;bold?&lt;/b&gt;"_qs)) << shown[0]->Body.toStdString();
    EXPECT_TRUE(shown[1]->Body.contains(u"* bob waves"_qs)) << shown[1]->Body.toStdString();
    // The rtf part's markup is rendered, and its non-Latin-1 characters come through unchanged.
    EXPECT_TRUE(shown[2]->Body.contains(u"<i>\u4f60\u597d</i>"_qs)) << shown[2]->Body.toStdString();
    // The error shows without a sender, and its text is the error element's "gone".
    EXPECT_TRUE(shown[3]->Sender.isEmpty()) << "a line of its own";
    EXPECT_TRUE(shown[3]->Body.contains(u"gone"_qs));
    EXPECT_EQ(bounced, QStringList{u"gone"_qs});
    // The chat is looked up by bare address and resource. An empty queue means every delivered
    // message was handed to the window, and the single reference is the window's.
    TChatController* chat = session.ChatList().FindChat(u"bob@example.com"_qs, u"r"_qs);
    ASSERT_TRUE(chat);
    EXPECT_TRUE(chat->Queue().empty());
    EXPECT_EQ(chat->RefCount(), 1);

    // Opening again shows the same window.
    delegate.OpenChat(u"bob@example.com"_qs, u"r"_qs, u"bob"_qs);
    EXPECT_EQ(delegate.Windows().size(), 1u);

    // close() only schedules deletion; sending the posted DeferredDelete events runs it now, after
    // which the delegate forgets the window and the chat is gone from the list.
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(delegate.Windows().empty());
    EXPECT_FALSE(session.ChatList().FindChat(u"bob@example.com"_qs, u"r"_qs)) << "nobody holds the chat";
}

TEST_F(Messaging, TheConfirmationQuestionIsPlainAndDeniesUnlessOk)
{
    TInterimChatDelegate delegate(*core.Session(), *core.GUIFactory(), nullptr);
    std::vector<int> answers;
    // The URL holds markup so the plain-text check below can see it shown literally, not rendered.
    const TConfirmRequest request{u"http.example.com"_qs, u"GET"_qs, u"https://x/<b>y</b>"_qs, u"id-1"_qs};
    // The first round closes the box without an answer, the second presses Ok; the callback must
    // report false and then true.
    for (bool ok : {false, true}) {
        delegate.AskConfirmation(request, [&](bool accepted) { answers.push_back(accepted ? 1 : 0); });
        QMessageBox* box = nullptr;
        // The question is not modal and appears without blocking, so top-level widgets are polled
        // until a visible QMessageBox exists.
        ASSERT_TRUE(WaitFor([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
                    box = b;
            return box != nullptr;
        }));
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_FALSE(box->isModal());
        EXPECT_TRUE(box->text().contains(u"https://x/<b>y</b>"_qs));
        EXPECT_TRUE(box->text().contains(u"id-1"_qs));
        // Cancel is the default button, so pressing Enter denies.
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
        if (ok)
            box->button(QMessageBox::Ok)->click();
        else
            box->close();
        // Waits until the callback has run once per round: answers holds 1 entry after the first
        // round and 2 after the second.
        ASSERT_TRUE(WaitFor([&] { return answers.size() == (ok ? 2u : 1u); }));
        // Destroys the closed box before the next round searches the top-level widgets.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_EQ(answers, (std::vector<int>{0, 1}));
}
