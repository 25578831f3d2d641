#include "ChatControl/HtmlTree.h"

#include <gtest/gtest.h>

using namespace zeph;

namespace {

QString roundTrip(const QString& html, const THtmlLimits& limits = {})
{
    return SerializeHtml(ParseHtmlFragment(html, limits));
}

}  // namespace

TEST(HtmlTree, FragmentsSerializeAsBrowsersWriteThem)
{
    const struct {
        const char16_t* input;
        const char16_t* expected;
    } cases[] = {
        {u"plain", u"plain"},
        {u"<B>bold</b> & <i>x", u"<b>bold</b> &amp; <i>x</i>"},
        {u"a<br>b<br/>c<img src=x>", u"a<br>b<br>c<img src=\"x\">"},
        {u"<p title='a\"b<c>'>t</p>", u"<p title=\"a&quot;b&lt;c&gt;\">t</p>"},
        {u"1&nbsp;2", u"1&nbsp;2"},
        {u"<!-- note -->x", u"<!-- note -->x"},
        {u"<style>a>b{}</style>", u"<style>a>b{}</style>"},
        {u"jav&#x09;ascript:", u"jav\tascript:"},
        {u"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(QString::fromUtf16(c.input)), QString::fromUtf16(c.expected)) << QString::fromUtf16(c.input).toStdString();
}

// The parser drops the rest of its text after a numeric reference beyond
// U+10FFFF; such references and NUL characters become U+FFFD first.
TEST(HtmlTree, ReferencesBeyondUnicodeKeepTheText)
{
    const QString replacement(QChar(0xFFFD));
    EXPECT_EQ(roundTrip(u"d&#x80000000;e&#99999999999999;f"_qs), u"d"_qs + replacement + u"e"_qs + replacement + u"f"_qs);
    EXPECT_EQ(roundTrip(u"a&#x10FFFF;b"_qs), u"a"_qs + QString::fromUcs4(U"\U0010FFFF") + u"b"_qs);
    EXPECT_EQ(roundTrip(QStringLiteral("a") + QChar(0) + QStringLiteral("b")), u"a"_qs + replacement + u"b"_qs);
    EXPECT_EQ(NeutraliseReferences(u"&#;&#x;&#12"), u"&#;&#x;&#12"_qs);
}

TEST(HtmlTree, LimitsAreCheckedBeforeParsing)
{
    THtmlLimits limits;
    limits.MaxStartTags = 10;
    limits.MaxChars = 1000;
    limits.MaxDepth = 3;
    // Too many tags: the input stays text.
    const QString many = u"<b>"_qs.repeated(11);
    EXPECT_EQ(roundTrip(many, limits), u"&lt;b&gt;"_qs.repeated(11));
    // Too deep: inner wrappers go, text stays.
    EXPECT_EQ(roundTrip(u"<i><b><u><s>deep</s></u></b></i>"_qs, limits), u"<i><b><u>deep</u></b></i>"_qs);
    // Too long: cut, never inside a surrogate pair.
    limits.MaxChars = 3;
    EXPECT_EQ(roundTrip(u"ab\U0001F600"_qs, limits), u"ab"_qs);
}

TEST(HtmlTree, DeepAndWideInputsParseQuickly)
{
    // Nesting that costs the parser quadratic time without limits.
    for (const char16_t* unit : {u"<div>", u"<svg><math>", u"<i><b><u><s><p>x", u"<table><tr><td>"}) {
        const QString input = QString::fromUtf16(unit).repeated(20000);
        const THtmlNodeList nodes = ParseHtmlFragment(input);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes.front()->Kind, THtmlNode::TKind::Text);
    }
    const QString nested = u"<div>"_qs.repeated(3000) + u"x"_qs;
    const QString out = roundTrip(nested);
    EXPECT_EQ(out.count(u"<div>"_qs), 64);
    EXPECT_TRUE(out.contains(u'x'));
}

// Formatting elements left open across blocks are reopened in every block:
// 27 KB of this made the parser build four million elements (1.5 GB, 30 s).
TEST(HtmlTree, ReopenedFormattingIsBounded)
{
    QString reopened = u"<p>"_qs;
    for (int i = 0; i < 2000; ++i)
        reopened += u"<b a=%1>"_qs.arg(i);
    reopened += u"<p>x"_qs.repeated(1990);
    const struct {
        QString input;
        bool withinLimits;
    } cases[] = {
        {reopened, false},
        // Ordinary rich messages stay markup.
        {u"<p><b>bold</b> <i>it</i> <a href='http://x.org'>x</a></p>"_qs.repeated(100), true},
        {u"<span style='color:red'>x</span><br>"_qs.repeated(1900), true},
        {u"<bold><iframe><small"_qs.repeated(100), true},
        // End tags the parser may ignore past a table cell close nothing.
        {u"<p><table><td>"_qs + u"<b a=1></b>"_qs.repeated(500) + u"</table><p>x"_qs.repeated(500), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WithinMarkupLimits(c.input, {}), c.withinLimits) << c.input.left(60).toStdString();
    const THtmlNodeList nodes = ParseHtmlFragment(reopened);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes.front()->Kind, THtmlNode::TKind::Text);
}

TEST(HtmlTree, DocumentsAndIds)
{
    THtmlNodePtr doctype;
    THtmlNodePtr root = ParseHtmlDocument(u"<!DOCTYPE html><title>t</title><p id=a>1</p><p id=a>2</p>"_qs, &doctype);
    ASSERT_TRUE(doctype);
    EXPECT_EQ(SerializeHtml(*doctype), u"<!DOCTYPE html>"_qs);
    EXPECT_EQ(SerializeHtml(*root),
              u"<html><head><title>t</title></head><body><p id=\"a\">1</p><p id=\"a\">2</p></body></html>"_qs);
    std::vector<THtmlNode*> found;
    FindElementsById(*root, u"a"_qs, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->Children.front()->Text, u"1"_qs);
    EXPECT_EQ(FindFirstElement(*root, "body")->Children.size(), 2u);
}
