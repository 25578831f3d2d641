/*
 * Checks how TJabberID splits an address into node, domain and resource, prepares each part with
 * the NodePrep, NamePrep and ResourcePrep profiles, sets Valid and rebuilds the bare and full
 * forms. A table of rows feeds the constructor and compares every field. Further tests cover the
 * 1023-byte limit on prepared parts and the characters each profile refuses. Others cover
 * reparsing through SplitAddress and the treatment of every ASCII code in each profile.
 */
#include "XML/JabberID.h"
#include "TestXml.h"

using namespace zeph;

TEST(JabberID, SplitsAndPreparesAddresses)
{
    struct Case {
        QString text;
        bool valid;
        QString node, domain, resource, bare, full;
    } cases[] = {
        {u"User@Example.COM/Home Office"_qs, true, u"user"_qs, u"example.com"_qs, u"Home Office"_qs,
         u"user@example.com"_qs, u"user@example.com/Home Office"_qs},
        {u"example.com"_qs, true, QString(), u"example.com"_qs, QString(), u"example.com"_qs, u"example.com"_qs},
        {u"conference.example.com/room@x/y"_qs, true, QString(), u"conference.example.com"_qs, u"room@x/y"_qs,
         u"conference.example.com"_qs, u"conference.example.com/room@x/y"_qs},
        {u"a@b@c"_qs, false, u"a"_qs, u"b@c"_qs, QString(), u"a@b@c"_qs, u"a@b@c"_qs},
        {u"STRASSE@\u00c4rger.de"_qs, true, u"strasse"_qs, u"\u00e4rger.de"_qs, QString(), u"strasse@\u00e4rger.de"_qs,
         u"strasse@\u00e4rger.de"_qs},
        // Nodeprep folds the sharp s; resourceprep keeps case.
        {u"Stra\u00dfe@x.org/R\u00c9S"_qs, true, u"strasse"_qs, u"x.org"_qs, u"R\u00c9S"_qs, u"strasse@x.org"_qs,
         u"strasse@x.org/R\u00c9S"_qs},
        {u"bad user@example.com"_qs, false, u"bad user"_qs, u"example.com"_qs, QString(), u"bad user@example.com"_qs,
         u"bad user@example.com"_qs},
        {u"say\"hi\"@example.com"_qs, false, u"say\"hi\""_qs, u"example.com"_qs, QString(),
         u"say\"hi\"@example.com"_qs, u"say\"hi\"@example.com"_qs},
        {u"@/"_qs, false, QString(), QString(), QString(), QString(), QString()},
        {u"@@//"_qs, false, QString(), u"@"_qs, u"/"_qs, u"@"_qs, u"@//"_qs},
        {u"user@/res"_qs, false, u"user"_qs, QString(), u"res"_qs, u"user@"_qs, u"user@/res"_qs},
        {u"user@example.com/"_qs, true, u"user"_qs, u"example.com"_qs, QString(), u"user@example.com"_qs,
         u"user@example.com"_qs},
        {u"bob@exa mple.com/r"_qs, false, u"bob"_qs, u"exa mple.com"_qs, u"r"_qs, u"bob@exa mple.com"_qs,
         u"bob@exa mple.com/r"_qs},
        {u" "_qs, false, QString(), u" "_qs, QString(), u" "_qs, u" "_qs},
        {QString(), false, QString(), QString(), QString(), QString(), QString()},
    };
    for (const Case& c : cases) {
        TJabberID jid(c.text);
        // Raw keeps the input unchanged whether or not the address turns out valid.
        EXPECT_EQ(jid.Raw, c.text);
        EXPECT_EQ(jid.Valid, c.valid) << c.text;
        EXPECT_EQ(jid.Node, c.node) << c.text;
        EXPECT_EQ(jid.Domain, c.domain) << c.text;
        EXPECT_EQ(jid.Resource, c.resource) << c.text;
        EXPECT_EQ(jid.BareForm(), c.bare) << c.text;
        EXPECT_EQ(jid.FullForm(), c.full) << c.text;
    }
}

TEST(JabberID, PartsAreLimitedTo1023PreparedBytes)
{
    // 1023 one-byte characters fill the limit exactly; one more makes NodePrep return an empty
    // string, its sign of refusal.
    const QString longest(1023, u'a');
    EXPECT_EQ(NodePrep(longest), longest);
    EXPECT_EQ(NodePrep(longest + u'a'), QString());
    // Upper case folds to the same length; still too long.
    EXPECT_EQ(NodePrep(QString(1024, u'A')), QString());
    // The limit is on the prepared form: soft hyphens map to nothing.
    EXPECT_EQ(NodePrep(QString(2000, QChar(0x00AD)) + u"ok"_qs), u"ok"_qs);
    // 342 three-byte characters are 1026 bytes.
    EXPECT_EQ(ResourcePrep(QString(341, QChar(0x4e2d))).size(), 341);
    // Each U+4E2D takes three UTF-8 bytes: 341 of them make 1023 bytes and pass, 342 make 1026 and
    // fail.
    EXPECT_EQ(ResourcePrep(QString(342, QChar(0x4e2d))), QString());

    // A resource over the limit makes the whole address invalid, not just the resource empty.
    TJabberID jid(u"user@example.com/"_qs + QString(1100, u'r'));
    EXPECT_FALSE(jid.Valid);
}

TEST(JabberID, ProfilesRejectWhatTheyProhibit)
{
    EXPECT_EQ(NodePrep(u"a/b"_qs), QString());
    EXPECT_EQ(NodePrep(u"a:b"_qs), QString());
    EXPECT_EQ(NodePrep(u"a<b"_qs), QString());
    EXPECT_EQ(NamePrep(u"Example.COM"_qs), u"example.com"_qs);
    EXPECT_EQ(ResourcePrep(u"with space"_qs), u"with space"_qs);
    EXPECT_EQ(ResourcePrep(u"ctl\u0007"_qs), QString());
    // Empty input yields the same empty result as a refusal.
    EXPECT_EQ(NamePrep(QString()), QString());
}

TEST(JabberID, SplitAddressParsesAnew)
{
    TJabberID jid(u"a@b/c"_qs);
    // Reparsing replaces every part, so the node and resource left from "a@b/c" are gone.
    jid.SplitAddress(u"server.org"_qs);
    EXPECT_TRUE(jid.Valid);
    EXPECT_EQ(jid.Node, QString());
    EXPECT_EQ(jid.Resource, QString());
    EXPECT_EQ(jid.FullForm(), u"server.org"_qs);
    // Valid is recomputed on each parse, so it drops back to false here.
    jid.SplitAddress(u"x y@server.org"_qs);
    EXPECT_FALSE(jid.Valid);
}

TEST(JabberID, PlainAsciiIsPreparedLikeAnyText)
{
    // Every printable and control character between two letters, in each
    // part, as the stringprep profiles treat them.
    const QString nodeRefused = u" \"&'/:<>@\x7f"_qs;
    for (char16_t c = 1; c < 0x80; ++c) {
        const QString text = u"aZ"_qs + QChar(c) + u'b';
        const bool control = c < 0x20 || c == 0x7f;
        // Only A to Z are folded, by adding 32: 'Q' (0x51) becomes 'q' (0x71); the 'Z' before the
        // tested character is folded in every row.
        const QString lower = u"az"_qs + QChar(c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c) + u'b';
        EXPECT_EQ(NodePrep(text), control || nodeRefused.contains(QChar(c)) ? QString() : lower) << int(c);
        EXPECT_EQ(NamePrep(text), lower) << int(c);
        EXPECT_EQ(ResourcePrep(text), control ? QString() : text) << int(c);
    }
    // The same limit as for other text.
    EXPECT_EQ(ResourcePrep(QString(1023, u'R')).size(), 1023);
    EXPECT_EQ(ResourcePrep(QString(1024, u'R')), QString());
    EXPECT_EQ(NamePrep(QString(1024, u'D')), QString());
    // Mixed text still goes through the tables.
    EXPECT_EQ(NodePrep(u"Caf\u00c9"_qs), u"caf\u00e9"_qs);
}
