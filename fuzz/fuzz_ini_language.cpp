// The ini reader (site settings) and the language table reader.
#include "Settings/IniFile.h"
#include "Settings/Language.h"
#include "Settings/SiteSettings.h"

#include <cstdint>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // The same input is read as ini text and then as site settings.
    const TIniFile ini = TIniFile::FromText(text);
    const TSiteSettings site = TSiteSettings::FromIni(ini);
    (void)site.UpdateUrl;
    (void)ini.ReadBool(QStringLiteral("transfer"), QStringLiteral("webdav"), true);

    TLanguageTable table;
    // The same text is also read as a language table, and a join of two keys is requested whether
    // or not the input defines them.
    table.LoadText(text);
    (void)table.LangJoin({QStringLiteral("ApplicationTitle"), QStringLiteral("Initializing")}, QString());
    return 0;
}
