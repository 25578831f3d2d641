/*
 * Checks TEmotionManager in several ways. It parses definition lines into codes, picture file
 * names and descriptions, and skips lines whose picture could leave the Emotions folder or whose
 * code is too long. It refuses oversized definition files, and it finds codes both in HTML with
 * ReplaceCodes and in plain text with FindCodes. The fixture loads definitions from a string
 * against the program's Emotions folder. It also builds the exact <img> markup that ReplaceCodes
 * is expected to give for a file there.
 */
#include "ChatControl/Emotions.h"

#include "ChatControl/ChatFolders.h"
#include "ChatFixture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace zeph;

namespace {

class Emotions : public chattest::ChatFixture {
protected:
    QString folder() const { return program.path() + u"/Emotions/"_qs; }
    QString img(const char* file) const { return u"<img src=\""_qs + LocalFileUrl(folder() + QLatin1String(file)) + u"\">"_qs; }
    TEmotionManager load(const QString& text)
    {
        TEmotionManager manager;
        manager.LoadText(text, folder());
        return manager;
    }
};

}  // namespace

TEST_F(Emotions, DefinitionLines)
{
    QDir().mkpath(folder());
    TEmotionManager m;
    // Seven lines: a blank one, then six definitions. Lines() keeps all seven, but only the six
    // non-blank ones become emoticons, and the line without "=" is among them.
    m.LoadText(u"\r\n  :) :-)=smile.gif;Smile  \n\"a b\" <3=heart.gif\nno-equals-line\n:)=other.gif\n"
               u"x=sub/pic.gif\n&=amp.gif;;semi"_qs,
               folder());
    ASSERT_EQ(m.Emotions().size(), 6u);
    const TEmotion& smile = *m.Emotions()[0];
    // Codes are trimmed and separated by spaces, and the description is whatever follows the first
    // ";".
    EXPECT_EQ(smile.Codes, u":) :-)"_qs);
    EXPECT_EQ(smile.FileName, u"smile.gif"_qs);
    EXPECT_EQ(smile.Description, u"Smile"_qs);
    EXPECT_EQ(smile.FirstCode(), u":)"_qs);
    const TEmotion& heart = *m.Emotions()[1];
    // Codes are stored HTML-escaped, and PlainCodes gives them back unescaped. A quoted code may
    // hold a space, and FindEmotion accepts the escaped or plain form in any case ("&LT;3", "X").
    EXPECT_EQ(heart.Codes, u"\"a b\" &lt;3"_qs);
    EXPECT_EQ(heart.PlainCodes(), u"\"a b\" <3"_qs);
    EXPECT_EQ(m.FindEmotion(u"a b"_qs), &heart);
    EXPECT_EQ(m.FindEmotion(u"<3"_qs), &heart);
    EXPECT_EQ(m.FindEmotion(u"&LT;3"_qs), &heart);
    // A line without "=" still takes a cell; a code given twice belongs to
    // its last line.
    EXPECT_TRUE(m.Emotions()[2]->Codes.isEmpty());
    EXPECT_TRUE(m.Emotions()[2]->FileName.isEmpty());
    EXPECT_EQ(m.FindEmotion(u":)"_qs)->FileName, u"other.gif"_qs);
    EXPECT_EQ(m.FindEmotion(u":-)"_qs), &smile);
    EXPECT_EQ(m.FindEmotion(u"X"_qs)->FileName, u"sub/pic.gif"_qs);
    // Only the first ";" splits, so ";;semi" leaves ";semi".
    EXPECT_EQ(m.Emotions()[5]->Description, u";semi"_qs);
    // Lengths are counted in escaped form, and "&amp;" and "&lt;3" both have 5 characters.
    EXPECT_EQ(m.MaxCodeLength(), 5);  // "&amp;" and "&lt;3"
    EXPECT_EQ(m.Lines().size(), 7);
}

// Pictures stay inside the folder; codes stay short; the file stays small.
TEST_F(Emotions, UnsafeLinesAreSkipped)
{
    QDir().mkpath(folder());
    QDir().mkpath(programFile(u"elsewhere"_qs));
    writeProgramFile(u"secret.png"_qs, "x");
    // Symbolic links, to a file and to a directory, point out of the Emotions folder.
    ASSERT_TRUE(QFile::link(programFile(u"secret.png"_qs), folder() + u"link.png"_qs));
    ASSERT_TRUE(QFile::link(programFile(u"elsewhere"_qs), folder() + u"dir"_qs));
    writeProgramFile(u"elsewhere/pic.png"_qs, "x");
    const TEmotionManager m = load(u"a=../secret.png\nb=/etc/passwd\nc=sub/../../x.png\nd=link.png\ne=dir/pic.png\n"
                                   u"f=C:\\windows\\x.png\ng=..\\x.png\n"_qs +
                                   QString(u'x').repeated(33) + u"=long.png\n"_qs + QString(u'y').repeated(32) +
                                   u"=ok.png\nh=fine.png"_qs);
    // Parent steps, absolute paths, drive letters, backslashes and both links are skipped. So is a
    // 33-character code, while 32 characters are still accepted.
    ASSERT_EQ(m.Emotions().size(), 2u);
    EXPECT_EQ(m.Emotions()[0]->FileName, u"ok.png"_qs);
    EXPECT_EQ(m.Emotions()[1]->FileName, u"fine.png"_qs);
}

TEST_F(Emotions, FilesOverOneMebibyteAreRefused)
{
    // One mebibyte of padding after a valid line pushes the file over the limit, so nothing is
    // loaded.
    writeProgramFile(u"Emotions/emotion.def"_qs, ":)=smile.png\n" + QByteArray(1024 * 1024, ' '));
    TEmotionManager big;
    EXPECT_FALSE(big.LoadFromFile(folder() + u"emotion.def"_qs));
    EXPECT_TRUE(big.Emotions().empty());
    TEmotionManager missing;
    EXPECT_FALSE(missing.LoadFromFile(folder() + u"none.def"_qs));
    // After a failed load, ReplaceCodes leaves the text as it was.
    EXPECT_EQ(missing.ReplaceCodes(u"a :) b"_qs), u"a :) b"_qs);
}

TEST_F(Emotions, ReplaceCodes)
{
    // ":)" and ":))" both defined, plus "xd", "<3" and "&", to test overlap, case, escaping and
    // entities.
    const TEmotionManager m = load(u":)=s.png\n:))=ss.png\nxd=xd.png\n<3=h.png\n&=amp.png"_qs);
    const QString s = img("s.png"), h = img("h.png"), xd = img("xd.png"), amp = img("amp.png");
    const struct {
        QString html;
        QString expected;
    } cases[] = {
        {u"hi :) there"_qs, u"hi "_qs + s + u" there"_qs},
        // Shortest code first: ":))" shows ":)" and a parenthesis.
        {u":))"_qs, s + u")"_qs},
        {u"XD and xD"_qs, xd + u" and "_qs + xd},
        {u"<b>&lt;3</b>"_qs, u"<b>"_qs + h + u"</b>"_qs},
        // "&amp;" is the text "&"; the "&" of "&nbsp;" begins an entity.
        {u"a&nbsp;b &amp; c & d"_qs, u"a&nbsp;b "_qs + amp + u" c "_qs + amp + u" d"_qs},
        // Inside a web address nothing is replaced; after a space it is.
        {u"http://x.org/:) :)"_qs, u"http://x.org/:) "_qs + s},
        {u"www.x.org/xd&nbsp;xd"_qs, u"www.x.org/xd&nbsp;"_qs + xd},
        {u"<a href=\"http://x/:)\">:)</a>"_qs, u"<a href=\"http://x/:)\">"_qs + s + u"</a>"_qs},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.ReplaceCodes(c.html), c.expected) << c.html.toStdString();
}

TEST_F(Emotions, CodesInPlainText)
{
    const TEmotionManager m = load(u":)=s.png\n<3=h.png\n&=amp.png"_qs);
    // Offsets are positions in plain text: "<3" is at 1 with length 2, the "&" of "&amp;" matches
    // as a character, and ":)" is at 10. The ":)" inside the address is skipped.
    const auto hits = m.FindCodes(u"a<3 &amp; :) http://x/:)"_qs, false);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].Start, 1);
    EXPECT_EQ(hits[0].Length, 2);
    EXPECT_EQ(hits[1].Emotion->FileName, u"amp.png"_qs);  // plain text: "&" is a character
    EXPECT_EQ(hits[2].Start, 10);
    // Long runs cost a fixed amount per character.
    EXPECT_EQ(m.FindCodes(QString(u':').repeated(100000), false).size(), 0u);
}

TEST_F(Emotions, ShippedDefinitionsAndPictures)
{
    copyChatAssets();
    TEmotionManager m;
    ASSERT_TRUE(m.LoadFromFile(EmotionsFolder() + u"emotion.def"_qs));
    // At least 45 shipped emoticons, each with a 40 by 40 picture and at least one code.
    EXPECT_GE(m.Emotions().size(), 45u);
    for (const auto& emotion : m.Emotions()) {
        EXPECT_FALSE(emotion->GetImage().isNull()) << emotion->FileName.toStdString();
        EXPECT_EQ(emotion->GetImage().size(), QSize(40, 40));
        EXPECT_FALSE(emotion->FirstCode().isEmpty());
    }
    for (const char16_t* code : {u":)", u";)", u":D", u"<3", u":(", u":P", u"(like)"})
        EXPECT_NE(m.FindEmotion(QString::fromUtf16(code)), nullptr) << QString::fromUtf16(code).toStdString();
    // Ordinary text keeps its letters.
    EXPECT_TRUE(m.FindCodes(u"maxdepth boxdrive (a) (b) (c) f(n) 8) item"_qs, false).empty());
}
