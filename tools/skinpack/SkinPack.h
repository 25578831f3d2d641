// Builds skin files from editable sources: a manifest that types every key
// of every file, and one SVG or PNG per picture, rendered at 1x and 2x.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace zeph {

// One entry as it is written: type 0 image bytes, 1 text, 2/3 number.
struct TSkinWriterEntry {
    QString Name;
    uint8_t Type = 2;
    QByteArray Data;
    QString Text;
    qint32 Number = 0;
};

// The decompressed layout: count, then name length, name, zero, type and
// payload for each entry, integers 32-bit little-endian.
QByteArray EncodeSkinEntries(const std::vector<TSkinWriterEntry>& entries);
// The whole file: the layout as one zlib stream.
QByteArray WriteSkinFile(const std::vector<TSkinWriterEntry>& entries);

struct TManifestItem {
    enum TKind { kImage, kArgb, kPlatform, kNumber, kText };
    TKind Kind = kNumber;
    QString Key;
    QString Source;   // kImage: file beside the manifest
    int Cols = 1;     // kImage: pictures side by side
    int Rows = 1;     // kImage: rows of pictures
    qint32 Number = 0;  // kArgb (0xAARRGGBB), kPlatform (0x00BBGGRR), kNumber
    QString Text;
    int Line = 0;
};

struct TManifestFile {
    QString Name;  // e.g. "Form.skin"
    std::vector<TManifestItem> Items;
};

struct TSkinManifest {
    std::vector<TManifestFile> Files;
    const TManifestFile* File(const QString& name) const;
};

// Parses a manifest. Lines:
//   file NAME                        starts the keys of one skin file
//   define NAME VALUE                names a value for later lines ($NAME)
//   image KEY SOURCE [COLSxROWS|N]   a picture, a strip of N or a grid
//   argb KEY #AARRGGBB               a colour as the drawing layer takes it
//   platform KEY #RRGGBB             a colour stored as 0x00BBGGRR
//   number KEY INTEGER               a measure
//   text KEY "TEXT"
// '#' at the start of a line (after blanks) begins a comment.
bool ParseManifest(const QString& text, TSkinManifest& manifest, QString* error);

// Renders a picture source at `scale` (1 or 2). An SVG is drawn at its own
// width and height times the scale; a PNG is taken as it is at 1x and from
// NAME@2x.png at 2x (a null image when there is none).
QImage RenderPicture(const QString& path, int scale, QString* error);

// Reads SOURCE/skin.manifest and writes every file it lists into `outDir`.
// Checks that strips divide evenly and that 2x pictures are exactly double.
bool PackSkin(const QString& sourceDir, const QString& outDir, QStringList* written, QString* error);

}  // namespace zeph
