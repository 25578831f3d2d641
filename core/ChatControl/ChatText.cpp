#include "ChatControl/ChatText.h"

#include "ChatControl/ChatFolders.h"
#include "ChatControl/Emotions.h"
#include "ChatControl/HtmlSanitizer.h"

#include <algorithm>

namespace zeph {

namespace {

constexpr char16_t kNbsp = 0x00A0;

// OR-ing 0x20 folds "A"–"Z" onto "a"–"z" (0x41 becomes 0x61), so one range test covers both cases.
bool isAsciiLetter(char16_t c) { return (c | 0x20) >= u'a' && (c | 0x20) <= u'z'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isHostChar(char16_t c) { return isAsciiLetter(c) || isDigit(c) || c == u'-' || c == u'.'; }
bool isLocalChar(char16_t c) { return isHostChar(c) || c == u'_'; }
bool isWordChar(char16_t c) { return isAsciiLetter(c) || isDigit(c) || c == u'_'; }
// These are the characters a link's path may hold. A space, a double quote, "<" or ">" ends it.
bool isPathCharBase(char16_t c)
{
    if (isAsciiLetter(c) || isDigit(c))
        return true;
    switch (c) {
    case u'-': case u'.': case u'_': case u'?': case u',': case u'\'': case u'/': case u'\\':
    case u'+': case u'&': case u'%': case u'$': case u'#': case u'=': case u'~':
        return true;
    default:
        return false;
    }
}

// The text being scanned, with the notion of a space of its kind.
class TScan {
public:
    TScan(QStringView text, bool htmlText) : t(text), n(text.size()), html(htmlText) {}

    // Reading past the end gives 0, which no test accepts, so lookahead needs no bounds checks.
    char16_t at(qsizetype i) const { return i < n ? t[i].unicode() : 0; }

    // Length of the space starting at i (0 when none).
    qsizetype spaceAt(qsizetype i) const
    {
        if (i >= n)
            return 0;
        // In HTML text the entity "&nbsp;" is one space six characters long, so a link stops
        // before it.
        if (html && t[i] == u'&' && t.mid(i, 6) == u"&nbsp;")
            return 6;
        return QChar::isSpace(t[i].unicode()) ? 1 : 0;
    }

    bool pathCharAt(qsizetype i) const { return i < n && isPathCharBase(t[i].unicode()) && spaceAt(i) == 0; }

    qsizetype pathRun(qsizetype i) const
    {
        while (pathCharAt(i))
            ++i;
        return i;
    }

    // After the top-level domain: an optional port, an optional "/", a path.
    qsizetype tail(qsizetype e, bool portAllowed) const
    {
        // A port is ":" followed by letters or digits. Then one "/" may follow, and the path run
        // takes the rest.
        if (portAllowed && at(e) == u':') {
            ++e;
            while (e < n && (isAsciiLetter(at(e)) || isDigit(at(e))))
                ++e;
        }
        if (portAllowed && at(e) == u'/')
            ++e;
        return pathRun(e);
    }

    // "scheme://" followed by a host whose last label of two or three letters
    // starts the tail.
    qsizetype webAt(qsizetype i) const
    {
        qsizetype s = i;
        static const char16_t* const kSchemes[] = {u"http://", u"https://", u"ftp://"};
        bool found = false;
        for (const char16_t* scheme : kSchemes) {
            const QStringView sv(scheme);
            if (t.mid(i, sv.size()) == sv) {
                s = i + sv.size();
                found = true;
                break;
            }
        }
        if (!found)
            return -1;
        // Extra slashes after the scheme are skipped.
        while (at(s) == u'/')
            ++s;
        qsizetype hostEnd = s;
        while (hostEnd < n && isHostChar(at(hostEnd)))
            ++hostEnd;
        qsizetype dot = -1;
        for (qsizetype k = hostEnd - 3; k > s; --k) {
            if (at(k) == u'.' && isAsciiLetter(at(k + 1)) && isAsciiLetter(at(k + 2))) {
                dot = k;
                break;
            }
        }
        if (dot < 0)
            return -1;
        const qsizetype e = dot + 1 + (isAsciiLetter(at(dot + 3)) && dot + 3 < hostEnd ? 3 : 2);
        return tail(e, e == hostEnd);
    }

    // "www." up to white space: the last label of two or three letters with
    // a host character before it starts the tail.
    qsizetype wwwAt(qsizetype i)
    {
        if (t.mid(i, 4) != u"www.")
            return -1;
        if (i >= runEnd_) {
            runEnd_ = i;
            while (runEnd_ < n && spaceAt(runEnd_) == 0)
                ++runEnd_;
            lastDot_ = -1;
            for (qsizetype k = runEnd_ - 3; k > i; --k) {
                if (at(k) == u'.' && isHostChar(at(k - 1)) && isAsciiLetter(at(k + 1)) &&
                    isAsciiLetter(at(k + 2)) && spaceAt(k + 1) == 0 && spaceAt(k + 2) == 0) {
                    lastDot_ = k;
                    break;
                }
            }
        }
        const qsizetype dot = lastDot_;
        if (dot < i + 5)
            return -1;
        const qsizetype e = dot + 1 + (isAsciiLetter(at(dot + 3)) && dot + 3 < runEnd_ && spaceAt(dot + 3) == 0 ? 3 : 2);
        return tail(e, true);
    }

    // name@domain.tld where i starts the name.
    qsizetype mailAt(qsizetype i)
    {
        // A name run already found to lack "@" or a domain dot is not tried again from inside it.
        if (i < mailBlockedUntil_)
            return -1;
        qsizetype at_ = i;
        while (at_ < n && isLocalChar(at(at_)))
            ++at_;
        if (at_ == i || at(at_) != u'@') {
            mailBlockedUntil_ = at_;
            return -1;
        }
        qsizetype domainEnd = at_ + 1;
        while (domainEnd < n && isLocalChar(at(domainEnd)))
            ++domainEnd;
        for (qsizetype k = domainEnd - 2; k > at_ + 1; --k) {
            if (at(k) == u'.' && isWordChar(at(k + 1))) {
                qsizetype e = k + 1;
                while (e < n && isWordChar(at(e)))
                    ++e;
                return e;
            }
        }
        mailBlockedUntil_ = at_;
        return -1;
    }

    QStringView t;
    qsizetype n;
    bool html;

private:
    qsizetype runEnd_ = -1;
    qsizetype lastDot_ = -1;
    qsizetype mailBlockedUntil_ = -1;
};

void appendText(THtmlNodeList& out, const QString& text)
{
    if (text.isEmpty())
        return;
    // Adjacent text joins the previous text node instead of starting a new one.
    if (!out.empty() && out.back()->Kind == THtmlNode::TKind::Text)
        out.back()->Text += text;
    else
        out.push_back(THtmlNode::TextNode(text));
}

// A single no-break space between words becomes an ordinary one, and a run
// keeps one ordinary space first, so long lines wrap at word boundaries.
QString breakableSpaces(const QString& text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        // Example: "a", three no-break spaces, "b" becomes "a", a space, two no-break spaces, "b".
        if (out[i] == QChar(kNbsp) && (i == 0 || (out[i - 1] != u' ' && out[i - 1] != QChar(kNbsp))))
            out[i] = u' ';
    }
    return out;
}

// Text node expansion for the view: links, then emoticons in the text
// between them.
// `linksLeft` counts down the links a message may still get: each is an
// element the view's sanitizer counts, and past its limit the whole message
// would show as escaped markup.
void expandText(const QString& rawText, bool insideLink, const TEmotionManager* emotions, int& linksLeft,
                THtmlNodeList& out)
{
    const QString text = breakableSpaces(rawText);
    std::vector<TLinkMatch> links;
    // Text inside a link gets no further links, and once the budget is spent none are added.
    if (!insideLink && linksLeft > 0) {
        links = FindLinks(text, false);
        if (qsizetype(links.size()) > linksLeft)
            links.resize(size_t(linksLeft));
        linksLeft -= int(links.size());
    }
    std::vector<TEmotionHit> hits;
    if (emotions)
        hits = emotions->FindCodes(text, false);
    qsizetype pos = 0;
    auto link = links.begin();
    auto hit = hits.begin();
    while (pos < text.size()) {
        while (hit != hits.end() && hit->Start < pos)
            ++hit;
        const qsizetype nextLink = link != links.end() ? link->Start : text.size();
        // Pictures that start before pos were inside a link already written and were skipped. A
        // picture is placed only when it ends before the next link starts, so the link wins any
        // overlap.
        if (hit != hits.end() && hit->Start + hit->Length <= nextLink) {
            appendText(out, text.mid(pos, hit->Start - pos));
            auto img = THtmlNode::Element(QStringLiteral("img"));
            img->SetAttribute(QStringLiteral("src"), LocalFileUrl(hit->Emotion->PicturePath()));
            out.push_back(std::move(img));
            pos = hit->Start + hit->Length;
            continue;
        }
        appendText(out, text.mid(pos, nextLink - pos));
        if (link == links.end())
            break;
        const QString linkText = text.mid(link->Start, link->Length);
        auto a = THtmlNode::Element(QStringLiteral("a"));
        a->SetAttribute(QStringLiteral("href"), LinkTarget(linkText, link->Kind));
        if (link->Kind != TLinkMatch::TKind::Mail)
            a->SetAttribute(QStringLiteral("target"), QStringLiteral("_blank"));
        a->Append(THtmlNode::TextNode(linkText));
        out.push_back(std::move(a));
        pos = link->Start + link->Length;
        ++link;
    }
}

}  // namespace

QString PlainTextToHtml(const QString& text)
{
    // Every space becomes "&nbsp;", carriage return and vertical tab become "<br>", and "\n"
    // passes through unchanged.
    QString out;
    out.reserve(text.size() + text.size() / 4);
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += u"&amp;"; break;
        case u' ': out += u"&nbsp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case 11:
        case u'\r': out += u"<br>"; break;
        default: out += c;
        }
    }
    return out;
}

QString PlainBodyToHtml(const QString& body)
{
    QString out;
    out.reserve(body.size() + body.size() / 4);
    bool afterSpace = true;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const QChar c = body[i];
        switch (c.unicode()) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        // A space at the start, after a space or after a line break becomes "&nbsp;", so runs keep
        // their width while a single space between words can still wrap. "a  b" gives "a &nbsp;b".
        case u' ': out += afterSpace ? u"&nbsp;" : u" "; break;
        case u'\r':
            // CR followed by LF counts as one break.
            if (i + 1 < body.size() && body[i + 1] == u'\n')
                ++i;
            out += u"<br>";
            break;
        case u'\n':
        case 11:
        case 0x2028:
        case 0x2029: out += u"<br>"; break;
        default: out += c;
        }
        afterSpace = c == u' ' || c == u'\r' || c == u'\n' || c.unicode() == 11;
    }
    return out;
}

void SplitHtml(const QString& html, QStringList& list)
{
    // Text and tags alternate, with empty text between adjacent tags and at both ends: "<b>x</b>"
    // gives "", "<b>", "x", "</b>", "". A "<" that is never closed leaves a token without ">",
    // which IsHtmlTag treats as text.
    list.clear();
    QString token;
    for (QChar c : html) {
        if (c == u'<') {
            list.append(token);
            token = QStringLiteral("<");
        } else if (c == u'>') {
            token += c;
            list.append(token);
            token.clear();
        } else {
            token += c;
        }
    }
    list.append(token);
}

bool IsHtmlTag(const QString& token)
{
    return token.size() > 1 && token.startsWith(u'<') && token.endsWith(u'>');
}

std::vector<TLinkMatch> FindLinks(QStringView text, bool htmlText)
{
    std::vector<TLinkMatch> found;
    TScan scan(text, htmlText);
    qsizetype lastEnd = 0;
    qsizetype i = 0;
    while (i < scan.n) {
        if (const qsizetype space = scan.spaceAt(i)) {
            i += space;
            continue;
        }
        qsizetype end = scan.webAt(i);
        TLinkMatch::TKind kind = TLinkMatch::TKind::Web;
        if (end < 0) {
            end = scan.wwwAt(i);
            kind = TLinkMatch::TKind::Www;
        }
        // A mail address is tried only where a name can start: at the end of the previous link, or
        // after a character that cannot be part of a name. At i = 0, lastEnd is 0, so no character
        // before the text is read.
        if (end < 0 && (i == lastEnd || !isLocalChar(scan.at(i - 1)))) {
            end = scan.mailAt(i);
            kind = TLinkMatch::TKind::Mail;
        }
        if (end > i) {
            found.push_back({i, end - i, kind});
            // Scanning resumes at the end of the match, so links never overlap.
            i = lastEnd = end;
        } else {
            ++i;
        }
    }
    return found;
}

QString LinkTarget(QStringView linkText, TLinkMatch::TKind kind)
{
    switch (kind) {
    case TLinkMatch::TKind::Www: return QStringLiteral("http://") + linkText.toString();
    case TLinkMatch::TKind::Mail: return QStringLiteral("mailto:") + linkText.toString();
    case TLinkMatch::TKind::Web: break;
    }
    return linkText.toString();
}

QString LinkifyText(const QString& text)
{
    const std::vector<TLinkMatch> links = FindLinks(text, true);
    if (links.empty())
        return text;
    QString out;
    qsizetype pos = 0;
    for (const TLinkMatch& link : links) {
        out += QStringView(text).mid(pos, link.Start - pos);
        const QStringView linkText = QStringView(text).mid(link.Start, link.Length);
        // The link text is already HTML text; only the quote can end the
        // attribute, and no "<" or ">" occurs in a text token.
        QString href = LinkTarget(linkText, link.Kind);
        href.replace(u'"', QStringLiteral("&quot;"));
        // Mail targets hold only letters, digits, "-", ".", "_", "@" and ":", so they are written
        // without quotes.
        if (link.Kind == TLinkMatch::TKind::Mail)
            out += QStringLiteral("<a href=") + href + u'>' + linkText.toString() + QStringLiteral("</a>");
        else
            out += QStringLiteral("<a href=\"") + href + QStringLiteral("\" target=\"_blank\">") + linkText.toString() +
                   QStringLiteral("</a>");
        pos = link.Start + link.Length;
    }
    out += QStringView(text).mid(pos);
    return out;
}

QString ConvertForDisplay(const QString& html, bool placeholders, const TEmotionManager* emotions)
{
    TSanitizerOptions options;
    options.Placeholders = placeholders;
    options.PlaceholderSource = LocalFileUrl(ProgramImagePath(QStringLiteral("sendingBmp.gif")));
    // The link budget is whatever the sanitizer's start-tag limit leaves after the tags already in
    // the HTML. One counter, captured by reference, is shared by every text node of the message.
    int linksLeft = options.Limits.MaxStartTags - NestingStartTags(html);
    options.TextHook = [emotions, &linksLeft](const QString& text, bool insideLink, THtmlNodeList& out) {
        expandText(text, insideLink, emotions, linksLeft, out);
    };
    return SanitizeHtml(html, options);
}

QString ConvertMessageHtml(const QString& html, bool placeholders)
{
    return ConvertForDisplay(html, placeholders, nullptr);
}

QString FontToCss(const QFont& font, const QColor& color)
{
    // Example: a bold 10 pt "Sans" in red gives
    // "font-family:Sans;font-size:10pt;font-weight:bold;color:#FF0000". Underline with strike-out
    // gives "underline line-through".
    QString css = QStringLiteral("font-family:") + font.family() + QStringLiteral(";font-size:") + QString::number(font.pointSize()) + QStringLiteral("pt;");
    if (font.bold())
        css += u"font-weight:bold;";
    if (font.italic())
        css += u"font-style:italic;";
    if (font.underline() || font.strikeOut()) {
        QString decoration;
        if (font.underline())
            decoration = QStringLiteral("underline");
        if (font.strikeOut())
            decoration += QStringLiteral(" line-through");
        css += QStringLiteral("text-decoration:") + decoration + u';';
    }
    // Each channel becomes two uppercase hex digits, so red 255 gives "FF".
    const auto hex = [](int v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); };
    css += QStringLiteral("color:#") + hex(color.red()) + hex(color.green()) + hex(color.blue());
    return css;
}

QString WrapWithFontDiv(const QString& html, const QFont& font, const QColor& color)
{
    // The CSS is attribute-escaped because it sits inside the double-quoted style. The HTML inside
    // the div is not changed.
    return QStringLiteral("<div style=\"") + HtmlAttributeEscape(FontToCss(font, color)) + QStringLiteral("\">") + html + QStringLiteral("</div>");
}

}  // namespace zeph
