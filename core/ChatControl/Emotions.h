// Emoticons: short codes shown as pictures. One definition file,
// "Emotions/emotion.def", lists them as "codes=picture;description".
#pragma once

#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace zeph {

class TEmotion {
public:
    QString Codes;        // as written, with "&", "<", ">" as entities (matches HTML text)
    QString FileName;     // relative to the folder
    QString Description;
    QString Folder;       // the "Emotions" folder, ending in "/"

    QString PicturePath() const { return FileName.isEmpty() ? QString() : Folder + FileName; }
    QString ImgTag() const;
    QString PlainCodes() const;
    QString FirstCode() const;
    // Decoded on first request; null when the picture cannot be read.
    const QImage& GetImage();

private:
    QImage image_;
    bool imageTried_ = false;
};

struct TEmotionHit {
    qsizetype Start = 0;
    qsizetype Length = 0;
    const TEmotion* Emotion = nullptr;
};

class TEmotionManager {
public:
    static constexpr qint64 kMaxFileSize = 1024 * 1024;
    static constexpr int kMaxCodeChars = 32;

    // Reads a definition file; the pictures lie in the file's folder. A file
    // that is missing, unreadable or too big leaves the manager empty.
    bool LoadFromFile(const QString& path);
    // Reads definitions from text, with pictures in `folder`.
    void LoadText(const QString& text, const QString& folder);

    const TEmotion* FindEmotion(const QString& code) const;
    // Codes in the text tokens of `html` become image tags.
    QString ReplaceCodes(const QString& html) const;
    QString ReplaceInText(const QString& text) const;
    // Where codes stand in `text` (plain text, or the text of HTML when
    // `htmlText`): shortest code first at each position, none inside a web
    // address. Linear in the text for a fixed longest code.
    std::vector<TEmotionHit> FindCodes(QStringView text, bool htmlText) const;
    void LoadAllImages();

    const std::vector<std::unique_ptr<TEmotion>>& Emotions() const { return emotions_; }
    const QStringList& Lines() const { return lines_; }
    int MaxCodeLength() const { return maxCodeLength_; }

    // The per-code-unit lower case used for codes and for lookups.
    static QString LowerCode(QStringView code);

private:
    void clear();
    void addLine(const QString& line, const QString& folder, int lineNumber);

    QStringList lines_;
    std::vector<std::unique_ptr<TEmotion>> emotions_;
    QHash<QString, TEmotion*> codeMap_;   // escaped and plain forms, lower case
    QHash<QString, TEmotion*> plainMap_;  // plain forms only, lower case
    QSet<QString> prefixes_;              // every beginning of a code in codeMap_
    QSet<QString> plainPrefixes_;         // every beginning of a code in plainMap_
    int maxCodeLength_ = 0;
    int maxPlainLength_ = 0;
    QString source_;  // for warnings
};

// The process-wide manager, loaded from the program's "Emotions" folder on
// first use.
TEmotionManager& GetEmotionManager();

}  // namespace zeph
