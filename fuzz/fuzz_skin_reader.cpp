// Skin files: the reader on arbitrary bytes, both as a whole file and as the
// inflated layout (so that the entry parser is reached without first getting
// past zlib), then every picture entry through the bounded decoder.
#include "SkinDecode.h"
#include "SkinReader.h"

#include <QCoreApplication>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>

using namespace zeph;

namespace {

void readAll(const QByteArray& file)
{
    TSkinReader reader;
    reader.LoadFromData(file);
    for (const QString& name : reader.Names()) {
        const TSkinEntry entry = reader.GetEntry(name);
        if (entry.IsEmpty())
            std::abort();  // every listed name must be found again
        if (entry.IsImage()) {
            const QImage image = LoadSkinImage(entry);
            if (!image.isNull() && (image.width() > kMaxSkinImageSide || image.height() > kMaxSkinImageSide))
                std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Image plug-ins (GIF, JPEG) are found through the application.
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    readAll(bytes);
    uLongf packedSize = compressBound(uLong(size));
    QByteArray packed(qsizetype(packedSize), Qt::Uninitialized);
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, data, uLong(size), 1) == Z_OK) {
        packed.resize(qsizetype(packedSize));
        readAll(packed);
    }
    return 0;
}
