// The preferences kept on the server: taken when the answer holds them,
// the previous copy kept on every failure, oversized copies refused.
#include "../Messaging/MessagingFixture.h"

#include "Settings/ServerPrefs.h"

using namespace zeph;

namespace {

// Fixture over the messaging session that records each event raised on the "/session/server_prefs"
// handler, so a test can tell whether a fetched copy was taken by counting entries in raised.
class ServerPrefs : public MessagingFixture {
protected:
    void SetUp() override
    {
        MessagingFixture::SetUp();
        // Each raised event appends the element's XML, or an empty string when the handler gets no
        // element.
        session->RegisterHandler(u"/session/server_prefs"_qs,
                                 [this](const QString&, TXMLTag* e) { raised << (e ? e->AsXML() : QString()); });
    }

    // Asks, checks the request, and hands the session `answer` (with the
    // request's id filled in for "%1"), if any.
    void fetch(const QString& answer, int timeout = 60)
    {
        // Clearing first lets waitSent(1) see only the request this fetch makes.
        clearSent();
        FetchServerPrefs(*session, session->Prefs(), timeout);
        const auto sent = waitSent(1);
        ASSERT_EQ(sent.size(), 1u);
        const TXMLTag& iq = *sent[0];
        EXPECT_EQ(iq.GetAttribute(u"type"), u"get"_qs);
        EXPECT_TRUE(iq.SelectFirst(
            u"/iq/query[@xmlns=\"jabber:iq:private\"]/storage[@xmlns=\"storage:imprefs\"]"_qs));
        // An empty answer leaves the request unanswered, which the failure test uses to let its
        // short timeout run out.
        if (!answer.isEmpty())
            inject(answer.arg(iq.GetAttribute(u"id")));
    }

    QString layerValue(const QString& key) const
    {
        // "(none)" keeps a missing layer apart from a layer that lacks the key, which reads as an
        // empty string.
        const TPrefFile* layer = session->Prefs().ServerLayer();
        return layer ? layer->GetValue(key) : u"(none)"_qs;
    }

    QStringList raised;
};

const QString kStored =
    u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'><storage xmlns='storage:imprefs'>"
    "<prefs><roster_font value='Serif'/></prefs></storage></query></iq>"_qs;

}  // namespace

TEST_F(ServerPrefs, AStoredCopyBecomesTheServerLayerWhichLookupsDoNotConsult)
{
    fetch(kStored);
    ASSERT_EQ(raised.size(), 1);
    EXPECT_TRUE(raised[0].startsWith(u"<storage xmlns=\"storage:imprefs\">"));
    EXPECT_EQ(layerValue(u"roster_font"_qs), u"Serif"_qs);
    // The server layer is held apart from lookups: GetString still returns what the other layers
    // give.
    EXPECT_NE(session->Prefs().GetString(u"roster_font"_qs), u"Serif"_qs);
}

TEST_F(ServerPrefs, FailuresKeepThePreviousLayerAndRaiseNothing)
{
    fetch(kStored);
    raised.clear();
    const QString failures[] = {
        u"<iq type='error' id='%1'><error type='cancel'><item-not-found "
        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"_qs,
        u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'/></iq>"_qs,
        u"<iq type='result' id='%1'/>"_qs,
    };
    for (const QString& answer : failures) {
        fetch(answer);
        EXPECT_TRUE(raised.isEmpty()) << answer;
        EXPECT_EQ(layerValue(u"roster_font"_qs), u"Serif"_qs) << answer;
    }
    // No answer at all.
    fetch(QString(), 1);
    // The fetch above had a timeout of 1, so settling lets that request lapse before the checks.
    Settle(2500);
    EXPECT_TRUE(raised.isEmpty());
    EXPECT_EQ(layerValue(u"roster_font"_qs), u"Serif"_qs);
}

TEST_F(ServerPrefs, AnEmptyStorageIsAnEmptyLayer)
{
    fetch(kStored);
    fetch(u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'><storage xmlns='storage:imprefs'/>"
          "</query></iq>"_qs);
    // Both fetches raise, so an empty storage counts as a success that replaces the layer, not as
    // a failure.
    EXPECT_EQ(raised.size(), 2);
    EXPECT_TRUE(layerValue(u"roster_font"_qs).isEmpty());
}

TEST_F(ServerPrefs, OversizedCopiesAreRefused)
{
    fetch(kStored);
    raised.clear();
    // One entry over kServerPrefsMaxEntries, and one entry whose attribute alone is
    // kServerPrefsMaxBytes characters, so the whole copy is past the byte limit.
    const QString many = u"<e/>"_qs.repeated(kServerPrefsMaxEntries + 1);
    const QString big = u"<e v='%2'/>"_qs.arg(QString(kServerPrefsMaxBytes, u'x'));
    for (const QString& content : {many, big}) {
        fetch(u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'><storage xmlns='storage:imprefs'>"_qs +
              content + u"</storage></query></iq>"_qs);
        EXPECT_TRUE(raised.isEmpty());
        EXPECT_EQ(layerValue(u"roster_font"_qs), u"Serif"_qs);
    }
    // Just within the bounds is taken.
    fetch(u"<iq type='result' id='%1'><query xmlns='jabber:iq:private'><storage xmlns='storage:imprefs'>"_qs +
          u"<e/>"_qs.repeated(kServerPrefsMaxEntries) + u"</storage></query></iq>"_qs);
    // Exactly kServerPrefsMaxEntries entries is taken, so the entry limit is inclusive.
    EXPECT_EQ(raised.size(), 1);
}

TEST_F(ServerPrefs, AnAnswerFromSomebodyElseIsNoAnswer)
{
    fetch(u"<iq type='result' from='mallory@example.com/x' id='%1'><query xmlns='jabber:iq:private'>"
          "<storage xmlns='storage:imprefs'/></query></iq>"_qs);
    EXPECT_TRUE(raised.isEmpty());
    // The answer with a foreign "from" is ignored outright, so no layer is ever created.
    EXPECT_EQ(session->Prefs().ServerLayer(), nullptr);
}
