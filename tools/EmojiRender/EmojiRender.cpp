// Draws the emoticon pictures from the Noto Color Emoji font at build time.
//   zeph-emoji-render LIST OUTPUT-FOLDER [SIZE]
// LIST has one picture a line: a file name and the emoji's code points in
// hexadecimal. A picture the font cannot draw in colour fails the build
// rather than shipping an empty or monochrome square.
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTextStream>

#include <cstdio>

namespace {

// Requested here and then compared with the family Qt actually matched.
constexpr char kFamily[] = "Noto Color Emoji";

// Counts pixels at least half opaque and, of those, the ones whose red, green and blue differ by
// more than 24 between neighbouring channels; a grey or black glyph keeps its channels close.
bool isColourful(const QImage& image)
{
    int opaque = 0, coloured = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() < 128)
                continue;
            ++opaque;
            if (std::abs(c.red() - c.green()) > 24 || std::abs(c.green() - c.blue()) > 24)
                ++coloured;
        }
    }
    // For the default 40x40 square, more than 200 of the 1600 pixels must be opaque, and with 400
    // opaque pixels more than 20 of them must be coloured.
    return opaque > image.width() * image.height() / 8 && coloured > opaque / 20;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: zeph-emoji-render LIST OUTPUT-FOLDER [SIZE]\n");
        return 2;
    }
    const int size = args.size() > 3 ? args[3].toInt() : 40;
    QFont font(QString::fromLatin1(kFamily));
    // Sets the glyph to four fifths of the square, so the default 40 gives a 32-pixel font and
    // leaves a margin.
    font.setPixelSize(size * 4 / 5);
    // Stops Qt borrowing a missing character from another font, so such a character fails the
    // colour test instead of being drawn in monochrome.
    font.setStyleStrategy(QFont::NoFontMerging);
    // QFontInfo names the family really matched, which differs from the request when the font is
    // absent.
    if (QFontInfo(font).family() != QLatin1String(kFamily)) {
        std::fprintf(stderr, "zeph-emoji-render: the font \"%s\" is not installed (fonts-noto-color-emoji)\n", kFamily);
        return 1;
    }
    QFile list(args[1]);
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "zeph-emoji-render: cannot read %s\n", qPrintable(args[1]));
        return 1;
    }
    QTextStream in(&list);
    int drawn = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // The first word is the output file name and each later word is one hexadecimal code
        // point; "smile.png 1F600" draws U+1F600, and several code points join into one sequence.
        const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
        QString text;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            bool ok = false;
            const char32_t cp = parts[i].toUInt(&ok, 16);
            if (!ok) {
                std::fprintf(stderr, "zeph-emoji-render: bad code point in \"%s\"\n", qPrintable(line));
                return 1;
            }
            text += QString::fromUcs4(&cp, 1);
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                                   QPainter::SmoothPixmapTransform);
            painter.setFont(font);
            painter.drawText(image.rect(), Qt::AlignCenter, text);
        }
        if (!isColourful(image)) {
            std::fprintf(stderr, "zeph-emoji-render: %s came out empty or without colour\n", qPrintable(parts[0]));
            return 1;
        }
        const QString path = args[2] + u'/' + parts[0];
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "zeph-emoji-render: cannot write %s\n", qPrintable(path));
            return 1;
        }
        ++drawn;
    }
    // A list with no pictures also fails.
    return drawn > 0 ? 0 : 1;
}
