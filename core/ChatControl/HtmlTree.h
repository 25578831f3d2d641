// A small HTML node tree: what the sanitizer builds, what the page mirror
// keeps, and one serializer for both, so that the text handed to the engine
// and the text kept for the chat log are the same bytes.
#pragma once

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace zeph {

struct THtmlNode;
using THtmlNodePtr = std::unique_ptr<THtmlNode>;
using THtmlNodeList = std::vector<THtmlNodePtr>;

struct THtmlNode {
    enum class TKind { Element, Text, Comment, Doctype };

    TKind Kind = TKind::Text;
    QString Name;                                      // lower-case tag name (elements), doctype name
    std::vector<std::pair<QString, QString>> Attributes;  // in source order
    QString Text;                                      // text and comment content
    THtmlNodeList Children;
    THtmlNode* Parent = nullptr;

    static THtmlNodePtr Element(const QString& name);
    static THtmlNodePtr TextNode(const QString& text);

    bool IsElement(const char* name) const;
    QString Attribute(const QString& name) const;
    bool HasAttribute(const QString& name) const;
    void SetAttribute(const QString& name, const QString& value);
    void RemoveAttribute(const QString& name);
    THtmlNode* Append(THtmlNodePtr child);
    THtmlNodePtr Clone() const;
};

// Limits on markup from outside. Parsing cost in the HTML parser grows with
// nesting, so the counts are checked before parsing.
struct THtmlLimits {
    int MaxChars = 256 * 1024;   // longer input is cut
    int MaxStartTags = 4000;     // more start tags (<br> and <img> aside): the input is not parsed as markup
    int MaxDepth = 64;           // deeper elements lose their wrapper, their text stays
    // Formatting elements (b, i, font, ...) left open, summed over the tags
    // that follow them: the parser reopens every open formatting element
    // after each block that closed them, so a few thousand of each would
    // build millions of elements.
    qint64 MaxFormattingWork = 128 * 1024;
};

// True when `html` is within the tag limits (a linear scan).
bool WithinMarkupLimits(QStringView html, const THtmlLimits& limits);

// The start tags that count against `THtmlLimits::MaxStartTags`.
int NestingStartTags(QStringView html);

// Numeric character references beyond U+10FFFF make the parser drop the rest
// of its text; they become U+FFFD here first. NUL characters, which would end
// the parser's C strings, become U+FFFD as well.
QString NeutraliseReferences(QStringView html);

// Parses a fragment as the content of a <div>. The input is cut to the
// limits; over the start-tag limit the whole input comes back as one text
// node. Element nesting deeper than the limit is flattened.
THtmlNodeList ParseHtmlFragment(const QString& html, const THtmlLimits& limits = {});

// Parses a whole document; the result is the <html> element (with an optional
// doctype node before it in `doctype`).
THtmlNodePtr ParseHtmlDocument(const QString& html, THtmlNodePtr* doctype = nullptr,
                               const THtmlLimits& limits = {});

// HTML serialization as browsers write outerHTML: void elements without end
// tags, raw-text elements unescaped, "&", "<", ">", U+00A0 escaped in text,
// "&", "\"", "<", ">", U+00A0 in attribute values.
void SerializeHtml(const THtmlNode& node, QString& out);
QString SerializeHtml(const THtmlNode& node);
QString SerializeHtml(const THtmlNodeList& nodes);

QString HtmlEscape(QStringView text);          // text content
QString HtmlAttributeEscape(QStringView text);  // double-quoted attribute values

bool IsVoidElement(QStringView name);

// Depth-first search; every element whose "id" equals `id`, in document order.
void FindElementsById(THtmlNode& root, const QString& id, std::vector<THtmlNode*>& found);
THtmlNode* FindFirstElement(THtmlNode& root, const char* name);

}  // namespace zeph
