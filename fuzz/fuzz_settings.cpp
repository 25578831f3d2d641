// Settings files from disk: ini text, language tables and preference
// documents (including the old layout that is converted on load).
#include "IniFile.h"
#include "Language.h"
#include "PrefFile.h"
#include "XMLTagParser.h"

#include <cstdint>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The XML parser gets the raw bytes, while the ini and language readers get the same bytes
    // decoded as UTF-8.
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString text = QString::fromUtf8(bytes);

    const TIniFile ini = TIniFile::FromText(text);
    (void)ini.ReadString(QStringLiteral("im"), QStringLiteral("host"), QString());
    (void)ini.ReadBool(QStringLiteral("transfer"), QStringLiteral("webdav"), true);

    TLanguageTable table;
    table.LoadText(text);
    (void)table.LangJoin({QStringLiteral("ApplicationTitle"), QStringLiteral("Initializing")}, QString());

    TXMLTagParser parser;
    parser.ParseUtf8(bytes);
    // Each top-level element is loaded as the root of a preference document.
    while (TXMLTagPtr root = parser.TakeElement()) {
        TPrefFile prefs(*root);
        QStringList items;
        prefs.GetList(QStringLiteral("blockers"), items);
        (void)prefs.GetPresences();
        // Writing a value before serialising means the round-trip check also covers a document
        // that was changed after loading.
        prefs.SetValue(QStringLiteral("locale"), QStringLiteral("en"));
        // Traps unless the written document parses and yields exactly one element.
        TXMLTagParser again;
        if (!again.ParseText(prefs.Root()->AsXML()) || again.ReadyCount() != 1)
            __builtin_trap();
    }
    return 0;
}
