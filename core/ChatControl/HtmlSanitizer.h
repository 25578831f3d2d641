// The one allow-list every message body passes before it reaches the view:
// formatting elements, links with web, mail and Jabber addresses, pictures
// from our own folders or small inline data, restricted styles. Everything
// else is dropped; the text of unknown elements is kept.
#pragma once

#include "ChatControl/HtmlTree.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace zeph {

struct TSanitizerOptions {
    // Pictures only from these folders (absolute, ending in "/"); empty means
    // the folders of AllowedPictureFolders().
    QStringList PictureFolders;
    // Pictures with an "id" are ones still on their way from the peer: they
    // show this picture (a file URL) until the transfer ends.
    bool Placeholders = false;
    QString PlaceholderSource;
    // Expands one text node (link detection, emoticons). `insideLink` is set
    // for text inside an allowed link, which must not get links of its own.
    std::function<void(const QString& text, bool insideLink, THtmlNodeList& out)> TextHook;
    THtmlLimits Limits;
};

THtmlNodeList SanitizeHtmlNodes(const QString& html, const TSanitizerOptions& options = {});
QString SanitizeHtml(const QString& html, const TSanitizerOptions& options = {});

// The pieces of the allow-list, for the tests and the fuzz target.
bool IsAllowedElementName(QStringView name);
bool IsAllowedAttribute(QStringView element, QStringView attribute);
// A link target with an allowed scheme, with control characters and blanks
// removed; empty when not allowed.
QString AllowedLinkTarget(const QString& href);
// A picture source inside the folders, as a file URL, or a small inline
// PNG/GIF/JPEG; empty when not allowed.
QString AllowedPictureSource(const QString& src, const QStringList& folders);
// "prop:value;..." with the allowed properties and plain values only.
QString FilterStyle(const QString& style);
// Picture ids name a picture file; the view's own ids ("msg_", "action_") are
// not available to peers.
bool IsAllowedPictureId(const QString& id);

}  // namespace zeph
