/*
 * Checks SanitizeHtml against a table of inputs with exact expected output and against the shared
 * injection corpus. It also checks placeholders for pictures still being sent, the rules for
 * allowed picture folders and the size limit on inline data pictures. folders() gives three
 * absolute picture folders, and sanitize applies them. The corpus test parses each result again
 * and walks the tree with collectNames to test every element and attribute name.
 */
#include "ChatControl/HtmlSanitizer.h"

#include "ChatControl/ChatFolders.h"
#include "ChatFixture.h"

#include <gtest/gtest.h>

using namespace zeph;

namespace {

// Three absolute folders, each ending in "/", from which pictures may load.
TSanitizerOptions folders()
{
    TSanitizerOptions options;
    options.PictureFolders = {u"/opt/zeph/Emotions/"_qs, u"/opt/zeph/Images/"_qs, u"/home/u/Zeph/Images/"_qs};
    return options;
}

QString sanitize(const QString& html) { return SanitizeHtml(html, folders()); }

// Every element and attribute name left after sanitizing, parsed again.
void collectNames(const THtmlNode& node, QStringList& elements, QStringList& attributes)
{
    if (node.Kind == THtmlNode::TKind::Element) {
        elements += node.Name;
        for (const auto& attribute : node.Attributes)
            attributes += node.Name + u'@' + attribute.first;
    }
    for (const auto& child : node.Children)
        collectNames(*child, elements, attributes);
}

}  // namespace

TEST(HtmlSanitizer, CorpusGivesExpectedOutput)
{
    const struct {
        const char16_t* input;
        const char16_t* expected;
    } cases[] = {
        // Formatting stays.
        {u"<b>bold</b> <I>it</I> <u>u</u><br><font color=\"#FF0000\" face=\"Arial\" size=\"+1\">f</font>",
         u"<b>bold</b> <i>it</i> <u>u</u><br><font color=\"#FF0000\" face=\"Arial\" size=\"+1\">f</font>"},
        {u"<div style=\"font-family:Arial;font-size:10pt;font-weight:bold;color:#112233\">x</div>",
         u"<div style=\"font-family:Arial;font-size:10pt;font-weight:bold;color:#112233\">x</div>"},
        // Scripts, styles, frames, objects, forms, svg, math, meta, base: gone with their content.
        {u"a<script>alert(1)</script>b", u"ab"},
        {u"<style>body{display:none}</style>t", u"t"},
        {u"<iframe src=\"http://x\">in</iframe><frameset><frame></frameset>t", u"t"},
        {u"<object data=x><param name=a></object><embed src=x>t", u"t"},
        {u"<svg onload=alert(1)><circle/></svg><math><mi>x</mi></math>t", u"t"},
        {u"<meta http-equiv=refresh content=0><base href=\"http://evil/\"><link rel=stylesheet href=x>t", u"t"},
        {u"<form action=x>in <input value=v><button>b</button><textarea>ta</textarea></form>", u"in "},
        // Event handlers and unknown attributes go; the element stays.
        {u"<b onclick=\"alert(1)\" onmouseover=x class=c id=i>t</b>", u"<b>t</b>"},
        {u"<img src=\"/opt/zeph/Emotions/smile.png\" onerror=\"alert(1)\">",
         u"<img src=\"file:///opt/zeph/Emotions/smile.png\">"},
        // Unknown elements give way to their text.
        {u"<blink>x</blink><marquee onstart=a>y</marquee><h1>z</h1><table><tr><td>c</td></tr></table>",
         u"xyzc"},
        // Links: allowed schemes only; scheme read after dropping blanks and control characters.
        {u"<a href=\"http://example.com/a?b=1&amp;c=2\" target=\"_blank\">w</a>",
         u"<a href=\"http://example.com/a?b=1&amp;c=2\" target=\"_blank\">w</a>"},
        {u"<a href=\"mailto:a@b.c\">m</a> <a href=\"xmpp:a@b.c\">x</a> <a href=\"ftp://f.org\">f</a>",
         u"<a href=\"mailto:a@b.c\">m</a> <a href=\"xmpp:a@b.c\">x</a> <a href=\"ftp://f.org\">f</a>"},
        {u"<a href=\"javascript:alert(1)\">j</a>", u"j"},
        {u"<a href=\"jav&#x09;ascript:alert(1)\">t</a>", u"t"},
        {u"<a href=\" &#1;JaVaScRiPt:alert(1)\">c</a>", u"c"},
        {u"<a href=\"data:text/html,x\">d</a><a href=\"vbscript:x\">v</a><a href=\"file:///etc\">f</a>", u"dvf"},
        {u"<a href=\"/relative\">r</a><a href=\"//evil.com/x\">p</a>", u"rp"},
        {u"<a href=\"ht\ntp://x.org\" target=\"_top\">n</a>", u"<a href=\"http://x.org\">n</a>"},
        {u"<a href=\"http://a.org\"><a href=\"http://b.org\">inner</a></a>",
         u"<a href=\"http://a.org\"></a><a href=\"http://b.org\">inner</a>"},
        // Pictures: our folders or small inline pictures only.
        {u"<img src=\"http://127.0.0.1/x.png\"><img src=\"file:///etc/passwd\"><img src=\"x.png\">", u""},
        {u"<img src=\"/opt/zeph/Images/../../../etc/passwd\"><img src=\"file:///opt/zeph/Images/%2e%2e/x.png\">",
         u""},
        {u"<img src=\"/home/u/Zeph/Images/ABC.jpg\" id=\"ABC.jpg\" alt=\"a\" width=\"20\">",
         u"<img src=\"file:///home/u/Zeph/Images/ABC.jpg\" id=\"ABC.jpg\" alt=\"a\" width=\"20\">"},
        {u"<img src=\"data:image/png;base64,iVBORw0KGgo=\">", u"<img src=\"data:image/png;base64,iVBORw0KGgo=\">"},
        {u"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\"><img src=\"data:image/png,<svg>\">", u""},
        {u"<img src=\"/opt/zeph/Images/a.png\" id=\"msg_3\"><img src=\"/opt/zeph/Images/a.png\" id=\"a b\">",
         u"<img src=\"file:///opt/zeph/Images/a.png\"><img src=\"file:///opt/zeph/Images/a.png\">"},
        // Styles: font, colour, decoration, margin with plain values.
        {u"<span style=\"color:red;background:url(http://x/y.png);font-size:12px\">s</span>",
         u"<span style=\"color:red;font-size:12px\">s</span>"},
        {u"<span style=\"col/**/or:red;behavior:url(x);margin-top:-500px;margin:4px;width:expression(alert(1))\">s</span>",
         u"<span style=\"margin:4px\">s</span>"},
        {u"<span style=\"color:\\72 ed;font-family:'Noto Sans', serif\">s</span>",
         u"<span style=\"font-family:'Noto Sans', serif\">s</span>"},
        {u"<p style=\"position:fixed;top:0\">p</p>", u"<p>p</p>"},
        // Known mutation tricks: the output parses to the same allowed tree.
        {u"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">", u""},
        {u"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", u""},
        {u"<xmp><img src=x onerror=alert(1)></xmp>", u""},
        {u"<template><b>t</b></template>k", u"k"},
        // Text that looks like markup stays text.
        {u"1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\"", u"1 &lt; 2 &amp;&amp; 3 &gt; 2 \"q\""},
    };
    for (const auto& c : cases) {
        const QString input = QString::fromUtf16(c.input);
        EXPECT_EQ(sanitize(input), QString::fromUtf16(c.expected)) << input.toStdString();
    }
}

// Whatever the input, the output parsed again holds only allowed names, and
// sanitizing it again changes nothing that matters.
TEST(HtmlSanitizer, OutputReparsesToAllowedNamesOnly)
{
    const QString corpus = QString::fromUtf8(chattest::ReadFile(chattest::TestData(u"injection-corpus.html"_qs)));
    ASSERT_FALSE(corpus.isEmpty());
    for (const QString& entry : corpus.split(u"\n====\n"_qs)) {
        const QString once = sanitize(entry);
        QStringList elements, attributes;
        for (const auto& node : ParseHtmlFragment(once))
            collectNames(*node, elements, attributes);
        for (const QString& name : elements)
            EXPECT_TRUE(IsAllowedElementName(name)) << name.toStdString() << " from " << entry.toStdString();
        for (const QString& attribute : attributes) {
            const QString element = attribute.section(u'@', 0, 0), name = attribute.section(u'@', 1);
            EXPECT_TRUE(IsAllowedAttribute(element, name)) << attribute.toStdString();
        }
        // No form of "javascript" may be left anywhere in the output.
        EXPECT_FALSE(once.contains(u"javascript"_qs, Qt::CaseInsensitive)) << once.toStdString();
        // Sanitizing is idempotent: a second pass gives the same text.
        EXPECT_EQ(sanitize(once), once) << entry.toStdString();
    }
}

TEST(HtmlSanitizer, PlaceholdersStandForPicturesOnTheirWay)
{
    TSanitizerOptions options = folders();
    // With placeholders on, an img whose id is a file name keeps alt and id, while its src is
    // replaced by PlaceholderSource and moved to the front.
    options.Placeholders = true;
    options.PlaceholderSource = u"file:///opt/zeph/Images/sendingBmp.gif"_qs;
    EXPECT_EQ(SanitizeHtml(u"<img alt=\"a\" src=\"C:\\Pictures\\5F2A.jpg\" id=\"5F2A.jpg\">"_qs, options),
              u"<img src=\"file:///opt/zeph/Images/sendingBmp.gif\" alt=\"a\" id=\"5F2A.jpg\">"_qs);
    // Without an id the picture is judged as it is; an id naming our own
    // elements is no placeholder.
    EXPECT_EQ(SanitizeHtml(u"<img src=\"http://x/y.png\">"_qs, options), QString());
    // "action_4" is not taken as a file-name id, so the picture is judged as usual and dropped.
    EXPECT_EQ(SanitizeHtml(u"<img src=\"x\" id=\"action_4\">"_qs, options), QString());
}

TEST(HtmlSanitizer, PictureFoldersComeFromTheProgramAndTheUser)
{
    // SetProgramFolder changes shared state: its Emotions folder is allowed from here on, and the
    // end of the test resets it.
    zeph::SetProgramFolder(u"/opt/zeph"_qs);
    AllowPictureFolder(u"/home/u/Zeph/Images"_qs);
    // A relative folder is not added.
    AllowPictureFolder(u"relative/Images"_qs);  // ignored
    EXPECT_TRUE(IsAllowedPicturePath(u"/opt/zeph/Emotions/smile.png"_qs));
    EXPECT_TRUE(IsAllowedPicturePath(u"/home/u/Zeph/Images/x.jpg"_qs));
    // Parent steps are refused even when the path starts inside an allowed folder.
    EXPECT_FALSE(IsAllowedPicturePath(u"/opt/zeph/Emotions/../zeph.ini"_qs));
    // The folder itself, without a file name, is not a picture path.
    EXPECT_FALSE(IsAllowedPicturePath(u"/opt/zeph/Emotions"_qs));
    EXPECT_FALSE(IsAllowedPicturePath(u"relative/Images/x.jpg"_qs));
    // With no options given, the allowed folders set above apply, and the space and "#" become %20
    // and %23 in the URL.
    EXPECT_EQ(SanitizeHtml(u"<img src=\"/home/u/Zeph/Images/x y#1.jpg\">"_qs),
              u"<img src=\"file:///home/u/Zeph/Images/x%20y%231.jpg\">"_qs);
    // EXPECT failures do not stop the test, so this reset always runs.
    zeph::SetProgramFolder(QString());
}

TEST(HtmlSanitizer, InlinePicturesAreSmall)
{
    const QString head = u"data:image/gif;base64,"_qs;
    // The limit lies between 64 KiB and 90 KiB of payload: the small source comes back unchanged
    // and the big one comes back empty.
    const QString small = head + QString(u'A').repeated(64 * 1024);
    const QString big = head + QString(u'A').repeated(90 * 1024);
    EXPECT_EQ(AllowedPictureSource(small, {}), small);
    EXPECT_EQ(AllowedPictureSource(big, {}), QString());
}
