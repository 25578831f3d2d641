/*
 * Keeps a parsed copy of the conversation document: Load replaces the whole tree, and each later
 * change parses the same HTML text the engine receives and applies it here, so OuterHtml matches
 * the page. Appended fragments go into div blocks under body. Load resets the current block so the
 * first Append after it opens a new one.
 */
#include "ChatControl/PageMirror.h"

#include <limits>

namespace zeph {

namespace {

// Page limits are wider than message limits: the page is ours, and grows
// with the conversation.
THtmlLimits pageLimits()
{
    THtmlLimits limits;
    limits.MaxChars = 64 * 1024 * 1024;
    limits.MaxStartTags = 64 * 1024 * 1024;
    limits.MaxDepth = 512;
    // What the page gets is well-formed: nothing left open to be reopened.
    limits.MaxFormattingWork = std::numeric_limits<qint64>::max();
    return limits;
}

}  // namespace

const QString TPageMirror::kBlockStyle = QStringLiteral("contain: content");

TPageMirror::TPageMirror() { Load(QString()); }

void TPageMirror::Load(const QString& documentHtml)
{
    root_ = ParseHtmlDocument(documentHtml, nullptr, pageLimits());
    // The old block belonged to the discarded tree; clearing it makes the next Append start a
    // fresh block.
    block_ = nullptr;
    blockFill_ = 0;
}

THtmlNode& TPageMirror::body()
{
    // A document without a body gets one appended to the root, so appends always have a parent.
    if (THtmlNode* found = FindFirstElement(*root_, "body"))
        return *found;
    return *root_->Append(THtmlNode::Element(QStringLiteral("body")));
}

void TPageMirror::SetBodyAttribute(const QString& name, const QString& value) { body().SetAttribute(name, value); }

bool TPageMirror::Append(const QString& fragmentHtml)
{
    // With kBlockSize 100, the 101st fragment since the block opened finds blockFill_ at 100,
    // opens a new div and leaves the count at 1. The returned flag tells the page script to open
    // its own div likewise.
    const bool newBlock = block_ == nullptr || blockFill_ >= kBlockSize;
    if (newBlock) {
        auto block = THtmlNode::Element(QStringLiteral("div"));
        block->SetAttribute(QStringLiteral("style"), kBlockStyle);
        block_ = body().Append(std::move(block));
        blockFill_ = 0;
    }
    for (auto& node : ParseHtmlFragment(fragmentHtml, pageLimits()))
        block_->Append(std::move(node));
    ++blockFill_;
    return newBlock;
}

bool TPageMirror::SetInnerHtml(const QString& id, const QString& html)
{
    std::vector<THtmlNode*> found;
    FindElementsById(*root_, id, found);
    if (found.empty())
        return false;
    THtmlNode* element = found.front();
    element->Children.clear();
    for (auto& node : ParseHtmlFragment(html, pageLimits()))
        element->Append(std::move(node));
    return true;
}

int TPageMirror::ReplacePicture(const QString& id, const QString& source)
{
    std::vector<THtmlNode*> found;
    FindElementsById(*root_, id, found);
    for (THtmlNode* element : found) {
        // Removing the id means a later call with the same name matches only elements added after
        // this one.
        element->RemoveAttribute(QStringLiteral("id"));
        if (element->Name == u"img")
            element->SetAttribute(QStringLiteral("src"), source);
    }
    return int(found.size());
}

QString TPageMirror::OuterHtml() const { return SerializeHtml(*root_); }

}  // namespace zeph
