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

// Only XML white space may stand between the elements of a stream; a NUL,
// a byte-order mark or any other character is an error there.
bool isWhiteSpace(const char* p, qsizetype n)
{
    for (qsizetype i = 0; i < n; ++i)
        if (!isSpace(p[i]))
            return false;
    return true;
}

constexpr const char* kRestricted = "restricted-xml";
constexpr const char* kPolicy = "policy-violation";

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

void TFragmentScanner::fail(const char* why, const char* condition) const { throw EXMLStream(why, condition); }

void TFragmentScanner::checkSize(qsizetype bytes) const
{
    if (bytes > maxElementSize_)
        fail("element exceeds the size limit", kPolicy);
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
        lastFragmentSize_ = fragment.Text.size();
        const bool ok = parser_->ParseFragment(fragment.Text, rootName_);
        while (TXMLTagPtr element = parser_->TakeElement())
            sink(std::move(element));
        if (!ok)
            throw EXMLStream(parser_->ErrorText().toStdString(), parser_->ErrorCondition());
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
    declaration_ = false;
    return rest;
}

// Scans the token that starts at tokenStart_ as far as the buffer allows.
// Returns true when it is complete; tokenEnd_ is then the index after it.
bool TFragmentScanner::scanToken()
{
    const char* d = data();
    const qsizetype n = horizon();
    const qsizetype s = tokenStart_;

    if (token_ == Token::None) {
        if (s + 1 >= n)
            return false;
        const char c1 = d[s + 1];
        if (c1 == '/') {
            token_ = Token::EndTag;
            tokenPos_ = s + 2;
        } else if (c1 == '?') {
            // Inside an element no instruction is allowed; between elements
            // only the XML declaration in front of a stream header is.
            if (!currentName_.isEmpty())
                fail("processing instructions are refused in a stream", kRestricted);
            token_ = Token::Instruction;
            tokenPos_ = s + 2;
        } else if (c1 == '!') {
            // Comments and declarations are restricted XML in a stream; only
            // CDATA sections inside an element are allowed.
            if (s + 2 >= n)
                return false;
            if (d[s + 2] != '[')
                fail("comments and declarations are refused in a stream", kRestricted);
            if (currentName_.isEmpty())
                fail("not XML: character data outside any element");
            static constexpr std::string_view cdata = "<![CDATA[";
            for (qsizetype k = 3; k < qsizetype(cdata.size()); ++k) {
                if (s + k >= n)
                    return false;
                if (d[s + k] != cdata[size_t(k)])
                    fail("declarations are refused in a stream", kRestricted);
            }
            token_ = Token::CData;
            tokenPos_ = s + qsizetype(cdata.size());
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
        if (tokenStart_ < 0 && currentName_.isEmpty()) {
            // Between elements: white space only, whatever comes next.
            const qsizetype n = size();
            const void* lt = start_ < n ? std::memchr(d + start_, '<', size_t(n - start_)) : nullptr;
            const qsizetype to = lt ? static_cast<const char*>(lt) - d : n;
            if (!isWhiteSpace(d + start_, to - start_))
                fail("not XML: text outside any element");
            start_ = to;
            scan_ = to;
            if (!lt)
                return false;
            tokenStart_ = to;
        }
        // An element is scanned no further than the size cap allows, so that
        // a fault behind the cap never wins over the cap, however the text
        // was cut.
        const qsizetype n = horizon();
        if (tokenStart_ < 0) {
            const void* lt = scan_ < n ? std::memchr(d + scan_, '<', size_t(n - scan_)) : nullptr;
            if (!lt) {
                scan_ = n;
                checkSize(size() - start_);
                return false;
            }
            tokenStart_ = static_cast<const char*>(lt) - d;
        }
        if (!scanToken()) {
            checkSize(size() - start_);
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
            // The cap holds for a complete element as for one still arriving.
            checkSize(tokenEnd_ - start_);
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
            case Token::Instruction: {
                const bool isDeclaration = tokenEnd_ - tokenStart > 6 &&
                                           std::memcmp(d + tokenStart, "<?xml", 5) == 0 && isSpace(d[tokenStart + 5]);
                if (!isDeclaration || declaration_)
                    fail("processing instructions are refused in a stream", kRestricted);
                declaration_ = true;
                return cut(false);
            }
            case Token::EndTag:
                if (name == rootName_)
                    fail("the stream was closed", "");  // the peer ended it: nothing to report back
                fail("closing tag outside any element");
            default:
                break;
            }
            if (declaration_ && name != rootName_)
                fail("an XML declaration stands only in front of a stream header", kRestricted);
            declaration_ = false;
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
