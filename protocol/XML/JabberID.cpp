#include "XML/JabberID.h"

#include <stringprep.h>

#include <algorithm>
#include <cstring>

namespace zeph {

namespace {

// The prepared form of one part must fit in 1024 bytes with its terminator.
constexpr size_t kPartLimit = 1024;

enum class TPart { Node, Domain, Resource };

// Plain ASCII, the common case, needs none of stringprep's tables: its
// normalisation and bidirectional rules change nothing there, the profiles
// map only A-Z (to lower case, except for resources) and prohibit only
// control characters (not in domains) and, in nodes, the space and
// " & ' / : < > @. False when the text is not plain ASCII (or holds U+0000):
// then the full preparation decides.
bool prepareAscii(const QString& text, TPart part, QString& out)
{
    out = text;
    for (QChar& ch : out) {
        const char16_t c = ch.unicode();
        if (c == 0 || c > 0x7f)
            return false;
        const bool control = c < 0x20 || c == 0x7f;
        if (part == TPart::Node && (control || c == u' ' || c == u'"' || c == u'&' || c == u'\'' || c == u'/' ||
                                    c == u':' || c == u'<' || c == u'>' || c == u'@')) {
            out.clear();
            return true;
        }
        if (part == TPart::Resource && control) {
            out.clear();
            return true;
        }
        if (part != TPart::Resource && c >= u'A' && c <= u'Z')
            ch = QChar(char16_t(c + 32));
    }
    if (size_t(out.size()) >= kPartLimit)
        out.clear();
    return true;
}

QString prepare(const QString& text, const Stringprep_profile* profile, TPart part)
{
    QString ascii;
    if (prepareAscii(text, part, ascii))
        return ascii;

    const QByteArray utf8 = text.toUtf8();
    // Preparation can also shorten a text (mapping to nothing), so a long
    // input is not rejected before it has been prepared; the work area just
    // has to hold the input and the longest expansion the limit allows.
    const size_t area = std::max(kPartLimit, size_t(utf8.size()) * 4 + 1);
    QByteArray buffer(qsizetype(area), '\0');
    std::memcpy(buffer.data(), utf8.constData(), size_t(utf8.size()));
    if (stringprep(buffer.data(), area, Stringprep_profile_flags(0), profile) != STRINGPREP_OK)
        return QString();
    const size_t length = std::strlen(buffer.constData());
    if (length >= kPartLimit)
        return QString();
    return QString::fromUtf8(buffer.constData(), qsizetype(length));
}

}  // namespace

QString NodePrep(const QString& text) { return prepare(text, stringprep_xmpp_nodeprep, TPart::Node); }
QString NamePrep(const QString& text) { return prepare(text, stringprep_nameprep, TPart::Domain); }
QString ResourcePrep(const QString& text) { return prepare(text, stringprep_xmpp_resourceprep, TPart::Resource); }

TJabberID::TJabberID(const QString& text) : Raw(text)
{
    if (!text.isEmpty())
        SplitAddress(text);
}

void TJabberID::SplitAddress(const QString& text)
{
    Raw = text;
    Node.clear();
    Domain.clear();
    Resource.clear();
    Valid = false;

    QString kept = text;
    const qsizetype slash = text.indexOf(u'/');
    if (slash >= 0) {
        Resource = text.mid(slash + 1);
        kept = text.left(slash);
    }
    const qsizetype at = kept.indexOf(u'@');
    if (at >= 0) {
        Node = kept.left(at);
        Domain = kept.mid(at + 1);
    } else {
        Domain = kept;
    }

    if (!Node.isEmpty()) {
        const QString prepared = NodePrep(Node);
        if (prepared.isEmpty())
            return;
        Node = prepared;
    }
    const QString domain = NamePrep(Domain);
    // Nameprep lets "@", white space and controls through, but no server
    // name holds them: "a@b@c", "@@" or " " name nobody.
    if (domain.isEmpty() ||
        std::any_of(domain.cbegin(), domain.cend(), [](QChar c) { return c == u'@' || c <= u' ' || c == u'\x7f'; }))
        return;
    Domain = domain;
    if (!Resource.isEmpty()) {
        const QString resource = ResourcePrep(Resource);
        if (resource.isEmpty())
            return;
        Resource = resource;
    }
    Valid = true;
}

QString TJabberID::BareForm() const
{
    return Node.isEmpty() ? Domain : Node + u'@' + Domain;
}

QString TJabberID::FullForm() const
{
    return Resource.isEmpty() ? BareForm() : BareForm() + u'/' + Resource;
}

}  // namespace zeph
