// Message HTML from peers: whatever goes in, what comes out of the display
// conversion, parsed again as the engine parses it, holds only allowed
// elements and attributes with allowed links and picture sources.
#include "ChatControl/ChatText.h"
#include "ChatControl/Emotions.h"
#include "ChatControl/HtmlSanitizer.h"
#include "ChatControl/HtmlTree.h"

#include <cstdint>
#include <cstdlib>

using namespace zeph;

namespace {

// Used both as the sanitizer's allowed picture folders and by check() when it tests src values, so
// the two always agree.
const QStringList kFolders = {QStringLiteral("/opt/zeph/Emotions/"), QStringLiteral("/opt/zeph/Images/")};

// Walks the re-parsed tree recursively. Filtered values must already be fixed points: running
// AllowedLinkTarget, AllowedPictureSource or FilterStyle on them again must return them unchanged.
void check(const THtmlNode& node)
{
    if (node.Kind == THtmlNode::TKind::Element) {
        if (!IsAllowedElementName(node.Name))
            std::abort();
        for (const auto& [name, value] : node.Attributes) {
            if (!IsAllowedAttribute(node.Name, name))
                std::abort();
            if (name == u"href" && AllowedLinkTarget(value) != value)
                std::abort();
            if (name == u"src" && AllowedPictureSource(value, kFolders) != value)
                std::abort();
            if (name == u"style" && FilterStyle(value) != value)
                std::abort();
        }
    }
    for (const auto& child : node.Children)
        check(*child);
}

void checkOutput(const QString& html)
{
    // Set to 1 << 30 (1073741824) characters and start tags and 1 << 20 (1048576) levels, so the
    // re-parse keeps everything the sanitizer produced instead of cutting it off at the default
    // limits.
    THtmlLimits wide;
    wide.MaxChars = 1 << 30;
    wide.MaxStartTags = 1 << 30;
    wide.MaxDepth = 1 << 20;
    for (const auto& node : ParseHtmlFragment(html, wide))
        check(*node);
}

TEmotionManager& emotions()
{
    static TEmotionManager manager;
    // The comma expression runs LoadText exactly once, on first use. The codes include
    // HTML-special characters ("&", "<3"), a link-like code and a quoted code with a space.
    static const bool loaded = (manager.LoadText(QStringLiteral(":) :-)=smile.png\n<3=heart.png\n&=amp.png\n"
                                                                "(http)=h.png\n\"a b\"=ab.png"),
                                                 QStringLiteral("/opt/zeph/Emotions/")),
                                true);
    (void)loaded;
    return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TSanitizerOptions options;
    options.PictureFolders = kFolders;
    // Uses the parity of the input size to choose the mode, so both placeholder modes are
    // exercised.
    options.Placeholders = size % 2 == 0;
    options.PlaceholderSource = QStringLiteral("file:///opt/zeph/Images/sendingBmp.gif");
    const QString sanitized = SanitizeHtml(text, options);
    checkOutput(sanitized);
    // The sanitizer's own output is fed back in, and that result must also pass.
    checkOutput(SanitizeHtml(sanitized, options));

    // The display path: links and emoticons on text nodes.
    options.TextHook = [](const QString& t, bool insideLink, THtmlNodeList& out) {
        // Inside a link, no links are searched for. Any match that is found must lie within the
        // text node.
        for (const auto& link : insideLink ? std::vector<TLinkMatch>{} : FindLinks(t, false)) {
            if (link.Start < 0 || link.Length <= 0 || link.Start + link.Length > t.size())
                std::abort();
        }
        (void)emotions().FindCodes(t, false);
        // Passes the text through as a single text node, so this run checks the hook path and not
        // a change of content.
        out.push_back(THtmlNode::TextNode(t));
    };
    checkOutput(SanitizeHtml(text, options));
    (void)LinkifyText(text);
    (void)emotions().ReplaceCodes(text);
    (void)PlainBodyToHtml(text);
    return 0;
}
