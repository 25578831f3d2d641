/*
 * Checks the helpers that turn chat text into HTML. These cover escaping and the handling of
 * spaces and line breaks, splitting markup into tag and text tokens, and finding links and mail
 * addresses. They also cover turning a font into CSS and the whole ConvertForDisplay pass with
 * emoticons. Most tests are tables run through free functions. The fixture test parses the
 * converted output again with ParseHtmlFragment to see which elements and attributes it really
 * holds.
 */
#include "ChatControl/ChatText.h"

#include "ChatControl/Emotions.h"
#include "ChatControl/HtmlTree.h"
#include "ChatFixture.h"

#include <gtest/gtest.h>

using namespace zeph;

// Every space becomes &nbsp;, "\r" and "\v" become <br>, while "\n" is kept as it is.
TEST(ChatText, PlainTextToHtml)
{
    const struct {
        const char16_t* input;
        const char16_t* expected;
    } cases[] = {
        {u"", u""},
        {u"a  b", u"a&nbsp;&nbsp;b"},
        {u"<b>&amp;</b>", u"&lt;b&gt;&amp;amp;&lt;/b&gt;"},
        {u"one\rtwo\vthree\nfour", u"one<br>two<br>three\nfour"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlainTextToHtml(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected));
}

// Unlike PlainTextToHtml, the first space of a run stays a real space ("a   b" gives "a
// &nbsp;&nbsp;b") unless it leads the text. Each of "\r\n", "\n" and "\r" becomes one <br>, and
// quotes are escaped too.
TEST(ChatText, PlainBodiesKeepLineBreaksAndSpaces)
{
    EXPECT_EQ(PlainBodyToHtml(u"a\r\nb\nc\rd"_qs), u"a<br>b<br>c<br>d"_qs);
    EXPECT_EQ(PlainBodyToHtml(u"a   b <i>\"x\" & y"_qs), u"a &nbsp;&nbsp;b &lt;i&gt;&quot;x&quot; &amp; y"_qs);
    EXPECT_EQ(PlainBodyToHtml(u" lead"_qs), u"&nbsp;lead"_qs);
}

TEST(ChatText, SplitHtmlAndIsHtmlTag)
{
    QStringList tokens;
    // Tokens alternate text and tag, and a final tag is followed by an empty text token.
    SplitHtml(u"a<b>c</b>"_qs, tokens);
    EXPECT_EQ(tokens, (QStringList{u"a"_qs, u"<b>"_qs, u"c"_qs, u"</b>"_qs, QString()}));
    // The list is replaced, not appended to. An unclosed "<" comes out as its own token, which
    // IsHtmlTag rejects because it needs both brackets.
    SplitHtml(u"x <"_qs, tokens);
    EXPECT_EQ(tokens, (QStringList{u"x "_qs, u"<"_qs}));
    EXPECT_FALSE(IsHtmlTag(u"<"_qs));
    EXPECT_FALSE(IsHtmlTag(u">"_qs));
    EXPECT_TRUE(IsHtmlTag(u"<>"_qs));
    EXPECT_TRUE(IsHtmlTag(u"<b>"_qs));
}

TEST(ChatText, LinkDetection)
{
    const struct {
        const char16_t* text;
        const char16_t* expected;
    } cases[] = {
        {u"see http://example.com/a?b=1, ok",
         u"see <a href=\"http://example.com/a?b=1,\" target=\"_blank\">http://example.com/a?b=1,</a> ok"},
        {u"https://x.org:8080/p ftp://files.example.net",
         u"<a href=\"https://x.org:8080/p\" target=\"_blank\">https://x.org:8080/p</a> "
         u"<a href=\"ftp://files.example.net\" target=\"_blank\">ftp://files.example.net</a>"},
        {u"go www.example.com/x now",
         u"go <a href=\"http://www.example.com/x\" target=\"_blank\">www.example.com/x</a> now"},
        // A www. address ends at white space, not at the last domain of the text.
        {u"www.a.com and b.org", u"<a href=\"http://www.a.com\" target=\"_blank\">www.a.com</a> and b.org"},
        {u"mail ann@example.com.", u"mail <a href=mailto:ann@example.com>ann@example.com</a>."},
        {u"http://nodomain and www.nodot", u"http://nodomain and www.nodot"},
        {u"wwwexample.com", u"wwwexample.com"},
        // The link text is HTML text; a quote cannot end the attribute.
        {u"www.\"/autofocus/onfocus=\"x.com",
         u"<a href=\"http://www.&quot;/autofocus/onfocus=&quot;x.com\" target=\"_blank\">www.\"/autofocus/onfocus=\"x.com</a>"},
        // "&nbsp;" is a space in HTML text.
        {u"www.a.com&nbsp;next", u"<a href=\"http://www.a.com\" target=\"_blank\">www.a.com</a>&nbsp;next"},
        {u"http://u@h.com", u"http://<a href=mailto:u@h.com>u@h.com</a>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinkifyText(QString::fromUtf16(c.text)), QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.text).toStdString();
}

TEST(ChatText, LinkDetectionOnHostileRunsStaysCorrect)
{
    // Inputs that make a backtracking expression slow; the scan is linear.
    const QString www = u"www.-"_qs.repeated(20000);
    EXPECT_TRUE(FindLinks(www, false).empty());
    const QString wwwDomain = www + u"a.com"_qs;
    // Adding a real domain turns the whole 100005-character run into one link whose Length covers
    // the string.
    const auto links = FindLinks(wwwDomain, false);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].Length, wwwDomain.size());
    const QString mails = u"a@"_qs.repeated(20000);
    EXPECT_TRUE(FindLinks(mails, false).empty());
    const QString hosts = u"http://"_qs + u"a."_qs.repeated(20000) + u"b"_qs;
    EXPECT_TRUE(FindLinks(hosts, false).empty());
}

TEST(ChatText, FontToCss)
{
    QFont font(u"Arial"_qs, 10);
    // The colour is written as six uppercase hex digits after the family and the size in points.
    EXPECT_EQ(FontToCss(font, QColor(0x11, 0xAB, 0x0F)), u"font-family:Arial;font-size:10pt;color:#11AB0F"_qs);
    font.setBold(true);
    font.setItalic(true);
    font.setUnderline(true);
    font.setStrikeOut(true);
    EXPECT_EQ(FontToCss(font, Qt::black),
              u"font-family:Arial;font-size:10pt;font-weight:bold;font-style:italic;"
              u"text-decoration:underline line-through;color:#000000"_qs);
    font.setUnderline(false);
    // With strike-out alone, the decoration is written with a space and a closing semicolon,
    // unlike the combined form above.
    EXPECT_TRUE(FontToCss(font, Qt::black).contains(u"text-decoration: line-through;"_qs));
    QFont odd(u"A\";<b>"_qs, 9);
    // The odd family is HTML-escaped inside the style attribute, so its quote cannot close it.
    EXPECT_EQ(WrapWithFontDiv(u"<i>x</i>"_qs, odd, Qt::white),
              u"<div style=\"font-family:A&quot;;&lt;b&gt;;font-size:9pt;color:#FFFFFF\"><i>x</i></div>"_qs);
}

class ChatConversion : public chattest::ChatFixture {};

// Links and emoticons are found in text, before it becomes markup: text can
// never turn into an attribute or an element.
TEST_F(ChatConversion, PassesRunOnTextNodes)
{
    TEmotionManager emotions;
    // Two codes with pictures under the program's Emotions folder.
    emotions.LoadText(u":)=smile.png\n<3=heart.png"_qs, programFile(u"Emotions/"_qs));
    // The hostile www address and both codes go through PlainBodyToHtml and then
    // ConvertForDisplay, which is the path a plain message takes.
    const QString out = ConvertForDisplay(PlainBodyToHtml(u"www.\"/autofocus/onfocus=\"alert(1)\".com :) <3"_qs), false,
                                          &emotions);
    const THtmlNodeList nodes = ParseHtmlFragment(out);
    int images = 0;
    for (const auto& node : nodes) {
        if (node->IsElement("img"))
            ++images;
        // Every element may carry only src, href or target.
        if (node->Kind == THtmlNode::TKind::Element) {
            for (const auto& [name, value] : node->Attributes)
                EXPECT_TRUE(name == u"src" || name == u"href" || name == u"target") << name.toStdString();
        }
    }
    // Both codes became pictures, so "<3" still matched after PlainBodyToHtml escaped it to
    // "&lt;3".
    EXPECT_EQ(images, 2);
    EXPECT_FALSE(out.contains(u"autofocus=\""_qs));
}
