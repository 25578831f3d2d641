/*
 * Tests the TXMLTag tree and its TXMLCData text nodes. It covers building with Create,
 * SetAttribute, AddText and AddChild, writing with AsXML, copying, and querying, removing and
 * searching children. It also covers SelectText paths, the cached element namespace, reference
 * counting across threads and the message-event helper. ParseXml from the test header reads
 * written text back, so several tests check that a written document parses to the same values, and
 * the last test runs the writer, copy, search and removal over a tree far deeper than a call stack
 * could recurse through.
 */
#include "TestXml.h"
#include "XML/XMLTag.h"
#include "XML/XPLite.h"

#include <QThread>

#include <thread>
#include <vector>

using namespace zeph;

TEST(XMLTag, WriterFormsAndAttributeOrder)
{
    // Each case builds a fresh tree in its lambda and names the exact text AsXML must write.
    struct Case {
        std::function<TXMLTagPtr()> build;
        QString expected;
    } cases[] = {
        {[] { return TXMLTag::Create(u"presence"_qs); }, u"<presence/>"_qs},
        {[] {
             auto t = TXMLTag::Create(u"iq"_qs);
             // Attributes set as type, id, to are written sorted by name.
             t->SetAttribute(u"type"_qs, u"get"_qs);
             t->SetAttribute(u"id"_qs, u"1"_qs);
             t->SetAttribute(u"to"_qs, u"a@b"_qs);
             return t;
         },
         u"<iq id=\"1\" to=\"a@b\" type=\"get\"/>"_qs},
        {[] {
             auto t = TXMLTag::Create(u"x"_qs);
             t->SetAttribute(u"id"_qs, u"lower"_qs);
             t->SetAttribute(u"ID"_qs, u"upper"_qs);
             // Names are case-sensitive: "ID" sorts before "id" by code unit, and setting "id"
             // again replaces its value instead of adding a second one.
             t->SetAttribute(u"id"_qs, u"again"_qs);
             return t;
         },
         u"<x ID=\"upper\" id=\"again\"/>"_qs},
        {[] {
             auto t = TXMLTag::Create(u"m"_qs);
             // An empty text child is written with open and close tags, not self-closed.
             t->AddTextChild(u"body"_qs, QString());
             return t;
         },
         u"<m><body></body></m>"_qs},
        {[] {
             auto t = TXMLTag::Create(u"a"_qs);
             t->SetAttribute(u"v"_qs, u"&'\"<>"_qs);
             t->AddText(u"&'\"<>"_qs);
             return t;
         },
         u"<a v=\"&amp;&apos;&quot;&lt;&gt;\">&amp;&apos;&quot;&lt;&gt;</a>"_qs},
        {[] {
             auto t = TXMLTag::Create(u"a"_qs);
             t->AppendRawXML(u"<raw/>"_qs);
             return t;
         },
         u"<a><raw/></a>"_qs},
        {[] {
             auto t = TXMLTag::Create(u"a"_qs, u"text"_qs);
             // AddChildNS writes the namespace as an xmlns attribute; children come out in the
             // order added, after the text given to Create.
             t->AddChildNS(u"query"_qs, u"jabber:iq:roster"_qs);
             t->AppendRawXML(u"<tail/>"_qs);
             return t;
         },
         u"<a>text<query xmlns=\"jabber:iq:roster\"/><tail/></a>"_qs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.build()->AsXML(), c.expected);
}

TEST(XMLTag, WrittenDocumentsReadBackExactly)
{
    // Line breaks and tabs in attribute values, carriage returns anywhere and
    // characters XML cannot carry would otherwise change or spoil the text.
    auto t = TXMLTag::Create(u"config"_qs);
    t->SetAttribute(u"value"_qs, u"line one\r\nline\ttwo\n"_qs);
    t->AddText(u"text\r\nwith\tbreaks \u0001 "_qs + QChar(0xD800) + u" \U0001F600"_qs);
    // In attributes, line breaks and tabs become character references, which a parser would
    // otherwise turn into spaces; in text only the carriage return becomes &#13;. The control code
    // and the lone surrogate 0xD800 become U+FFFD, while the emoji's valid pair is kept.
    EXPECT_EQ(t->AsXML(), u"<config value=\"line one&#13;&#10;line&#9;two&#10;\">text&#13;\nwith\tbreaks \ufffd \ufffd \U0001F600</config>"_qs);
    auto back = ParseXml(t->AsXML());
    EXPECT_EQ(back->GetAttribute(u"value"), u"line one\r\nline\ttwo\n"_qs);
    // The parsed element's first node is its text node, read back through TXMLCData.
    EXPECT_EQ(static_cast<TXMLCData*>(back->Nodes(0))->Text(), u"text\r\nwith\tbreaks \ufffd \ufffd \U0001F600"_qs);
    // The plain escaping function copies them as they are.
    EXPECT_EQ(XMLEscape(u"a\tb\nc"_qs), u"a\tb\nc"_qs);
}

TEST(XMLTag, CDataSectionsAndTheirCopies)
{
    TXMLCData node(u"<![CDATA[a<b]]>"_qs);
    EXPECT_EQ(node.Name, u"#CDATA"_qs);
    EXPECT_EQ(node.Text(), u"a<b"_qs);
    // Text() drops the markers; AsXML writes the section with a blank inside each marker.
    EXPECT_EQ(node.AsXML(), u"<![CDATA[ a<b ]]>"_qs);

    TXMLCData lower(u"pre<![cdata[x]]>post"_qs);
    EXPECT_EQ(lower.Name, u"#CDATA"_qs);
    // The marker is found in lower case too, and text around it joins the section's: "pre" + "x" +
    // "post".
    EXPECT_EQ(lower.Text(), u"prexpost"_qs);

    TXMLCData plain(u"no marker ]]>"_qs);
    // Without an opening marker the node is plain text, and its "]]>" is escaped when written.
    EXPECT_EQ(plain.Name, u"#TEXT"_qs);
    EXPECT_EQ(plain.AsXML(), u"no marker ]]&gt;"_qs);

    // A second "]]>" must not end the written section early.
    TXMLCData tricky(u"<![CDATA[a]]>]]><evil/>"_qs);
    EXPECT_EQ(tricky.Text(), u"a]]><evil/>"_qs);
    const auto reparsed = ParseXml(u"<r>"_qs + tricky.AsXML() + u"</r>"_qs);
    // Reparsed, <evil/> stays text and no child element appears; the blanks come from the marker
    // padding.
    EXPECT_EQ(reparsed->ChildElements().Count(), 0);
    EXPECT_EQ(reparsed->AsXML(), u"<r> a]]&gt;&lt;evil/&gt; </r>"_qs);

    auto tag = TXMLTag::Create(u"m"_qs);
    tag->AddText(u"<![CDATA[a<b]]>"_qs);
    auto copy = TXMLTag::Create(*tag);
    EXPECT_EQ(copy->AsXML(), u"<m>a&lt;b</m>"_qs);
}

TEST(XMLTag, DeepCopyKeepsStructureButNotRawXmlOrParent)
{
    auto src = ParseXml(u"<iq type='set' id='7'><query xmlns='q'><item jid='a@b'>t</item></query></iq>"_qs);
    // The raw XML added here is absent from the whole copy below.
    src->AppendRawXML(u"<raw/>"_qs);
    TXMLTag* query = src->FirstChild(u"query"_qs);
    auto copy = TXMLTag::Create(*query);
    // A copied subtree has no parent, while the original keeps its own.
    EXPECT_EQ(copy->Parent(), nullptr);
    EXPECT_EQ(query->Parent(), src.get());
    EXPECT_EQ(copy->AsXML(), u"<query xmlns=\"q\"><item jid=\"a@b\">t</item></query>"_qs);
    auto whole = TXMLTag::Create(*src);
    EXPECT_EQ(whole->AsXML(), u"<iq id=\"7\" type=\"set\"><query xmlns=\"q\"><item jid=\"a@b\">t</item></query></iq>"_qs);
    // Children of a copy are parented to the copy, not to the source.
    EXPECT_EQ(whole->FirstChild(u"query"_qs)->Parent(), whole.get());
}

TEST(XMLTag, ChildQueries)
{
    auto t = ParseXml(u"<r><a n='1'/><b/><a n='2'> <x/></a>text</r>"_qs);
    // Four nodes: a, b, a and the text; the blank inside the second a belongs to that a.
    EXPECT_EQ(t->NodeCount(), 4);
    EXPECT_EQ(t->ChildElements().Count(), 3);
    // The name argument is trimmed before matching.
    EXPECT_EQ(t->ChildrenNamed(u" a\t"_qs).Count(), 2);
    EXPECT_EQ(t->FirstChild(u"a"_qs)->GetAttribute(u"n"), u"1"_qs);
    EXPECT_EQ(t->FirstChild(u"A"_qs), nullptr);
    EXPECT_TRUE(t->HasChild(u"b"_qs));
    EXPECT_FALSE(t->HasChild(u"c"_qs));
    EXPECT_EQ(t->ChildText(u"c"_qs), QString());
    EXPECT_EQ(t->Text(), u"text"_qs);
    EXPECT_EQ(t->GetAttribute(u"missing"), QString());

    const TXMLTagList list = t->ChildElements();
    // Indexes out of range, negative or equal to Count(), give null.
    EXPECT_EQ(list.Items(-1), nullptr);
    EXPECT_EQ(list.Items(list.Count()), nullptr);
    EXPECT_NE(list.Items(0), nullptr);
}

TEST(XMLTag, TextIsTheFirstTextNodeTrimmed)
{
    auto t = TXMLTag::Create(u"a"_qs);
    t->AddText(u"   "_qs);
    t->AddText(u" words "_qs);
    // Only the first text node counts; it is blank here, so the words in the second are ignored.
    EXPECT_EQ(t->Text(), QString());
    auto u = TXMLTag::Create(u"a"_qs, u"\t words \n"_qs);
    EXPECT_EQ(u->Text(), u"words"_qs);
}

TEST(XMLTag, RemovingChildren)
{
    auto t = ParseXml(u"<r>one<a/>two<b/></r>"_qs);
    t->RemoveChild(t->FirstChild(u"a"_qs));
    // The texts around the removed element stay two nodes, written side by side.
    EXPECT_EQ(t->AsXML(), u"<r>onetwo<b/></r>"_qs);
    TXMLTag stranger(u"b"_qs);
    t->RemoveChild(&stranger);
    // An element that is not a child is ignored: one, two and b remain.
    EXPECT_EQ(t->NodeCount(), 3);
    t->ClearTexts();
    EXPECT_EQ(t->AsXML(), u"<r><b/></r>"_qs);
    t->AddText(u"x"_qs);
    t->RemoveChildElements();
    EXPECT_EQ(t->AsXML(), u"<r>x</r>"_qs);
}

TEST(XMLTag, FindDescendantsDoesNotLookInsideAMatch)
{
    auto t = ParseXml(u"<r><a><item id='1'><item id='inner'/></item></a><item id='2'/><b><c><item id='3'/></c><item id='4'/></b></r>"_qs);
    QStringList ids;
    for (TXMLTag* e : t->FindDescendants(u"item"_qs, false))
        ids << e->GetAttribute(u"id");
    // Matches come level by level: 2 is a child of r, 1 and 4 sit one level down and 3 two levels
    // down. The inner item inside 1 is never reached.
    EXPECT_EQ(ids, (QStringList{u"2"_qs, u"1"_qs, u"4"_qs, u"3"_qs}));

    // First only: the direct matches, when there are any.
    EXPECT_EQ(t->FindDescendants(u"item"_qs, true).Count(), 1);
    auto deep = ParseXml(u"<r><a><c><item id='1'/></c><item id='2'/></a><b><item id='3'/></b></r>"_qs);
    ids.clear();
    for (TXMLTag* e : deep->FindDescendants(u"item"_qs, true))
        ids << e->GetAttribute(u"id");
    // With first set, only matches at the shallowest level that has any are kept: 2 and 3, not the
    // deeper 1.
    EXPECT_EQ(ids, (QStringList{u"2"_qs, u"3"_qs}));
}

TEST(XMLTag, SelectText)
{
    auto iq = ParseXml(u"<iq><query><streamhost-used jid='proxy.example'/></query><si id='s1'/></iq>"_qs);
    EXPECT_EQ(iq->SelectText(u"/iq/query/streamhost-used@jid"_qs), u"proxy.example"_qs);
    EXPECT_EQ(iq->SelectText(u"/iq/si@id"_qs), u"s1"_qs);
    EXPECT_EQ(iq->SelectText(u"/iq/nothing@id"_qs), QString());

    auto err = ParseXml(u"<error><text xmlns='other'>no</text><text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>yes</text></error>"_qs);
    EXPECT_EQ(err->SelectText(u"/error/text[@xmlns=\"urn:ietf:params:xml:ns:xmpp-streams\"]"_qs), u"yes"_qs);
    // Without a predicate, the texts of all matching elements are joined: "no" + "yes".
    EXPECT_EQ(err->SelectText(u"/error/text"_qs), u"noyes"_qs);
}

TEST(XMLTag, ElementNamespaceIsComputedOnce)
{
    auto t = ParseXml(u"<iq><a/><query xmlns='first'/><b xmlns='second'/></iq>"_qs);
    // The first xmlns among the children is taken, skipping a, which has none.
    EXPECT_EQ(t->ElementNamespace(), u"first"_qs);
    t->SetAttribute(u"xmlns"_qs, u"late"_qs);
    // Once computed, the value is kept, so a later xmlns on the element does not change it.
    EXPECT_EQ(t->ElementNamespace(), u"first"_qs);

    auto own = ParseXml(u"<x xmlns='own'><y xmlns='child'/></x>"_qs);
    EXPECT_EQ(own->ElementNamespace(true), u"child"_qs);
    // A fresh parse is needed because the first call on own keeps its result.
    auto own2 = ParseXml(u"<x xmlns='own'><y xmlns='child'/></x>"_qs);
    EXPECT_EQ(own2->ElementNamespace(false), u"own"_qs);
}

TEST(XMLTag, AdoptedChildIsOwnedAndWritten)
{
    auto parent = TXMLTag::Create(u"p"_qs);
    parent->AdoptChild(TXMLTag::Create(u"c"_qs));
    parent->AdoptChild(TXMLCData::Plain(u"t"_qs));
    EXPECT_EQ(parent->AsXML(), u"<p><c/>t</p>"_qs);
}

TEST(XMLTag, SharedElementIsFreedByItsLastHolder)
{
    auto tag = TXMLTag::Create(u"packet"_qs);
    TXMLTag* raw = tag.get();
    std::vector<TXMLTagPtr> holders;
    for (int i = 0; i < 8; ++i)
        holders.push_back(raw->AddRef());
    // The count reads 8 while tag still holds the element, so the holder from Create is not among
    // those counted.
    EXPECT_EQ(raw->RefCount(), 8);

    // Holders let go on several threads at once; exactly one of them frees it.
    std::vector<std::thread> threads;
    for (auto& h : holders)
        threads.emplace_back([p = std::move(h)]() mutable { p.reset(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(raw->RefCount(), 0);
    // The element is still alive here because tag holds it.
    EXPECT_EQ(raw->Name, u"packet"_qs);
    tag.reset();  // the last holder: under the sanitizer a double free would show
}

TEST(XMLTag, MessageEvent)
{
    auto msg = ParseXml(u"<message from='a@b/r' to='c@d/s' id='m1'><body>hi</body></message>"_qs);
    auto ev = MakeMessageEvent(*msg, u"composing"_qs);
    // From and to are swapped, the original id moves into <id> and the event name becomes an empty
    // child; the body is not copied.
    EXPECT_EQ(ev->AsXML(),
              u"<message from=\"c@d/s\" to=\"a@b/r\"><x xmlns=\"jabber:x:event\"><id>m1</id><composing/></x></message>"_qs);
}

TEST(XMLTag, DeepTreesBuiltByCodeNeedNoRecursion)
{
    // Deeper than any stack could hold one frame per level: writing, copying,
    // searching and freeing must all walk the tree without recursion.
    constexpr int kDepth = 300'000;
    auto root = TXMLTag::Create(u"r"_qs);
    TXMLTag* at = root.get();
    for (int i = 1; i < kDepth; ++i) {
        at->AddText(u"t"_qs);
        // Each level gets the text "t" and one child r, giving kDepth r elements with the leaf in
        // the innermost.
        at = at->AddChild(u"r"_qs);
    }
    at->AddChild(u"leaf"_qs)->SetAttribute(u"id"_qs, u"deep"_qs);

    const QString xml = root->AsXML();
    EXPECT_TRUE(xml.startsWith(u"<r>t<r>t<r>"_qs));
    EXPECT_TRUE(xml.contains(u"t<r><leaf id=\"deep\"/></r></r></r>"_qs));
    EXPECT_TRUE(xml.endsWith(u"</r></r>"_qs));
    // Each of the kDepth - 1 outer levels writes "<r>t" and "</r>", 8 characters; the innermost
    // writes "<r></r>", 7, and the leaf element 17.
    EXPECT_EQ(xml.size(), qsizetype(kDepth - 1) * 8 + 7 + 17);

    auto copy = TXMLTag::Create(*root);
    EXPECT_EQ(copy->AsXML(), xml);

    const TXMLTagList all = copy->FindDescendants(u"leaf"_qs, false);
    ASSERT_EQ(all.Count(), 1);
    EXPECT_EQ(all.Items(0)->GetAttribute(u"id"), u"deep"_qs);
    const TXMLTagList first = root->FindDescendants(u"leaf"_qs, true);
    ASSERT_EQ(first.Count(), 1);
    EXPECT_EQ(first.Items(0)->Parent()->Parent()->Name, u"r"_qs);

    copy->RemoveChildElements();
    // Removing the child elements frees the whole copied chain below the first level and leaves
    // its text.
    EXPECT_EQ(copy->AsXML(), u"<r>t</r>"_qs);
    root.reset();
}
