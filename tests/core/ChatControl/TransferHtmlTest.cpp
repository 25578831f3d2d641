#include "ChatControl/TransferHtml.h"

#include "ChatControl/ChatFolders.h"
#include "ChatFixture.h"
#include "Settings/Language.h"

#include <gtest/gtest.h>

using namespace zeph;

namespace {

class TransferHtml : public chattest::ChatFixture {
protected:
    void SetUp() override
    {
        ChatFixture::SetUp();
        // These key=value lines give the link and elapsed-time labels the expected strings
        // contain. TearDown empties them so no other test sees them.
        Languages().LoadText(u"Accept=Accept\nCancel=Cancel\nReject=Reject\nOpenDir=Open folder\nSaveAs=Save as\n"
                             u"ElapseTime=Elapsed"_qs);
    }
    void TearDown() override
    {
        Languages().LoadText(QString());
        ChatFixture::TearDown();
    }
};

}  // namespace

TEST_F(TransferHtml, ProgressBars)
{
    // The percent is done * 100 / total rounded half to even, with 0 when total is 0 and at most
    // 100, as the 300/200 case shows. Amounts are bytes / 1024: 52428 gives 51.2 KB. A total of
    // 104858 bytes reaches 0.1 MB and switches both figures to megabytes.
    const struct {
        qint32 done, total;
        const char* percent;
        const char* amounts;
    } cases[] = {
        {0, 0, "0", "[0.0KB/0.0KB]"},
        {52428, 104857, "50", "[51.2KB/102.4KB]"},  // below 0.1 MB: kilobytes
        {0, 104858, "0", "[0.0MB/0.1MB]"},
        {1, 8, "12", "[0.0KB/0.0KB]"},                // 12.5 rounds to even
        {3, 8, "38", "[0.0KB/0.0KB]"},                // 37.5 rounds to even
        {300, 200, "100", "[0.3KB/0.2KB]"},
    };
    for (const auto& c : cases) {
        // The elapsed seconds (7) and the rate (12.5) show up in the text as "Elapsed: 7s" and
        // "12.50KB/s".
        TUpdateMsg progress{u"Receiving a<b>.txt"_qs, c.done, c.total, 7, 12.5f, false};
        const QString html = ProgressHtml(180, 15, progress);
        EXPECT_TRUE(html.contains(u"<td width=\""_qs + QLatin1String(c.percent) + u"%\" bgcolor"_qs)) << html.toStdString();
        EXPECT_TRUE(html.contains(QLatin1String(c.percent) + u"%</td>"_qs)) << html.toStdString();
        EXPECT_TRUE(html.contains(u"Elapsed: 7s "_qs + QLatin1String(c.amounts) + u" - 12.50KB/s"_qs)) << html.toStdString();
        // The caption is HTML-escaped into the leading div.
        EXPECT_TRUE(html.startsWith(u"<div>Receiving a&lt;b&gt;.txt</div>"_qs));
    }
    // A caption with placeholders is text, not a format.
    TUpdateMsg tricky{u"%1%2%3 name"_qs, 1, 2, 0, 0, false};
    EXPECT_TRUE(ProgressHtml(180, 15, tricky).startsWith(u"<div>%1%2%3 name</div>"_qs));
}

TEST_F(TransferHtml, LinesAndLinks)
{
    EXPECT_EQ(TransferLinkHtml(TTransferAction::SaveAs, 12), u"<a href=\"trans://saveAs_12\">Save as</a>"_qs);
    // The icon HTML stays empty until copyChatAssets puts IM_INFO.GIF in the program folder at
    // 233.
    EXPECT_EQ(InfoIconHtml(), QString());  // no picture shipped in this program folder
    const QString offer = TransferLineHtml(u"Bob sends <x>.txt"_qs, 3, TTransferLineKind::IncomingOffer);
    // An incoming offer gives two labels, msg_N holding the escaped text and a trailing space, and
    // action_N holding the accept, save-as and reject links between the separators in the expected
    // string.
    EXPECT_EQ(offer, u"<label id=\"msg_3\">Bob sends &lt;x&gt;.txt </label><label id=\"action_3\">"
                     u"<a href=\"trans://accept_3\">Accept</a>\uFF0C<a href=\"trans://saveAs_3\">Save as</a>\u6216"
                     u"<a href=\"trans://reject_3\">Reject</a></label>"_qs);
    EXPECT_EQ(TransferLineColor(TTransferLineKind::Error), u"red"_qs);
    copyChatAssets();
    EXPECT_EQ(InfoIconHtml(), u"<img src=\""_qs + LocalFileUrl(ProgramImagePath(u"IM_INFO.GIF"_qs)) +
                                  u"\" style=\"margin-left: 10px; margin-right: 5px\">"_qs);
    EXPECT_EQ(TransferLineHtml(u"sent"_qs, 4, TTransferLineKind::FileReceived),
              InfoIconHtml() + u"sent <a href=\"trans://openDir_4\">Open folder</a>"_qs);
    // Error lines carry only their text; their colour comes separately from TransferLineColor.
    EXPECT_EQ(TransferLineHtml(u"oops"_qs, 4, TTransferLineKind::Error), u"oops"_qs);
    EXPECT_EQ(SystemLineHtml(u"#7982C1"_qs, u"x"_qs),
              u"<div style=\"margin-top: 6px; margin-bottom: 10px; color: #7982C1\">x</div>"_qs);
}

TEST(TransferUrls, ClicksGiveTransferAndAction)
{
    // The table maps verbs to action values: accept 0, cancel 1, reject 2, opendir 3, saveas 4.
    // Verbs match in any case, the trailing slash is optional, and an unknown verb yields 0.
    const struct {
        const char* url;
        int id;
        int action;
    } cases[] = {
        {"trans://saveas_12/", 12, 4}, {"trans://saveAs_12", 12, 4}, {"trans://accept_1/", 1, 0},
        {"trans://cancel_7", 7, 1},    {"trans://reject_8/", 8, 2},  {"trans://opendir_9/", 9, 3},
        {"trans://whatever_5/", 5, 0},
    };
    for (const auto& c : cases) {
        const auto click = ParseTransferUrl(QUrl(QString::fromLatin1(c.url)));
        ASSERT_TRUE(click.has_value()) << c.url;
        EXPECT_EQ(click->Id, c.id) << c.url;
        EXPECT_EQ(int(click->Action), c.action) << c.url;
    }
    // These are refused: an empty id, a missing underscore, another scheme, and an id too large
    // for an int.
    for (const char* bad : {"trans://saveas_/", "trans://saveas/", "http://saveas_1", "trans://x_99999999999/"})
        EXPECT_FALSE(ParseTransferUrl(QUrl(QString::fromLatin1(bad))).has_value()) << bad;
}
