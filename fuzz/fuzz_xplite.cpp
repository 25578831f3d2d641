// XPath-lite compile and match: the input up to the first newline is the
// expression, the rest an XML document to match and select on.
#include "XML/XMLTagParser.h"
#include "XML/XPLite.h"

#include <cstdint>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView all(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = all.indexOf('\n');
    const QString expression = QString::fromUtf8(newline < 0 ? all : all.first(newline));
    TXPLite xp(expression);

    TXMLTagParser parser;
    if (newline >= 0)
        parser.ParseUtf8(all.sliced(newline + 1));
    else
        parser.ParseText(QStringLiteral("<message type='chat' from='a@b/c'><x xmlns='jabber:x:event'><composing/></x>"
                                        "<body>hi</body></message>"));
    while (TXMLTagPtr e = parser.TakeElement()) {
        const bool matches = xp.Matches(*e);
        const TXMLTagList all = xp.Select(*e, false);
        const TXMLTagList first = xp.Select(*e, true);
        (void)matches;
        (void)all.Count();
        (void)first.Items(0);
        (void)e->SelectText(expression);
    }
    return 0;
}
