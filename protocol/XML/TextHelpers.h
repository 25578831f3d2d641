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
QStringView TrimCtl(QStringView text);
bool IsBlank(QStringView text);

// Exact equality, inline: the packet path compares names and addresses
// for every stanza, and most pairs differ in length.
inline bool SameText(QStringView a, QStringView b)
{
    // An empty view may have no data at all, which memcmp must not be given.
    return a.size() == b.size() && (a.isEmpty() || a.data() == b.data() ||
                                    std::memcmp(a.data(), b.data(), size_t(a.size()) * sizeof(char16_t)) == 0);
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
bool SameName(const QString& a, const QString& b);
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
