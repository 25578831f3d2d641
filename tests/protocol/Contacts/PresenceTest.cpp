// The presence database and the presence record, fed with packets straight
// into the session's packet chain (no server needed).
#include "Contacts/Presence.h"
#include "Session/Session.h"
#include "Settings/JabberProfile.h"
#include "SettingsFixture.h"
#include "StreamRecorder.h"
#include "TestXml.h"

using namespace zeph;

namespace {

class PresenceDB : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        session = std::make_unique<TJabberSession>(programFile(u"defaults.xml"_qs));
        TJabberProfile* p = session->Prefs().CreateProfile(u"me"_qs);
        p->Username = u"me"_qs;
        p->Server = u"example.com"_qs;
        session->UseProfile(0);
        session->RegisterPresenceHandler(QString(), TPresenceMethod{[this](const QString& event, TXMLTag*, TJabberPres* p) {
                                             events << event + u' ' + (p ? p->FromAddress.FullForm() : QString());
                                         },
                                         {}, {}});
        session->RegisterHandler(u"/session"_qs, [this](const QString& event, TXMLTag*) { sessionEvents << event; });
    }

    void TearDown() override
    {
        // The session is destroyed before the settings fixture is torn down.
        session.reset();
        SettingsFixture::TearDown();
    }

    void receive(const QString& xml)
    {
        TXMLTagPtr packet = ParseXml(xml);
        // Raising /filter enters the session's incoming packet chain directly. The parsed packet
        // lives only for this call.
        session->RaiseEvent(u"/filter"_qs, packet.get());
    }

    void available(const QString& from, int priority, const QString& extra = QString())
    {
        receive(u"<presence from='%1'><priority>%2</priority>%3</presence>"_qs.arg(from).arg(priority).arg(extra));
    }

    QString best(const QString& bare)
    {
        const TJabberPres* p = db().FindPres(bare, QString());
        // Gives the resource of the best presence, or an empty string when the bare address has
        // none.
        return p ? p->FromAddress.Resource : QString();
    }

    TJabberPPDB& db() { return session->PPDB(); }

    std::unique_ptr<TJabberSession> session;
    QStringList events;
    QStringList sessionEvents;
};

}  // namespace

TEST(PresenceRecord, PriorityIsReadLeniently)
{
    // Expected behaviour: out-of-range values clamp to -128…128, surrounding spaces and a leading
    // + are accepted, and anything that isn't a plain integer (fractions, hex, text, empty) reads
    // as 0.
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"300", 128}, {"-300", -128}, {"abc", 0},  {"", 0},    {" 5 ", 5},     {"-5", -5},
        {"+7", 7},    {"128", 128},   {"-129", -128}, {"99999999999999999999999", 128}, {"-99999999999999999999999", -128},
        {"1.5", 0},   {"0x10", 0},
    };
    for (const auto& c : cases) {
        TJabberPres pres;
        pres.Parse(*ParseXml(u"<presence from='a@b/c'><priority>%1</priority></presence>"_qs.arg(QString::fromLatin1(c.text))));
        EXPECT_EQ(pres.Priority, c.expected) << c.text;
    }
}

TEST(PresenceRecord, ParsesAndBuilds)
{
    TJabberPres pres;
    pres.Parse(*ParseXml(u"<presence from='Juliet@Example.COM/Balcony' to='romeo@example.net' type='error'>"
                         "<show>dnd</show><status>busy</status><error code='502'/></presence>"_qs));
    EXPECT_EQ(pres.FromAddress.FullForm(), u"juliet@example.com/Balcony"_qs);
    EXPECT_EQ(pres.ToAddress.FullForm(), u"romeo@example.net"_qs);
    EXPECT_EQ(pres.Show, u"dnd"_qs);
    EXPECT_EQ(pres.Status, u"busy"_qs);
    EXPECT_EQ(pres.ErrorCode, u"502"_qs);
    ASSERT_TRUE(pres.Element());

    TJabberPres out;
    out.ToAddress = TJabberID(u"juliet@example.com/balcony"_qs);
    out.Status = u"<here>"_qs;
    out.Show = u"away"_qs;
    out.Priority = -1;
    // With Priority -1 no <priority> element is built, while Priority 0 is written. Status text is
    // escaped and appears before show.
    EXPECT_EQ(out.BuildElement()->AsXML(),
              u"<presence to=\"juliet@example.com/balcony\"><status>&lt;here&gt;</status><show>away</show></presence>"_qs);
    out.Priority = 0;
    out.PresType = u"unavailable"_qs;
    out.Status.clear();
    out.Show.clear();
    EXPECT_EQ(out.BuildElement()->AsXML(),
              u"<presence to=\"juliet@example.com/balcony\" type=\"unavailable\"><priority>0</priority></presence>"_qs);
}

TEST(PresenceRecord, ErrorCodeFromAttributeElseCondition)
{
    // A code attribute wins over the condition. Otherwise a stanza condition maps to its numeric
    // code, as long as it is in the urn:ietf:params:xml:ns:xmpp-stanzas namespace. A <text> child
    // is skipped when looking for the condition.
    const struct {
        const char* xml;
        const char* code;
    } cases[] = {
        {"<presence type='error'><error code='404'/></presence>", "404"},
        {"<presence type='error'><error type='modify'><bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>", "400"},
        {"<presence type='error'><error code='502' type='wait'><remote-server-timeout xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>", "502"},
        {"<presence type='error'><error><remote-server-timeout xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>", "504"},
        {"<presence type='error'><error><text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'>x</text><item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>", "404"},
        {"<presence type='error'><error><bad-request xmlns='other'/></error></presence>", ""},
        {"<presence type='error'/>", ""},
        {"<presence><error code='500'/></presence>", ""},  // not an error presence: not read
    };
    for (const auto& c : cases) {
        TJabberPres pres;
        pres.Parse(*ParseXml(QString::fromLatin1(c.xml)));
        EXPECT_EQ(pres.ErrorCode, QString::fromLatin1(c.code)) << c.xml;
    }
}

TEST_F(PresenceDB, BestPresenceFollowsPriorityAndArrival)
{
    // At equal priority the later arrival is best: one and two both have 5, and two wins. Priority
    // 10 then makes three the best.
    available(u"c@example.com/one"_qs, 5);
    available(u"c@example.com/two"_qs, 5);
    EXPECT_EQ(best(u"c@example.com"_qs), u"two"_qs);
    available(u"c@example.com/three"_qs, 10);
    // Bare-address lookup ignores case.
    EXPECT_EQ(best(u"C@Example.com"_qs), u"three"_qs);
    ASSERT_EQ(db().Resources(u"c@example.com"_qs).size(), 3u);
    // NextPres walks in the same order: after three (10) comes two (5, the later of the two at 5).
    EXPECT_EQ(db().NextPres(db().FindPres(u"c@example.com"_qs, QString()))->FromAddress.Resource, u"two"_qs);

    events.clear();
    receive(u"<presence from='c@example.com/three' type='unavailable'/>"_qs);
    EXPECT_EQ(best(u"c@example.com"_qs), u"two"_qs);
    // Losing one of several resources fires /presence/unavailable for that full address, and the
    // next best takes over.
    EXPECT_EQ(events, QStringList{u"/presence/unavailable c@example.com/three"_qs});

    // A resource that changes its priority moves.
    available(u"c@example.com/one"_qs, 7);
    // Re-announcing "one" at 7 moves it above "two" at 5.
    EXPECT_EQ(best(u"c@example.com"_qs), u"one"_qs);
    receive(u"<presence from='c@example.com/one' type='unavailable'/>"_qs);
    receive(u"<presence from='c@example.com/two' type='unavailable'/>"_qs);
    // The last resource leaving fires /presence/offline instead of /presence/unavailable, and the
    // contact is removed.
    EXPECT_EQ(events.last(), u"/presence/offline c@example.com/two"_qs);
    EXPECT_EQ(db().ContactCount(), 0);
}

TEST_F(PresenceDB, EventsOfEachKind)
{
    const struct {
        const char* xml;
        QStringList events;
        int contacts;
    } cases[] = {
        {"<presence from='new@example.com/r'/>", {u"/presence/online new@example.com/r"_qs, u"/presence/available new@example.com/r"_qs}, 1},
        {"<presence from='new@example.com/r'><show>away</show></presence>", {u"/presence/available new@example.com/r"_qs}, 1},
        {"<presence from='never@example.com/r' type='unavailable'/>", {}, 1},
        {"<presence from='asker@example.com' type='subscribe'/>", {u"/presence/subscription asker@example.com"_qs}, 1},
        {"<presence from='asker@example.com' type='unsubscribed'/>", {u"/presence/subscription asker@example.com"_qs}, 1},
        {"<presence from='x@example.com' type='error'><error code='404'/></presence>", {u"/presence/error x@example.com"_qs}, 1},
        // Not a statement of availability.
        {"<presence from='server.example.com' type='probe'/>", {}, 1},
        {"<presence from='x@example.com' type='made-up'/>", {}, 1},
        // No usable sender: nothing is kept and nothing fired, the rest goes on.
        {"<presence from='a b@example.com/r'/>", {}, 1},
        {"<presence from='@@'/>", {}, 1},
        {"<presence/>", {}, 1},
        {"<presence from='new@example.com/r' type='unavailable'/>", {u"/presence/offline new@example.com/r"_qs}, 0},
    };
    for (const auto& c : cases) {
        events.clear();
        receive(QString::fromLatin1(c.xml));
        EXPECT_EQ(events, c.events) << c.xml;
        EXPECT_EQ(db().ContactCount(), c.contacts) << c.xml;
    }
}

TEST_F(PresenceDB, ServerErrorsReachTheWindowsOnlyForSomeCodes)
{
    for (const char* code : {"500", "502", "504", "404", "503"}) {
        sessionEvents.clear();
        receive(u"<presence from='x@example.com' type='error'><error code='%1'/></presence>"_qs.arg(QString::fromLatin1(code)));
        // Only codes 500, 502 and 504 raise /session/gui/pres-error; 404 and 503 do not.
        const bool shown = QByteArray(code) == "500" || QByteArray(code) == "502" || QByteArray(code) == "504";
        EXPECT_EQ(sessionEvents.contains(u"/session/gui/pres-error"_qs), shown) << code;
    }
    // A refused invisible presence without a stream is still reported
    // normally when not invisible.
    events.clear();
    // A sender-less bad-request while not invisible still produces one ordinary presence event.
    receive(u"<presence type='error'><error type='modify'><bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>"_qs);
    EXPECT_EQ(events.size(), 1);
}

TEST_F(PresenceDB, RefusedInvisiblePresenceMakesTheUserVisible)
{
    // Invisible mode with priority 3: a bad-request error with no sender switches the user to
    // visible "Available", clears show, keeps the priority and fires no presence event.
    session->InvisibleMode = true;
    session->Priority = 3;
    events.clear();
    receive(u"<presence type='error'><error type='modify'><bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>"_qs);
    EXPECT_FALSE(session->InvisibleMode);
    EXPECT_EQ(session->Status, u"Available"_qs);
    EXPECT_EQ(session->Show, QString());
    EXPECT_EQ(session->Priority, 3);
    EXPECT_TRUE(events.isEmpty());

    // From somebody, or another code: an ordinary error.
    session->InvisibleMode = true;
    // The first error has a sender and the second carries code 403, so neither counts as the
    // refused-invisible case. Both are reported and invisibility stays on.
    receive(u"<presence type='error' from='x@example.com'><error code='400'/></presence>"_qs);
    receive(u"<presence type='error'><error code='403'/></presence>"_qs);
    EXPECT_TRUE(session->InvisibleMode);
    EXPECT_EQ(events.size(), 2);
}

TEST_F(PresenceDB, ResourcesPerContactAreBounded)
{
    // Pushes kMaxResources + 20 resources, with priorities cycling 0…6; those beyond the bound are
    // not stored.
    for (int i = 0; i < TJabberPPDB::kMaxResources + 20; ++i)
        available(u"many@example.com/r%1"_qs.arg(i), i % 7);
    EXPECT_EQ(int(db().Resources(u"many@example.com"_qs).size()), TJabberPPDB::kMaxResources);
    EXPECT_FALSE(db().FindExact(u"many@example.com"_qs, u"r110"_qs));
    // A known resource still updates at the bound, and a freed place is taken again.
    available(u"many@example.com/r3"_qs, 100);
    EXPECT_EQ(best(u"many@example.com"_qs), u"r3"_qs);
    receive(u"<presence from='many@example.com/r4' type='unavailable'/>"_qs);
    // r4 leaving frees a place, so the new resource "late" is accepted.
    available(u"many@example.com/late"_qs, 0);
    EXPECT_TRUE(db().FindExact(u"many@example.com"_qs, u"late"_qs));
}

// Any server may relay presences from made-up addresses without end.
TEST_F(PresenceDB, AddressesOutsideTheRosterAreBounded)
{
    receive(u"<iq type='set' id='p'><query xmlns='jabber:iq:roster'>"
            "<item jid='friend@example.com' subscription='both'/></query></iq>"_qs);
    for (int i = 0; i < TJabberPPDB::kMaxStrangers + 50; ++i)
        available(u"s%1@example.net/r"_qs.arg(i), 0);
    // The count equals the stranger bound exactly, because the roster contact has sent no presence
    // yet.
    EXPECT_EQ(db().ContactCount(), TJabberPPDB::kMaxStrangers);
    EXPECT_FALSE(db().FindPres(u"s1020@example.net"_qs, QString()));
    // Contacts and the own account are never turned away; a stranger who
    // leaves frees a place.
    const struct {
        QString from;
        bool kept;
    } cases[] = {
        {u"friend@example.com/a"_qs, true},
        {u"me@example.com/other"_qs, true},
        {u"late@example.net/r"_qs, false},
    };
    for (const auto& c : cases) {
        available(c.from, 1);
        EXPECT_EQ(db().FindPres(TJabberID(c.from).BareForm(), QString()) != nullptr, c.kept) << c.from.toStdString();
    }
    receive(u"<presence from='s0@example.net/r' type='unavailable'/>"_qs);
    available(u"late@example.net/r"_qs, 1);
    EXPECT_TRUE(db().FindPres(u"late@example.net"_qs, QString()));
}

TEST_F(PresenceDB, DepartedResourcesAreReportedForDiscovery)
{
    QStringList gone;
    // OnResourceGone receives the bare and full address of each stored resource that leaves,
    // including the last one. An unavailable presence from an unknown resource is not reported.
    db().OnResourceGone = [&](const QString& bare, const QString& full) { gone << bare + u' ' + full; };
    available(u"c@example.com/a"_qs, 1);
    available(u"c@example.com/b"_qs, 1);
    receive(u"<presence from='c@example.com/a' type='unavailable'/>"_qs);
    receive(u"<presence from='c@example.com/unknown' type='unavailable'/>"_qs);
    receive(u"<presence from='c@example.com/b' type='unavailable'/>"_qs);
    EXPECT_EQ(gone, (QStringList{u"c@example.com c@example.com/a"_qs, u"c@example.com c@example.com/b"_qs}));
}

TEST_F(PresenceDB, ListenerThatClearsTheDatabaseDoesNotBreakDelivery)
{
    // This handler empties the database while the online event is being delivered. The catch-all
    // handler still records exactly that event, and the database is left empty.
    session->RegisterPresenceHandler(u"/presence/online"_qs,
                                     TPresenceMethod{[this](const QString&, TXMLTag*, TJabberPres*) { db().Clear(); }, {}, {}});
    available(u"c@example.com/a"_qs, 1);
    EXPECT_EQ(events, QStringList{u"/presence/online c@example.com/a"_qs});
    EXPECT_EQ(db().ContactCount(), 0);
}

TEST_F(PresenceDB, OwnPresenceCarriesCapabilitiesWhenAsked)
{
    // Without the client_caps preference, the built presence has no <c> child.
    TCapPresence plain(session->Prefs());
    EXPECT_FALSE(plain.BuildElement()->HasChild(u"c"_qs));
    session->Prefs().SetBool(u"client_caps"_qs, true);
    session->Prefs().SetString(u"client_caps_uri"_qs, u"http://zeph.example/caps"_qs);
    // The preferences are read when a TCapPresence is built, so this one is created after the
    // settings change. Its <c> carries the caps namespace, the configured node and the program's
    // file version as ver.
    TCapPresence caps(session->Prefs());
    const TXMLTagPtr e = caps.BuildElement();
    const TXMLTag* c = e->FirstChild(u"c"_qs);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetAttribute(u"xmlns"), u"http://jabber.org/protocol/caps"_qs);
    EXPECT_EQ(c->GetAttribute(u"node"), u"http://zeph.example/caps"_qs);
    EXPECT_EQ(c->GetAttribute(u"ver"), ReadFileVersion());
}
