// The fragment scanner and tag parser over arbitrary stream text arriving in
// arbitrary pieces. The first byte picks the piece size. Every element that
// comes out must write as well-formed XML holding exactly one element, so
// that nothing received can turn into markup when it is written again.
#include "XML/FragmentScanner.h"
#include "XML/XMLTagParser.h"

#include <cstdint>
#include <cstdlib>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const QByteArrayView text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    TFragmentScanner scanner;
    scanner.SetMaxElementSize(64 * 1024);
    const auto check = [](TXMLTagPtr element) {
        const QString xml = element->AsXML();
        TXMLTagParser reader;
        if (!reader.ParseText(xml) || reader.ReadyCount() != 1)
            std::abort();
        (void)TXMLTag::Create(*element)->AsXML();
    };
    try {
        for (qsizetype at = 0; at < text.size(); at += qsizetype(piece))
            scanner.FeedBytes(text.sliced(at, qMin(qsizetype(piece), text.size() - at)), check);
    } catch (const EXMLStream&) {
    }

    // The same bytes as a whole document.
    TXMLTagParser parser;
    parser.ParseUtf8(text);
    while (TXMLTagPtr e = parser.TakeElement())
        (void)e->AsXML();
    return 0;
}
