// Cuts the text of a Jabber stream, as it arrives piece by piece, into
// complete top-level fragments (the stream header, each stanza) and parses
// each into an element. Owned by the stream's reading thread.
#pragma once

#include "XML/XMLTag.h"
#include "XML/XMLTagParser.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>

namespace zeph {

// The stream text is not XML we accept; the stream turns it into a
// communication error. The condition is the stream error to report back
// ("not-well-formed", "restricted-xml", "policy-violation"); it is empty
// when the peer itself ended the stream.
class EXMLStream : public std::runtime_error {
public:
    explicit EXMLStream(const std::string& what = std::string(), const char* condition = "not-well-formed")
        : std::runtime_error(what), condition_(condition)
    {
    }
    const char* Condition() const noexcept { return condition_; }

private:
    const char* condition_;
};

class TFragmentScanner {
public:
    static constexpr qsizetype kDefaultMaxElementSize = 10 * 1024 * 1024;

    struct Fragment {
        QByteArrayView Text;  // valid until the next feed
        bool Parse = false;   // false for the XML declaration
    };
    using ElementSink = std::function<void(TXMLTagPtr)>;

    explicit TFragmentScanner(const QString& rootName = QStringLiteral("stream:stream"));
    ~TFragmentScanner();

    QString RootName() const { return QString::fromUtf8(rootName_); }
    // Text buffered while waiting for the end of one element may not grow
    // past this many bytes.
    void SetMaxElementSize(qsizetype bytes) { maxElementSize_ = bytes; }
    qsizetype MaxElementSize() const { return maxElementSize_; }

    // Takes one received piece and hands every element completed by it to
    // `sink`, in order. Throws EXMLStream for text that is not acceptable XML:
    // anything but white space between elements, comments and processing
    // instructions (other than the XML declaration in front of a stream
    // header), declarations, an element over the size cap or nested too
    // deeply. What is accepted and refused never depends on how the text was
    // cut into pieces.
    void FeedText(const QString& text, const ElementSink& sink);
    void FeedBytes(QByteArrayView utf8, const ElementSink& sink);

    // Cuts one fragment off the buffered text; false when none is complete.
    bool CutElement(Fragment& fragment);

    // Called from a sink: the feed under way stops after this element and
    // the rest of the text stays buffered (the stream is about to change:
    // TLS or compression starts).
    void RequestStop() { stop_ = true; }
    // The buffered bytes not yet cut into fragments; the scanner starts afresh.
    QByteArray TakeBufferedBytes();

    // A fresh tag parser for a restarted stream; the buffered text stays.
    void RenewParser();
    TXMLTagParser& Parser() { return *parser_; }

    qsizetype BufferedBytes() const { return size() - start_; }
    // Size in bytes of the text the element being handed to the sink was
    // parsed from.
    qsizetype LastFragmentSize() const { return lastFragmentSize_; }
    QString CurrentName() const { return QString::fromUtf8(currentName_); }
    int Depth() const { return depth_; }

private:
    enum class Token { None, StartTag, EndTag, CData, Instruction };
    struct TokenScan;

    void append(QByteArrayView utf8);
    void rebase(qsizetype by);
    const char* data() const { return external_.isNull() ? buf_.constData() : external_.data(); }
    qsizetype size() const { return external_.isNull() ? buf_.size() : external_.size(); }
    // How far the element under way may be scanned: to the end of the text,
    // or to its size cap.
    qsizetype horizon() const { return std::min(size(), start_ + maxElementSize_); }
    bool scanToken();
    void checkSize(qsizetype bytes) const;
    [[noreturn]] void fail(const char* why, const char* condition = "not-well-formed") const;

    QByteArray rootName_;
    QByteArray buf_;
    // While nothing is buffered, a piece is scanned where it lies and only
    // its unfinished tail is copied.
    QByteArrayView external_;
    qsizetype start_ = 0;     // first byte not yet cut off
    qsizetype scan_ = 0;      // where the search for the next tag resumes
    QByteArray currentName_;  // element whose end is awaited
    int depth_ = 0;
    qsizetype maxElementSize_ = kDefaultMaxElementSize;
    qsizetype lastFragmentSize_ = 0;
    bool stop_ = false;
    bool declaration_ = false;  // an XML declaration was cut: a stream header must follow

    // The token being scanned; it may span several pieces, so the scan
    // resumes where it stopped instead of starting over.
    Token token_ = Token::None;
    qsizetype tokenStart_ = -1;
    qsizetype tokenPos_ = 0;
    qsizetype nameEnd_ = -1;
    char quote_ = 0;
    qsizetype tokenEnd_ = 0;
    bool selfClosing_ = false;

    std::unique_ptr<TXMLTagParser> parser_;
};

}  // namespace zeph
