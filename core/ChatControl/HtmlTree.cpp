/*
 * Turns HTML text into a tree of THtmlNode objects through the gumbo parser, and writes such trees
 * back as HTML. Before parsing, input is cut to MaxChars and screened by a linear scan for too
 * many start tags or too much formatting-element work; input that fails becomes one text node.
 * NULs and numeric references beyond U+10FFFF are then replaced. The gumbo tree is copied
 * iteratively with a depth cap. Nodes own their children through unique pointers, and Append sets
 * each child's Parent.
 */
#include "ChatControl/HtmlTree.h"

#include <gumbo.h>

#include <QByteArray>

#include <array>

namespace zeph {

namespace {

constexpr char16_t kNbsp = 0x00A0;

// Known tags use gumbo's normalized name. For other tags the name comes from the source text, SVG
// names get their case fixed, and the rest are lower-cased, so "<MyTag>" gives "mytag".
QString tagNameOf(const GumboElement& element)
{
    if (element.tag != GUMBO_TAG_UNKNOWN)
        return QString::fromLatin1(gumbo_normalized_tagname(element.tag));
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
        if (const char* svg = gumbo_normalize_svg_tagname(&piece))
            return QString::fromLatin1(svg);
    }
    return QString::fromUtf8(piece.data, qsizetype(piece.length)).toLower();
}

// Any node kind not listed gives null, which convertChildren skips.
THtmlNodePtr convertLeaf(const GumboNode& node)
{
    auto out = std::make_unique<THtmlNode>();
    switch (node.type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
        out->Kind = THtmlNode::TKind::Text;
        out->Text = QString::fromUtf8(node.v.text.text);
        return out;
    case GUMBO_NODE_COMMENT:
        out->Kind = THtmlNode::TKind::Comment;
        out->Text = QString::fromUtf8(node.v.text.text);
        return out;
    default:
        return nullptr;
    }
}

// Copies the name and attributes only; attribute names are lower-cased, values kept as written.
THtmlNodePtr convertElementShell(const GumboElement& element)
{
    auto out = THtmlNode::Element(tagNameOf(element));
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        out->Attributes.emplace_back(QString::fromUtf8(attribute->name).toLower(),
                                     QString::fromUtf8(attribute->value));
    }
    return out;
}

// Converts the children of `source` into `target`, without recursion: an
// element nested deeper than `maxDepth` (counted from `target`) keeps its
// children but not itself.
void convertChildren(const GumboNode& source, THtmlNode& target, int maxDepth)
{
    struct TStep {
        const GumboNode* node;
        THtmlNode* parent;
        int depth;
    };
    std::vector<TStep> stack;
    const auto pushChildren = [&stack](const GumboVector& children, THtmlNode* parent, int depth) {
        for (unsigned i = children.length; i > 0; --i)
            stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), parent, depth});
    };
    // Children are pushed in reverse so the first child is popped first, which keeps document
    // order; direct children of `target` have depth 1.
    pushChildren(source.v.element.children, &target, 1);
    while (!stack.empty()) {
        const TStep step = stack.back();
        stack.pop_back();
        const GumboNode& node = *step.node;
        if (node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE) {
            // A too-deep element is replaced by its children, pushed under the same parent at the
            // same depth, so its descendants are flattened as well. With maxDepth 2,
            // "<b><i><u>x</u></i></b>" gives b and i, with the text "x" directly in i.
            if (step.depth > maxDepth) {
                pushChildren(node.v.element.children, step.parent, step.depth);
                continue;
            }
            THtmlNode* element = step.parent->Append(convertElementShell(node.v.element));
            pushChildren(node.v.element.children, element, step.depth + 1);
        } else if (THtmlNodePtr leaf = convertLeaf(node)) {
            step.parent->Append(std::move(leaf));
        }
    }
}

QString cutToLimit(const QString& html, int maxChars)
{
    if (html.size() <= maxChars)
        return html;
    qsizetype cut = maxChars;
    // A high surrogate as the last kept unit is dropped too: with maxChars 5 and a pair at indexes
    // 4 and 5, only 4 units remain.
    if (cut > 0 && QChar::isHighSurrogate(html.at(cut - 1).unicode()))
        --cut;
    return html.left(cut);
}

// `bytes` keeps the UTF-8 input alive as long as `output`, whose original tag text tagNameOf
// reads; the destructor frees the output with the same options, and copying is deleted so that
// happens once.
struct TGumboParse {
    GumboOptions options = kGumboDefaultOptions;
    GumboOutput* output = nullptr;
    QByteArray bytes;

    TGumboParse(const QString& html, bool fragment)
    {
        // Recording parse errors costs time and memory that grow with the
        // nesting of broken markup; nothing here reads them.
        options.max_errors = 0;
        if (fragment)
            options.fragment_context = GUMBO_TAG_DIV;
        bytes = NeutraliseReferences(html).toUtf8();
        output = gumbo_parse_with_options(&options, bytes.constData(), size_t(bytes.size()));
    }
    ~TGumboParse()
    {
        if (output)
            gumbo_destroy_output(&options, output);
    }
    TGumboParse(const TGumboParse&) = delete;
    TGumboParse& operator=(const TGumboParse&) = delete;
};

// Text directly under these elements is written unescaped by SerializeHtml.
bool isRawTextElement(QStringView name)
{
    static const char16_t* const kRaw[] = {u"style", u"script", u"xmp", u"iframe", u"noembed", u"noframes",
                                           u"plaintext"};
    for (const char16_t* raw : kRaw) {
        if (name == QStringView(raw))
            return true;
    }
    return false;
}

// '&', '<', '>' and no-break spaces become entities everywhere, '"' only in attribute values,
// which the serializer always wraps in double quotes.
void appendEscaped(QString& out, QStringView text, bool attribute)
{
    out.reserve(out.size() + text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case kNbsp: out += u"&nbsp;"; break;
        case u'"':
            if (attribute)
                out += u"&quot;";
            else
                out += c;
            break;
        default: out += c;
        }
    }
}

}  // namespace

THtmlNodePtr THtmlNode::Element(const QString& name)
{
    auto node = std::make_unique<THtmlNode>();
    node->Kind = TKind::Element;
    node->Name = name;
    return node;
}

THtmlNodePtr THtmlNode::TextNode(const QString& text)
{
    auto node = std::make_unique<THtmlNode>();
    node->Kind = TKind::Text;
    node->Text = text;
    return node;
}

bool THtmlNode::IsElement(const char* name) const
{
    return Kind == TKind::Element && Name == QLatin1String(name);
}

// Returns the first match, or an empty string both when the attribute is missing and when it is
// empty; HasAttribute tells these apart.
QString THtmlNode::Attribute(const QString& name) const
{
    for (const auto& [key, value] : Attributes) {
        if (key == name)
            return value;
    }
    return QString();
}

bool THtmlNode::HasAttribute(const QString& name) const
{
    for (const auto& attribute : Attributes) {
        if (attribute.first == name)
            return true;
    }
    return false;
}

// Replaces the first attribute of that name in place, keeping its position, or appends a new one
// at the end.
void THtmlNode::SetAttribute(const QString& name, const QString& value)
{
    for (auto& attribute : Attributes) {
        if (attribute.first == name) {
            attribute.second = value;
            return;
        }
    }
    Attributes.emplace_back(name, value);
}

void THtmlNode::RemoveAttribute(const QString& name)
{
    // Removes every attribute of that name, duplicates included.
    std::erase_if(Attributes, [&name](const auto& attribute) { return attribute.first == name; });
}

// Takes ownership of `child`; the returned pointer stays valid while the child is held in
// Children.
THtmlNode* THtmlNode::Append(THtmlNodePtr child)
{
    child->Parent = this;
    Children.push_back(std::move(child));
    return Children.back().get();
}

// Deep copy by recursion, so the stack grows with the tree's depth.
THtmlNodePtr THtmlNode::Clone() const
{
    auto copy = std::make_unique<THtmlNode>();
    copy->Kind = Kind;
    copy->Name = Name;
    copy->Attributes = Attributes;
    copy->Text = Text;
    for (const auto& child : Children)
        copy->Append(child->Clone());
    return copy;
}

// Index of a formatting element's name, or -1.
static int formattingIndex(QStringView name)
{
    // The 14 names map one to one onto the counters in WithinMarkupLimits; case is ignored because
    // the scan reads raw text.
    static const char16_t* const kFormatting[] = {u"a",    u"b", u"big",   u"code",   u"em",     u"font", u"i",
                                                  u"nobr", u"s", u"small", u"strike", u"strong", u"tt",   u"u"};
    for (int i = 0; i < int(std::size(kFormatting)); ++i) {
        if (name.compare(QStringView(kFormatting[i]), Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// Elements that bound the scope in which an end tag closes a formatting
// element; past one of them an end tag may leave it open.
static bool isScopeBoundary(QStringView name)
{
    for (const char16_t* boundary : {u"applet", u"caption", u"html", u"table", u"td", u"th", u"marquee", u"object",
                                     u"template", u"svg", u"math"}) {
        if (name.compare(QStringView(boundary), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

static bool isFlatElement(QStringView name)
{
    return name.compare(u"br", Qt::CaseInsensitive) == 0 || name.compare(u"img", Qt::CaseInsensitive) == 0;
}

// Estimates the parser's cost in one pass over the raw text. Each start tag other than br and img
// counts toward MaxStartTags, and every tag adds the number of formatting elements still open to
// `work`. For "<b><i>x</b>y" the work goes 0, then 1, then 1 + 2 = 3, leaving one element open.
bool WithinMarkupLimits(QStringView html, const THtmlLimits& limits)
{
    const auto isLetter = [](char16_t c) { return (c | 0x20) >= u'a' && (c | 0x20) <= u'z'; };
    int startTags = 0;
    // Formatting elements still open, per name, and the elements the parser
    // may have to reopen: every tag can close the open ones, and each of
    // them is reopened once after that.
    std::array<qint64, 14> open{};
    qint64 openTotal = 0;
    qint64 work = 0;
    bool endTagsTrusted = true;
    const qsizetype n = html.size();
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (html[i] != u'<')
            continue;
        const bool endTag = html[i + 1] == u'/';
        const qsizetype nameStart = i + (endTag ? 2 : 1);
        if (nameStart >= n || !isLetter(html[nameStart].unicode()))
            continue;
        // The tag name ends where the parser ends it: white space, "/" or ">".
        qsizetype end = nameStart;
        // Names are read only up to nine characters, which covers every name compared here.
        while (end < n && end - nameStart <= 8 && !QChar::isSpace(html[end].unicode()) && html[end] != u'/' &&
               html[end] != u'>')
            ++end;
        const QStringView name = html.mid(nameStart, end - nameStart);
        // Line breaks and pictures neither nest nor close anything, and cost
        // the parser the same wherever they stand: a long text with many
        // lines or emoticons stays markup.
        if (!endTag && isFlatElement(name))
            continue;
        if (!endTag && ++startTags > limits.MaxStartTags)
            return false;
        work += openTotal;
        if (work > limits.MaxFormattingWork)
            return false;
        // After any scope boundary opens, an end tag may not close what it names, so from then on
        // end tags stop lowering the open counts.
        if (!endTag && isScopeBoundary(name))
            endTagsTrusted = false;
        const int index = formattingIndex(name);
        if (index < 0)
            continue;
        if (!endTag) {
            ++open[size_t(index)];
            ++openTotal;
        } else if (endTagsTrusted && open[size_t(index)] > 0) {
            --open[size_t(index)];
            --openTotal;
        }
    }
    return true;
}

// Counts start tags other than br and img; '<' must be followed directly by a letter, so end tags,
// comments and doctypes are not counted.
int NestingStartTags(QStringView html)
{
    int count = 0;
    const qsizetype n = html.size();
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (html[i] != u'<' || !(((html[i + 1].unicode() | 0x20) >= u'a' && (html[i + 1].unicode() | 0x20) <= u'z')))
            continue;
        qsizetype end = i + 1;
        while (end < n && end - i <= 8 && !QChar::isSpace(html[end].unicode()) && html[end] != u'/' && html[end] != u'>')
            ++end;
        if (!isFlatElement(html.mid(i + 1, end - i - 1)))
            ++count;
    }
    return count;
}

// Copies the text, turning each NUL into U+FFFD and each numeric reference above U+10FFFF into
// "&#xFFFD". The digits are consumed and a following ";" is copied as plain text, so "&#x110000;"
// becomes "&#xFFFD;".
QString NeutraliseReferences(QStringView html)
{
    QString out;
    out.reserve(html.size());
    qsizetype i = 0;
    const qsizetype n = html.size();
    while (i < n) {
        const QChar c = html[i];
        if (c.unicode() == 0) {
            out += QChar(QChar::ReplacementCharacter);
            ++i;
            continue;
        }
        if (c != u'&' || i + 1 >= n || html[i + 1] != u'#') {
            out += c;
            ++i;
            continue;
        }
        qsizetype j = i + 2;
        const bool hex = j < n && (html[j] == u'x' || html[j] == u'X');
        if (hex)
            ++j;
        const qsizetype digitsStart = j;
        quint32 value = 0;
        while (j < n) {
            const char16_t d = html[j].unicode();
            int digit = -1;
            if (d >= u'0' && d <= u'9')
                digit = d - u'0';
            else if (hex && (d | 0x20) >= u'a' && (d | 0x20) <= u'f')
                digit = (d | 0x20) - u'a' + 10;
            if (digit < 0)
                break;
            // Saturate: only "beyond U+10FFFF" matters, not the exact value.
            value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + quint32(digit);
            ++j;
        }
        // Saturated values never exceed 0x10FFFF * 16 + 15, so nothing wraps; a reference with no
        // digits, or with a value in range, is copied unchanged.
        if (j == digitsStart || value <= 0x10FFFF) {
            out += html.mid(i, j - i);
        } else {
            out += u"&#xFFFD";
        }
        i = j;
    }
    return out;
}

THtmlNodeList ParseHtmlFragment(const QString& html, const THtmlLimits& limits)
{
    THtmlNodeList result;
    const QString input = cutToLimit(html, limits.MaxChars);
    if (input.isEmpty())
        return result;
    // Input over the markup limits comes back as one text node holding the whole cut input, which
    // the serializer escapes, so its markup shows as text.
    if (!WithinMarkupLimits(input, limits)) {
        result.push_back(THtmlNode::TextNode(input));
        return result;
    }
    TGumboParse parse(input, true);
    THtmlNode holder;
    holder.Kind = THtmlNode::TKind::Element;
    // The fragment's nodes are the children of the output root; they are moved out of the local
    // holder with Parent cleared.
    convertChildren(*parse.output->root, holder, limits.MaxDepth);
    for (auto& child : holder.Children) {
        child->Parent = nullptr;
        result.push_back(std::move(child));
    }
    return result;
}

// Always returns an html root. Over the limits it holds an empty head and a body with the input as
// text. Otherwise it takes the attributes and converted children of gumbo's html element. A
// non-null `doctype` receives a node with the doctype name only when the input had one.
THtmlNodePtr ParseHtmlDocument(const QString& html, THtmlNodePtr* doctype, const THtmlLimits& limits)
{
    const QString input = cutToLimit(html, limits.MaxChars);
    auto root = THtmlNode::Element(QStringLiteral("html"));
    if (!WithinMarkupLimits(input, limits)) {
        root->Append(THtmlNode::Element(QStringLiteral("head")));
        root->Append(THtmlNode::Element(QStringLiteral("body")))->Append(THtmlNode::TextNode(input));
        return root;
    }
    TGumboParse parse(input, false);
    const GumboNode& htmlNode = *parse.output->root;
    root->Attributes = convertElementShell(htmlNode.v.element)->Attributes;
    convertChildren(htmlNode, *root, limits.MaxDepth);
    const GumboDocument& document = parse.output->document->v.document;
    if (doctype && document.has_doctype) {
        auto node = std::make_unique<THtmlNode>();
        node->Kind = THtmlNode::TKind::Doctype;
        node->Name = QString::fromUtf8(document.name);
        *doctype = std::move(node);
    }
    return root;
}

// For these elements SerializeHtml writes only the start tag and ignores any children.
bool IsVoidElement(QStringView name)
{
    static const char16_t* const kVoid[] = {u"area", u"base", u"br", u"col", u"embed", u"hr", u"img",
                                            u"input", u"link", u"meta", u"param", u"source", u"track",
                                            u"wbr", u"basefont", u"bgsound", u"frame", u"keygen"};
    for (const char16_t* v : kVoid) {
        if (name == QStringView(v))
            return true;
    }
    return false;
}

QString HtmlEscape(QStringView text)
{
    QString out;
    appendEscaped(out, text, false);
    return out;
}

QString HtmlAttributeEscape(QStringView text)
{
    QString out;
    appendEscaped(out, text, true);
    return out;
}

void SerializeHtml(const THtmlNode& node, QString& out)
{
    switch (node.Kind) {
    case THtmlNode::TKind::Text:
        // Text under a raw-text element is written as it stands, because such content is not read
        // as entities; everywhere else it is escaped.
        if (node.Parent && node.Parent->Kind == THtmlNode::TKind::Element && isRawTextElement(node.Parent->Name))
            out += node.Text;
        else
            appendEscaped(out, node.Text, false);
        return;
    case THtmlNode::TKind::Comment:
        out += u"<!--";
        out += node.Text;
        out += u"-->";
        return;
    case THtmlNode::TKind::Doctype:
        out += u"<!DOCTYPE ";
        out += node.Name;
        out += u'>';
        return;
    case THtmlNode::TKind::Element:
        break;
    }
    out += u'<';
    out += node.Name;
    for (const auto& [name, value] : node.Attributes) {
        out += u' ';
        out += name;
        out += u"=\"";
        appendEscaped(out, value, true);
        out += u'"';
    }
    out += u'>';
    if (IsVoidElement(node.Name))
        return;
    for (const auto& child : node.Children)
        SerializeHtml(*child, out);
    out += u"</";
    out += node.Name;
    out += u'>';
}

QString SerializeHtml(const THtmlNode& node)
{
    QString out;
    SerializeHtml(node, out);
    return out;
}

QString SerializeHtml(const THtmlNodeList& nodes)
{
    QString out;
    for (const auto& node : nodes)
        SerializeHtml(*node, out);
    return out;
}

// Walks depth-first in document order, `root` included, and appends every element whose id equals
// `id`; an element with several matching id attributes is added once.
void FindElementsById(THtmlNode& root, const QString& id, std::vector<THtmlNode*>& found)
{
    std::vector<THtmlNode*> stack{&root};
    while (!stack.empty()) {
        THtmlNode* node = stack.back();
        stack.pop_back();
        if (node->Kind != THtmlNode::TKind::Element)
            continue;
        for (const auto& [name, value] : node->Attributes) {
            if (name == u"id" && value == id) {
                found.push_back(node);
                break;
            }
        }
        for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it)
            stack.push_back(it->get());
    }
}

// Same walk, returning the first element, `root` included, whose name equals `name` exactly, or
// null.
THtmlNode* FindFirstElement(THtmlNode& root, const char* name)
{
    std::vector<THtmlNode*> stack{&root};
    while (!stack.empty()) {
        THtmlNode* node = stack.back();
        stack.pop_back();
        if (node->IsElement(name))
            return node;
        for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it)
            stack.push_back(it->get());
    }
    return nullptr;
}

}  // namespace zeph
