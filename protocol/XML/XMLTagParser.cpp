#include "XML/XMLTagParser.h"

#include <QFile>
#include <QStringDecoder>

#include <expat.h>

#include <cstring>
#include <vector>
#include <string>
#include <string_view>

namespace zeph {

namespace {

bool isBlank(std::string_view s)
{
    for (char c : s)
        if (static_cast<unsigned char>(c) > 32)
            return false;
    return true;
}

// Element and attribute names repeat from stanza to stanza; sharing one
// QString per name saves a conversion and an allocation each time. A
// direct-mapped table keeps this cheap and bounded whatever names arrive.
class NameCache {
public:
    const QString& get(const char* utf8)
    {
        uint32_t h = 2166136261u;
        size_t len = 0;
        for (const char* p = utf8; *p; ++p, ++len)
            h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
        Slot& slot = slots_[h & (kSlots - 1)];
        if (slot.hash != h || slot.key.size() != len || std::memcmp(slot.key.data(), utf8, len) != 0) {
            slot.hash = h;
            slot.key.assign(utf8, len);
            slot.name = QString::fromUtf8(utf8, qsizetype(len));
        }
        return slot.name;
    }

private:
    static constexpr size_t kSlots = 512;
    struct Slot {
        uint32_t hash = 0;
        std::string key;
        QString name;
    };
    Slot slots_[kSlots];
};

// expat hands attribute names out of its own table of attribute names, so
// within one pass the same name always comes at the same address.
class AttributeNameCache {
public:
    const QString& get(const char* utf8, NameCache& names)
    {
        Slot& slot = slots_[(reinterpret_cast<uintptr_t>(utf8) >> 4) & (kSlots - 1)];
        if (slot.key != utf8) {
            slot.key = utf8;
            slot.name = names.get(utf8);
        }
        return slot.name;
    }
    void clear()
    {
        for (Slot& slot : slots_)
            slot.key = nullptr;
    }

private:
    static constexpr size_t kSlots = 256;
    struct Slot {
        const char* key = nullptr;
        QString name;
    };
    Slot slots_[kSlots];
};

}  // namespace

struct TXMLTagParser::Impl {
    explicit Impl(TXMLTagParser& owner) : owner(owner), parser(XML_ParserCreate("UTF-8")) {}
    ~Impl() { XML_ParserFree(parser); }

    void flushText()
    {
        if (current && !text.empty() && !isBlank(text))
            current->AddPlainText(QString::fromUtf8(text.data(), qsizetype(text.size())));
        text.clear();
    }

    void closeCurrent()
    {
        --depth;
        TXMLTag* parent = current->Parent();
        if (parent) {
            current = parent;
            return;
        }
        owner.ready_.push_back(std::move(openRoot));
        current = nullptr;
    }

    void reset()
    {
        XML_ParserReset(parser, "UTF-8");
        attributeNames.clear();
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &Impl::onStart, &Impl::onEnd);
        XML_SetCharacterDataHandler(parser, &Impl::onText);
        XML_SetCdataSectionHandler(parser, &Impl::onCDataBoundary, &Impl::onCDataBoundary);
        XML_SetCommentHandler(parser, &Impl::onComment);
        XML_SetProcessingInstructionHandler(parser, &Impl::onProcessingInstruction);
        XML_SetStartDoctypeDeclHandler(parser, &Impl::onDoctype);
        XML_SetEntityDeclHandler(parser, &Impl::onEntityDecl);
        XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
        docDepth = 0;
        restartAt = -1;
        streaming = false;
    }

    // Comments and instructions: a stream refuses them, a document skips
    // them without cutting the text around them in two.
    void restrictedMarkup()
    {
        if (streaming)
            refuse("comments and processing instructions are refused in a stream", "restricted-xml");
    }

    // Per-pass state, cleared before each text or fragment.
    void beginPass(QByteArrayView stop)
    {
        stopName.assign(stop.data(), size_t(stop.size()));
        openRoot.reset();
        current = nullptr;
        depth = 0;
        text.clear();
        refused = nullptr;
        refusedCondition = nullptr;
    }

    void endPass()
    {
        // Elements still open when the text ends are never delivered, unless
        // a damaged document is being salvaged.
        if (salvage && openRoot) {
            owner.ready_.push_back(std::move(openRoot));
            salvaged = true;
        }
        openRoot.reset();
        current = nullptr;
        depth = 0;
        text.clear();
        input = {};
    }

    const char* condition() const
    {
        if (refusedCondition)
            return refusedCondition;
        // Entity references other than the predefined ones are restricted
        // XML in a stream; everything else expat refuses is not well-formed.
        return XML_GetErrorCode(parser) == XML_ERROR_UNDEFINED_ENTITY ? "restricted-xml" : "not-well-formed";
    }

    QString errorText() const
    {
        if (refused)
            return QString::fromLatin1(refused);
        return QStringLiteral("%1 at line %2, column %3")
            .arg(QString::fromUtf8(XML_ErrorString(XML_GetErrorCode(parser))))
            .arg(XML_GetCurrentLineNumber(parser))
            .arg(XML_GetCurrentColumnNumber(parser));
    }

    void refuse(const char* why, const char* condition)
    {
        if (refused)
            return;
        refused = why;
        refusedCondition = condition;
        XML_StopParser(parser, XML_FALSE);
    }

    static void onStart(void* user, const XML_Char* name, const XML_Char** attrs)
    {
        auto* self = static_cast<Impl*>(user);
        if (self->refused)
            return;
        self->flushText();
        if (self->depth == kMaxDepth) {
            self->refuse("element nesting exceeds the limit", "policy-violation");
            return;
        }
        ++self->docDepth;
        ++self->depth;
        const QString& tagName = self->names.get(name);
        const bool topLevel = !self->current;
        if (topLevel) {
            self->openRoot = TXMLTag::Create(tagName);
            self->current = self->openRoot.get();
        } else {
            self->current = self->current->AddChild(tagName);
        }
        // Collected and sorted once: inserting one by one into the sorted
        // list would cost quadratic time for a tag with many attributes.
        self->attributes.clear();
        for (const XML_Char** a = attrs; a[0]; a += 2)
            self->attributes.push_back(
                TAttr{self->attributeNames.get(a[0], self->names), QString::fromUtf8(a[1])});
        self->current->AssignAttributes(self->attributes);
        // Only the stream's own root is complete at its start tag; an element
        // of that name inside a stanza is an ordinary child.
        if (topLevel && !self->stopName.empty() && self->stopName == std::string_view(name))
            self->closeCurrent();
    }

    static void onEnd(void* user, const XML_Char*)
    {
        auto* self = static_cast<Impl*>(user);
        if (self->refused)
            return;
        self->flushText();
        if (self->current)
            self->closeCurrent();
        if (--self->docDepth == 0) {
            // expat takes one root per document; whatever follows this one is
            // parsed as a document of its own.
            const XML_Index end = XML_GetCurrentByteIndex(self->parser) + XML_GetCurrentByteCount(self->parser);
            const std::string_view rest = self->input.substr(size_t(end));
            if (!isBlank(rest)) {
                self->restartAt = qsizetype(end);
                XML_StopParser(self->parser, XML_FALSE);
            }
        }
    }

    static void onText(void* user, const XML_Char* s, int len)
    {
        auto* self = static_cast<Impl*>(user);
        if (!self->refused)
            self->text.append(s, size_t(len));
    }

    static void onCDataBoundary(void* user) { static_cast<Impl*>(user)->flushText(); }
    static void onComment(void* user, const XML_Char*) { static_cast<Impl*>(user)->restrictedMarkup(); }
    static void onProcessingInstruction(void* user, const XML_Char*, const XML_Char*)
    {
        static_cast<Impl*>(user)->restrictedMarkup();
    }

    static void onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<Impl*>(user)->refuse("document type declaration refused", "restricted-xml");
    }

    static void onEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*)
    {
        static_cast<Impl*>(user)->refuse("entity declaration refused", "restricted-xml");
    }

    TXMLTagParser& owner;
    XML_Parser parser;
    NameCache names;
    AttributeNameCache attributeNames;
    std::string stopName;
    std::string text;
    std::string_view input;  // the document being parsed, for restarts
    std::vector<TAttr> attributes;
    TXMLTagPtr openRoot;
    TXMLTag* current = nullptr;
    int depth = 0;  // elements open in the tree being built
    const char* refused = nullptr;
    const char* refusedCondition = nullptr;
    int docDepth = 0;
    qsizetype restartAt = -1;
    bool streaming = false;
    int fragmentsInPass = 0;
    bool salvage = false;
    bool salvaged = false;
};

TXMLTagParser::TXMLTagParser() : d(std::make_unique<Impl>(*this)) {}

TXMLTagParser::~TXMLTagParser() = default;

bool TXMLTagParser::ParseText(const QString& text, const QString& stopName)
{
    const QByteArray utf8 = text.toUtf8();
    return ParseUtf8(utf8, stopName.toUtf8());
}

bool TXMLTagParser::ParseUtf8(QByteArrayView utf8, QByteArrayView stopName)
{
    error_.clear();
    condition_ = nullptr;
    d->beginPass(stopName);
    std::string_view remaining(utf8.data(), size_t(utf8.size()));
    bool ok = true;
    while (true) {
        d->reset();
        d->input = remaining;
        // Not final: an element or tag that the text ends inside is simply
        // left incomplete, which is how the stream header arrives.
        const XML_Status status = XML_Parse(d->parser, remaining.data(), int(remaining.size()), XML_FALSE);
        if (d->restartAt >= 0) {
            remaining = remaining.substr(size_t(d->restartAt));
            continue;
        }
        if (status == XML_STATUS_ERROR) {
            ok = false;
            error_ = d->errorText();
            condition_ = d->condition();
        }
        break;
    }
    d->endPass();
    return ok;
}

bool TXMLTagParser::ParseFragment(QByteArrayView utf8, QByteArrayView stopName)
{
    // The pass is renewed now and then so that expat's tables of the names
    // it has seen cannot grow for the whole life of a connection.
    constexpr int kFragmentsPerPass = 512;
    error_.clear();
    condition_ = nullptr;
    if (!d->streaming || d->fragmentsInPass >= kFragmentsPerPass) {
        d->reset();
        // Fragments become children of a root of our own that never ends.
        static constexpr char root[] = "<zeph-stream>";
        XML_Parse(d->parser, root, int(sizeof root - 1), XML_FALSE);
        d->streaming = true;
        d->fragmentsInPass = 0;
    }
    ++d->fragmentsInPass;
    d->beginPass(stopName);
    d->input = std::string_view(utf8.data(), size_t(utf8.size()));
    const XML_Status status = XML_Parse(d->parser, utf8.data(), int(utf8.size()), XML_FALSE);
    bool ok = true;
    if (status == XML_STATUS_ERROR) {
        ok = false;
        error_ = d->errorText();
        condition_ = d->condition();
        d->streaming = false;
    } else if (d->current) {
        // Something was left open; start the next fragment afresh.
        d->streaming = false;
    }
    d->endPass();
    return ok;
}

TXMLTagParser::TLoadResult TXMLTagParser::LoadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return TLoadResult::Missing;
    const QByteArray bytes = file.read(kMaxDocumentBytes);
    bool damaged = !file.atEnd() || file.error() != QFileDevice::NoError;
    // Decoding first turns bytes that are not UTF-8 into replacement
    // characters, so a damaged file still loads as far as it is readable.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    damaged = damaged || decoder.hasError();
    const int before = ReadyCount();
    d->salvage = true;
    d->salvaged = false;
    const bool ok = ParseText(text);
    d->salvage = false;
    damaged = damaged || !ok || d->salvaged || (ReadyCount() == before && !IsBlank(text));
    return damaged ? TLoadResult::Damaged : TLoadResult::Clean;
}

void TXMLTagParser::LoadResource(const QString& name)
{
    const QString path = name.startsWith(u':') ? name : QStringLiteral(":/xml/") + name;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    ParseText(QString::fromLocal8Bit(file.readAll()));
}

TXMLTagPtr TXMLTagParser::TakeElement()
{
    if (ready_.empty())
        return nullptr;
    TXMLTagPtr e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

}  // namespace zeph
