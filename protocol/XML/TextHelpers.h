// Small text and encoding helpers shared by the whole protocol layer.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QRegularExpression>
#include <QString>

#include <cstring>

class QIODevice;

namespace zeph {

// Removes leading and trailing characters whose code is 32 or less. Unlike
// QString::trimmed this leaves Unicode spaces (such as U+00A0) alone, which is
// what every comparison in the protocol layer expects.
QString TrimCtl(const QString& text);
namespace detail {
QStringView TrimCtlEnds(QStringView text);
}
// Texts written in code are clean at both ends; only others are walked.
inline QStringView TrimCtl(QStringView text)
{
    if (text.isEmpty() || (text.front().unicode() > 32 && text.back().unicode() > 32))
        return text;
    return detail::TrimCtlEnds(text);
}
bool IsBlank(QStringView text);

// Exact equality, inline: the packet path compares names and addresses
// for every stanza. Most pairs differ in length or at an end; names are
// short, and a call to memcmp costs more than the loop over them.
inline bool SameText(QStringView a, QStringView b)
{
    const qsizetype n = a.size();
    if (n != b.size())
        return false;
    // An empty view may have no data at all, which must not be read.
    if (n == 0)
        return true;
    const char16_t* p = a.utf16();
    const char16_t* q = b.utf16();
    if (p == q)
        return true;
    if (p[0] != q[0] || p[n - 1] != q[n - 1])
        return false;
    if (n <= 16) {
        for (qsizetype i = 1; i < n - 1; ++i)
            if (p[i] != q[i])
                return false;
        return true;
    }
    return std::memcmp(p, q, size_t(n) * sizeof(char16_t)) == 0;
}
// A literal's length is known: no search for its end at run time.
template <size_t N>
inline bool SameText(QStringView a, const char16_t (&literal)[N])
{
    return SameText(a, QStringView(literal, qsizetype(N - 1)));
}

// Lower-cases the letters A to Z only; everything else is copied.
QString AsciiLower(const QString& text);
bool AsciiEqualsNoCase(QStringView a, QStringView b);
bool AsciiStartsWithNoCase(QStringView text, QStringView prefix);

QString XMLEscape(const QString& text, bool escapeApos = true, bool escapeQuot = true);

// Where escaped text goes. The element tree writes with Text or Attribute:
// besides the five entities these keep what a reader would otherwise change
// (a carriage return anywhere, tabs and line breaks in attribute values, as
// character references) and replace characters XML cannot carry at all with
// U+FFFD, so that a written document always reads back.
enum class TXMLContext { Plain, Text, Attribute };
void AppendXMLEscaped(QString& out, QStringView text, bool escapeApos = true, bool escapeQuot = true,
                      TXMLContext context = TXMLContext::Plain);
QString DoubleQuotes(const QString& text);

int StrToIntTrim(const QString& text);
int StrToIntOrZero(const QString& text);
inline bool SameName(const QString& a, const QString& b) { return SameText(a, b); }
bool StrToBoolLoose(const QString& text);
QString BoolToText(bool flag);

QString Sha1Hex(const QString& text);
QString MD5HexOfStream(QIODevice& stream);
QString MD5HexOfFile(const QString& path);

QString Base64Encode(const QString& text);
QString Base64Decode(const QString& text);

QString SafeFileName(const QString& text);

QDateTime ParseJabberTime(const QString& text);
QString FormatJabberTime(const QDateTime& time);

// Patterns of the conversation view, compiled once: web and chat links, and
// every form of line break.
const QRegularExpression& UrlPattern();
const QRegularExpression& LineBreakPattern();

// The program version compiled in by the build.
QString ReadFileVersion();

}  // namespace zeph
