#include "TestXml.h"
#include "XML/XMLTagParser.h"

#include <QFile>
#include <QTemporaryDir>

using namespace zeph;

namespace {

QStringList parseAll(TXMLTagParser& parser)
{
    QStringList out;
    while (TXMLTagPtr t = parser.TakeElement())
        out << t->AsXML();
    return out;
}

}  // namespace

TEST(XMLTagParser, BuildsElementsFromText)
{
    struct Case {
        QString text;
        QString stopName;
        QStringList elements;
        bool ok = true;
    } cases[] = {
        {u"<a x='1' y=\"2\"><b>t</b></a>"_qs, QString(), {u"<a x=\"1\" y=\"2\"><b>t</b></a>"_qs}},
        // White space between child elements makes no text node; words keep their blanks.
        {u"<a>\n  <b/>\n  <c> two words </c>\n</a>"_qs, QString(), {u"<a><b/><c> two words </c></a>"_qs}},
        // Entities and character references are replaced, and written back escaped.
        {u"<a v='&lt;&amp;&#65;&#x42;'>&gt;&quot;&apos;&#x4e2d;</a>"_qs, QString(),
         {u"<a v=\"&lt;&amp;AB\">&gt;&quot;&apos;\u4e2d</a>"_qs}},
        // A CDATA section is plain text in the tree.
        {u"<a><![CDATA[x<y]]></a>"_qs, QString(), {u"<a>x&lt;y</a>"_qs}},
        // Text that mentions the CDATA marker stays exactly as received.
        {u"<a>&lt;![CDATA[kept]]&gt;</a>"_qs, QString(), {u"<a>&lt;![CDATA[kept]]&gt;</a>"_qs}},
        // Several elements in one text, in order.
        {u"<a/>\n<b/> <c/>"_qs, QString(), {u"<a/>"_qs, u"<b/>"_qs, u"<c/>"_qs}},
        // The stream header is complete at its start tag; the stanza after it is its own element.
        {u"<?xml version='1.0'?><stream:stream xmlns='jabber:client' to='example.com' "
          "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'><message><body>hi</body></message>"_qs,
         u"stream:stream"_qs,
         {u"<stream:stream to=\"example.com\" version=\"1.0\" xmlns=\"jabber:client\" "
           "xmlns:stream=\"http://etherx.jabber.org/streams\"/>"_qs,
          u"<message><body>hi</body></message>"_qs}},
        // An element left open or a tag cut off is not delivered.
        {u"<a/><b><c/>"_qs, QString(), {u"<a/>"_qs}},
        {u"<a/><b x='1"_qs, QString(), {u"<a/>"_qs}},
        // Text the tokenizer refuses: what was complete before stays.
        {u"<a/><b></c>"_qs, QString(), {u"<a/>"_qs}, false},
        {u"<a>&undefined;</a>"_qs, QString(), {}, false},
        {u"<!DOCTYPE a [<!ENTITY e 'boom'>]><a>&e;</a>"_qs, QString(), {}, false},
        {u"<a/>junk<b/>"_qs, QString(), {u"<a/>"_qs}, false},
    };
    for (const Case& c : cases) {
        TXMLTagParser parser;
        EXPECT_EQ(parser.ParseText(c.text, c.stopName), c.ok) << c.text;
        EXPECT_EQ(parseAll(parser), c.elements) << c.text;
        EXPECT_EQ(parser.ErrorText().isEmpty(), c.ok) << c.text;
    }
}

TEST(XMLTagParser, RefusesDeclarationsWithoutExpandingThem)
{
    TXMLTagParser parser;
    const QString laughs =
        u"<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'><!ENTITY lol2 '&lol;&lol;&lol;&lol;'>]>"
        "<lolz>&lol2;</lolz>"_qs;
    EXPECT_FALSE(parser.ParseText(laughs));
    EXPECT_EQ(parser.ReadyCount(), 0);
    EXPECT_TRUE(parser.ErrorText().contains(u"refused"_qs)) << parser.ErrorText();
}

TEST(XMLTagParser, RepeatedAttributeKeepsItsLastValueOrIsRefused)
{
    // expat refuses a repeated attribute as not well-formed.
    TXMLTagParser parser;
    EXPECT_FALSE(parser.ParseText(u"<a x='1' x='2'/>"_qs));
    EXPECT_EQ(parser.ReadyCount(), 0);
}

TEST(XMLTagParser, ParserIsReusableAndQueuesUntilTaken)
{
    TXMLTagParser parser;
    EXPECT_TRUE(parser.ParseText(u"<a/>"_qs));
    EXPECT_TRUE(parser.ParseText(u"<b>"_qs));  // left open: dropped at the end of the pass
    EXPECT_TRUE(parser.ParseText(u"</b><c/>"_qs.mid(4)));
    EXPECT_EQ(parseAll(parser), (QStringList{u"<a/>"_qs, u"<c/>"_qs}));
    EXPECT_EQ(parser.TakeElement(), nullptr);
}

TEST(XMLTagParser, LoadsFilesAsFarAsTheyAreReadable)
{
    QTemporaryDir dir;
    const auto write = [&](const char* name, const QByteArray& data) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return f.fileName();
    };
    struct Case {
        const char* name;
        QByteArray content;
        QStringList elements;
    } cases[] = {
        {"crlf.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<prefs>\r\n  <a>x\r\ny</a>\r\n</prefs>\r\n",
         {u"<prefs><a>x\ny</a></prefs>"_qs}},
        {"bom.xml", "\xEF\xBB\xBF<prefs v=\"\xE4\xB8\xAD\"/>", {u"<prefs v=\"\u4e2d\"/>"_qs}},
        // Declared as Latin-1 but read as UTF-8, like every document the program writes.
        {"latin.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><p>\xC3\xA9</p>", {u"<p>\u00e9</p>"_qs}},
        // Bytes that are not UTF-8 become replacement characters instead of ending the load.
        {"binary.xml", "<p>\xFF\xFE ok</p>", {u"<p>\ufffd\ufffd ok</p>"_qs}},
        // A cut-off document keeps what was complete.
        {"truncated.xml", "<prefs><a/><b", {u"<prefs><a/></prefs>"_qs}},
        {"empty.xml", "", {}},
    };
    for (const Case& c : cases) {
        TXMLTagParser parser;
        parser.LoadFile(write(c.name, c.content));
        EXPECT_EQ(parseAll(parser), c.elements) << c.name;
    }
    TXMLTagParser parser;
    parser.LoadFile(dir.filePath(u"missing.xml"_qs));
    EXPECT_EQ(parser.ReadyCount(), 0);
}

TEST(XMLTagParser, LoadsCompiledInDocuments)
{
    Q_INIT_RESOURCE(parser_test);
    TXMLTagParser parser;
    parser.LoadResource(u"sample"_qs);
    EXPECT_EQ(parseAll(parser), (QStringList{u"<sample kind=\"resource\"><item>\u4e2d</item></sample>"_qs}));
    parser.LoadResource(u"no-such-resource"_qs);
    EXPECT_EQ(parser.ReadyCount(), 0);
}

namespace {

QString nested(int depth, const QString& inner = QString())
{
    return u"<a>"_qs.repeated(depth) + inner + u"</a>"_qs.repeated(depth);
}

}  // namespace

TEST(XMLTagParser, NestingHasALimit)
{
    // Up to the limit a document reads as always; one level more fails the
    // whole parse instead of building a tree as deep as the input asks.
    TXMLTagParser ok;
    EXPECT_TRUE(ok.ParseText(nested(TXMLTagParser::kMaxDepth)));
    EXPECT_EQ(ok.ReadyCount(), 1);

    for (const int depth : {TXMLTagParser::kMaxDepth + 1, 200'000}) {
        TXMLTagParser parser;
        EXPECT_FALSE(parser.ParseText(nested(depth))) << depth;
        EXPECT_EQ(parser.ReadyCount(), 0) << depth;
        EXPECT_TRUE(parser.ErrorText().contains(u"nesting"_qs)) << parser.ErrorText();
    }

    // A file nested too deeply is damaged.
    QTemporaryDir dir;
    QFile f(dir.filePath(u"deep.xml"_qs));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(u"<prefs><a/>"_qs.toUtf8() + nested(100'000).toUtf8() + "</prefs>");
    f.close();
    TXMLTagParser file;
    EXPECT_EQ(file.LoadFile(f.fileName()), TXMLTagParser::TLoadResult::Damaged);
}

TEST(XMLTagParser, TheStopNameAppliesOnlyToATopLevelElement)
{
    // An element named like the stream root inside a stanza is an ordinary
    // child: it must not end the stanza and let the rest pose as top level.
    TXMLTagParser parser;
    EXPECT_TRUE(parser.ParseText(u"<message from='a@b/c'><stream:stream xmlns:stream='u'/><iq type='set' id='p'>"
                                 "<query xmlns='jabber:iq:roster'/></iq></message>"_qs,
                                 u"stream:stream"_qs));
    EXPECT_EQ(parseAll(parser),
              QStringList{u"<message from=\"a@b/c\"><stream:stream xmlns:stream=\"u\"/><iq id=\"p\" type=\"set\">"
                          "<query xmlns=\"jabber:iq:roster\"/></iq></message>"_qs});
}

TEST(XMLTagParser, ManyAttributesComeOutSorted)
{
    QString tag = u"<a"_qs;
    QStringList names;
    for (int i = 999; i >= 0; --i) {
        const QString name = u"n"_qs + QString::number(i).rightJustified(4, u'0');
        tag += u' ' + name + u"='"_qs + QString::number(i) + u'\'';
        names.prepend(name);
    }
    tag += u" ID='upper' id='lower'/>"_qs;
    TXMLTagParser parser;
    ASSERT_TRUE(parser.ParseText(tag));
    TXMLTagPtr a = parser.TakeElement();
    ASSERT_EQ(a->Attributes().Count(), 1002);
    QStringList got;
    for (const TAttr& attr : a->Attributes())
        got << attr.Name;
    names.prepend(u"id"_qs);
    names.prepend(u"ID"_qs);
    EXPECT_EQ(got, names);
    EXPECT_EQ(a->GetAttribute(u"n0042"), u"42"_qs);
    EXPECT_EQ(a->GetAttribute(u"id"), u"lower"_qs);
}

TEST(XMLTagParser, DocumentsKeepTheirComments)
{
    // Files (preferences, languages, templates) may carry comments; a comment
    // inside a text run leaves the run whole.
    TXMLTagParser parser;
    EXPECT_TRUE(parser.ParseText(u"<!-- saved --><prefs><?edited by hand?><key>on<!-- was off -->ly</key></prefs>"_qs));
    TXMLTagPtr prefs = parser.TakeElement();
    ASSERT_TRUE(prefs);
    EXPECT_EQ(prefs->FirstChild(u"key"_qs)->NodeCount(), 1);
    EXPECT_EQ(prefs->ChildText(u"key"_qs), u"only"_qs);
}
