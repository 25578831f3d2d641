/*
 * Loads the emoticon definition file and finds emoticon codes in message text. Each non-empty line
 * becomes a TEmotion holding its codes, picture name and description; its codes are indexed by
 * lower-case text in hash maps, in both plain and HTML-escaped form, with sets of every prefix so
 * a search can stop early. FindCodes walks text once, left to right, and ReplaceCodes uses it on
 * the text tokens of HTML to put picture tags in place of codes. Pictures are read lazily, on the
 * first GetImage call per emoticon.
 */
#include "ChatControl/Emotions.h"

#include "ChatControl/ChatFolders.h"
#include "ChatControl/ChatText.h"
#include "Settings/AppPaths.h"
#include "XML/TextHelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>

Q_LOGGING_CATEGORY(lcEmotions, "zeph.emotions")

namespace zeph {

namespace {

QString escapeCodes(const QString& codes)
{
    QString out = codes;
    // "&" goes first, so the "&" of the entities added below is not escaped again.
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    return out;
}

QString unescapeCodes(const QString& codes)
{
    QString out = codes;
    out.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    out.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    // "&amp;" goes last, so "&amp;lt;" comes back as "&lt;" and not as "<".
    out.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return out;
}

// Control characters and space count as blanks; the NUL character does not.
bool isBlank(QChar c) { return c.unicode() >= 1 && c.unicode() <= 32; }


// Blank-separated codes; a code in double quotes may hold blanks.
QStringList splitCodes(const QString& codes)
{
    QStringList out;
    qsizetype i = 0;
    while (i < codes.size()) {
        if (isBlank(codes[i])) {
            ++i;
            continue;
        }
        // A quote without a closing quote takes the rest of the text; an empty pair of quotes
        // yields an empty code, which addLine leaves out of the maps. E.g. ':) "big smile"' gives
        // ":)" and "big smile".
        if (codes[i] == u'"') {
            const qsizetype close = codes.indexOf(u'"', i + 1);
            const qsizetype end = close < 0 ? codes.size() : close;
            out += codes.mid(i + 1, end - i - 1);
            i = end + 1;
            continue;
        }
        qsizetype end = i;
        while (end < codes.size() && !isBlank(codes[end]))
            ++end;
        out += codes.mid(i, end - i);
        i = end;
    }
    return out;
}

// A picture name stays inside the folder: relative, no "..", and (when it
// exists) no symbolic link leading elsewhere.
QString pictureProblem(const QString& fileName, const QString& folder)
{
    // No file name means an emoticon without a picture, which is accepted.
    if (fileName.isEmpty())
        return QString();
    // A leading slash, or a second character ":" as in a drive letter, marks an absolute path;
    // backslashes were already turned into slashes by addLine.
    if (fileName.startsWith(u'/') || (fileName.size() > 1 && fileName[1] == u':'))
        return QStringLiteral("absolute picture path");
    for (const QString& part : fileName.split(u'/')) {
        if (part == u"..")
            return QStringLiteral("picture path leaves the folder");
    }
    const QFileInfo info(folder + fileName);
    if (info.isSymLink())
        return QStringLiteral("picture is a symbolic link");
    // A picture that does not exist yet passes the textual checks only; its canonical path must
    // start with the canonical folder when it does exist.
    if (info.exists()) {
        const QString canonicalFolder = WithSlash(QFileInfo(folder).canonicalFilePath());
        if (!info.canonicalFilePath().startsWith(canonicalFolder))
            return QStringLiteral("picture path leaves the folder");
    }
    return QString();
}

}  // namespace

QString TEmotion::ImgTag() const { return QStringLiteral("<img src=\"") + LocalFileUrl(PicturePath()) + QStringLiteral("\">"); }

QString TEmotion::PlainCodes() const { return unescapeCodes(Codes); }

QString TEmotion::FirstCode() const
{
    const QStringList codes = splitCodes(PlainCodes());
    return codes.isEmpty() ? QString() : codes.first();
}

const QImage& TEmotion::GetImage()
{
    // Loading is tried once: a missing or unreadable picture leaves a null image that is returned
    // on every later call without another attempt.
    if (!imageTried_) {
        imageTried_ = true;
        const QString path = PicturePath();
        const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
        static const QByteArray kFormats[] = {"png", "gif", "jpg", "jpeg", "bmp"};
        // Only these suffixes are read, and the suffix is handed to the reader as the format
        // rather than letting it guess from the content.
        if (!path.isEmpty() && std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats)) {
            QImageReader reader(path, format);
            if (!reader.read(&image_))
                qCWarning(lcEmotions) << "cannot read emoticon picture" << path << reader.errorString();
        }
    }
    return image_;
}

// Lowers one character at a time so the result keeps the length of its input; FindCodes builds
// candidates the same way, so a code's length equals the number of text characters it covers.
QString TEmotionManager::LowerCode(QStringView code)
{
    QString out;
    out.reserve(code.size());
    for (QChar c : code)
        out += c.toLower();
    return out;
}

void TEmotionManager::clear()
{
    lines_.clear();
    emotions_.clear();
    codeMap_.clear();
    plainMap_.clear();
    prefixes_.clear();
    plainPrefixes_.clear();
    maxCodeLength_ = 0;
    maxPlainLength_ = 0;
}

bool TEmotionManager::LoadFromFile(const QString& path)
{
    // Every load starts from an empty manager, so a failed load leaves no emoticons rather than
    // the previous set.
    clear();
    source_ = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcEmotions) << "no emoticons:" << path << file.errorString();
        return false;
    }
    if (file.size() > kMaxFileSize) {
        qCWarning(lcEmotions) << "no emoticons:" << path << "is larger than 1 MiB";
        return false;
    }
    // The size is checked again on the bytes actually read, reading one byte past the limit so a
    // file that grew after the first check is still refused.
    const QByteArray bytes = file.read(kMaxFileSize + 1);
    if (bytes.size() > kMaxFileSize) {
        qCWarning(lcEmotions) << "no emoticons:" << path << "is larger than 1 MiB";
        return false;
    }
    QString text = QString::fromUtf8(bytes);
    // A leading byte-order mark is dropped so it does not become part of the first line's codes.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    LoadText(text, WithSlash(QFileInfo(path).absolutePath()));
    return true;
}

void TEmotionManager::LoadText(const QString& text, const QString& folder)
{
    // clear() does not reset source_, but it is kept across it explicitly; with no file it is
    // named "emotion.def" in warnings.
    const QString keepSource = source_;
    clear();
    source_ = keepSource.isEmpty() ? QStringLiteral("emotion.def") : keepSource;
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|\n|\r"));
    lines_ = text.split(lineBreak);
    int number = 0;
    // Line numbers count from 1 and include empty lines, so warnings point at the line in the
    // file.
    for (const QString& line : std::as_const(lines_))
        addLine(line, folder, ++number);
}

// A line reads as codes, "=", picture name, then optionally ";" and a description, e.g. ":)
// :-)=smile.gif;Smile" gives codes ":) :-)", picture "smile.gif" and description "Smile"; the
// description keeps its blanks.
void TEmotionManager::addLine(const QString& rawLine, const QString& folder, int lineNumber)
{
    const QString line = TrimCtl(rawLine);
    if (line.isEmpty())
        return;
    auto emotion = std::make_unique<TEmotion>();
    emotion->Folder = folder;
    QString codes = line;
    const qsizetype eq = line.indexOf(u'=');
    if (eq >= 0) {
        codes = line.left(eq);
        const QString rest = line.mid(eq + 1);
        const qsizetype semicolon = rest.indexOf(u';');
        emotion->FileName = TrimCtl(semicolon < 0 ? rest : rest.left(semicolon));
        emotion->FileName.replace(u'\\', u'/');
        if (semicolon >= 0)
            emotion->Description = rest.mid(semicolon + 1);
    } else {
        // No "=": an emoticon without codes or picture, as the file says.
        codes.clear();
    }
    const QStringList plainCodes = splitCodes(codes);
    for (const QString& code : plainCodes) {
        // One code too long drops the whole line, so none of its codes are indexed and it takes no
        // grid cell.
        if (code.size() > kMaxCodeChars) {
            qCWarning(lcEmotions) << source_ << "line" << lineNumber << "skipped: a code is longer than"
                                  << kMaxCodeChars << "characters";
            return;
        }
    }
    const QString problem = pictureProblem(emotion->FileName, folder);
    if (!problem.isEmpty()) {
        qCWarning(lcEmotions) << source_ << "line" << lineNumber << "skipped:" << problem << emotion->FileName;
        return;
    }
    emotion->Codes = escapeCodes(codes);
    TEmotion* added = emotion.get();
    // The emoticon is added before its codes are indexed, and only after every check passed, so
    // the maps point only at listed emoticons.
    emotions_.push_back(std::move(emotion));
    for (const QString& plain : plainCodes) {
        const QString escaped = LowerCode(escapeCodes(plain));
        const QString lower = LowerCode(plain);
        if (escaped.isEmpty())
            continue;
        maxCodeLength_ = std::max(maxCodeLength_, int(escaped.size()));
        maxPlainLength_ = std::max(maxPlainLength_, int(lower.size()));
        // Both the escaped and the plain lower-case form go into codeMap_, so HTML text matches
        // either way; QHash::insert replaces, so a code repeated on a later line points at the
        // later emoticon.
        codeMap_.insert(escaped, added);
        codeMap_.insert(lower, added);
        plainMap_.insert(lower, added);
        // Every prefix of every code is stored so FindCodes can stop lengthening a candidate as
        // soon as no code starts with it.
        for (qsizetype len = 1; len <= lower.size(); ++len) {
            plainPrefixes_.insert(lower.left(len));
            prefixes_.insert(lower.left(len));
        }
        for (qsizetype len = 1; len <= escaped.size(); ++len)
            prefixes_.insert(escaped.left(len));
    }
}

const TEmotion* TEmotionManager::FindEmotion(const QString& code) const
{
    // Looks up lower-cased, in the map that holds both escaped and plain forms.
    return codeMap_.value(LowerCode(code), nullptr);
}

std::vector<TEmotionHit> TEmotionManager::FindCodes(QStringView text, bool htmlText) const
{
    std::vector<TEmotionHit> hits;
    // With no emoticons, or only emoticons without codes, there is nothing to find.
    if (emotions_.empty() || (htmlText ? maxCodeLength_ : maxPlainLength_) == 0)
        return hits;
    const QHash<QString, TEmotion*>& map = htmlText ? codeMap_ : plainMap_;
    const QSet<QString>& prefixes = htmlText ? prefixes_ : plainPrefixes_;
    const int maxLength = htmlText ? maxCodeLength_ : maxPlainLength_;
    const qsizetype n = text.size();
    // The width of the space at a position: 6 for "&nbsp;" in HTML text, 1 for a white-space
    // character, 0 otherwise.
    const auto spaceAt = [&](qsizetype i) -> qsizetype {
        if (htmlText && text[i] == u'&' && text.mid(i, 6) == u"&nbsp;")
            return 6;
        return QChar::isSpace(text[i].unicode()) ? 1 : 0;
    };
    // Whether the word up to and including position p holds "://" or "www.".
    bool inAddress = false;
    qsizetype spaceEnd = 0;
    // Called once for each position in order, including positions inside a hit, so the address
    // state and the end of a multi-character space stay right; positions inside an "&nbsp;" count
    // as space.
    const auto advanceTo = [&](qsizetype p) {
        if (p < spaceEnd) {
            inAddress = false;
            return;
        }
        if (const qsizetype space = spaceAt(p)) {
            spaceEnd = p + space;
            inAddress = false;
            return;
        }
        if ((p >= 2 && text.mid(p - 2, 3) == u"://") || (p >= 3 && text.mid(p - 3, 4) == u"www."))
            inAddress = true;
    };
    QString candidate;
    qsizetype p = 0;
    while (p < n) {
        advanceTo(p);
        const TEmotion* found = nullptr;
        qsizetype length = 0;
        if (!inAddress) {
            candidate.clear();
            for (qsizetype len = 1; len <= maxLength && p + len <= n; ++len) {
                candidate += text[p + len - 1].toLower();
                // Longer candidates cannot match once no code starts this way.
                if (!prefixes.contains(candidate))
                    break;
                // A candidate ending at the "&" of an entity is not matched but lengthened, so a
                // code held as an entity can still match whole, e.g. code "<3" kept as "&lt;3"
                // matches "&lt;3" with length 5.
                if (htmlText && text[p + len - 1] == u'&') {
                    const QStringView after = text.mid(p + len);
                    if (after.startsWith(u"nbsp;") || after.startsWith(u"amp;") || after.startsWith(u"lt;") ||
                        after.startsWith(u"gt;"))
                        continue;
                }
                // The first, shortest code matching at this position is taken, and the search goes
                // on after it, so hits never overlap.
                if (TEmotion* e = map.value(candidate, nullptr)) {
                    found = e;
                    length = len;
                    break;
                }
            }
        }
        if (!found) {
            ++p;
            continue;
        }
        hits.push_back({p, length, found});
        for (qsizetype q = p + 1; q < p + length; ++q)
            advanceTo(q);
        p += length;
    }
    return hits;
}

QString TEmotionManager::ReplaceInText(const QString& text) const
{
    const std::vector<TEmotionHit> hits = FindCodes(text, true);
    if (hits.empty())
        return text;
    QString out;
    qsizetype pos = 0;
    for (const TEmotionHit& hit : hits) {
        // Text between hits is copied as it is and each hit becomes the picture's img tag.
        out += QStringView(text).mid(pos, hit.Start - pos);
        out += hit.Emotion->ImgTag();
        pos = hit.Start + hit.Length;
    }
    out += QStringView(text).mid(pos);
    return out;
}

QString TEmotionManager::ReplaceCodes(const QString& html) const
{
    QStringList tokens;
    SplitHtml(html, tokens);
    QString out;
    out.reserve(html.size());
    for (const QString& token : std::as_const(tokens))
        out += IsHtmlTag(token) ? token : ReplaceInText(token);
    return out;
}

void TEmotionManager::LoadAllImages()
{
    for (auto& emotion : emotions_)
        emotion->GetImage();
}

TEmotionManager& GetEmotionManager()
{
    // Built and loaded once, on the first call; a failed load is only logged and leaves an empty
    // manager.
    static TEmotionManager manager;
    static const bool loaded = manager.LoadFromFile(EmotionsFolder() + QStringLiteral("emotion.def"));
    Q_UNUSED(loaded);
    return manager;
}

}  // namespace zeph
