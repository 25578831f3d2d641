/*
 * Checks the mirror of the chat page that the view keeps as an HTML tree. Load sets the frame
 * document, and Append parses each fragment into a wrapper block inside the body. SetInnerHtml and
 * ReplacePicture change elements by id, and OuterHtml serializes the whole tree so the tests can
 * compare it.
 */
#include "ChatControl/PageMirror.h"

#include <gtest/gtest.h>

using namespace zeph;

TEST(PageMirror, FollowsThePage)
{
    TPageMirror mirror;
    mirror.Load(u"<!DOCTYPE html><html><head><style>p>b{}</style></head><body><h1>t</h1></body></html>"_qs);
    // The first append opens a block, a div with "contain: content", so it returns true. The
    // appends after it land in that same block and return false.
    EXPECT_TRUE(mirror.Append(u"<p>one</p>"_qs));
    // The unclosed div is closed within its own fragment, so the labels appended next follow it as
    // siblings rather than inside it.
    EXPECT_FALSE(mirror.Append(u"<div>unclosed"_qs));
    EXPECT_FALSE(mirror.Append(u"<label id=\"msg_1\">old</label><label id=\"action_1\">a</label>"_qs));
    EXPECT_TRUE(mirror.SetInnerHtml(u"msg_1"_qs, u"new <b>text"_qs));
    EXPECT_FALSE(mirror.SetInnerHtml(u"msg_2"_qs, u"x"_qs));
    // The doctype given to Load does not appear in OuterHtml, and the markup SetInnerHtml parsed
    // has its own open <b> closed.
    EXPECT_EQ(mirror.OuterHtml(),
              u"<html><head><style>p>b{}</style></head><body><h1>t</h1><div style=\"contain: content\"><p>one</p>"
              u"<div>unclosed</div><label id=\"msg_1\">new <b>text</b></label><label id=\"action_1\">a</label>"
              u"</div></body></html>"_qs);
}

TEST(PageMirror, BlocksAndPictures)
{
    TPageMirror mirror;
    mirror.Load(QString());
    int blocks = 0;
    // A new block starts every kBlockSize appends, at appends 0, kBlockSize and 2 * kBlockSize, so
    // 2 * kBlockSize + 1 appends give three blocks.
    for (int i = 0; i < 2 * TPageMirror::kBlockSize + 1; ++i)
        blocks += mirror.Append(u"<img src=\"s.gif\" id=\"P.jpg\">"_qs) ? 1 : 0;
    EXPECT_EQ(blocks, 3);
    // ReplacePicture returns how many images matched the id. It drops the id, which is why a
    // second call finds 0 and the serialized tags carry no id.
    EXPECT_EQ(mirror.ReplacePicture(u"P.jpg"_qs, u"file:///x/P.jpg"_qs), 2 * TPageMirror::kBlockSize + 1);
    EXPECT_EQ(mirror.ReplacePicture(u"P.jpg"_qs, u"y"_qs), 0);
    EXPECT_EQ(mirror.OuterHtml().count(u"<img src=\"file:///x/P.jpg\">"_qs), 2 * TPageMirror::kBlockSize + 1);
    mirror.SetBodyAttribute(u"style"_qs, u"a"_qs);
    EXPECT_TRUE(mirror.OuterHtml().startsWith(u"<html><head></head><body style=\"a\"><div"_qs));
}

// The page's own well-formed markup is never held back as text, however much
// formatting stays open around it.
TEST(PageMirror, DeepFormattingStaysMarkup)
{
    TPageMirror mirror;
    mirror.Load(QString());
    const QString fragment = u"<b>"_qs.repeated(40) + u"<span>x</span>"_qs.repeated(3000) + u"</b>"_qs.repeated(40);
    mirror.Append(fragment);
    EXPECT_EQ(mirror.OuterHtml().count(u"<span>x</span>"_qs), 3000);
}
