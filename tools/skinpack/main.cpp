// skinpack SOURCE_FOLDER OUTPUT_FOLDER [STAMP]: packs one skin's sources into
// its skin files.
#include "SkinPack.h"

#include <QFile>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // STAMP is optional; any other number of arguments prints the usage and exits with 2.
    if (args.size() != 3 && args.size() != 4) {
        std::fprintf(stderr, "usage: skinpack SOURCE_FOLDER OUTPUT_FOLDER [STAMP_FILE]\n");
        return 2;
    }
    QStringList written;
    QString error;
    if (!zeph::PackSkin(args[1], args[2], &written, &error)) {
        std::fprintf(stderr, "skinpack: %s\n", qPrintable(error));
        return 1;
    }
    // The stamp file is replaced on each run with the written skin files, one path per line; a
    // stamp that cannot be opened exits with 1.
    if (args.size() == 4) {
        QFile stamp(args[3]);
        if (!stamp.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 1;
        stamp.write(written.join(QLatin1Char('\n')).toUtf8());
    }
    return 0;
}
