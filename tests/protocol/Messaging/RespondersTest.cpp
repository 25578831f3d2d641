// The automatic answers, as written on the stream: forms, refusals, blocked
// senders, the catch-all, the confirmation question, the notices.
#include "MessagingFixture.h"

#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"

using namespace zeph;

namespace {

// Builds the responders on a MessagingFixture session with three contacts of different
// subscriptions. Whatever the set-up writes is waited out and thrown away, so each test sees only
// the answers to its own requests.
class Answers : public MessagingFixture {
protected:
    void SetUp() override
    {
        MessagingFixture::SetUp();
        notify = std::make_unique<TNotifyController>(*session);
        gui = std::make_unique<TGUIFactory>(*session, notify.get());
        gui->SetDelegate(&ui);
        responders = std::make_unique<TResponders>(TResponderContext{*session, notify.get(), gui.get(), &idle});
        session->RegisterHandler(u"/session/notify"_qs, [this](const QString&, TXMLTag* e) {
            notices << e->GetAttribute(u"NotifyType") + u' ' + e->GetAttribute(u"NotifyMsg");
        });
        // "both" means the friend sees the user's presence; "from" means the fan sees it; "to"
        // means only the user sees the idol's. The idle-time test relies on these three.
        addContact(u"friend@example.com"_qs, u"both"_qs, u"Friend"_qs);
        addContact(u"fan@example.com"_qs, u"from"_qs);
        addContact(u"idol@example.com"_qs, u"to"_qs);
        // Waits for the set-up output to settle before discarding it, so late stanzas cannot
        // appear in a test.
        settledSent();
        clearSent();
    }
    void TearDown() override
    {
        responders.reset();
        gui.reset();
        notify.reset();
        MessagingFixture::TearDown();
    }

    // Sends a request and returns the one answer written, or nil.
    TXMLTagPtr ask(const QString& from, const QString& child, const QString& type = u"get"_qs)
    {
        clearSent();
        // Ids count up for the whole test, so the fourth ask in a test is "q4", as
        // AvatarBrowseAndDisco expects.
        const QString id = QStringLiteral("q%1").arg(++asked);
        // A null sender leaves out the from attribute, as in a request from the user's own server.
        inject(QStringLiteral("<iq%1 to='me@example.com/desk' type='%2' id='%3'>%4</iq>")
                   .arg(from.isNull() ? QString() : QStringLiteral(" from='%1'").arg(from), type, id, child));
        TXMLTagPtr answer;
        // Scans the written elements for the one with this id and moves it out. Other elements are
        // ignored.
        const auto find = [&] {
            for (auto& e : sentElements())
                if (e->GetAttribute(u"id") == id)
                    answer = std::move(e);
            return bool(answer);
        };
        // Waits up to 300 ms and then scans once more. An unanswered request therefore returns
        // null after about 300 ms, which the tests use to show that nothing was sent.
        if (!WaitFor(find, 300))
            find();
        return answer;
    }

    RecordingDelegate ui;
    TIdleClock idle;
    std::unique_ptr<TNotifyController> notify;
    std::unique_ptr<TGUIFactory> gui;
    std::unique_ptr<TResponders> responders;
    QStringList notices;
    int asked = 0;
};

const QString kFriend = u"friend@example.com/home"_qs;

}  // namespace

TEST_F(Answers, VersionTellsTheDistributionOnlyAndNothingWhenAsked)
{
    TXMLTagPtr a = ask(kFriend, u"<query xmlns='jabber:iq:version'/>"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetAttribute(u"type"), u"result"_qs);
    EXPECT_EQ(a->GetAttribute(u"to"), kFriend);
    EXPECT_EQ(a->SelectText(u"/iq/query/name"_qs), u"Corvane"_qs);
    EXPECT_EQ(a->SelectText(u"/iq/query/version"_qs), ReadFileVersion());
    EXPECT_EQ(a->SelectText(u"/iq/query/os"_qs), OSDistributionName());
    EXPECT_FALSE(a->SelectText(u"/iq/query/os"_qs).contains(u"kernel"));
    // With send_os_info off, the os element is left out entirely.
    session->Prefs().SetBool(u"send_os_info"_qs, false);
    a = ask(kFriend, u"<query xmlns='jabber:iq:version'/>"_qs);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->SelectFirst(u"/iq/query/os"_qs));
}

TEST_F(Answers, TimeInBothForms)
{
    // Two seconds back, because the legacy stamp has whole seconds only.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-2);
    TXMLTagPtr a = ask(kFriend, u"<query xmlns='jabber:iq:time'/>"_qs);
    ASSERT_TRUE(a);
    // The legacy utc text has no zone, so its date and time are rebuilt as UTC before the
    // comparison.
    const QDateTime legacy = QDateTime::fromString(a->SelectText(u"/iq/query/utc"_qs), u"yyyyMMddTHH:mm:ss"_qs);
    EXPECT_TRUE(legacy.isValid());
    EXPECT_GE(QDateTime(legacy.date(), legacy.time(), Qt::UTC), before);
    EXPECT_FALSE(a->SelectText(u"/iq/query/tz"_qs).isEmpty());
    EXPECT_FALSE(a->SelectText(u"/iq/query/display"_qs).isEmpty());

    a = ask(kFriend, u"<time xmlns='urn:xmpp:time'/>"_qs);
    ASSERT_TRUE(a);
    const QString utc = a->SelectText(u"/iq/time/utc"_qs);
    const auto stamp = QDateTime::fromString(utc, Qt::ISODate);
    EXPECT_TRUE(utc.endsWith(u'Z')) << utc;
    EXPECT_GE(stamp, before);
    // The offset must look like "+02:00" or "-05:00".
    EXPECT_TRUE(QRegularExpression(u"^[+-]\\d\\d:\\d\\d$"_qs).match(a->SelectText(u"/iq/time/tzo"_qs)).hasMatch());
}

TEST_F(Answers, IdleTimeOnlyForThoseWhoSeeThePresence)
{
    // Idle time is given to contacts with "both" or "from" subscriptions, and to the user's own
    // other resource. Contacts with "to", strangers and the bare server domain get
    // service-unavailable.
    const struct {
        QString from;
        bool told;
    } cases[] = {
        {kFriend, true},
        {u"fan@example.com/r"_qs, true},
        {u"idol@example.com/r"_qs, false},
        {u"stranger@example.com/r"_qs, false},
        {u"me@example.com/phone"_qs, true},
        {u"example.com"_qs, false},
    };
    for (const auto& c : cases) {
        TXMLTagPtr a = ask(c.from, u"<query xmlns='jabber:iq:last'/>"_qs);
        ASSERT_TRUE(a) << c.from;
        if (c.told) {
            EXPECT_EQ(a->GetAttribute(u"type"), u"result"_qs) << c.from;
            const int seconds = a->SelectText(u"/iq/query@seconds"_qs).toInt();
            EXPECT_LT(seconds, 600) << "the program's idle time, not the machine's uptime";
        } else {
            EXPECT_EQ(a->GetAttribute(u"type"), u"error"_qs) << c.from;
            EXPECT_TRUE(a->SelectFirst(u"/iq/error/service-unavailable"_qs)) << c.from;
        }
    }
}

TEST_F(Answers, AvatarBrowseAndDisco)
{
    TXMLTagPtr a = ask(kFriend, u"<query xmlns='jabber:iq:avatar'/>"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetAttribute(u"type"), u"error"_qs);
    // With no avatar set, the answer is a 404 item-not-found.
    EXPECT_EQ(a->SelectText(u"/iq/error@code"_qs), u"404"_qs);
    EXPECT_TRUE(a->SelectFirst(u"/iq/error/item-not-found"_qs));
    session->CurrentProfile->Avatar = u"aGVsbG8="_qs;
    session->CurrentProfile->AvatarMime = u"image/png"_qs;
    a = ask(kFriend, u"<query xmlns='jabber:iq:avatar'/>"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SelectText(u"/iq/query/data"_qs), u"aGVsbG8="_qs);
    EXPECT_EQ(a->SelectText(u"/iq/query/data@mimetype"_qs), u"image/png"_qs);

    a = ask(kFriend, u"<query xmlns='jabber:iq:browse'/>"_qs);
    ASSERT_TRUE(a);
    const TXMLTag* user = a->SelectFirst(u"/iq/user[@xmlns=\"jabber:iq:browse\"]"_qs);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->GetAttribute(u"jid"), u"me@example.com/desk"_qs);
    EXPECT_EQ(user->GetAttribute(u"name"), u"me"_qs);
    QStringList ns;
    for (const TXMLTag* n : user->ChildrenNamed(u"ns"_qs))
        ns << n->Text();
    // The browse answer lists exactly the announced features, in the same order.
    EXPECT_EQ(ns, AnnouncedFeatures());

    a = ask(kFriend, u"<query xmlns='http://jabber.org/protocol/disco#items'/>"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->AsXML(), u"<iq id=\"q4\" to=\"friend@example.com/home\" type=\"result\"><query "
                          "xmlns=\"http://jabber.org/protocol/disco#items\"/></iq>"_qs);

    a = ask(kFriend, u"<query xmlns='http://jabber.org/protocol/disco#info'/>"_qs);
    ASSERT_TRUE(a);
    QStringList features;
    for (const TXMLTag* f : a->Select(u"/iq/query/feature"_qs))
        features << f->GetAttribute(u"var");
    // The disco#info list starts with the announced features in order, and more follow.
    EXPECT_EQ(features.mid(0, AnnouncedFeatures().size()), AnnouncedFeatures());
    EXPECT_TRUE(features.contains(u"urn:xmpp:time"_qs));
    EXPECT_TRUE(features.contains(u"http://jabber.org/protocol/si/profile/file-transfer"_qs));
    EXPECT_EQ(a->SelectText(u"/iq/query/identity@category"_qs), u"user"_qs);
    EXPECT_EQ(a->SelectText(u"/iq/query/identity@name"_qs), u"me"_qs);

    // The capabilities node: the features without an identity; another node: 404.
    const QString caps = session->Prefs().GetString(u"client_caps_uri"_qs) + u'#' + ReadFileVersion();
    a = ask(kFriend, QStringLiteral("<query xmlns='http://jabber.org/protocol/disco#info' node='%1'/>").arg(caps));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetAttribute(u"type"), u"result"_qs);
    EXPECT_FALSE(a->SelectFirst(u"/iq/query/identity"_qs));
    EXPECT_EQ(a->SelectText(u"/iq/query@node"_qs), caps);
    a = ask(kFriend, u"<query xmlns='http://jabber.org/protocol/disco#info' node='other'/>"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetAttribute(u"type"), u"error"_qs);
    EXPECT_EQ(a->SelectText(u"/iq/error@code"_qs), u"404"_qs);
    EXPECT_EQ(a->SelectText(u"/iq/error/text"_qs), u"Unknown node"_qs);
}

TEST_F(Answers, BlockedSendersGetNothingAtAll)
{
    session->BlockAddress(TJabberID(u"pest@example.com"_qs));
    // A blocked sender gets no answer of any kind, not even an error, and is never asked a
    // confirmation question.
    for (const QString& child : {u"<query xmlns='jabber:iq:version'/>"_qs, u"<query xmlns='jabber:iq:last'/>"_qs,
                                 u"<query xmlns='http://jabber.org/protocol/disco#info'/>"_qs,
                                 u"<confirm xmlns='http://jabber.org/protocol/http-auth' id='1' method='GET' "
                                 "url='http://x/'/>"_qs,
                                 u"<unknown xmlns='urn:x'/>"_qs})
        EXPECT_FALSE(ask(u"pest@example.com/r"_qs, child)) << child;
    EXPECT_TRUE(ui.calls.isEmpty());
    // Outside the roster, with "block_nonroster".
    session->Prefs().SetBool(u"block_nonroster"_qs, true);
    EXPECT_FALSE(ask(u"stranger@example.com/r"_qs, u"<query xmlns='jabber:iq:version'/>"_qs));
    EXPECT_TRUE(ask(kFriend, u"<query xmlns='jabber:iq:version'/>"_qs));
    EXPECT_TRUE(ask(QString(), u"<query xmlns='jabber:iq:version'/>"_qs)) << "the own server";
}

TEST_F(Answers, EverythingElseIsNotImplemented)
{
    TXMLTagPtr a = ask(kFriend, u"<query xmlns='urn:unknown'><payload/></query>"_qs, u"set"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetAttribute(u"type"), u"error"_qs);
    EXPECT_EQ(a->GetAttribute(u"to"), kFriend);
    EXPECT_EQ(a->GetAttribute(u"from"), u"me@example.com/desk"_qs);
    // The error carries the request's own payload back.
    EXPECT_TRUE(a->SelectFirst(u"/iq/query/payload"_qs)) << "returned as it came";
    EXPECT_EQ(a->SelectText(u"/iq/error@code"_qs), u"501"_qs);
    EXPECT_TRUE(a->SelectFirst(u"/iq/error/feature-not-implemented"_qs));
    EXPECT_EQ(a->SelectText(u"/iq/error/text"_qs), u"Not Implemented"_qs);
    // A "set" of a known namespace is no "get": also not implemented.
    a = ask(kFriend, u"<query xmlns='jabber:iq:version'/>"_qs, u"set"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SelectText(u"/iq/error@code"_qs), u"501"_qs);
    // A request of the own server (no "from") goes back to it: no empty
    // address, which the server would refuse as malformed.
    a = ask(QString(), u"<query xmlns='urn:unknown'/>"_qs, u"get"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SelectText(u"/iq/error@code"_qs), u"501"_qs);
    EXPECT_FALSE(a->Attributes().Find(u"to")) << a->AsXML().toStdString();
    // Answers and errors are never answered.
    EXPECT_FALSE(ask(kFriend, u"<query xmlns='urn:unknown'/>"_qs, u"result"_qs));
    EXPECT_FALSE(ask(kFriend, u"<query xmlns='urn:unknown'/>"_qs, u"error"_qs));
}

TEST_F(Answers, ConfirmationIsAskedAndAnythingButOkDenies)
{
    const QString confirm =
        u"<confirm xmlns='http://jabber.org/protocol/http-auth' id='a7374' method='GET' url='https://x/?q=&lt;b&gt;'/>"_qs;
    // No immediate answer: the question goes to the delegate, with &lt; and &gt; decoded in the
    // URL.
    EXPECT_FALSE(ask(u"http.example.com"_qs, confirm)) << "never automatic";
    ASSERT_EQ(ui.calls, QStringList{u"ask http.example.com GET https://x/?q=<b> a7374"_qs});
    // A second request from the same requester while the question is open: denied at once.
    TXMLTagPtr a = ask(u"http.example.com"_qs, confirm);
    // While a question from the same requester is open, a new request is denied with 401 and no
    // second question is asked.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SelectText(u"/iq/error@code"_qs), u"401"_qs);
    EXPECT_TRUE(a->SelectFirst(u"/iq/error/not-authorized"_qs));
    EXPECT_EQ(ui.calls.size(), 1);
    // Another requester gets a question of its own.
    EXPECT_FALSE(ask(u"other.example.com"_qs, confirm));
    ASSERT_EQ(ui.answers.size(), 2u);

    clearSent();
    ui.answers[0](true);
    ui.answers[1](false);
    auto sent = settledSent();
    ASSERT_EQ(sent.size(), 2u);
    // Accepting sends an empty result with the original id; refusing sends an auth-type error to
    // the other requester.
    EXPECT_EQ(sent[0]->AsXML(), u"<iq id=\"q1\" to=\"http.example.com\" type=\"result\"/>"_qs);
    EXPECT_EQ(sent[1]->GetAttribute(u"to"), u"other.example.com"_qs);
    EXPECT_EQ(sent[1]->SelectText(u"/iq/error@type"_qs), u"auth"_qs);
    // Answered twice: once only.
    clearSent();
    ui.answers[0](true);
    // A second answer to the same question sends nothing.
    EXPECT_TRUE(settledSent().empty());
    // The requester may ask again.
    EXPECT_FALSE(ask(u"http.example.com"_qs, confirm));
    EXPECT_EQ(ui.calls.size(), 3);
}

TEST_F(Answers, ConfirmationQuestionsCannotFloodTheScreen)
{
    const QString confirm = u"<confirm xmlns='http://jabber.org/protocol/http-auth' id='1' method='GET' url='u'/>"_qs;
    EXPECT_FALSE(ask(u"http.example.com/a"_qs, confirm));
    // The same requester by another resource or letter case, and a crowd of
    // others: one question each at most, and only a few in all.
    QStringList requesters{u"http.example.com/b"_qs, u"HTTP.Example.com"_qs};
    for (int i = 0; i < 30; ++i)
        requesters << u"h%1.evil.example/r"_qs.arg(i);
    int denied = 0;
    for (const QString& from : requesters) {
        TXMLTagPtr a = ask(from, confirm);
        if (a && a->SelectText(u"/iq/error@code"_qs) == u"401"_qs)
            ++denied;
    }
    EXPECT_LE(ui.calls.size(), int(TConfirmationResponder::kMaxOpenQuestions));
    // Each of the 32 requesters either got a question or a 401. The first delegate call came
    // before the loop, so with N calls in all, 32 − (N − 1) must have been denied.
    EXPECT_EQ(denied + ui.calls.size() - 1, requesters.size());
    // Answered questions make room again.
    for (auto& answer : ui.answers)
        answer(false);
    ui.calls.clear();
    EXPECT_FALSE(ask(u"h0.evil.example/r"_qs, confirm));
    EXPECT_EQ(ui.calls.size(), 1);
}

TEST_F(Answers, ConfirmationWithoutAnyoneToAskIsDenied)
{
    // With no delegate to ask, the request is denied with 401 at once.
    gui->SetDelegate(nullptr);
    TXMLTagPtr a = ask(u"http.example.com"_qs,
                       u"<confirm xmlns='http://jabber.org/protocol/http-auth' id='1' method='GET' url='u'/>"_qs);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SelectText(u"/iq/error@code"_qs), u"401"_qs);
}

TEST_F(Answers, QueryNoticesOncePerSenderAndKindAMinute)
{
    notices.clear();
    // Three rounds of three queries give only three notices, one per sender and kind. The friend
    // appears by roster name, the stranger by bare address.
    for (int i = 0; i < 3; ++i) {
        ask(kFriend, u"<query xmlns='jabber:iq:version'/>"_qs);
        ask(kFriend, u"<query xmlns='jabber:iq:time'/>"_qs);
        ask(u"stranger@example.com/x"_qs, u"<query xmlns='jabber:iq:version'/>"_qs);
    }
    EXPECT_EQ(notices, (QStringList{u"11 Version query from: Friend"_qs, u"11 Time query from: Friend"_qs,
                                    u"11 Version query from: stranger@example.com"_qs}));
}
