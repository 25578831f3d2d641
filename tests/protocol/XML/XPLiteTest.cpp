/*
 * Checks the small path-expression engine three ways: how TXPLite compiles an expression into
 * steps and predicates, whether Matches accepts a parsed packet, and what Select and SelectFirst
 * return from a tree. The helper describe turns the compiled steps into one string, so each
 * compile case is a single string comparison. The match and select cases parse their XML with
 * ParseXml first and then run the expression from the root tag. A last test runs the shared,
 * prebuilt expressions against sample messages.
 */
#include "TestXml.h"
#include "XML/XPLite.h"

using namespace zeph;

namespace {

// A compact picture of the parsed steps: "//" for recursive steps, then the
// name, then each predicate as [kind attr "value"].
QString describe(const TXPLite& xp)
{
    // Indexed by TXPPredicate::Kind, so these labels must stay in the same order as the kinds;
    // only kinds up to pkNotEquals, the = and != comparisons, get a quoted value printed.
    static const char* kinds[] = {"=", "!=", "@", "!", "sel"};
    QStringList steps;
    for (const TXPMatch& m : xp.Steps()) {
        // A recursive step gets a "//" prefix, so "/a//b" reads as "a ; //b".
        QString s = (m.Recursive ? u"//"_qs : QString()) + m.Name;
        for (const TXPPredicate& p : m.Predicates) {
            s += u'[' + QString::fromLatin1(kinds[p.Kind]) + u' ' + p.AttrName;
            // Presence, absence and select predicates print no value, which is why the cases read
            // "[! type]" and "[sel jid]" with no quotes.
            if (p.Kind <= pkNotEquals)
                s += u" \""_qs + p.Value + u'"';
            s += u']';
        }
        steps << s;
    }
    // An expression with no steps gives an empty string, as the empty and "/" cases expect.
    return steps.join(u" ; ");
}

}  // namespace

// Each case pairs an expression with the describe picture of its compiled steps. Besides plain
// paths, the cases fix how the parser handles a missing leading slash, a lone or trailing slash
// (no empty step), a bracket left unclosed before the next "/", and several predicates on one
// step.
TEST(XPLite, CompilesStepsAndPredicates)
{
    struct Case {
        QString expression;
        QString steps;
    } cases[] = {
        {u"/iq/query/streamhost-used@jid"_qs, u"iq ; query ; streamhost-used[sel jid]"_qs},
        {u"/iq/bind[@xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"]/jid"_qs,
         u"iq ; bind[= xmlns \"urn:ietf:params:xml:ns:xmpp-bind\"] ; jid"_qs},
        {u"//x[@xmlns=\"http://jabber.org/protocol/muc#user\"]/item"_qs,
         u"//x[= xmlns \"http://jabber.org/protocol/muc#user\"] ; item"_qs},
        {u"/message/*[@xmlns=\"jabber:x:event\"]"_qs, u"message ; *[= xmlns \"jabber:x:event\"]"_qs},
        {u"/message[!type]"_qs, u"message[! type]"_qs},
        {u"/message[@type!=\"error\"]"_qs, u"message[!= type \"error\"]"_qs},
        {u"/iq/query[@xmlns=\"jabber:iq:agents\"/agent"_qs, u"iq ; query[= xmlns \"jabber:iq:agents\"] ; agent"_qs},
        // Without a leading "/" the first character is lost.
        {u"iq/query"_qs, u"q ; query"_qs},
        {QString(), QString()},
        {u"/"_qs, QString()},
        {u"/iq/"_qs, u"iq"_qs},
        // A bare present predicate followed by a valued one keeps both.
        {u"/x[@a][@b=\"1\"]"_qs, u"x[@ a][= b \"1\"]"_qs},
        // Each predicate has its own operator.
        {u"/x[@a!=\"1\"][@b=\"2\"]"_qs, u"x[!= a \"1\"][= b \"2\"]"_qs},
        // A bare predicate with another marker is dropped.
        {u"/x[#a][@b]"_qs, u"x[@ b]"_qs},
        // A "/" inside a value does not end the step; a doubled quote is one quote.
        {u"/m[@from=\"a/b\"\"c\"]/x"_qs, u"m[= from \"a/b\"c\"] ; x"_qs},
        // A missing closing quote makes the rest of the step the value.
        {u"/m[@a=\"open"_qs, u"m[= a \"open\"]"_qs},
        {u"/a//b"_qs, u"a ; //b"_qs},
        {u"/x@a@b"_qs, u"x[sel a][sel b]"_qs},
    };
    // The expression is streamed into the failure message so a failing case names itself.
    for (const Case& c : cases)
        EXPECT_EQ(describe(TXPLite(c.expression)), c.steps) << c.expression;
}

// Each case parses its XML and asks whether the compiled expression matches the root. Taken
// together they show that attribute values compare without regard to case while element names do
// not, that a value ending in "*" compares as a prefix, that an empty attribute counts as absent,
// and that an empty expression matches anything.
TEST(XPLite, MatchesPackets)
{
    struct Case {
        QString expression;
        QString xml;
        bool matches;
    } cases[] = {
        {u"/iq[@type=\"GET\"]"_qs, u"<iq type='get'/>"_qs, true},
        {u"/IQ"_qs, u"<iq/>"_qs, false},
        {u"/message[@from=\"User@Example.com*\"]"_qs, u"<message from='user@example.com/home'/>"_qs, true},
        {u"/message[@from=\"user@example.com*\"]"_qs, u"<message from='USER@EXAMPLE.COM'/>"_qs, true},
        {u"/message[@from=\"user@example.com*\"]"_qs, u"<message from='other@example.com'/>"_qs, false},
        {u"/message[@from=\"*\"]"_qs, u"<message from='x'/>"_qs, false},
        {u"/message[@from!=\"*\"]"_qs, u"<message from='x'/>"_qs, true},
        {u"/message[@type]"_qs, u"<message type=''/>"_qs, false},
        {u"/message[!type]"_qs, u"<message type=''/>"_qs, true},
        {u"/message[!type]"_qs, u"<message/>"_qs, true},
        {u"/message[!type]"_qs, u"<message type='chat'/>"_qs, false},
        {u"/message[@type!=\"error\"]"_qs, u"<message type='ERROR'/>"_qs, false},
        {u"/message[@type!=\"error\"]"_qs, u"<message/>"_qs, true},
        {u"//message"_qs, u"<message/>"_qs, false},
        {u"//*"_qs, u"<a><b/></a>"_qs, false},
        {u"/a//c"_qs, u"<a><b><c/></b></a>"_qs, true},
        {u"/m[@q=\"say \"\"hi\"\"\"]"_qs, u"<m q='say \"hi\"'/>"_qs, true},
        {u"/iq/query[@xmlns=\"jabber:iq:agents\"/agent"_qs,
         u"<iq><query xmlns='jabber:iq:agents'><agent/></query></iq>"_qs, true},
        {QString(), u"<anything/>"_qs, true},
        {u"/iq/query@jid"_qs, u"<iq><query/></iq>"_qs, true},
        // Every passing candidate must satisfy the rest of the expression.
        {u"/message/*[@xmlns=\"jabber:x:event\"]/composing"_qs,
         u"<message><x xmlns='jabber:x:event'><composing/></x><x xmlns='jabber:x:event'><id/></x></message>"_qs,
         false},
        {u"/message/*[@xmlns=\"jabber:x:event\"]/composing"_qs,
         u"<message><x xmlns='jabber:x:event'><composing/></x><body/></message>"_qs, true},
        {u"/message/*[@xmlns=\"jabber:x:event\"]"_qs, u"<message><body/></message>"_qs, false},
        // A prefix is the value without its last "*", whatever else it holds.
        {u"/m[@a=\"x*\"]"_qs, u"<m a='X'/>"_qs, true},
        {u"/m[@a=\"x*\"]"_qs, u"<m a=''/>"_qs, false},
        {u"/m[@a=\"x*\"]"_qs, u"<m/>"_qs, false},
        {u"/m[@a!=\"x*\"]"_qs, u"<m/>"_qs, true},
        {u"/m[@a=\"**\"]"_qs, u"<m a='*b'/>"_qs, true},
        {u"/m[@a=\"**\"]"_qs, u"<m a='b'/>"_qs, false},
        {u"/m[@a=\"x*y\"]"_qs, u"<m a='xzy'/>"_qs, false},
        {u"/m[@a=\"\U0001F600*\"]"_qs, u"<m a='\U0001F600!'/>"_qs, true},
        {u"/m[@a=\"b\"\"*\"]"_qs, u"<m a='b\"c'/>"_qs, true},
        // "*" names any element at its step and only there.
        {u"/*/b"_qs, u"<m><b/></m>"_qs, true},
        {u"/m/*/c"_qs, u"<m><b><c/></b><d><c/></d></m>"_qs, true},
        {u"/m/*/c"_qs, u"<m><b><c/></b><d/></m>"_qs, false},
    };
    // Each case parses its own XML, so no state carries over from one case to the next.
    for (const Case& c : cases) {
        auto tag = ParseXml(c.xml);
        // Matches is given the root tag itself, hence the dereference.
        EXPECT_EQ(TXPLite(c.expression).Matches(*tag), c.matches) << c.expression << " on " << c.xml;
    }
}

// Select returns every tag reached along the steps in document order; SelectFirst returns the
// first of them, or nullptr when none is reached.
TEST(XPLite, SelectsAlongTheSteps)
{
    auto msg = ParseXml(
        u"<message><x xmlns='jabber:x:event'><composing id='c1'/></x><x xmlns='jabber:x:event'><id/></x>"
        "<x xmlns='other'><composing id='c2'/></x></message>"_qs);
    // Of the three x children only the first passes: the second has no composing child and the
    // third has another xmlns, so only c1 is found.
    const TXMLTagList found = msg->Select(u"/message/*[@xmlns=\"jabber:x:event\"]/composing"_qs);
    ASSERT_EQ(found.Count(), 1);
    EXPECT_EQ(found.Items(0)->GetAttribute(u"id"), u"c1"_qs);
    // Without the predicate the other-namespace x counts too, giving c1 and c2.
    EXPECT_EQ(msg->Select(u"/message/x/composing"_qs).Count(), 2);
    EXPECT_EQ(msg->SelectFirst(u"/message/x/composing"_qs)->GetAttribute(u"id"), u"c1"_qs);
    // A root name that differs yields nullptr rather than some other tag.
    EXPECT_EQ(msg->SelectFirst(u"/presence/x"_qs), nullptr);

    auto room = ParseXml(
        u"<presence><x xmlns='http://jabber.org/protocol/muc#user'><item role='moderator'/><item role='none'/></x></presence>"_qs);
    // The leading recursive step reaches the x below the presence root, and both items under it
    // are returned.
    EXPECT_EQ(room->Select(u"//x[@xmlns=\"http://jabber.org/protocol/muc#user\"]/item"_qs).Count(), 2);

    auto roster = ParseXml(u"<iq><query><item jid='a'/><item jid='b'/></query><query><item jid='c'/></query></iq>"_qs);
    QStringList jids;
    // Items come from both query elements in document order, giving a, b, c.
    for (TXMLTag* t : roster->Select(u"/iq/query/item"_qs))
        jids << t->GetAttribute(u"jid");
    EXPECT_EQ(jids, (QStringList{u"a"_qs, u"b"_qs, u"c"_qs}));
}

// SharedExpressions hands back one set of compiled expressions; each sample packet is checked
// against the expression meant for it and against neighbours that must not fire.
TEST(XPLite, SharedExpressionsMatchTheirMessages)
{
    const TSharedExpressions& x = SharedExpressions();
    auto invite = ParseXml(u"<message><x xmlns='jabber:x:conference' jid='room@conf'/></message>"_qs);
    EXPECT_TRUE(x.MsgConferenceExpr.Matches(*invite));
    EXPECT_FALSE(x.MsgDataFormExpr.Matches(*invite));
    // The event x holds delivered, so the delivered and general event expressions match while
    // composing and displayed do not.
    auto delivered = ParseXml(u"<message><x xmlns='jabber:x:event'><delivered/><id>5</id></x></message>"_qs);
    EXPECT_TRUE(x.MsgDeliveredExpr.Matches(*delivered));
    EXPECT_TRUE(x.MsgEventExpr.Matches(*delivered));
    EXPECT_FALSE(x.MsgComposingExpr.Matches(*delivered));
    EXPECT_FALSE(x.MsgDisplayedExpr.Matches(*delivered));
    auto addresses = ParseXml(u"<message><addresses xmlns='http://jabber.org/protocol/address'/></message>"_qs);
    EXPECT_TRUE(x.MsgAddressesExpr.Matches(*addresses));
}
