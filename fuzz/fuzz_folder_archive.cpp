// Folder archives (".dir") from an update. An input whose first byte is odd
// is compressed first, so that the fuzzer also reaches the structure inside
// the zlib stream; an even first byte passes the rest through as it is.
#include "FolderArchive.h"
#include "UpdateNames.h"

#include <QSet>

#include <cstdint>
#include <zlib.h>

using namespace zeph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    QByteArray input(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    if (data[0] & 1) {
        uLongf length = compressBound(uLong(input.size()));
        QByteArray packed(qsizetype(length), '\0');
        if (compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(input.constData()),
                      uLong(input.size()), 1) != Z_OK)
            return 0;
        packed.resize(qsizetype(length));
        input = packed;
    }
    TFolderArchive archive;
    if (!TFolderArchive::Read(input, 1 << 20, archive))
        return 0;
    QSet<QString> seen;
    for (const TFolderArchive::TEntry& entry : archive.Entries()) {
        // What the reader accepts is a relative name inside its folder, once.
        if (NormalUpdateName(entry.Path) != entry.Path || seen.contains(entry.Path) || entry.Path.startsWith(u'/'))
            __builtin_trap();
        seen.insert(entry.Path);
        (void)archive.Data(entry).size();
    }
    return 0;
}
