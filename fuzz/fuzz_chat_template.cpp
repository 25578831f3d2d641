// Chat template files: any text reads into sections, and rendering keeps the
// sender and the time as text, whatever the template says.
#include "ChatControl/ChatTemplate.h"

#include <cstdint>
#include <cstdlib>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TTemplateItem item(QStringLiteral("/fuzz/t.tmp"));
    item.Loaded = true;
    item.ReadSections(text);
    (void)item.Problem();
    const QString marker = QStringLiteral("<zq${time}>");
    const QString fragment = item.RenderFragment(marker, marker, QString(), QStringLiteral("m"), QStringLiteral("o"));
    const QString line = item.RenderSystemMsg(marker, QStringLiteral("m"), QStringLiteral("s"));
    if ((fragment.contains(u"<zq"_qs) && !item.Fragment.contains(u"<zq"_qs)) ||
        (line.contains(u"<zq"_qs) && !item.SystemMsg.contains(u"<zq"_qs)))
        std::abort();
    (void)item.RenderFragment(text.left(64), text.right(16), text.left(8), text, text.right(4));
    return 0;
}
