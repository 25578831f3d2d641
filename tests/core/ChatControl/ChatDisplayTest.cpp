#include "ChatControl/ChatDisplay.h"

#include "ChatControl/ChatFolders.h"
#include "ChatControl/Emotions.h"
#include "ChatFixture.h"

#include <gtest/gtest.h>

using namespace zeph;

namespace {

class Display : public chattest::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        emotions.LoadText(u":)=smile.png"_qs, EmotionsFolder());
    }
    QString smile() const { return u"<img src=\""_qs + LocalFileUrl(EmotionsFolder() + u"smile.png"_qs) + u"\">"_qs; }
    TEmotionManager emotions;
};

}  // namespace

TEST_F(Display, PlainBodiesAreText)
{
    TDisplayFields fields;
    fields.Body = u"<b>not bold</b> :) see www.example.com\nline two"_qs;
    EXPECT_EQ(DisplayHtml(fields, &emotions),
              u"&lt;b&gt;not bold&lt;/b&gt; "_qs + smile() +
                  u" see <a href=\"http://www.example.com\" target=\"_blank\">www.example.com</a><br>line two"_qs);
}

TEST_F(Display, HtmlPartWinsAndIsSanitized)
{
    TDisplayFields fields;
    fields.Body = u"plain"_qs;
    fields.Html = u"<div style=\"color:#FF0000\" onclick=\"x()\"><b>rich</b> :)</div><script>x()</script>"_qs;
    EXPECT_EQ(DisplayHtml(fields, &emotions), u"<div style=\"color:#FF0000\"><b>rich</b> "_qs + smile() + u"</div>"_qs);
    // An HTML part with nothing left to show gives way to the body.
    fields.Html = u"<script>x()</script><iframe></iframe>"_qs;
    EXPECT_EQ(DisplayHtml(fields, &emotions), u"plain"_qs);
}

TEST_F(Display, PicturesOnTheirWayShowThePlaceholderForIncomingOnly)
{
    TDisplayFields fields;
    fields.Html = u"<img src=\"C:\\x\\AB12.jpg\" id=\"AB12.jpg\">"_qs;
    const QString placeholder =
        u"<img src=\""_qs + LocalFileUrl(ProgramImagePath(u"sendingBmp.gif"_qs)) + u"\" id=\"AB12.jpg\">"_qs;
    EXPECT_EQ(DisplayHtml(fields, nullptr), placeholder);
    fields.Outgoing = true;
    EXPECT_EQ(DisplayHtml(fields, nullptr), QString());
    fields.Html = u"<img src=\""_qs + ProgramImagePath(u"AB12.jpg"_qs) + u"\" id=\"AB12.jpg\">"_qs;
    EXPECT_EQ(DisplayHtml(fields, nullptr),
              u"<img src=\""_qs + LocalFileUrl(ProgramImagePath(u"AB12.jpg"_qs)) + u"\" id=\"AB12.jpg\">"_qs);
    fields.Outgoing = false;
    fields.Placeholders = false;  // visitor conversations
    EXPECT_EQ(DisplayHtml(fields, nullptr), u"<img src=\""_qs + LocalFileUrl(ProgramImagePath(u"AB12.jpg"_qs)) +
                                                u"\" id=\"AB12.jpg\">"_qs);
}

TEST_F(Display, MessageRecord)
{
    TDisplayFields fields;
    fields.Body = u"hi"_qs;
    fields.Sender = u"Bob"_qs;
    fields.Time = QDateTime(QDate(2024, 5, 6), QTime(14, 3, 9));
    auto incoming = MakeChatMessage(fields, nullptr);
    EXPECT_EQ(incoming->Sender, u"Bob"_qs);
    EXPECT_EQ(incoming->SenderType, kSenderOther);
    EXPECT_EQ(incoming->Body, u"hi"_qs);
    EXPECT_TRUE(incoming->Time.contains(u"03"_qs) && incoming->Time.contains(u"09"_qs)) << incoming->Time.toStdString();
    fields.Outgoing = true;
    EXPECT_EQ(MakeChatMessage(fields, nullptr)->SenderType, kSenderSelf);
    fields.SenderType = kSenderVisitor;
    EXPECT_EQ(MakeChatMessage(fields, nullptr)->SenderType, kSenderVisitor);
}
