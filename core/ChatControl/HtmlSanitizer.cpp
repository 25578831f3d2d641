/*
 * Cleans message HTML. It parses the text with ParseHtmlFragment, then lets TSanitizer build a new
 * tree from the parsed nodes, keeping only allowed elements and the attribute values their filters
 * return. Elements that carry code, media or controls are dropped with everything inside them.
 * Other unlisted elements, links without a usable href, and links nested in links are replaced by
 * their children. Text nodes go to the optional TextHook, which is told whether the text sits
 * inside a kept link. The result is returned as a node list or as serialized text.
 */
#include "ChatControl/HtmlSanitizer.h"

#include "ChatControl/ChatFolders.h"

#include <QDir>
#include <QUrl>

namespace zeph {

namespace {

// Limit on decoded inline picture bytes; the longest data URL accepted is derived from it as 65536
// * 4 / 3 + 32 = 87413 characters, which is the base64 growth plus room for the prefix.
constexpr qsizetype kMaxInlinePicture = 64 * 1024;
constexpr qsizetype kMaxLink = 4096;
constexpr qsizetype kMaxStyleValue = 128;

bool inList(QStringView name, std::initializer_list<const char16_t*> list)
{
    for (const char16_t* item : list) {
        if (name == QStringView(item))
            return true;
    }
    return false;
}

// Elements whose content is code, media or controls rather than text.
bool dropsContent(QStringView name)
{
    return inList(name, {u"script", u"style", u"template", u"iframe", u"frame", u"frameset", u"noframes",
                         u"noscript", u"noembed", u"object", u"embed", u"applet", u"param", u"svg", u"math",
                         u"head", u"title", u"meta", u"base", u"link", u"audio", u"video", u"source",
                         u"track", u"canvas", u"input", u"select", u"textarea", u"button", u"option",
                         u"optgroup", u"datalist", u"keygen", u"xmp", u"plaintext"});
}

// True only for a non-empty value of ASCII letters, digits and the characters in `extra`, so an
// empty value never passes; with extra "#", "#ff0000" passes while "rgb(1,2,3)" fails on the
// parentheses.
bool isPlain(QStringView value, QStringView extra)
{
    if (value.isEmpty())
        return false;
    for (QChar c : value) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                        extra.contains(c);
        if (!ok)
            return false;
    }
    return true;
}

// Removes every control character and blank, as browsers ignore them when
// they read a URL's scheme.
QString withoutControls(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        // Everything at or below U+0020, and DEL, goes, blanks inside the value included:
        // "java\tscript:x" becomes "javascript:x", so the scheme check sees the scheme a browser
        // would.
        if (c.unicode() > 0x20 && c.unicode() != 0x7F)
            out += c;
    }
    return out;
}

QString schemeOf(const QString& cleaned)
{
    for (qsizetype i = 0; i < cleaned.size(); ++i) {
        const QChar c = cleaned[i];
        if (c == u':')
            return i > 0 ? cleaned.left(i).toLower() : QString();
        if (c == u'/' || c == u'?' || c == u'#')
            return QString();
    }
    return QString();
}

// Returns the value to keep, or an empty string to drop the attribute, so an allowed attribute
// with an empty value (alt="") is dropped too; names not handled below are dropped even when
// IsAllowedAttribute accepts them.
QString filteredAttribute(QStringView element, const QString& name, const QString& value, const QStringList& folders)
{
    if (!IsAllowedAttribute(element, name))
        return QString();
    if (name == u"style")
        return FilterStyle(value);
    if (name == u"title" || name == u"alt")
        return value.left(1024);
    if (name == u"href")
        return AllowedLinkTarget(value);
    if (name == u"target")
        return value.trimmed().compare(u"_blank", Qt::CaseInsensitive) == 0 ? QStringLiteral("_blank") : QString();
    if (name == u"src")
        return AllowedPictureSource(value, folders);
    if (name == u"id")
        return IsAllowedPictureId(value) ? value : QString();
    if (name == u"width" || name == u"height")
        return isPlain(value, u"") && value.size() <= 4 ? value : QString();
    if (name == u"color")
        return isPlain(value, u"#") && value.size() <= 32 ? value : QString();
    if (name == u"face")
        return isPlain(value, u" ,'_-") && value.size() <= 64 ? value : QString();
    if (name == u"size")
        return isPlain(value, u"+-") && value.size() <= 3 ? value : QString();
    return QString();
}

class TSanitizer {
public:
    // Keeps a reference to `options`, which must outlive the sanitizer; the folder list is copied,
    // with AllowedPictureFolders() used when the options give none.
    explicit TSanitizer(const TSanitizerOptions& options)
        : options_(options), folders_(options.PictureFolders.isEmpty() ? AllowedPictureFolders()
                                                                       : options.PictureFolders)
    {
    }

    void Children(const THtmlNode& source, THtmlNode& target, bool insideLink)
    {
        for (const auto& child : source.Children)
            Node(*child, target, insideLink);
    }

    void Node(const THtmlNode& source, THtmlNode& target, bool insideLink)
    {
        switch (source.Kind) {
        case THtmlNode::TKind::Text:
            Text(source.Text, target, insideLink);
            return;
        case THtmlNode::TKind::Comment:
        case THtmlNode::TKind::Doctype:
            return;
        case THtmlNode::TKind::Element:
            break;
        }
        if (dropsContent(source.Name))
            return;
        // A link inside a link, or an element not on the list, gives way to
        // its content.
        if (!IsAllowedElementName(source.Name) || (insideLink && source.Name == u"a")) {
            Children(source, target, insideLink);
            return;
        }
        auto element = THtmlNode::Element(source.Name);
        for (const auto& [name, value] : source.Attributes) {
            // A repeated attribute name is only considered while no earlier occurrence has been
            // kept, so the first value that passes its filter wins.
            if (element->HasAttribute(name))
                continue;
            const QString kept = filteredAttribute(source.Name, name, value, folders_);
            if (!kept.isEmpty())
                element->Attributes.emplace_back(name, kept);
        }
        if (source.Name == u"img") {
            if (!Picture(source, *element))
                return;
            target.Append(std::move(element));
            return;
        }
        if (source.Name == u"a") {
            // Without an allowed href the link is unwrapped, and its text is not marked as inside
            // a link.
            if (!element->HasAttribute(QStringLiteral("href"))) {
                Children(source, target, insideLink);
                return;
            }
        }
        THtmlNode* added = target.Append(std::move(element));
        // Everything below a kept link is marked insideLink, which unwraps nested <a> elements and
        // is passed on to TextHook.
        Children(source, *added, insideLink || source.Name == u"a");
    }

private:
    void Text(const QString& text, THtmlNode& target, bool insideLink)
    {
        // The hook's output is appended as given and does not pass through the filters again.
        if (!options_.TextHook || text.trimmed().isEmpty()) {
            target.Append(THtmlNode::TextNode(text));
            return;
        }
        THtmlNodeList expanded;
        options_.TextHook(text, insideLink, expanded);
        for (auto& node : expanded)
            target.Append(std::move(node));
    }

    // Decides whether an <img> stays; placeholders replace the source of
    // pictures that are still being transferred.
    bool Picture(const THtmlNode& source, THtmlNode& element)
    {
        // `hasId` looks at the source, before filtering: with placeholders on, a picture whose id
        // IsAllowedPictureId rejects, such as "msg_1", is dropped rather than shown with its own
        // src.
        const bool hasId = source.HasAttribute(QStringLiteral("id"));
        if (options_.Placeholders && hasId) {
            if (!element.HasAttribute(QStringLiteral("id")) || options_.PlaceholderSource.isEmpty())
                return false;
            // SetAttribute replaces a kept src in place or appends one; the stable partition then
            // moves it first and leaves the other attributes in their order.
            element.SetAttribute(QStringLiteral("src"), options_.PlaceholderSource);
            // The placeholder goes first, as the view's swap expects.
            std::stable_partition(element.Attributes.begin(), element.Attributes.end(),
                                  [](const auto& a) { return a.first == u"src"; });
            return true;
        }
        return element.HasAttribute(QStringLiteral("src"));
    }

    const TSanitizerOptions& options_;
    const QStringList folders_;
};

}  // namespace

bool IsAllowedElementName(QStringView name)
{
    return inList(name, {u"a",   u"b",    u"big",    u"blockquote", u"br",     u"cite", u"code", u"dd",
                         u"del", u"div",  u"dl",     u"dt",         u"em",     u"font", u"i",    u"img",
                         u"ins", u"li",   u"ol",     u"p",          u"pre",    u"q",    u"s",    u"small",
                         u"span", u"strike", u"strong", u"sub",     u"sup",    u"tt",   u"u",    u"ul"});
}

// <br> keeps no attribute. Style and title are allowed on every other element, a, img and font
// each add their listed attributes, and other elements get nothing more.
bool IsAllowedAttribute(QStringView element, QStringView attribute)
{
    if (element == u"br")
        return false;
    if (attribute == u"style" || attribute == u"title")
        return true;
    if (element == u"a")
        return attribute == u"href" || attribute == u"target";
    if (element == u"img")
        return inList(attribute, {u"src", u"alt", u"id", u"width", u"height"});
    if (element == u"font")
        return inList(attribute, {u"color", u"face", u"size"});
    return false;
}

// The cleaned text is what is returned, so blanks inside the address are gone too. A bare
// "mailto:" is refused, because its 7 characters are not more than the scheme plus ':'.
QString AllowedLinkTarget(const QString& href)
{
    const QString cleaned = withoutControls(href);
    if (cleaned.size() > kMaxLink)
        return QString();
    const QString scheme = schemeOf(cleaned);
    if (inList(scheme, {u"http", u"https", u"ftp", u"mailto", u"xmpp"}) && cleaned.size() > scheme.size() + 1)
        return cleaned;
    return QString();
}

QString AllowedPictureSource(const QString& src, const QStringList& folders)
{
    const QString cleaned = withoutControls(src);
    // Only the first 32 characters are lower-cased for the prefix tests, which is enough for the
    // longest data prefix ("data:image/jpeg;base64,", 23 characters).
    const QString lower = cleaned.left(32).toLower();
    if (lower.startsWith(u"data:")) {
        const bool inlineType = lower.startsWith(u"data:image/png;base64,") ||
                                lower.startsWith(u"data:image/gif;base64,") ||
                                lower.startsWith(u"data:image/jpeg;base64,");
        if (!inlineType || cleaned.size() > kMaxInlinePicture * 4 / 3 + 32)
            return QString();
        const qsizetype comma = cleaned.indexOf(u',');
        // After the comma that ends the prefix, only base64 characters may follow; an empty
        // payload fails isPlain.
        if (!isPlain(QStringView(cleaned).mid(comma + 1), u"+/="))
            return QString();
        return cleaned;
    }
    QString path;
    if (lower.startsWith(u"file:")) {
        const QUrl url(cleaned, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile() || (!url.host().isEmpty() && url.host() != u"localhost"))
            return QString();
        path = url.toLocalFile();
    } else if (src.startsWith(u'/') && !src.startsWith(u"//")) {
        path = src;
    } else {
        return QString();
    }
    // cleanPath folds "." and ".." before the folder test, so "/pics/../etc/x" cannot pass as a
    // file under "/pics/".
    path = QDir::cleanPath(path);
    if (!QDir::isAbsolutePath(path))
        return QString();
    // Folders end in "/", so a prefix match means a file inside the folder, and the length test
    // refuses the folder itself.
    for (const QString& folder : folders) {
        if (path.startsWith(folder) && path.size() > folder.size())
            return LocalFileUrl(path);
    }
    return QString();
}

// Keeps each declaration whose lower-cased property is listed and whose trimmed value is short and
// plain, joined by ";" without blanks: "Color: Red ; margin-left:-5px; background:x" gives
// "color:Red". Declarations with no property name before the colon are skipped.
QString FilterStyle(const QString& style)
{
    QStringList kept;
    for (const QString& declaration : style.split(u';')) {
        const qsizetype colon = declaration.indexOf(u':');
        if (colon <= 0)
            continue;
        const QString property = declaration.left(colon).trimmed().toLower();
        const QString value = declaration.mid(colon + 1).trimmed();
        const bool known = inList(property, {u"font", u"font-family", u"font-size", u"font-weight", u"font-style",
                                             u"font-variant", u"color", u"text-decoration",
                                             u"text-decoration-line", u"text-decoration-color",
                                             u"text-decoration-style", u"margin", u"margin-top",
                                             u"margin-right", u"margin-bottom", u"margin-left"});
        if (!known || value.size() > kMaxStyleValue || !isPlain(value, u" #.,%'_-"))
            continue;
        // Negative margins would let a message cover the ones before it.
        if (property.startsWith(u"margin") && value.contains(u'-'))
            continue;
        kept += property + u':' + value;
    }
    return kept.join(u';');
}

bool IsAllowedPictureId(const QString& id)
{
    return id.size() <= 128 && isPlain(id, u"._-") && !id.startsWith(u"msg_") && !id.startsWith(u"action_");
}

THtmlNodeList SanitizeHtmlNodes(const QString& html, const TSanitizerOptions& options)
{
    const THtmlNodeList parsed = ParseHtmlFragment(html, options.Limits);
    THtmlNode holder;
    holder.Kind = THtmlNode::TKind::Element;
    TSanitizer sanitizer(options);
    for (const auto& node : parsed)
        sanitizer.Node(*node, holder, false);
    THtmlNodeList result;
    // The holder only collects the top-level results; their Parent is cleared because the holder
    // is destroyed on return.
    for (auto& child : holder.Children) {
        child->Parent = nullptr;
        result.push_back(std::move(child));
    }
    return result;
}

QString SanitizeHtml(const QString& html, const TSanitizerOptions& options)
{
    return SerializeHtml(SanitizeHtmlNodes(html, options));
}

}  // namespace zeph
