// The fragment scanner and tag parser over arbitrary stream text arriving in
// arbitrary pieces. The first byte picks the piece size. Checked for every
// input:
// - the result (elements and the error that ends the stream) is the same
//   in pieces as in one piece: it never depends on how the text was cut;
// - no element is nested deeper than the parser's limit;
// - every element writes as well-formed XML holding exactly one element, so
//   that nothing received can turn into markup when it is written again,
//   and its copy writes the same.
// Inputs may be large (scripts/fuzz-smoke gives this target a bigger
// -max_len): enough to pass the size cap and to nest far beyond the limit.
#include "XML/FragmentScanner.h"
#include "XML/XMLTagParser.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

using namespace zeph;

namespace {

int depthOf(const TXMLTag& root)
{
    int deepest = 0;
    std::vector<std::pair<const TXMLTag*, int>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [tag, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const TXMLTag* child : tag->ChildElements())
            pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

struct Outcome {
    QStringList elements;
    std::string error;
    std::string condition;
};

Outcome read(QByteArrayView text, qsizetype piece)
{
    TFragmentScanner scanner;
    scanner.SetMaxElementSize(128 * 1024);
    Outcome o;
    const auto check = [&](TXMLTagPtr element) {
        if (depthOf(*element) > TXMLTagParser::kMaxDepth)
            std::abort();
        const QString xml = element->AsXML();
        TXMLTagParser reader;
        if (!reader.ParseText(xml) || reader.ReadyCount() != 1)
            std::abort();
        if (TXMLTag::Create(*element)->AsXML() != xml)
            std::abort();
        o.elements << xml;
    };
    try {
        for (qsizetype at = 0; at < text.size(); at += piece)
            scanner.FeedBytes(text.sliced(at, qMin(piece, text.size() - at)), check);
    } catch (const EXMLStream& e) {
        o.error = e.what();
        o.condition = e.Condition();
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 64;
    const QByteArrayView text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const Outcome inPieces = read(text, piece);
    const Outcome whole = read(text, qMax<qsizetype>(1, text.size()));
    if (inPieces.elements != whole.elements || inPieces.error != whole.error || inPieces.condition != whole.condition)
        std::abort();

    // The same bytes as a whole document.
    TXMLTagParser parser;
    parser.ParseUtf8(text);
    while (TXMLTagPtr e = parser.TakeElement()) {
        if (depthOf(*e) > TXMLTagParser::kMaxDepth)
            std::abort();
        (void)e->AsXML();
    }
    return 0;
}
