// Text helpers of the conversation view: escaping typed text, cutting HTML
// into tags and text, link detection, the style of outgoing messages, and the
// conversion of a message's HTML into what the view shows.
#pragma once

#include "ChatControl/HtmlTree.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>

#include <vector>

namespace zeph {

class TEmotionManager;

// Escapes text typed by the user: "&", space, "<", ">" become entities, the
// vertical tab and CR become "<br>"; line feeds stay.
QString PlainTextToHtml(const QString& text);

// A plain message body as HTML: escaped, every kind of line break a "<br>",
// runs of spaces kept (the first space of a run stays breakable).
QString PlainBodyToHtml(const QString& body);

// Cuts HTML at "<" and ">" into tag and text tokens (a text token also when
// empty), in order.
void SplitHtml(const QString& html, QStringList& list);
bool IsHtmlTag(const QString& token);

struct TLinkMatch {
    enum class TKind { Web, Www, Mail };
    qsizetype Start = 0;
    qsizetype Length = 0;
    TKind Kind = TKind::Web;
};

// Web addresses ("http://", "https://", "ftp://" and "www."), and e-mail
// addresses, in one left-to-right pass whose cost is linear in the text. A
// "www." address ends at white space. With `htmlText` the text is the text of
// HTML, where "&nbsp;" counts as a space.
std::vector<TLinkMatch> FindLinks(QStringView text, bool htmlText);
// The target of a found link: the address, "http://" before a "www."
// address, "mailto:" before a mail address.
QString LinkTarget(QStringView linkText, TLinkMatch::TKind kind);

// Link detection on a text token of HTML. The href is escaped, so text can
// never become an attribute.
QString LinkifyText(const QString& text);

// The message's HTML as the view shows it: sanitized, with links detected in
// its text and, when `emotions` is given, emoticon codes shown as pictures;
// with `placeholders`, pictures with an id show the sending picture.
QString ConvertForDisplay(const QString& html, bool placeholders, const TEmotionManager* emotions);
// The same without emoticons.
QString ConvertMessageHtml(const QString& html, bool placeholders);

// "font-family:...;font-size:...pt;..." for the chat font and its colour.
QString FontToCss(const QFont& font, const QColor& color);
QString WrapWithFontDiv(const QString& html, const QFont& font, const QColor& color);

}  // namespace zeph
