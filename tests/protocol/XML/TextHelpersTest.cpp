/*
 * Exercises the text helpers: XML escaping with its quote flags, integer and loose boolean
 * parsing, and control-code trimming. It also covers exact comparison, file-name sanitizing, SHA-1
 * and MD5 digests, Base64 through the locale encoding, Jabber timestamps and the URL and
 * line-break patterns. Most tests are tables of input and expected output run through one helper,
 * with the input written into the failure message.
 */
#include "TestXml.h"
#include "XML/TextHelpers.h"

#include <QBuffer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zeph;

TEST(TextHelpers, XMLEscapeHonoursTheQuoteFlags)
{
    // The flags decide only whether ' and " are escaped; &, < and > are escaped in every row.
    struct Case {
        QString text;
        bool apos, quot;
        QString expected;
    } cases[] = {
        {u"a&b<c>d"_qs, true, true, u"a&amp;b&lt;c&gt;d"_qs},
        {u"'\""_qs, true, true, u"&apos;&quot;"_qs},
        {u"'\""_qs, false, true, u"'&quot;"_qs},
        {u"'\""_qs, true, false, u"&apos;\""_qs},
        {u"'\""_qs, false, false, u"'\""_qs},
        {u"plain \u00e9\u4e2d"_qs, true, true, u"plain \u00e9\u4e2d"_qs},
        {QString(), true, true, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XMLEscape(c.text, c.apos, c.quot), c.expected) << c.text.toStdString();
}

TEST(TextHelpers, IntegerConversion)
{
    // StrToIntTrim strips surrounding white space first, while StrToIntOrZero gives 0 for it. Both
    // accept '+' and a '$' or "0x" hex prefix, and both give 0 for text beyond the int range
    // instead of wrapping.
    struct Case {
        QString text;
        int trimmed, untrimmed;
    } cases[] = {
        {u"42"_qs, 42, 42},
        {u" 42 "_qs, 42, 0},
        {u"\t-17\n"_qs, -17, 0},
        {u"+5"_qs, 5, 5},
        {u"$1F"_qs, 31, 31},
        {u"0x10"_qs, 16, 16},
        {u"12a"_qs, 0, 0},
        {u""_qs, 0, 0},
        {u"-"_qs, 0, 0},
        {u"2147483647"_qs, 2147483647, 2147483647},
        {u"-2147483648"_qs, -2147483647 - 1, -2147483647 - 1},
        {u"2147483648"_qs, 0, 0},
        {u"99999999999999999999"_qs, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrToIntTrim(c.text), c.trimmed) << c.text.toStdString();
        EXPECT_EQ(StrToIntOrZero(c.text), c.untrimmed) << c.text.toStdString();
    }
}

TEST(TextHelpers, LooseBooleans)
{
    // Matching ignores case and surrounding white space, and "-1" counts as true; "2", "y" and
    // "on" do not.
    for (const char* yes : {"yes", "TRUE", " ok ", "-1", "1", "Yes\t"})
        EXPECT_TRUE(StrToBoolLoose(QString::fromLatin1(yes))) << yes;
    for (const char* no : {"no", "false", "0", "", "2", "y", "on"})
        EXPECT_FALSE(StrToBoolLoose(QString::fromLatin1(no))) << no;
    EXPECT_EQ(BoolToText(true), u"true"_qs);
    EXPECT_EQ(BoolToText(false), u"false"_qs);
}

TEST(TextHelpers, TrimRemovesControlCodesOnly)
{
    // Control codes and blanks go from both ends; the blank between the letters stays.
    EXPECT_EQ(TrimCtl(u"\x01\t a b \r\n"_qs), u"a b"_qs);
    // A no-break space is not white space in the protocol's sense.
    EXPECT_EQ(TrimCtl(u"\u00a0x\u00a0"_qs), u"\u00a0x\u00a0"_qs);
    EXPECT_TRUE(IsBlank(u" \t\r\n"_qs));
    EXPECT_FALSE(IsBlank(u" \u00a0"_qs));
    // Clean at one end only, blank throughout, empty: the quick way out for
    // clean texts must not skip any of these.
    const struct {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {{u" a", u"a"}, {u"a\n", u"a"}, {u"\x1f", u""}, {u"  ", u""}, {u"", u""}, {u"a", u"a"}};
    for (const auto& c : cases) {
        // The QStringView and the QString overload must agree on every case.
        EXPECT_EQ(TrimCtl(QStringView(c.in)), QStringView(c.out)) << QString::fromUtf16(c.in).toStdString();
        EXPECT_EQ(TrimCtl(QString::fromUtf16(c.in)), QString::fromUtf16(c.out));
    }
}

TEST(TextHelpers, ExactComparisonLooksAtEveryCharacter)
{
    const QString longText = u"friend42@example.com/Home-of-the-brave"_qs;
    // The three copies differ from the original at index 20, at the last and at the first
    // character.
    QString middle = longText, last = longText, first = longText;
    middle[20] = u'X';
    last[last.size() - 1] = u'X';
    first[0] = u'X';
    // A null and an empty string compare equal. The second long string is built from the
    // characters, so equality cannot come from shared storage.
    const struct {
        QString a, b;
        bool same;
    } cases[] = {
        {u"from"_qs, u"type"_qs, false},  {u"from"_qs, u"frog"_qs, false}, {u"abcd"_qs, u"abXd"_qs, false},
        {u"type"_qs, u"type"_qs, true},   {u"a"_qs, u"b"_qs, false},       {u"a"_qs, u"a"_qs, true},
        {QString(), u""_qs, true},        {QString(), u"x"_qs, false},     {u"x"_qs, u"xy"_qs, false},
        {longText, QString(longText.constData(), longText.size()), true}, {longText, middle, false},
        {longText, last, false},          {longText, first, false},        {longText, longText, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameText(c.a, c.b), c.same) << c.a.toStdString() << " / " << c.b.toStdString();
        EXPECT_EQ(SameText(c.b, c.a), c.same);
        EXPECT_EQ(SameName(c.a, c.b), c.same);
    }
    // Around the length where the comparison changes its way, a difference
    // at every place, a non-BMP character's halves included, is seen.
    for (const qsizetype length : {1, 2, 3, 15, 16, 17, 18, 64}) {
        QString text;
        // A two-unit emoji goes where the size reaches 4 modulo 5 and still fits: length 16 gives
        // "aaaa", emoji, "aaa", emoji, "aaa", emoji, while lengths 1 to 3 hold only 'a'.
        while (text.size() < length)
            text += text.size() % 5 == 4 && text.size() + 2 <= length ? u"\U0001F600"_qs : u"a"_qs;
        const QString copy(text.constData(), text.size());
        EXPECT_TRUE(SameText(text, copy)) << length;
        // Dropping the last unit must make a difference; at length 1 that leaves an empty string,
        // and where an emoji ends it splits the pair.
        EXPECT_FALSE(SameText(text, text.first(length - 1))) << length;
        for (qsizetype i = 0; i < length; ++i) {
            QString other = copy;
            // Flipping the lowest bit changes exactly one unit, e.g. 'a' (0x61) to 0x60, or one
            // half of a surrogate pair.
            other[i] = QChar(char16_t(other[i].unicode() ^ 1));
            EXPECT_FALSE(SameText(text, other)) << length << " at " << i;
            EXPECT_FALSE(SameText(other, text)) << length << " at " << i;
        }
    }
}

TEST(TextHelpers, SafeFileNameReplacesUnsafeCharacters)
{
    // '@' and '/' become '_'; the dots are kept.
    EXPECT_EQ(SafeFileName(u"user@example.com/Home"_qs), u"user_example.com_Home"_qs);
    EXPECT_EQ(SafeFileName(u"a:b|c<d>e\\f*g h"_qs), u"a_b_c_d_e_f_g_h"_qs);
    // Everything above "z" goes, including braces, tilde and non-ASCII letters.
    EXPECT_EQ(SafeFileName(u"{x}~\u00e9\u4e2d"_qs), u"_x____"_qs);
    EXPECT_EQ(SafeFileName(u"Az09._-"_qs), u"Az09._-"_qs);
}

TEST(TextHelpers, Digests)
{
    EXPECT_EQ(Sha1Hex(u"abc"_qs), u"a9993e364706816aba3e25717850c26c9cd0d89d"_qs);
    // The digest is of the UTF-8 form.
    EXPECT_EQ(Sha1Hex(u"\u00e9"_qs), u"bf15be717ac1b080b4f1c456692825891ff5073d"_qs);

    QByteArray data("The quick brown fox jumps over the lazy dog");
    QBuffer buffer(&data);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    // Reading starts at offset 10, yet the digest matches the whole file's below and the position
    // is back at 10, so the helper hashes from the start and restores the position.
    buffer.seek(10);
    EXPECT_EQ(MD5HexOfStream(buffer), u"9e107d9d372bb6826bd81d3542a419d6"_qs);
    EXPECT_EQ(buffer.pos(), 10);

    QTemporaryDir dir;
    const QString path = dir.filePath(u"f.bin"_qs);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    EXPECT_EQ(MD5HexOfFile(path), u"9e107d9d372bb6826bd81d3542a419d6"_qs);
    // A missing file gives an empty string instead of a digest.
    EXPECT_EQ(MD5HexOfFile(dir.filePath(u"missing"_qs)), QString());
}

TEST(TextHelpers, Base64RoundTripsThroughTheLocaleEncoding)
{
    EXPECT_EQ(Base64Encode(u"user:secret"_qs), u"dXNlcjpzZWNyZXQ="_qs);
    const QString text = u"p\u00e4ssw\u00f6rd \u4e2d\u6587"_qs;
    // Non-ASCII text survives encoding and decoding unchanged.
    EXPECT_EQ(Base64Decode(Base64Encode(text)), text);
    // Line breaks of MIME-wrapped input are skipped.
    EXPECT_EQ(Base64Decode(u"dXNlcjpz\r\nZWNyZXQ="_qs), u"user:secret"_qs);
    EXPECT_EQ(Base64Decode(QString()), QString());
}

TEST(TextHelpers, JabberTimeStamps)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime parsed = ParseJabberTime(u"20021231T23:59:58"_qs);
    // The expected value reads the stamp as UTC and shifts it by the current local offset, so the
    // parsed result is compared as local time.
    const QDateTime expected =
        QDateTime(QDate(2002, 12, 31), QTime(23, 59, 58), Qt::UTC).addSecs(now.offsetFromUtc());
    EXPECT_EQ(parsed.date(), expected.date());
    EXPECT_EQ(parsed.time(), expected.time());
    // Characters after the time of day are not examined.
    EXPECT_EQ(ParseJabberTime(u"20021231T23:59:58.123Z"_qs).time(), expected.time());

    // A short date, month 13, 30 February, a letter in the date, hour 25, wrong separators and
    // empty text each fall back to the current time, checked within five seconds.
    for (const char* bad : {"2002123T23:59:58", "20021331T23:59:58", "20020230T10:00:00",
                            "2002x231T23:59:58", "20021231T25:00:00", "20021231T23-59-58", ""}) {
        const QDateTime fallback = ParseJabberTime(QString::fromLatin1(bad));
        EXPECT_LE(qAbs(fallback.secsTo(QDateTime::currentDateTime())), 5) << bad;
    }

    // Each field is zero-padded to its full width.
    EXPECT_EQ(FormatJabberTime(QDateTime(QDate(2003, 1, 2), QTime(3, 4, 5), Qt::UTC)), u"20030102T03:04:05"_qs);
}

TEST(TextHelpers, SmallHelpers)
{
    // Each double quote is doubled, as in CSV-style quoting.
    EXPECT_EQ(DoubleQuotes(u"say \"hi\""_qs), u"say \"\"hi\"\""_qs);
    EXPECT_TRUE(SameName(u"Name"_qs, u"Name"_qs));
    EXPECT_FALSE(SameName(u"Name"_qs, u"name"_qs));
    // The version comes from the ZEPH_VERSION build definition.
    EXPECT_EQ(ReadFileVersion(), QStringLiteral(ZEPH_VERSION));
    EXPECT_FALSE(ReadFileVersion().isEmpty());
}

TEST(TextHelpers, ConversationPatterns)
{
    const auto m = UrlPattern().match(u"see https://example.org/a?b=1 and \"x\""_qs);
    ASSERT_TRUE(m.hasMatch());
    EXPECT_EQ(m.captured(0), u"https://example.org/a?b=1"_qs);
    // The match stops before a blank or an apostrophe, and needs "://" with a non-blank after it.
    EXPECT_EQ(UrlPattern().match(u"xmpp://room@conf.example'"_qs).captured(0), u"xmpp://room@conf.example"_qs);
    EXPECT_FALSE(UrlPattern().match(u"mailto:someone"_qs).hasMatch());
    EXPECT_FALSE(UrlPattern().match(u"https:// spaced"_qs).hasMatch());

    // A CRLF pair counts as one break, so no empty piece appears between "a" and "b".
    EXPECT_EQ(u"a\r\nb\nc\rd"_qs.split(LineBreakPattern()), (QStringList{u"a"_qs, u"b"_qs, u"c"_qs, u"d"_qs}));
}
