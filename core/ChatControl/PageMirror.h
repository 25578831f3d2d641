// What the conversation page holds, kept on our side: the engine's document
// is only reachable asynchronously, but the chat log needs the page's HTML at
// once. Every change made to the page is made here too, from the same HTML
// text, parsed the way the engine parses it.
#pragma once

#include "ChatControl/HtmlTree.h"

#include <QString>

namespace zeph {

class TPageMirror {
public:
    // Messages are appended in blocks of this many; each block is a
    // container the engine can lay out on its own, so adding to a long
    // conversation costs no more than adding to a short one.
    static constexpr int kBlockSize = 100;
    static const QString kBlockStyle;

    TPageMirror();

    // A new page from a whole document (an empty text gives an empty page).
    void Load(const QString& documentHtml);
    void SetBodyAttribute(const QString& name, const QString& value);
    // Appends a fragment at the end of the current block. Returns true when
    // a new block had to be started for it.
    bool Append(const QString& fragmentHtml);
    // Sets the content of the first element with this id; false when none.
    bool SetInnerHtml(const QString& id, const QString& html);
    // For every element with this id, in order: removes the id and, for an
    // image, sets its source. Returns how many were found.
    int ReplacePicture(const QString& id, const QString& source);

    // The outer HTML of the root element.
    QString OuterHtml() const;
    THtmlNode& Root() { return *root_; }
    int BlockFill() const { return blockFill_; }

private:
    THtmlNode& body();

    THtmlNodePtr root_;
    THtmlNode* block_ = nullptr;
    int blockFill_ = 0;
};

}  // namespace zeph
