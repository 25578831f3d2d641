#include "XML/FragmentScanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace zeph {

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where a tag name ends. "<" is included so that a stray "<" inside a tag is
// caught by the search for the tag's end instead of becoming part of a name.
inline bool endsName(char c) { return isSpace(c) || c == '/' || c == '>' || c == '<'; }

// Characters that matter inside a start tag outside quoted values.
constexpr auto kTagSpecial = [] {
    std::array<bool, 256> t{};
    t['"'] = t['\''] = t['>'] = t['<'] = true;
    return t;
}();

bool isBlank(const char* p, qsizetype n)
{
    for (qsizetype i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) > 32)
            return false;
    return true;
}

// Index of `marker` in buf[from, n), or -1.
qsizetype findMarker(const char* buf, qsizetype from, qsizetype n, std::string_view marker)
{
    if (from >= n)
        return -1;
    const std::string_view hay(buf + from, size_t(n - from));
    const size_t at = hay.find(marker);
    return at == std::string_view::npos ? -1 : from + qsizetype(at);
}

}  // namespace

TFragmentScanner::TFragmentScanner(const QString& rootName)
    : rootName_(rootName.toUtf8()), parser_(std::make_unique<TXMLTagParser>())
{
}

TFragmentScanner::~TFragmentScanner() = default;

void TFragmentScanner::fail(const char* why) const { throw EXMLStream(why); }

void TFragmentScanner::checkSize() const
{
    if (size() - start_ > maxElementSize_)
        fail("element exceeds the size limit");
}

void TFragmentScanner::RenewParser() { parser_ = std::make_unique<TXMLTagParser>(); }

void TFragmentScanner::rebase(qsizetype by)
{
    scan_ -= by;
    tokenEnd_ -= by;
    if (tokenStart_ >= 0) {
        tokenStart_ -= by;
        tokenPos_ -= by;
        if (nameEnd_ >= 0)
            nameEnd_ -= by;
    }
    start_ -= by;
}

void TFragmentScanner::append(QByteArrayView utf8)
{
    // Drop the text already cut off once it is at least half the buffer, so
    // that moving the rest costs no more than the text consumed.
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
        buf_.remove(0, start_);
        rebase(start_);
    }
    buf_.append(utf8);
}

void TFragmentScanner::FeedText(const QString& text, const ElementSink& sink)
{
    FeedBytes(text.toUtf8(), sink);
}

void TFragmentScanner::FeedBytes(QByteArrayView utf8, const ElementSink& sink)
{
    if (start_ == buf_.size()) {
        // Nothing waits: positions restart at the piece's first byte.
        rebase(start_);
        buf_.clear();
        external_ = utf8.isNull() ? QByteArrayView("", 0) : utf8;
    } else {
        append(utf8);
    }
    // Whatever happens, the unfinished tail of an outside piece is kept.
    struct KeepTail {
        TFragmentScanner& s;
        ~KeepTail()
        {
            if (s.external_.isNull())
                return;
            s.buf_ = s.external_.sliced(s.start_).toByteArray();
            s.rebase(s.start_);
            s.external_ = QByteArrayView();
        }
    } keepTail{*this};

    stop_ = false;
    Fragment fragment;
    while (!stop_ && start_ < size() && CutElement(fragment)) {
        if (!fragment.Parse)
            continue;
        const bool ok = parser_->ParseFragment(fragment.Text, rootName_);
        while (TXMLTagPtr element = parser_->TakeElement())
            sink(std::move(element));
        if (!ok)
            throw EXMLStream(parser_->ErrorText().toStdString());
    }
}

QByteArray TFragmentScanner::TakeBufferedBytes()
{
    QByteArray rest = QByteArrayView(data(), size()).sliced(start_).toByteArray();
    buf_.clear();
    external_ = QByteArrayView();
    start_ = scan_ = tokenEnd_ = 0;
    tokenStart_ = -1;
    token_ = Token::None;
    nameEnd_ = -1;
    quote_ = 0;
    currentName_.clear();
    depth_ = 0;
    return rest;
}

// Scans the token that starts at tokenStart_ as far as the buffer allows.
// Returns true when it is complete; tokenEnd_ is then the index after it.
bool TFragmentScanner::scanToken()
{
    const char* d = data();
    const qsizetype n = size();
    const qsizetype s = tokenStart_;

    if (token_ == Token::None) {
        if (s + 1 >= n)
            return false;
        const char c1 = d[s + 1];
        if (c1 == '/') {
            token_ = Token::EndTag;
            tokenPos_ = s + 2;
        } else if (c1 == '?') {
            token_ = Token::Instruction;
            tokenPos_ = s + 2;
        } else if (c1 == '!') {
            static constexpr std::string_view cdata = "<![CDATA[";
            static constexpr std::string_view comment = "<!--";
            const std::string_view& marker = (s + 2 < n && d[s + 2] == '[') ? cdata : comment;
            for (qsizetype k = 2; k < qsizetype(marker.size()); ++k) {
                if (s + k >= n)
                    return false;
                if (d[s + k] != marker[size_t(k)])
                    fail("document type and entity declarations are refused");
            }
            token_ = marker == cdata ? Token::CData : Token::Comment;
            tokenPos_ = s + qsizetype(marker.size());
        } else if (endsName(c1) || c1 == '=' || c1 == '"' || c1 == '\'') {
            fail("not XML: \"<\" without a tag name");
        } else {
            token_ = Token::StartTag;
            tokenPos_ = s + 1;
            quote_ = 0;
        }
        nameEnd_ = -1;
    }

    const auto awaitMarker = [&](std::string_view marker) {
        const qsizetype at = findMarker(d, tokenPos_, n, marker);
        if (at < 0) {
            tokenPos_ = std::max(tokenPos_, n - qsizetype(marker.size()) + 1);
            return false;
        }
        tokenEnd_ = at + qsizetype(marker.size());
        return true;
    };

    switch (token_) {
    case Token::StartTag: {
        qsizetype i = tokenPos_;
        if (nameEnd_ < 0) {
            while (i < n && !endsName(d[i]))
                ++i;
            if (i >= n) {
                tokenPos_ = i;
                return false;
            }
            nameEnd_ = i;
        }
        for (; i < n; ++i) {
            if (quote_) {
                // Attribute values can be long (Base64, URLs): skip to the
                // closing quote in one go.
                const void* close = std::memchr(d + i, quote_, size_t(n - i));
                if (!close) {
                    i = n;
                    break;
                }
                i = static_cast<const char*>(close) - d;
                quote_ = 0;
                continue;
            }
            const char c = d[i];
            if (!kTagSpecial[static_cast<unsigned char>(c)])
                continue;
            if (c == '"' || c == '\'') {
                quote_ = c;
            } else if (c == '>') {
                tokenEnd_ = i + 1;
                selfClosing_ = d[i - 1] == '/';
                return true;
            } else if (c == '<') {
                fail("not XML: \"<\" inside a tag");
            }
        }
        tokenPos_ = i;
        return false;
    }
    case Token::EndTag: {
        const void* gt = std::memchr(d + tokenPos_, '>', size_t(n - tokenPos_));
        if (!gt) {
            tokenPos_ = n;
            return false;
        }
        const qsizetype end = static_cast<const char*>(gt) - d;
        if (std::memchr(d + s + 1, '<', size_t(end - s - 1)))
            fail("not XML: \"<\" inside a tag");
        qsizetype nameEnd = s + 2;
        while (nameEnd < end && !isSpace(d[nameEnd]))
            ++nameEnd;
        nameEnd_ = nameEnd;
        tokenEnd_ = end + 1;
        selfClosing_ = false;
        return true;
    }
    case Token::Comment: return awaitMarker("-->");
    case Token::CData: return awaitMarker("]]>");
    case Token::Instruction: return awaitMarker("?>");
    case Token::None: break;
    }
    return false;
}

bool TFragmentScanner::CutElement(Fragment& fragment)
{
    for (;;) {
        const char* d = data();
        const qsizetype n = size();
        if (tokenStart_ < 0) {
            const qsizetype from = currentName_.isEmpty() ? start_ : scan_;
            const void* lt = from < n ? std::memchr(d + from, '<', size_t(n - from)) : nullptr;
            if (!lt) {
                if (currentName_.isEmpty()) {
                    if (!isBlank(d + start_, n - start_))
                        fail("not XML: text outside any element");
                    start_ = n;
                    scan_ = n;
                    return false;
                }
                scan_ = n;
                checkSize();
                return false;
            }
            tokenStart_ = static_cast<const char*>(lt) - d;
            if (currentName_.isEmpty())
                start_ = tokenStart_;  // text before the candidate is dropped with it
        }
        if (!scanToken()) {
            checkSize();
            return false;
        }
        const Token token = token_;
        const qsizetype tokenStart = tokenStart_;
        token_ = Token::None;
        tokenStart_ = -1;
        scan_ = tokenEnd_;

        QByteArrayView name;
        if (token == Token::StartTag)
            name = QByteArrayView(d + tokenStart + 1, nameEnd_ - tokenStart - 1);
        else if (token == Token::EndTag)
            name = QByteArrayView(d + tokenStart + 2, nameEnd_ - tokenStart - 2);

        const auto cut = [&](bool parse) {
            fragment.Text = QByteArrayView(d + start_, tokenEnd_ - start_);
            fragment.Parse = parse;
            start_ = tokenEnd_;
            scan_ = start_;
            currentName_.clear();
            depth_ = 0;
            return true;
        };

        if (currentName_.isEmpty()) {
            switch (token) {
            case Token::Comment:
            case Token::Instruction:
                return cut(false);
            case Token::CData:
                fail("not XML: character data outside any element");
            case Token::EndTag:
                // Also the end of the stream arriving behind other text.
                fail("closing tag outside any element");
            default:
                break;
            }
            if (selfClosing_ || name == rootName_)
                return cut(true);
            currentName_ = name.toByteArray();
            depth_ = 1;
            continue;
        }
        if (token == Token::StartTag && !selfClosing_ && name == currentName_)
            ++depth_;
        else if (token == Token::EndTag && name == currentName_ && --depth_ == 0)
            return cut(true);
    }
}

}  // namespace zeph
