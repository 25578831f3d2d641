#include "XML/FragmentScanner.h"
#include "TestXml.h"

using namespace zeph;

namespace {

QStringList feed(TFragmentScanner& scanner, const QList<QByteArray>& pieces)
{
    QStringList out;
    for (const QByteArray& piece : pieces)
        scanner.FeedBytes(piece, [&](TXMLTagPtr e) { out << e->AsXML(); });
    return out;
}

QStringList feedAll(const QList<QByteArray>& pieces)
{
    TFragmentScanner scanner;
    return feed(scanner, pieces);
}

const QByteArray kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "from='example.com' id='s1' version='1.0'>";

const QString kHeaderXml =
    u"<stream:stream from=\"example.com\" id=\"s1\" version=\"1.0\" xmlns=\"jabber:client\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\"/>"_qs;

}  // namespace

TEST(FragmentScanner, CutsTheStreamIntoElements)
{
    struct Case {
        const char* what;
        QList<QByteArray> pieces;
        QStringList elements;
    } cases[] = {
        {"declaration, header and a stanza in one piece",
         {kHeader + "<message><body>hi</body></message>"},
         {kHeaderXml, u"<message><body>hi</body></message>"_qs}},
        {"a stanza over three pieces",
         {"<message to='a'><bo", "dy>hello</body", "></message>"},
         {u"<message to=\"a\"><body>hello</body></message>"_qs}},
        {"two stanzas and white space in one piece",
         {"\n <presence/>\n\t<iq type='result' id='1'/>  "},
         {u"<presence/>"_qs, u"<iq id=\"1\" type=\"result\"/>"_qs}},
        {"a message inside a message",
         {"<message><forwarded><message><body>inner</body></message></forwarded><body>outer</body></message><presence/>"},
         {u"<message><forwarded><message><body>inner</body></message></forwarded><body>outer</body></message>"_qs,
          u"<presence/>"_qs}},
        {"blank text between children makes no node, words keep their blanks",
         {"<message>\n  <body>  two words </body>\n</message>"},
         {u"<message><body>  two words </body></message>"_qs}},
        {"comments and instructions between stanzas are skipped",
         {"<!-- note --><?pi data?><presence/><!-- > -->"},
         {u"<presence/>"_qs}},
        {"a child whose name begins with the stanza's name",
         {"<message><messagex/><body>b</body></message><presence/>"},
         {u"<message><messagex/><body>b</body></message>"_qs, u"<presence/>"_qs}},
        {"an empty child of the stanza's own name",
         {"<iq type='get'><iq/></iq><presence/>"},
         {u"<iq type=\"get\"><iq/></iq>"_qs, u"<presence/>"_qs}},
        {"a closing tag inside a CDATA section or a comment",
         {"<message><body><![CDATA[</message>]]></body><!-- </message> --></message>"},
         {u"<message><body>&lt;/message&gt;</body></message>"_qs}},
        {"\">\" and \"/>\" inside attribute values",
         {"<message a='x>y' b=\"/>\"><body>t</body></message>"},
         {u"<message a=\"x&gt;y\" b=\"/&gt;\"><body>t</body></message>"_qs}},
        {"white space before the end of a closing tag",
         {"<message><body>t</body ></message\n>"},
         {u"<message><body>t</body></message>"_qs}},
        {"a character split between pieces",
         {"<m>\xe4", "\xb8\xad</m>"},
         {u"<m>\u4e2d</m>"_qs}},
        {"text before a stanza goes with it",
         {"junk<presence/>"},
         {u"<presence/>"_qs}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(feedAll(c.pieces), c.elements) << c.what;
}

TEST(FragmentScanner, ResultsDoNotDependOnWhereTheTextIsCut)
{
    const QByteArray stream = kHeader
        + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>"
          "<message from='a@b/c' type='chat' id='x1'><body>Gr\xc3\xbc\xc3\x9f"
          "e &amp; <![CDATA[<raw>]]></body><x xmlns='jabber:x:event'><composing/></x></message>\n"
          "<!-- c --><iq type='result' id='r'><query xmlns='jabber:iq:roster'><item jid='q@r' name='a&gt;b'/>"
          "</query></iq><presence from='z@y'><show>away</show><status>  </status></presence>";
    const QStringList whole = feedAll({stream});
    ASSERT_EQ(whole.size(), 5);
    for (qsizetype cut = 1; cut < stream.size(); ++cut)
        ASSERT_EQ(feedAll({stream.left(cut), stream.mid(cut)}), whole) << "cut at " << cut;
    QList<QByteArray> bytes;
    for (char c : stream)
        bytes << QByteArray(1, c);
    EXPECT_EQ(feedAll(bytes), whole);
}

TEST(FragmentScanner, KeepsItsPlaceWhileWaiting)
{
    TFragmentScanner scanner;
    EXPECT_EQ(feed(scanner, {"<message><message>a</message>"}), QStringList());
    EXPECT_EQ(scanner.CurrentName(), u"message"_qs);
    EXPECT_EQ(scanner.Depth(), 1);
    EXPECT_EQ(feed(scanner, {"</message><pres", "ence/>"}),
              (QStringList{u"<message><message>a</message></message>"_qs, u"<presence/>"_qs}));
    EXPECT_EQ(scanner.CurrentName(), QString());
    EXPECT_EQ(scanner.BufferedBytes(), 0);
}

TEST(FragmentScanner, BlankKeepAlivesDoNotPileUp)
{
    TFragmentScanner scanner;
    for (int i = 0; i < 1000; ++i)
        feed(scanner, {"    "});
    EXPECT_EQ(scanner.BufferedBytes(), 0);
    EXPECT_EQ(feed(scanner, {"  <presence/>"}), QStringList{u"<presence/>"_qs});
}

TEST(FragmentScanner, RefusesTextThatIsNotAcceptableXml)
{
    struct Case {
        const char* what;
        QList<QByteArray> pieces;
        QStringList before;  // delivered before the error
    } cases[] = {
        {"text without any tag", {"hello"}, {}},
        {"the closing root tag behind a stanza", {kHeader + "<presence/></stream:stream>"}, {kHeaderXml, u"<presence/>"_qs}},
        {"a document type declaration", {"<!DOCTYPE x [<!ENTITY a 'b'>]><x/>"}, {}},
        {"an entity declaration", {"<!ENTITY lol 'lol'>"}, {}},
        {"a document type declaration inside a stanza", {"<message><!DOCTYPE x></message>"}, {}},
        {"an undefined entity", {"<message><body>&lol;</body></message>"}, {}},
        {"tags that do not match", {"<presence/><message><body></message>"}, {u"<presence/>"_qs}},
        {"a \"<\" without a tag name", {"< message/>"}, {}},
        {"a \"<\" inside a tag", {"<message <body>"}, {}},
        {"character data outside any element", {"<![CDATA[x]]>"}, {}},
        {"bytes that are not UTF-8", {"<m>\xff</m>"}, {}},
    };
    for (const Case& c : cases) {
        TFragmentScanner scanner;
        QStringList got;
        bool thrown = false;
        try {
            for (const QByteArray& piece : c.pieces)
                scanner.FeedBytes(piece, [&](TXMLTagPtr e) { got << e->AsXML(); });
        } catch (const EXMLStream&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown) << c.what;
        EXPECT_EQ(got, c.before) << c.what;
    }
}

TEST(FragmentScanner, BufferedElementHasASizeCap)
{
    TFragmentScanner scanner;
    scanner.SetMaxElementSize(4096);
    EXPECT_EQ(scanner.MaxElementSize(), 4096);
    const QByteArray chunk(1000, 'a');
    EXPECT_NO_THROW(feed(scanner, {"<message><body>", chunk, chunk}));
    EXPECT_THROW(feed(scanner, {chunk, chunk, chunk}), EXMLStream);

    // An unfinished start tag counts too.
    TFragmentScanner tags;
    tags.SetMaxElementSize(4096);
    EXPECT_THROW(feed(tags, {"<message a='", QByteArray(5000, 'x')}), EXMLStream);

    // The default allows big stanzas such as vCards with photos.
    TFragmentScanner big;
    EXPECT_EQ(big.MaxElementSize(), 10 * 1024 * 1024);
    const QByteArray photo(3 * 1024 * 1024, 'Q');
    EXPECT_EQ(feed(big, {"<iq><vCard><PHOTO><BINVAL>", photo, "</BINVAL></PHOTO></vCard></iq>"}).size(), 1);
}

TEST(FragmentScanner, FeedTextTakesDecodedText)
{
    TFragmentScanner scanner;
    QStringList got;
    scanner.FeedText(u"<m>\u4e2d</m>"_qs, [&](TXMLTagPtr e) { got << e->Text(); });
    EXPECT_EQ(got, QStringList{u"\u4e2d"_qs});
    EXPECT_EQ(scanner.RootName(), u"stream:stream"_qs);
}

TEST(FragmentScanner, ElementsAreFreeStandingAndOwnedByTheReceiver)
{
    TFragmentScanner scanner;
    std::vector<TXMLTagPtr> kept;
    scanner.FeedBytes("<a><b/></a><c/>", [&](TXMLTagPtr e) { kept.push_back(std::move(e)); });
    scanner.RenewParser();
    scanner.FeedBytes("<d/>", [&](TXMLTagPtr e) { kept.push_back(std::move(e)); });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]->Parent(), nullptr);
    EXPECT_EQ(kept[0]->FirstChild(u"b"_qs)->Parent(), kept[0].get());
    EXPECT_EQ(kept[2]->Name, u"d"_qs);
}
