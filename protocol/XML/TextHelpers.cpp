/*
 * Small text utilities for the protocol code: trimming and blank tests that treat every code unit
 * up to the space as control, ASCII-only case folding, XML escaping with per-context rules,
 * lenient integer and boolean parsing that maps failure to 0 or false, hashing and Base64 helpers,
 * file-name sanitising, the compact Jabber time stamp, and shared regular expressions.
 */
#include "XML/TextHelpers.h"

#include <QCryptographicHash>
#include <QFile>

#include <limits>

#ifndef ZEPH_VERSION
#error "ZEPH_VERSION must be defined by the build"
#endif

namespace zeph {

namespace {

// Any code unit up to and including the space counts, so trimming removes spaces as well as all C0
// controls.
inline bool isCtl(QChar c) { return c.unicode() <= 32; }

inline char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

// Delphi-style integer reading: optional sign, decimal digits or "$"/"0x"
// followed by hexadecimal digits; the whole text must be consumed.
bool parseInt(QStringView s, int& out)
{
    if (s.isEmpty())
        return false;
    qsizetype i = 0;
    bool negative = false;
    if (s[0] == u'+' || s[0] == u'-') {
        negative = s[0] == u'-';
        ++i;
    }
    int base = 10;
    if (i < s.size() && s[i] == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size())
        return false;
    qint64 value = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        value = value * base + digit;
        // The bound is one past INT_MAX so that the minimum can be read: "-2147483648" reaches
        // 2147483648 here, is negated and passes the final range check, while "2147483648" fails
        // that check. Checking at every digit also keeps value far from qint64 overflow.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return false;
    out = int(value);
    return true;
}

bool readDigits(QStringView s, qsizetype from, qsizetype count, int& out)
{
    int v = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        v = v * 10 + (c - u'0');
    }
    out = v;
    return true;
}

}  // namespace

namespace detail {
QStringView TrimCtlEnds(QStringView text)
{
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && isCtl(text[b]))
        ++b;
    while (e > b && isCtl(text[e - 1]))
        --e;
    return text.sliced(b, e - b);
}
}  // namespace detail

QString TrimCtl(const QString& text)
{
    const QStringView v = TrimCtl(QStringView(text));
    // When nothing was trimmed, the original string is returned as is rather than rebuilt from the
    // view.
    if (v.size() == text.size())
        return text;
    return v.toString();
}

bool IsBlank(QStringView text)
{
    for (QChar c : text)
        if (!isCtl(c))
            return false;
    return true;
}

QString AsciiLower(const QString& text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = out.at(i).unicode();
        if (c >= u'A' && c <= u'Z')
            out[i] = QChar(char16_t(c + 32));
    }
    return out;
}

bool AsciiEqualsNoCase(QStringView a, QStringView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (asciiLower(a[i].unicode()) != asciiLower(b[i].unicode()))
            return false;
    return true;
}

bool AsciiStartsWithNoCase(QStringView text, QStringView prefix)
{
    return text.size() >= prefix.size() && AsciiEqualsNoCase(text.first(prefix.size()), prefix);
}

void AppendXMLEscaped(QString& out, QStringView text, bool escapeApos, bool escapeQuot, TXMLContext context)
{
    const bool strict = context != TXMLContext::Plain;
    const bool attribute = context == TXMLContext::Attribute;
    // Characters that need no change are copied in runs. For "a<b", flush appends "a", then "&lt;"
    // is written and runStart becomes 2, and the final flush adds "b".
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype upTo) {
        if (upTo > runStart)
            out.append(text.sliced(runStart, upTo - runStart));
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const char16_t* entity = nullptr;
        switch (c) {
        case u'&': entity = u"&amp;"; break;
        case u'<': entity = u"&lt;"; break;
        case u'>': entity = u"&gt;"; break;
        case u'\'': entity = escapeApos ? u"&apos;" : nullptr; break;
        case u'"': entity = escapeQuot ? u"&quot;" : nullptr; break;
        // Outside Plain, a carriage return is written as a reference so that XML line-end
        // normalisation does not drop it. Line feed and tab are referenced only in attributes,
        // where attribute-value normalisation would turn them into spaces.
        case u'\r': entity = strict ? u"&#13;" : nullptr; break;
        case u'\n': entity = attribute ? u"&#10;" : nullptr; break;
        case u'\t': entity = attribute ? u"&#9;" : nullptr; break;
        default:
            if (strict) {
                const bool high = QChar::isHighSurrogate(c);
                const bool low = QChar::isLowSurrogate(c);
                // A valid surrogate pair is passed over by skipping its low half. A lone
                // surrogate, U+FFFE, U+FFFF or any remaining control below 0x20 becomes U+FFFD,
                // since XML text cannot hold them.
                const bool paired = high && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode());
                if (paired) {
                    ++i;
                } else if ((c < 0x20) || c == 0xFFFE || c == 0xFFFF || high || low) {
                    entity = u"\ufffd";
                }
            }
            break;
        }
        if (entity) {
            flush(i);
            out.append(QStringView(entity));
            runStart = i + 1;
        }
    }
    flush(text.size());
}

QString XMLEscape(const QString& text, bool escapeApos, bool escapeQuot)
{
    QString out;
    out.reserve(text.size());
    AppendXMLEscaped(out, text, escapeApos, escapeQuot);
    return out;
}

QString DoubleQuotes(const QString& text)
{
    QString out = text;
    out.replace(u'"', QStringLiteral("\"\""));
    return out;
}

int StrToIntTrim(const QString& text)
{
    int v = 0;
    // Surrounding spaces and controls are ignored. Unparsable or out-of-range text gives 0, which
    // cannot be told apart from a real zero.
    return parseInt(TrimCtl(QStringView(text)), v) ? v : 0;
}

int StrToIntOrZero(const QString& text)
{
    int v = 0;
    return parseInt(QStringView(text), v) ? v : 0;
}


bool StrToBoolLoose(const QString& text)
{
    const QString t = AsciiLower(TrimCtl(text));
    // Matching is on trimmed, ASCII-lower-cased text, so " TRUE " and "Yes" are true, and so is
    // "-1"; any other text is false.
    return t == u"yes" || t == u"true" || t == u"ok" || t == u"-1" || t == u"1";
}

QString BoolToText(bool flag) { return flag ? QStringLiteral("true") : QStringLiteral("false"); }

QString Sha1Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString MD5HexOfStream(QIODevice& stream)
{
    const qint64 saved = stream.pos();
    QCryptographicHash hash(QCryptographicHash::Md5);
    // The digest covers the device from its start, whatever its current position, and that
    // position is restored afterwards. If seeking to the start fails, nothing is hashed.
    if (stream.seek(0))
        hash.addData(&stream);
    stream.seek(saved);
    return QString::fromLatin1(hash.result().toHex());
}

QString MD5HexOfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    // A failure to open or read gives an empty string instead of a digest.
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError)
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QString Base64Encode(const QString& text)
{
    // This uses the local 8-bit encoding, so the bytes encoded here, and what Base64Decode turns
    // them back into, depend on the system locale.
    return QString::fromLatin1(text.toLocal8Bit().toBase64());
}

QString Base64Decode(const QString& text)
{
    // Non-strict decoding skips line breaks and other characters outside the
    // alphabet, as MIME decoders do.
    return QString::fromLocal8Bit(QByteArray::fromBase64(text.toLatin1()));
}

QString SafeFileName(const QString& text)
{
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = out.at(i).unicode();
        switch (c) {
        case u'@': case u':': case u'|': case u'<': case u'>':
        case u'\\': case u'/': case u'*': case u' ':
            out[i] = u'_';
            break;
        default:
            // Besides the listed separators, every code unit above 'z' is replaced, which covers
            // '{', '}', '~', DEL and all non-ASCII text. For example, "user@host/res" becomes
            // "user_host_res".
            if (c > u'z')
                out[i] = u'_';
        }
    }
    return out;
}

QDateTime ParseJabberTime(const QString& text)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The expected form is yyyyMMddThh:mm:ss, 17 characters. A shorter or malformed stamp yields
    // the current local time, anything after the 17th character is ignored, and the separator at
    // index 8 is not checked.
    if (text.size() < 17)
        return now;
    const QStringView s(text);
    int year, month, day, hour, minute, second;
    if (!readDigits(s, 0, 4, year) || !readDigits(s, 4, 2, month) || !readDigits(s, 6, 2, day)
        || !readDigits(s, 9, 2, hour) || s[11] != u':' || !readDigits(s, 12, 2, minute)
        || s[14] != u':' || !readDigits(s, 15, 2, second))
        return now;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return now;
    // The bias in force now, not the one of the stamp's date: that is how the
    // stamps have always been shown, and logs rely on it.
    const int offsetNow = now.offsetFromUtc();
    // The stamp is read as UTC and moved by the current offset, then rebuilt as local wall-clock
    // time: 12:00:00 with an offset of 3600 seconds becomes 13:00:00.
    const QDateTime shifted = QDateTime(date, time, Qt::UTC).addSecs(offsetNow);
    return QDateTime(shifted.date(), shifted.time());
}

QString FormatJabberTime(const QDateTime& time)
{
    // The fields of time are written as they stand, with no time-zone conversion.
    return time.date().toString(QStringLiteral("yyyyMMdd")) + u'T'
        + time.time().toString(QStringLiteral("hh:mm:ss"));
}

const QRegularExpression& UrlPattern()
{
    // The pattern is built once, on first use. A match runs from the scheme up to the first space,
    // quote, apostrophe, CR, LF or tab.
    static const QRegularExpression pattern(QStringLiteral("(https?|ftp|xmpp)://[^ \"'\r\n\t]+"));
    return pattern;
}

const QRegularExpression& LineBreakPattern()
{
    static const QRegularExpression pattern(QStringLiteral("(\r?\n|\r)"));
    return pattern;
}

// ZEPH_VERSION is fixed at build time and must expand to a string literal for QStringLiteral.
QString ReadFileVersion() { return QStringLiteral(ZEPH_VERSION); }

}  // namespace zeph
