// Emoticon definition files: any text loads; no picture leaves the folder,
// no code is longer than the limit, and code lookups on any text stay inside
// it.
#include "ChatControl/Emotions.h"

#include <cstdint>
#include <cstdlib>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    TEmotionManager manager;
    manager.LoadText(text, QStringLiteral("/nonexistent/Emotions/"));
    for (const auto& emotion : manager.Emotions()) {
        if (emotion->FileName.startsWith(u'/') || emotion->FileName.split(u'/').contains(QStringLiteral("..")))
            std::abort();
        if (emotion->FirstCode().size() > TEmotionManager::kMaxCodeChars)
            std::abort();
    }
    for (bool html : {false, true}) {
        for (const TEmotionHit& hit : manager.FindCodes(text, html)) {
            if (hit.Start < 0 || hit.Length <= 0 || hit.Start + hit.Length > text.size() || !hit.Emotion)
                std::abort();
        }
    }
    (void)manager.ReplaceCodes(text);
    return 0;
}
