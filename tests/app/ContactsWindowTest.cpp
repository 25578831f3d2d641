// The interim window's contact list, presence menu, blocking and the
// subscription dialog, against Prosody with slixmpp contacts, offscreen.
#include "ContactList.h"
#include "Contacts/Avatar.h"
#include "Contacts/Roster.h"
#include "ContactsHarness.h"
#include "Core.h"
#include "InterimMainWindow.h"
#include "Settings/Language.h"
#include "SettingsFixture.h"
#include "Subscribe.h"
#include "TrustedServer.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

using namespace zeph;
using namespace zephtest;

namespace {

// Started once per process on first use, like the server in the chat window tests; each caller
// reports a failed start.
TProsodyServer& prosody()
{
    static TProsodyServer server;
    static const bool started = StartTrusted(server);
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

// Fixture with the interim main window shown but logged out, and the avatar folder set inside the
// user data folder.
class ContactsWindow : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        ASSERT_TRUE(userData.isValid());
        SetUserDataFolder(userData.path());
        copyAsset(u"Languages/English.lng"_qs);
        Languages().LoadLanguageList(programFile(u"Languages"_qs));
        Languages().LoadLanguage(u"English"_qs);
        ASSERT_TRUE(core.StartCore(QDir(userData.path()).filePath(TPrefController::kDefaultsFileName)));
        core.Avatars()->SetFolder(userData.filePath(u"avatars"_qs));
        window = std::make_unique<TfrmInterimMain>(*core.Session(), core.Params());
        window->AttachContacts(core.Subscriptions(), core.Avatars());
        window->OnClosed = [this] { closed = true; };
        window->show();
    }

    void TearDown() override
    {
        if (window && !closed) {
            window->RequestQuit();
            WaitFor([&] { return closed; }, 5000);
        }
        window.reset();
        core.StopCore();
        CloseConfig();
        SetUserDataFolder(QString());
        SettingsFixture::TearDown();
    }

    // The profile is named after the user, and every account in these tests has password "pw".
    bool login(const QString& user)
    {
        TPrefController& prefs = core.Session()->Prefs();
        TJabberProfile* p = prefs.CreateProfile(user);
        p->Username = user;
        p->Server = u"localhost"_qs;
        p->Host = u"127.0.0.1"_qs;
        p->Port = prosody().C2SPort();
        p->Resource = u"zeph"_qs;
        p->SetPassword(u"pw"_qs);
        window->FillProfiles();
        window->SelectProfile(user);
        window->Password->setText(u"pw"_qs);
        window->LoginClicked();
        return WaitFor([&] { return window->Online; }, 20000);
    }

    // A missing node reads as "(none)", so comparisons fail with a readable message instead of
    // dereferencing null.
    QString text(QTreeWidgetItem* node, int column = 0) { return node ? node->text(column) : u"(none)"_qs; }
    QTreeWidgetItem* contact(const QString& bare)
    {
        const QList<QTreeWidgetItem*> nodes = window->Contacts->ContactNodes(bare);
        // Returns the first of the nodes listed for the address, or null when none is listed.
        return nodes.isEmpty() ? nullptr : nodes.first();
    }
    QString lang(const char* key) { return Lang(QString::fromLatin1(key)); }

    QTemporaryDir userData;
    TCore core;
    std::unique_ptr<TfrmInterimMain> window;
    bool closed = false;
};

}  // namespace

TEST_F(ContactsWindow, ContactsGroupsPresenceAndBlocking)
{
    TProsodyServer& server = prosody();
    ASSERT_TRUE(server.AddUser(u"amy"_qs, u"pw"_qs));
    ASSERT_TRUE(server.AddUser(u"amypal"_qs, u"pw"_qs));
    ASSERT_TRUE(server.AddUser(u"amyaway"_qs, u"pw"_qs));
    // Amy's roster has both contacts in Friends. Only amypal lists amy back and runs a peer, so
    // the group shows one of two online.
    ASSERT_TRUE(WriteRoster(server, u"amy"_qs,
                            {u"amypal@localhost both Friends"_qs, u"amyaway@localhost both Friends"_qs}));
    ASSERT_TRUE(WriteRoster(server, u"amypal"_qs, {u"amy@localhost both"_qs}));
    ContactPeer pal;
    ASSERT_TRUE(pal.Start(server, u"amypal"_qs, u"pw"_qs));

    EXPECT_FALSE(window->Contacts->isVisible());
    ASSERT_TRUE(login(u"amy"_qs));
    EXPECT_TRUE(window->Contacts->isVisible());
    const QString palJid = u"amypal@localhost"_qs;
    // The group caption counts online over total contacts, so "Friends (1/2)".
    ASSERT_TRUE(WaitFor([&] { return text(window->Contacts->GroupNode(u"Friends"_qs)) == u"Friends (1/2)"_qs; }))
        << text(window->Contacts->GroupNode(u"Friends"_qs));
    ASSERT_TRUE(contact(palJid));
    EXPECT_EQ(text(contact(palJid)), u"amypal"_qs);
    EXPECT_EQ(text(contact(palJid), TContactList::kStatusColumn), lang("Online"));
    EXPECT_EQ(text(contact(u"amyaway@localhost"_qs), TContactList::kStatusColumn), lang("OfflineGroup"));
    // Online contacts first.
    EXPECT_EQ(window->Contacts->GroupNode(u"Friends"_qs)->child(0), contact(palJid));
    EXPECT_FALSE(contact(palJid)->icon(0).isNull());

    // The peer command sends away with a status text; column 1 shows it as the translated "Away"
    // plus ": gone fishing".
    pal.Send(u"presence away gone fishing"_qs);
    ASSERT_TRUE(WaitFor([&] { return text(contact(palJid), 1) == lang("Away") + u": gone fishing"_qs; }))
        << text(contact(palJid), 1);

    // Blocking the selected contact, and unblocking it again.
    window->Contacts->setCurrentItem(contact(palJid));
    EXPECT_TRUE(window->BlockButton->isEnabled());
    EXPECT_EQ(window->BlockButton->text(), lang("BlockFriend"));
    window->BlockButton->click();
    ASSERT_TRUE(WaitFor([&] { return text(contact(palJid)) == u"amypal"_qs + lang("BlockedMark"); }));
    EXPECT_EQ(window->BlockButton->text(), lang("UnblockFriend"));
    EXPECT_TRUE(core.Session()->AddressBlocked(palJid));
    window->BlockButton->click();
    ASSERT_TRUE(WaitFor([&] { return text(contact(palJid)) == u"amypal"_qs; }));

    // The presence menu: away goes out; invisible is refused by Prosody and
    // the menu shows the visible presence that replaced it.
    window->ChoosePresence(1);
    EXPECT_FALSE(pal.WaitLine(u"PRESENCE amy@localhost/zeph away away"_qs).isNull());
    // Entry 3 asks for invisible. After Prosody refuses, InvisibleMode is off, the menu returns to
    // entry 0, and the peer sees an available presence.
    window->ChoosePresence(3);
    ASSERT_TRUE(WaitFor([&] { return !core.Session()->InvisibleMode && window->PresenceChoice->currentIndex() == 0; }));
    EXPECT_FALSE(pal.WaitLine(u"PRESENCE amy@localhost/zeph available - Available"_qs).isNull());

    // Gone offline: the count follows.
    pal.Stop();
    // With the peer gone the count falls to "Friends (0/2)".
    ASSERT_TRUE(WaitFor([&] { return text(window->Contacts->GroupNode(u"Friends"_qs)) == u"Friends (0/2)"_qs; }));
    EXPECT_EQ(text(contact(palJid), TContactList::kStatusColumn), lang("OfflineGroup"));

    // Logging out hides the list and removes every top-level item.
    window->LogoutButton->click();
    ASSERT_TRUE(WaitFor([&] { return !window->Online; }));
    EXPECT_FALSE(window->Contacts->isVisible());
    EXPECT_EQ(window->Contacts->topLevelItemCount(), 0);
}

TEST_F(ContactsWindow, RequestsOpenTheDialogOnceEach)
{
    TProsodyServer& server = prosody();
    ASSERT_TRUE(server.AddUser(u"ben"_qs, u"pw"_qs));
    ASSERT_TRUE(server.AddUser(u"benfan"_qs, u"pw"_qs));
    ASSERT_TRUE(server.AddUser(u"benfoe"_qs, u"pw"_qs));
    ContactPeer fan;
    // The fan is started to authorize subscription requests; the foe is started without that
    // option.
    ASSERT_TRUE(fan.Start(server, u"benfan"_qs, u"pw"_qs, {u"--authorize"_qs, u"yes"_qs}));
    ContactPeer foe;
    ASSERT_TRUE(foe.Start(server, u"benfoe"_qs, u"pw"_qs));
    ASSERT_TRUE(login(u"ben"_qs));

    fan.Send(u"subscribe ben@localhost"_qs);
    // The dialog is a single instance, reached through Current() while it is open.
    ASSERT_TRUE(WaitFor([&] { return TfrmSubscribe::Current() && TfrmSubscribe::Current()->isVisible(); }));
    TfrmSubscribe* dialog = TfrmSubscribe::Current();
    EXPECT_EQ(dialog->windowTitle(), lang("SubscribeCaption"));
    EXPECT_EQ(lang("SubscribeCaption"), u"System Notice"_qs);
    EXPECT_TRUE(dialog->AddToContacts->isChecked());
    // The same contact again: no second row. Another one: a second row.
    fan.Send(u"subscribe ben@localhost"_qs);
    foe.Send(u"subscribe ben@localhost"_qs);
    ASSERT_TRUE(WaitFor([&] { return dialog->RowCount() == 2; }));
    // After reaching two rows, a short settle lets a late duplicate from the fan arrive before the
    // count must still be exactly 2.
    Settle(300);
    ASSERT_EQ(dialog->RowCount(), 2);
    EXPECT_EQ(dialog->RowAddress(0), u"benfan@localhost"_qs);
    EXPECT_EQ(dialog->RowCaption(0), u"benfan"_qs);
    EXPECT_TRUE(dialog->RowChecked(0));
    EXPECT_EQ(dialog->RowAddress(1), u"benfoe@localhost"_qs);

    // Accept with the foe unchecked: the fan is added (and asked back), the foe refused.
    dialog->SetRowChecked(1, false);
    dialog->AcceptButton->click();
    ASSERT_TRUE(WaitFor([&] { return !TfrmSubscribe::Current(); }));
    EXPECT_FALSE(fan.WaitLine(u"PRESENCE ben@localhost subscribed "_qs).isNull());
    // The checked fan gets "subscribed" and also a "subscribe" back; the unchecked foe gets
    // "unsubscribed".
    EXPECT_FALSE(fan.WaitLine(u"PRESENCE ben@localhost subscribe "_qs).isNull());
    EXPECT_FALSE(foe.WaitLine(u"PRESENCE ben@localhost unsubscribed "_qs).isNull());
    // The fan accepted our request too: a contact without group now.
    ASSERT_TRUE(WaitFor([&] { return contact(u"benfan@localhost"_qs) && window->Contacts->UnfiledNode(); }));
    EXPECT_EQ(contact(u"benfan@localhost"_qs)->parent(), window->Contacts->UnfiledNode());
    EXPECT_TRUE(text(window->Contacts->UnfiledNode()).startsWith(lang("Ungrouped")));
    // The fan's own roster now holds ben with subscription "both".
    EXPECT_TRUE(fan.Roster().contains(u"ben@localhost both - -"_qs));
}

TEST(SubscribeDialog, GroupsByGateway)
{
    // Gateway domains map to fixed group names, and ordinary domains map to none.
    EXPECT_EQ(TfrmSubscribe::GroupFor(u"12345@qq.example.com"_qs), u"QQ好友"_qs);
    EXPECT_EQ(TfrmSubscribe::GroupFor(u"someone%hotmail.com@MSN.example.com"_qs), u"MSN好友"_qs);
    EXPECT_EQ(TfrmSubscribe::GroupFor(u"a@example.com"_qs), QString());
    // "qqq.example.com" ends with "qq.example.com" yet gets no group, so the domain's first label
    // must match as a whole.
    EXPECT_EQ(TfrmSubscribe::GroupFor(u"a@qqq.example.com"_qs), QString());
}

// Requests from thousands of made-up addresses: the list stays bounded.
TEST_F(ContactsWindow, SubscriptionRowsAreBounded)
{
    // Instance makes or returns the dialog. After kMaxRows + 100 distinct requests only kMaxRows
    // rows remain, and the earliest ones are kept: if kMaxRows were 500, the last row would be
    // s499 and s500 to s599 would be dropped.
    TfrmSubscribe* dialog = TfrmSubscribe::Instance(*core.Session(), window.get());
    for (int i = 0; i < TfrmSubscribe::kMaxRows + 100; ++i)
        dialog->AddRequest(u"n%1"_qs.arg(i), u"s%1@example.net"_qs.arg(i));
    EXPECT_EQ(dialog->RowCount(), TfrmSubscribe::kMaxRows);
    EXPECT_EQ(dialog->RowAddress(TfrmSubscribe::kMaxRows - 1), u"s%1@example.net"_qs.arg(TfrmSubscribe::kMaxRows - 1));
    // Closing the dialog clears Current().
    dialog->close();
    EXPECT_TRUE(WaitFor([&] { return !TfrmSubscribe::Current(); }));
}
