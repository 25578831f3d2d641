/*
 * Checks the chat history window. ShowChatHistory returns null for a peer without a log. Otherwise
 * it shows a window titled from the language text and loads the log into its browser, including
 * pictures from the program's folders. A later call for another peer reuses the same window. SetUp
 * copies the shipped chat files, loads one language string and deletes the Zeph documents folder,
 * so no earlier log is found.
 */
#include "ChatControl/ChatHistory.h"

#include "ChatControl/BrowserControl.h"
#include "ChatControl/ChatFolders.h"
#include "ChatControl/ChatLog.h"
#include "ChatFixture.h"
#include "Settings/Language.h"

#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace zeph;
using chattest::WaitUntil;

namespace {

class History : public chattest::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        copyChatAssets();
        // The %s in this text is replaced by the peer's display name, giving the title checked
        // below.
        Languages().LoadText(u"ChatRecordWith=Chat record with %s"_qs);
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + u"/Zeph"_qs).removeRecursively();
    }
    void TearDown() override
    {
        // Empties the language text again so later tests do not see this string.
        Languages().LoadText(QString());
        ChatFixture::TearDown();
    }

    QString bodyText(TBrowserControl& browser)
    {
        QString text;
        bool done = false;
        // runJavaScript answers asynchronously; the callback fills text and sets done, and
        // WaitUntil processes events until it has run.
        browser.page()->runJavaScript(u"document.body ? document.body.innerText : ''"_qs, 1,
                                      [&](const QVariant& v) {
                                          text = v.toString();
                                          done = true;
                                      });
        EXPECT_TRUE(WaitUntil([&] { return done; }));
        return text;
    }
};

}  // namespace

TEST_F(History, ShowsTheLogOfAPeer)
{
    // Nothing has been logged for this peer yet, so no window is created.
    EXPECT_EQ(ShowChatHistory(u"alice"_qs, u"Bob"_qs, u"bob@localhost"_qs), nullptr);

    TChatLog log({u"alice"_qs, u"Demo"_qs, u"alice@localhost/Zeph"_qs});
    const QString smile = LocalFileUrl(EmotionsFolder() + u"smile.png"_qs);
    ASSERT_TRUE(log.Append(u"Bob"_qs, u"bob@localhost/Home"_qs,
                           u"<html><body><p>first words <img id=\"e\" src=\""_qs + smile + u"\"></p></body></html>"_qs));
    // The log was written with the full address bob@localhost/Home and is found here by the bare
    // address.
    TfrmChatHistory* window = ShowChatHistory(u"alice"_qs, u"Bob"_qs, u"bob@localhost"_qs);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), u"Chat record with Bob"_qs);
    EXPECT_TRUE(WaitUntil([&] { return bodyText(*window->Browser()).contains(u"first words"_qs); }));
    EXPECT_TRUE(bodyText(*window->Browser()).contains(u"DateTime:"_qs));
    // Pictures of our folders show in the log as well.
    EXPECT_TRUE(WaitUntil([&] {
        int width = 0;
        bool done = false;
        window->Browser()->page()->runJavaScript(
            u"var i=document.getElementById('e');i&&i.complete?i.naturalWidth:0"_qs, 1, [&](const QVariant& v) {
                width = v.toInt();
                done = true;
            });
        WaitUntil([&] { return done; });
        return width == 40;
    }));
    // The window is reused for the next peer.
    TChatLog other({u"alice"_qs, u"Demo"_qs, u"alice@localhost/Zeph"_qs});
    ASSERT_TRUE(other.Append(u"Carol"_qs, u"carol@localhost"_qs, u"<p>second</p>"_qs));
    EXPECT_EQ(ShowChatHistory(u"alice"_qs, u"Carol"_qs, u"carol@localhost"_qs), window);
    EXPECT_TRUE(WaitUntil([&] { return bodyText(*window->Browser()).contains(u"second"_qs); }));
    window->close();
    // The condition never holds, so this only processes events for 200 ms and lets the close be
    // handled before the test ends.
    WaitUntil([] { return false; }, 200);
}
