// Jabber identifiers: splitting and stringprep on arbitrary text. A valid
// address must prepare to itself.
#include "XML/JabberID.h"

#include <cstdint>
#include <cstdlib>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TJabberID jid(text);
    if (jid.Valid) {
        TJabberID again(jid.FullForm());
        if (!again.Valid || again.FullForm() != jid.FullForm())
            std::abort();
    }
    (void)NodePrep(text);
    (void)NamePrep(text);
    (void)ResourcePrep(text);
    return 0;
}
