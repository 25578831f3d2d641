// The update list and its signature file, as served by the update server.
// The input is the signature file, a NUL byte and the list; without a NUL
// byte it is the list alone.
#include "ListSignature.h"
#include "UpdateConfig.h"
#include "UpdateList.h"
#include "UpdateNames.h"

#include <cstdint>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const QByteArray key = GenerateUpdateKey().PublicKey;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype nul = input.indexOf('\0');
    const QByteArray signatureText = nul < 0 ? QByteArray() : input.left(nul);
    const QByteArray listText = nul < 0 ? input : input.mid(nul + 1);

    TListSignature signature;
    if (TListSignature::Parse(signatureText, signature))
        (void)VerifyListSignature(key, listText, signature);
    (void)ParsePublicKeyText(signatureText);

    TUpdateList list;
    if (TUpdateList::Parse(listText, list)) {
        for (const TUpdateEntry& entry : list.Entries()) {
            if (entry.Path.isEmpty() || list.Find(entry.Path) == nullptr || !list.HoldsSame(entry))
                __builtin_trap();
            (void)ArchiveTargetFolder(entry.Path);
        }
    }
    (void)ReadIniValue(listText, QStringLiteral("update"), QStringLiteral("pubkey"));
    return 0;
}
