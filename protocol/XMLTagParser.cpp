/*
 * Parses UTF-8 XML text with expat into TXMLTag trees and queues each completed top-level element
 * in the owner's ready_ queue, which TakeElement hands out in order. ParseUtf8 drives expat, and
 * the static Impl callbacks build the tree under the current pointer, turning each run of
 * non-blank text into a plain-text child. When one root ends and more than blank bytes follow, the
 * parse stops and restarts on the rest, so one text may carry many roots. The element named by
 * stopName is closed as soon as its start tag is read, and doctype or entity declarations abort
 * the parse with a message in error_.
 */
#include "XMLTagParser.h"

#include <QFile>

#include <expat.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zeph {

namespace {

// True when every byte is 32 or below (spaces and control bytes); an empty view is blank. Bytes of
// multibyte UTF-8 characters are above 127, so they always count as content.
bool isBlank(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) > 32)
            return false;
    return true;
}

// Together with std::equal_to<> on the map, this transparent hash lets names.find take a
// string_view without first building a std::string key.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct TXMLTagParser::Impl {
    // The handlers are not set here; reset() installs them before every XML_Parse, because
    // resetting the parser drops them.
    explicit Impl(TXMLTagParser& owner) : owner(owner), parser(XML_ParserCreate("UTF-8")) {}
    ~Impl() { XML_ParserFree(parser); }

    // Element and attribute names repeat from stanza to stanza; sharing one
    // QString per name saves a conversion and an allocation each time.
    const QString& name(const char* utf8)
    {
        const std::string_view key(utf8);
        auto it = names.find(key);
        if (it != names.end())
            return it->second;
        // The table is emptied wholesale rather than trimmed, so a returned reference stays valid
        // only until a later call reaches the limit; unordered_map insertions alone never move
        // stored values.
        if (names.size() >= kMaxNames)
            names.clear();  // hostile input must not grow the table without bound
        // The key string and its QString are each built once, and the reference returned points at
        // the stored QString.
        return names.emplace(std::string(key), QString::fromUtf8(utf8, qsizetype(key.size()))).first->second;
    }

    // Text collects across onText calls because expat may split one run into pieces; it becomes a
    // child only at the next structural event, and only if it holds a byte above 32. Text outside
    // any element (current null) is dropped.
    void flushText()
    {
        if (current && !text.empty() && !isBlank(text))
            current->AddPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
        text.clear();
    }

    // Requires a non-null current. Closing an inner element just moves up one level; closing the
    // root moves the finished tree to ready_ and clears current, so the next start tag begins a
    // new root.
    void closeCurrent()
    {
        TXMLTag* parent = current->Parent();
        if (parent) {
            current = parent;
            return;
        }
        owner.ready_.push_back(std::move(openRoot));
        current = nullptr;
    }

    // Called before each pass over the input; the tree being built in openRoot and current is left
    // alone, only the per-document depth and restart offset start afresh.
    void reset()
    {
        XML_ParserReset(parser, "UTF-8");
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &Impl::onStart, &Impl::onEnd);
        XML_SetCharacterDataHandler(parser, &Impl::onText);
        XML_SetCdataSectionHandler(parser, &Impl::onCDataBoundary, &Impl::onCDataBoundary);
        XML_SetCommentHandler(parser, &Impl::onComment);
        XML_SetProcessingInstructionHandler(parser, &Impl::onProcessingInstruction);
        XML_SetStartDoctypeDeclHandler(parser, &Impl::onDoctype);
        XML_SetEntityDeclHandler(parser, &Impl::onEntityDecl);
        // Parameter entities, and with them any external DTD subset, are never read.
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        docDepth = 0;
        restartAt = -1;
    }

    // A non-resumable stop makes XML_Parse return XML_STATUS_ERROR; ParseUtf8 then reports the
    // reason stored here instead of expat's own error text.
    void refuse(const char* why)
    {
        refused = why;
        XML_StopParser(parser, XML_FALSE);
    }

    // Pending text is flushed first so it lands in the parent before the new child. docDepth
    // counts expat's nesting apart from current, because a stopName element is closed here while
    // expat still has it open.
    static void onStart(void* user, const XML_Char* name, const XML_Char** attrs)
    {
        auto* self = static_cast<Impl*>(user);
        self->flushText();
        ++self->docDepth;
        const QString& tagName = self->name(name);
        if (!self->current) {
            self->openRoot = TXMLTag::Create(tagName);
            self->current = self->openRoot.get();
        } else {
            self->current = self->current->AddChild(tagName);
        }
        // attrs is a null-terminated list of name/value pairs; only names go through the shared
        // cache, as values rarely repeat.
        for (const XML_Char** a = attrs; a[0]; a += 2)
            self->current->SetAttribute(self->name(a[0]), QString::fromUtf8(a[1]));
        // Example: with stopName naming the outermost element, its start tag alone is delivered as
        // a childless root with its attributes; each child that follows finds current null,
        // becomes a root of its own and is delivered at its end tag.
        if (!self->stopName.empty() && self->stopName == std::string_view(name))
            self->closeCurrent();
    }

    // When current is null (the element was already closed by stopName) the end tag only lowers
    // docDepth.
    static void onEnd(void* user, const XML_Char*)
    {
        auto* self = static_cast<Impl*>(user);
        self->flushText();
        if (self->current)
            self->closeCurrent();
        if (--self->docDepth == 0) {
            // expat takes one root per document; whatever follows this one is
            // parsed as a document of its own.
            const XML_Index end = XML_GetCurrentByteIndex(self->parser) + XML_GetCurrentByteCount(self->parser);
            // Byte index plus byte count points just past the end tag, as an offset into input,
            // the text given to this XML_Parse. Example: for "<a/><b/>" the end of a is at 4, rest
            // is "<b/>" and restartAt becomes 4.
            const std::string_view rest = self->input.substr(size_t(end));
            if (!isBlank(rest)) {
                self->restartAt = qsizetype(end);
                // ParseUtf8 checks restartAt before the status, so the error this stop produces is
                // never reported.
                XML_StopParser(self->parser, XML_FALSE);
            }
        }
    }

    // Entity references arrive already replaced, and one run may come in several calls.
    static void onText(void* user, const XML_Char* s, int len)
    {
        static_cast<Impl*>(user)->text.append(s, size_t(len));
    }

    // CDATA content still arrives through onText; flushing at both ends keeps it a separate
    // plain-text child from the text around it.
    static void onCDataBoundary(void* user) { static_cast<Impl*>(user)->flushText(); }
    // The comment's content is discarded; it only splits the text run around it.
    static void onComment(void* user, const XML_Char*) { static_cast<Impl*>(user)->flushText(); }
    static void onProcessingInstruction(void* user, const XML_Char*, const XML_Char*)
    {
        static_cast<Impl*>(user)->flushText();
    }

    // Refusing every DOCTYPE means no internal subset can declare entities for the document.
    static void onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<Impl*>(user)->refuse("document type declaration refused");
    }

    static void onEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*)
    {
        static_cast<Impl*>(user)->refuse("entity declaration refused");
    }

    static constexpr size_t kMaxNames = 4096;

    TXMLTagParser& owner;
    XML_Parser parser;
    std::unordered_map<std::string, QString, StringHash, std::equal_to<>> names;
    std::string stopName;
    std::string text;
    // Views the caller's buffer, so it is valid only during ParseUtf8, which empties it before
    // returning.
    std::string_view input;  // the document being parsed, for restarts
    TXMLTagPtr openRoot;
    TXMLTag* current = nullptr;
    // Points to a string literal given to refuse; null when the parse was not refused.
    const char* refused = nullptr;
    int docDepth = 0;
    // Byte offset into input where the next document starts; -1 when no restart is wanted.
    qsizetype restartAt = -1;
};

TXMLTagParser::TXMLTagParser() : d(std::make_unique<Impl>(*this)) {}

TXMLTagParser::~TXMLTagParser() = default;

// The UTF-8 copy lives to the end of this call, which covers every use of the input view.
bool TXMLTagParser::ParseText(const QString& text, const QString& stopName)
{
    const QByteArray utf8 = text.toUtf8();
    return ParseUtf8(utf8, stopName.toUtf8());
}

// ready_ is not cleared, so elements from earlier calls that were not taken stay queued ahead of
// the new ones. error_ stays empty unless this call fails.
bool TXMLTagParser::ParseUtf8(QByteArrayView utf8, QByteArrayView stopName)
{
    error_.clear();
    d->stopName.assign(stopName.data(), size_t(stopName.size()));
    d->openRoot.reset();
    d->current = nullptr;
    d->text.clear();
    d->refused = nullptr;

    std::string_view remaining(utf8.data(), size_t(utf8.size()));
    bool ok = true;
    while (true) {
        d->reset();
        d->input = remaining;
        // Not final: an element or tag that the text ends inside is simply
        // left incomplete, which is how the stream header arrives.
        const XML_Status status = XML_Parse(d->parser, remaining.data(), int(remaining.size()), XML_FALSE);
        // Example: "<a/><b/>" delivers a, stops with restartAt 4, and the next pass parses "<b/>"
        // with a freshly reset parser.
        if (d->restartAt >= 0) {
            remaining = remaining.substr(size_t(d->restartAt));
            continue;
        }
        // Because the parse is never final, text that simply ends inside a tag is no error; only
        // malformed or refused content lands here.
        if (status == XML_STATUS_ERROR) {
            ok = false;
            if (d->refused) {
                error_ = QString::fromLatin1(d->refused);
            } else {
                error_ = QStringLiteral("%1 at line %2, column %3")
                             .arg(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(d->parser))))
                             .arg(XML_GetCurrentLineNumber(d->parser))
                             .arg(XML_GetCurrentColumnNumber(d->parser));
            }
        }
        break;
    }
    // Elements still open when the text ends are never delivered.
    d->openRoot.reset();
    d->current = nullptr;
    d->text.clear();
    d->input = {};
    return ok;
}

// A file that cannot be opened is skipped without any error; parse errors are left in error_.
void TXMLTagParser::LoadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Decoding first turns bytes that are not UTF-8 into replacement
    // characters, so a damaged file still loads as far as it is readable.
    ParseText(QString::fromUtf8(file.readAll()));
}

void TXMLTagParser::LoadResource(const QString& name)
{
    // A name starting with ':' is used as a full resource path; any other is looked up under
    // ":/xml/", so "x.xml" opens ":/xml/x.xml".
    const QString path = name.startsWith(u':') ? name : QStringLiteral(":/xml/") + name;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Resources are decoded with the local 8-bit codec, unlike files, which are decoded as UTF-8.
    ParseText(QString::fromLocal8Bit(file.readAll()));
}

// Roots come out first in, first out, with ownership passing to the caller; null when the queue is
// empty.
TXMLTagPtr TXMLTagParser::TakeElement()
{
    if (ready_.empty())
        return nullptr;
    TXMLTagPtr e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

}  // namespace zeph
