/*
 * Tests TFragmentScanner, which takes an XMPP stream as bytes or decoded text in any pieces and
 * hands each complete top-level element to a callback as a free-standing TXMLTagPtr. The stream
 * header comes out as an empty element of its own. Table cases fix the expected output. Further
 * checks cover results that do not depend on where the input is cut, state kept between feeds,
 * keep-alive blanks that are not buffered, and errors whose XMPP condition names the kind of
 * refusal. A seeded StreamGenerator adds random streams, each compared between one piece and many
 * splits. A size cap, a nesting limit and ownership of delivered elements are tested at the end.
 */
#include "XML/FragmentScanner.h"
#include "TestXml.h"

#include <QRandomGenerator>

using namespace zeph;

namespace {

// The scanner passed in keeps its state between pieces; feedAll uses a fresh one for each call.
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

// A stream header preceded by an XML declaration, with attributes in an order different from the
// output.
const QByteArray kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "from='example.com' id='s1' version='1.0'>";

// The header comes out without the declaration, as an empty element, with double quotes and
// attributes in name order.
const QString kHeaderXml =
    u"<stream:stream from=\"example.com\" id=\"s1\" version=\"1.0\" xmlns=\"jabber:client\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\"/>"_qs;

}  // namespace

TEST(FragmentScanner, CutsTheStreamIntoElements)
{
    // Each case gives its input pieces and the AsXML of every element expected, in order. CDATA
    // comes back as escaped text, blank text between children vanishes, and the bytes E4 B8 AD
    // split across pieces still decode to U+4E2D.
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
        {"an XML declaration before a restarted stream header",
         {"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>\r\n", kHeader},
         {u"<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"_qs, kHeaderXml}},
        {"a child whose name begins with the stanza's name",
         {"<message><messagex/><body>b</body></message><presence/>"},
         {u"<message><messagex/><body>b</body></message>"_qs, u"<presence/>"_qs}},
        {"an empty child of the stanza's own name",
         {"<iq type='get'><iq/></iq><presence/>"},
         {u"<iq type=\"get\"><iq/></iq>"_qs, u"<presence/>"_qs}},
        {"a closing tag inside a CDATA section",
         {"<message><body><![CDATA[</message>]]></body></message>"},
         {u"<message><body>&lt;/message&gt;</body></message>"_qs}},
        {"an element named like the stream root inside a stanza",
         {"<message from='a@b/c'><stream:stream xmlns:stream='u'/><iq type='set' id='p'>"
          "<query xmlns='jabber:iq:roster'/></iq></message>"},
         {u"<message from=\"a@b/c\"><stream:stream xmlns:stream=\"u\"/><iq id=\"p\" type=\"set\">"
          "<query xmlns=\"jabber:iq:roster\"/></iq></message>"_qs}},
        {"\">\" and \"/>\" inside attribute values",
         {"<message a='x>y' b=\"/>\"><body>t</body></message>"},
         {u"<message a=\"x&gt;y\" b=\"/&gt;\"><body>t</body></message>"_qs}},
        {"white space before the end of a closing tag",
         {"<message><body>t</body ></message\n>"},
         {u"<message><body>t</body></message>"_qs}},
        {"a character split between pieces",
         {"<m>\xe4", "\xb8\xad</m>"},
         {u"<m>\u4e2d</m>"_qs}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(feedAll(c.pieces), c.elements) << c.what;
}

TEST(FragmentScanner, ResultsDoNotDependOnWhereTheTextIsCut)
{
    // Five elements in all: the header, stream:features, message, iq and presence. The message
    // body mixes two-byte UTF-8, an entity and CDATA.
    const QByteArray stream = kHeader
        + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>"
          "<message from='a@b/c' type='chat' id='x1'><body>Gr\xc3\xbc\xc3\x9f"
          "e &amp; <![CDATA[<raw>]]></body><x xmlns='jabber:x:event'><composing/></x></message>\n"
          "<iq type='result' id='r'><query xmlns='jabber:iq:roster'><item jid='q@r' name='a&gt;b'/>"
          "</query></iq><presence from='z@y'><show>away</show><status>  </status></presence>";
    const QStringList whole = feedAll({stream});
    ASSERT_EQ(whole.size(), 5);
    // Every two-piece split must give exactly the elements the whole stream gives.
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
    // The inner message closes but the outer one stays open, so nothing is delivered yet;
    // CurrentName and Depth show the open stanza.
    EXPECT_EQ(feed(scanner, {"<message><message>a</message>"}), QStringList());
    EXPECT_EQ(scanner.CurrentName(), u"message"_qs);
    EXPECT_EQ(scanner.Depth(), 1);
    EXPECT_EQ(feed(scanner, {"</message><pres", "ence/>"}),
              (QStringList{u"<message><message>a</message></message>"_qs, u"<presence/>"_qs}));
    // After the stanza completes, no name is current and no bytes stay buffered; "<pres" alone was
    // held over and then completed.
    EXPECT_EQ(scanner.CurrentName(), QString());
    EXPECT_EQ(scanner.BufferedBytes(), 0);
}

TEST(FragmentScanner, BlankKeepAlivesDoNotPileUp)
{
    TFragmentScanner scanner;
    // 4000 blanks between elements must be dropped, not kept waiting for a tag.
    for (int i = 0; i < 1000; ++i)
        feed(scanner, {"    "});
    EXPECT_EQ(scanner.BufferedBytes(), 0);
    EXPECT_EQ(feed(scanner, {"  <presence/>"}), QStringList{u"<presence/>"_qs});
}

namespace {

// What reading a whole stream yields: the elements, and the error that ended
// it ("" when none did).
struct Outcome {
    // Each element delivered before the scanner threw, in order.
    QStringList elements;
    // The condition from EXMLStream; it is empty when the stream ended cleanly but still threw, as
    // at the closing root tag.
    QString condition;
    QString error;
    bool operator==(const Outcome&) const = default;
};

// Lets gtest print an Outcome readably when a comparison fails.
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << "elements";
    PrintTo(o.elements, os);
    *os << " error \"" << o.condition.toStdString() << "\" (" << o.error.toStdString() << ")";
}

// Feeds the pieces to one scanner and catches EXMLStream, so the elements delivered before the
// error are kept next to the error.
Outcome read(const QList<QByteArray>& pieces)
{
    TFragmentScanner scanner;
    Outcome o;
    try {
        for (const QByteArray& piece : pieces)
            scanner.FeedBytes(piece, [&](TXMLTagPtr e) { o.elements << e->AsXML(); });
    } catch (const EXMLStream& e) {
        o.condition = QString::fromLatin1(e.Condition());
        o.error = QString::fromUtf8(e.what());
    }
    return o;
}

struct Hostile {
    const char* what;
    QList<QByteArray> pieces;
    QStringList elements;  // delivered before the error
    // The expected XMPP condition, or "" when the throw reports nothing back.
    const char* condition;
};

const QString kPresence = u"<presence/>"_qs;

// Comments, processing instructions, XML declarations between stanzas, document types and
// undefined entities give restricted-xml. Stray text, bad bytes, mismatched tags and a misplaced
// "<" give not-well-formed. 1000 nested levels give policy-violation.
std::vector<Hostile> hostileCases()
{
    return {
        {"text without any tag", {"hello"}, {}, "not-well-formed"},
        {"junk between stanzas", {"<presence/>junk<presence id='2'/>"}, {kPresence}, "not-well-formed"},
        {"junk between stanzas, cut after it", {"<presence/>junk", "<presence id='2'/>"}, {kPresence}, "not-well-formed"},
        {"text before the first stanza", {"junk<presence/>"}, {}, "not-well-formed"},
        {"a NUL between stanzas", {QByteArray("<presence/>\0<presence/>", 23)}, {kPresence}, "not-well-formed"},
        {"a 0xFF byte between stanzas", {"<presence/>\xff<presence/>"}, {kPresence}, "not-well-formed"},
        {"a byte-order mark between stanzas", {"<presence/>\xef\xbb\xbf<presence/>"}, {kPresence}, "not-well-formed"},
        {"a form feed between stanzas", {"<presence/>\f<presence/>"}, {kPresence}, "not-well-formed"},
        {"a comment between stanzas", {"<presence/><!-- note --><presence/>"}, {kPresence}, "restricted-xml"},
        {"a comment inside a stanza", {"<presence/><message><!-- </message> --></message>"}, {kPresence}, "restricted-xml"},
        {"an instruction between stanzas", {"<presence/><?pi data?>"}, {kPresence}, "restricted-xml"},
        {"an instruction inside a stanza", {"<message><body>a<?pi?>b</body></message>"}, {}, "restricted-xml"},
        {"an XML declaration before a stanza", {"<?xml version='1.0'?><presence/>"}, {}, "restricted-xml"},
        {"a document type declaration", {"<!DOCTYPE x [<!ENTITY a 'b'>]><x/>"}, {}, "restricted-xml"},
        {"an entity declaration", {"<!ENTITY lol 'lol'>"}, {}, "restricted-xml"},
        {"a document type declaration inside a stanza", {"<message><!DOCTYPE x></message>"}, {}, "restricted-xml"},
        {"an undefined entity", {"<message><body>&lol;</body></message>"}, {}, "restricted-xml"},
        {"tags that do not match", {"<presence/><message><body></message>"}, {kPresence}, "not-well-formed"},
        {"a \"<\" without a tag name", {"< message/>"}, {}, "not-well-formed"},
        {"a \"<\" inside a tag", {"<message <body>"}, {}, "not-well-formed"},
        {"character data outside any element", {"<![CDATA[x]]>"}, {}, "not-well-formed"},
        {"bytes that are not UTF-8", {"<m>\xff</m>"}, {}, "not-well-formed"},
        {"a closing tag outside any element", {"<presence/></message>"}, {kPresence}, "not-well-formed"},
        {"nesting deeper than the limit",
         {"<presence/><message>" + QByteArray("<a>").repeated(1000) + QByteArray("</a>").repeated(1000) + "</message>"},
         {kPresence}, "policy-violation"},
        // The end of the stream: an error, but none to report back.
        {"the closing root tag behind a stanza", {kHeader + "<presence/></stream:stream>"}, {kHeaderXml, kPresence}, ""},
    };
}

}  // namespace

TEST(FragmentScanner, RefusesTextThatIsNotAcceptableXml)
{
    for (const Hostile& c : hostileCases()) {
        const Outcome o = read(c.pieces);
        EXPECT_EQ(o.elements, c.elements) << c.what;
        // Every case must throw with a message, even the closing root tag, whose condition is
        // empty.
        EXPECT_FALSE(o.error.isEmpty()) << c.what;
        EXPECT_EQ(o.condition, QString::fromLatin1(c.condition)) << c.what;
    }
}

TEST(FragmentScanner, AHugeNestingEndsTheStreamQuickly)
{
    // 200,000 levels in 1.4 MB: under the size cap, far over the nesting limit.
    const QByteArray deep =
        "<message>" + QByteArray("<a>").repeated(200'000) + QByteArray("</a>").repeated(200'000) + "</message>";
    const Outcome o = read({deep});
    // No element may come out, and the refusal must name the nesting limit.
    EXPECT_EQ(o.elements, QStringList());
    EXPECT_EQ(o.condition, u"policy-violation"_qs);
}

namespace {

// A random stream: stanzas with the constructs that make cutting hard
// (quotes and ">" in values, CDATA, nested names, characters of several
// bytes), and now and then something a stream must refuse.
class StreamGenerator {
public:
    // A fixed seed makes every stream the same on each run.
    explicit StreamGenerator(quint32 seed) : rng_(seed) {}

    QByteArray stream()
    {
        // One stream in three starts with the stream header.
        QByteArray out = rng_.bounded(3) == 0 ? kHeader : QByteArray();
        const int stanzas = 1 + int(rng_.bounded(6));
        for (int i = 0; i < stanzas; ++i) {
            out += stanza(0);
            out += pick({"", " ", "\r\n", "\t  \n"});
            // After about one stanza in twelve, one of several fragments is appended, most of them
            // forms the hostile cases show being refused.
            if (rng_.bounded(12) == 0)
                out += pick({"x", "<!--c-->", "<?pi?>", QByteArray("\0", 1), "\xef\xbb\xbf", "</stream:stream>",
                             "<?xml version='1.0'?>", "&amp;", "<a><b></a>"});
        }
        // One stream in five ends inside an open element, which must deliver nothing and raise no
        // error.
        if (rng_.bounded(5) == 0)
            out += "<message><body>left open";
        return out;
    }

private:
    // Picks one of the choices with equal chance.
    QByteArray pick(std::initializer_list<QByteArray> choices)
    {
        return *(choices.begin() + rng_.bounded(int(choices.size())));
    }

    QByteArray stanza(int depth)
    {
        static const char* names[] = {"message", "presence", "iq", "body", "stream:stream", "x", "messagex"};
        // Top-level stanzas are message, presence or iq. Deeper levels also use names that mimic a
        // stanza, the stream root, or a stanza name with a suffix.
        const QByteArray name = depth == 0 ? pick({"message", "presence", "iq"}) : QByteArray(names[rng_.bounded(7)]);
        QByteArray out = "<" + name;
        // Up to three attributes, counted down and named a3, a2, a1, so no name repeats within a
        // tag.
        for (int a = int(rng_.bounded(4)); a > 0; --a) {
            const char quote = rng_.bounded(2) ? '\'' : '"';
            const QByteArray value = pick({"a>b", "/>", "x&amp;y", "&#x4e2d;", "\xc3\xbc", "it\"s", "it's", ""});
            // A value holding the chosen quote would end the value early, so that attribute is
            // skipped; for example "it's" inside single quotes.
            if (value.contains(quote))
                continue;
            out += " a" + QByteArray::number(a) + "=" + quote + value + quote;
        }
        // One element in four is empty, written with or without a blank before "/>".
        if (rng_.bounded(4) == 0)
            return out + (rng_.bounded(2) ? "/>" : " />");
        out += ">";
        for (int c = int(rng_.bounded(4)); c > 0; --c) {
            // Below depth 4 there are five choices, and 3 and 4 both recurse; from depth 4 on,
            // only text, CDATA or blanks are picked, so nesting stops at five levels.
            switch (rng_.bounded(depth < 4 ? 5 : 3)) {
            case 0: out += pick({"words", " spaced  text ", "\xe4\xb8\xad\xe6\x96\x87", "&lt;&gt;&quot;"}); break;
            case 1: out += pick({"<![CDATA[</message>]]>", "<![CDATA[]]]]>", "<![CDATA[<a>&]]>"}); break;
            case 2: out += "\n  "; break;
            default: out += stanza(depth + 1); break;
            }
        }
        // Closing tags sometimes carry a blank or a line break before ">".
        return out + "</" + name + pick({">", " >", "\n>"});
    }

    QRandomGenerator rng_;
};

// Cuts the stream into consecutive pieces of 1 to largest bytes each.
QList<QByteArray> inPieces(const QByteArray& stream, QRandomGenerator& rng, int largest)
{
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < stream.size();) {
        const qsizetype n = 1 + rng.bounded(largest);
        pieces << stream.mid(at, n);
        at += n;
    }
    return pieces;
}

}  // namespace

TEST(FragmentScanner, EverySplitGivesTheSameElementsAndTheSameError)
{
    QList<QByteArray> streams;
    // Each hostile case joined into one stream, so its expected errors also get checked under
    // random splits.
    for (const Hostile& c : hostileCases())
        streams << c.pieces.join();
    streams << kHeader + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>"
                         "<message from='a@b/c'><stream:stream xmlns:stream='u'/><iq type='set' id='p'/></message>"
            << "<message a='x>y' b=\"/>\"><body>t</body></message>\n <presence/>\t<iq type='get'><iq/></iq>"
            << "<message><forwarded><message><body>inner</body></message></forwarded></message>  "
            << "<?xml version='1.0'?>\n" + kHeader + "<presence/>\r\n<?xml version='1.0'?>" + kHeader;
    // Both seeds are fixed, so a failure shows up again on the next run.
    StreamGenerator generator(20261215);
    for (int i = 0; i < 200; ++i)
        streams << generator.stream();

    QRandomGenerator rng(7);
    int refused = 0;
    for (const QByteArray& stream : streams) {
        const Outcome whole = read({stream});
        refused += whole.error.isEmpty() ? 0 : 1;
        QList<QByteArray> bytes;
        for (char c : stream)
            bytes << QByteArray(1, c);
        // The whole-stream outcome, elements and error alike, is the reference that every split
        // must match.
        ASSERT_EQ(read(bytes), whole) << "one byte at a time: " << stream.toStdString();
        for (int largest : {2, 7, 64, 1500})
            ASSERT_EQ(read(inPieces(stream, rng, largest)), whole) << "pieces up to " << largest << ": " << stream.toStdString();
        // A full two-piece sweep rereads the stream once per cut, so the cost grows with the
        // square of its length; only streams up to 600 bytes get it.
        if (stream.size() > 600)
            continue;
        for (qsizetype cut = 1; cut < stream.size(); ++cut)
            ASSERT_EQ(read({stream.left(cut), stream.mid(cut)}), whole) << "cut at " << cut << ": " << stream.toStdString();
    }
    // The generated streams reach both outcomes.
    EXPECT_GT(refused, 20);
    // With 25 hostile, 4 fixed and 200 generated streams, 229 in all, fewer than 179 may be
    // refused.
    EXPECT_LT(refused, streams.size() - 50);
}

TEST(FragmentScanner, BufferedElementHasASizeCap)
{
    TFragmentScanner scanner;
    scanner.SetMaxElementSize(4096);
    EXPECT_EQ(scanner.MaxElementSize(), 4096);
    const QByteArray chunk(1000, 'a');
    // 15 tag bytes plus 2000 letters make 2015 buffered bytes, within the 4096 cap.
    EXPECT_NO_THROW(feed(scanner, {"<message><body>", chunk, chunk}));
    // 3000 more bytes bring the open element to 5015, over the cap.
    EXPECT_THROW(feed(scanner, {chunk, chunk, chunk}), EXMLStream);

    // An unfinished start tag counts too.
    TFragmentScanner tags;
    tags.SetMaxElementSize(4096);
    // A start tag that never closes still counts: 12 bytes plus 5000 is over 4096.
    EXPECT_THROW(feed(tags, {"<message a='", QByteArray(5000, 'x')}), EXMLStream);

    // The cap holds however the element arrives: complete in one piece too,
    // alone or behind other elements.
    const QByteArray whole = "<message><body>" + QByteArray(5000, 'a') + "</body></message>";
    for (const QByteArray& piece : {whole, "<presence/>" + whole}) {
        TFragmentScanner capped;
        capped.SetMaxElementSize(4096);
        QStringList got;
        try {
            capped.FeedBytes(piece, [&](TXMLTagPtr e) { got << e->AsXML(); });
            ADD_FAILURE() << "accepted an element over the cap";
        } catch (const EXMLStream& e) {
            EXPECT_STREQ(e.Condition(), "policy-violation");
        }
        // A presence ahead of the oversized element is still delivered before the error.
        EXPECT_EQ(got, piece.startsWith("<presence/>") ? QStringList{kPresence} : QStringList());
    }
    // A fault that lies behind the cap never wins over it, however the text
    // was cut (a tag name running past the cap into a "<").
    const QByteArray longName = "<message><body" + QByteArray(5000, 'x') + "</body></message>";
    // Fed in 1000-byte pieces or in one piece, the name passes the cap before its "<" is seen, and
    // the cap must be what gets reported.
    for (const qsizetype piece : {qsizetype(1000), longName.size()}) {
        TFragmentScanner capped;
        capped.SetMaxElementSize(4096);
        try {
            for (qsizetype at = 0; at < longName.size(); at += piece)
                capped.FeedBytes(QByteArrayView(longName).sliced(at, qMin(piece, longName.size() - at)), [](TXMLTagPtr) {});
            ADD_FAILURE() << "accepted";
        } catch (const EXMLStream& e) {
            EXPECT_STREQ(e.Condition(), "policy-violation") << piece;
        }
    }

    TFragmentScanner exact;
    // A cap equal to the element's exact size still accepts it, so the limit is inclusive.
    exact.SetMaxElementSize(whole.size());
    EXPECT_EQ(feed(exact, {whole}).size(), 1);

    // The default allows big stanzas such as vCards with photos, and no more
    // than 10 MiB even when a 12 MiB stanza comes in one piece.
    TFragmentScanner big;
    EXPECT_EQ(big.MaxElementSize(), 10 * 1024 * 1024);
    const QByteArray photo(3 * 1024 * 1024, 'Q');
    // A 3 MiB photo passes under the 10 MiB default, while the 12 MiB stanza is refused even in
    // one piece.
    EXPECT_EQ(feed(big, {"<iq><vCard><PHOTO><BINVAL>", photo, "</BINVAL></PHOTO></vCard></iq>"}).size(), 1);
    const QByteArray huge = "<iq><vCard><PHOTO><BINVAL>" + QByteArray(12 * 1024 * 1024, 'Q') + "</BINVAL></PHOTO></vCard></iq>";
    EXPECT_THROW(feed(big, {huge}), EXMLStream);
}

TEST(FragmentScanner, FeedTextTakesDecodedText)
{
    TFragmentScanner scanner;
    QStringList got;
    // FeedText skips byte decoding and takes a string that is already text.
    scanner.FeedText(u"<m>\u4e2d</m>"_qs, [&](TXMLTagPtr e) { got << e->Text(); });
    EXPECT_EQ(got, QStringList{u"\u4e2d"_qs});
    // RootName reads stream:stream even though no stream header was fed.
    EXPECT_EQ(scanner.RootName(), u"stream:stream"_qs);
}

TEST(FragmentScanner, ElementsAreFreeStandingAndOwnedByTheReceiver)
{
    TFragmentScanner scanner;
    std::vector<TXMLTagPtr> kept;
    // Each element is moved out of the callback, so the test holds the only reference to it.
    scanner.FeedBytes("<a><b/></a><c/>", [&](TXMLTagPtr e) { kept.push_back(std::move(e)); });
    // Elements delivered before RenewParser must stay valid and usable after it.
    scanner.RenewParser();
    scanner.FeedBytes("<d/>", [&](TXMLTagPtr e) { kept.push_back(std::move(e)); });
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0]->Parent(), nullptr);
    // A child still points to its own element; only the top-level element has no parent.
    EXPECT_EQ(kept[0]->FirstChild(u"b"_qs)->Parent(), kept[0].get());
    EXPECT_EQ(kept[2]->Name, u"d"_qs);
}
