/*
 * Builds an interim main window on top of TfrmZeph_Base, together with three helpers it opens.
 * TProfileDialog edits a TJabberProfile, TCertificateDialog asks whether to accept a server
 * certificate, and TDebugWindow shows the text a TJabberSession hands to its data handlers. The
 * main window picks a profile, starts or cancels a login, sets the own presence and blocks or
 * unblocks the selected contact. buildLoggedIn and tearDownLoggedIn switch between the logged-in
 * and logged-out layout, and sessionEvent reacts to session events by name. The LoginButton
 * caption doubles as state: only the localized "Login" caption means idle. Profile edits go to a
 * copy that replaces the stored profile only when the dialog is accepted.
 */
#include "InterimMainWindow.h"

#include "ChatControl/ChatFolders.h"
#include "ChatControl/ChatLog.h"
#include "ContactList.h"
#include "Contacts/Roster.h"
#include "Contacts/SubController.h"
#include "Settings/JabberProfile.h"
#include "Settings/Language.h"
#include "Subscribe.h"
#include "XML/JabberID.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <memory>

namespace zeph {

// ---- profile dialog -----------------------------------------------------------

TProfileDialog::TProfileDialog(TJabberProfile& profile, QWidget* parent) : QDialog(parent), profile_(profile)
{
    setWindowTitle(Lang(QStringLiteral("ProfileCaption")));
    auto* form = new QFormLayout;
    // Each helper creates one editor owned by the dialog, adds it as a form row and returns it, so
    // rows appear in call order.
    const auto line = [&](const QString& label, const QString& value) {
        auto* edit = new QLineEdit(value, this);
        form->addRow(label, edit);
        return edit;
    };
    const auto spin = [&](const QString& label, int value) {
        auto* box = new QSpinBox(this);
        // Covers the whole range of a TCP port number, including 0.
        box->setRange(0, 65535);
        box->setValue(value);
        form->addRow(label, box);
        return box;
    };
    const auto check = [&](const QString& label, bool value) {
        auto* box = new QCheckBox(label, this);
        box->setChecked(value);
        form->addRow(QString(), box);
        return box;
    };
    const auto choice = [&](const QString& label, const QStringList& items, int index) {
        auto* box = new QComboBox(this);
        box->addItems(items);
        // An out-of-range stored index is clamped: 5 with two items selects the second item, and
        // -1 selects the first.
        box->setCurrentIndex(qBound(0, index, int(items.size()) - 1));
        form->addRow(label, box);
        return box;
    };
    Name = line(Lang(QStringLiteral("ProfileName")), profile.Name);
    Username = line(Lang(QStringLiteral("Username")), profile.Username);
    Server = line(Lang(QStringLiteral("ProfileServer")), profile.Server);
    Host = line(Lang(QStringLiteral("ProfileHost")), profile.Host);
    Port = spin(Lang(QStringLiteral("ProfilePort")), profile.Port);
    Resource = line(Lang(QStringLiteral("ProfileResource")), profile.Resource);
    Password = line(Lang(QStringLiteral("Password")), profile.Password());
    Password->setEchoMode(QLineEdit::Password);
    SavePassword = check(Lang(QStringLiteral("SavePassword")), profile.SavePasswd);
    ConnectionType = choice(Lang(QStringLiteral("ProfileConnType")), {Lang(QStringLiteral("ProfileConnSocket")), Lang(QStringLiteral("ProfileConnHttp"))},
                            profile.ConnectionType);
    PollingUrl = line(Lang(QStringLiteral("ProfilePollUrl")), profile.URL);
    Ssl = choice(Lang(QStringLiteral("ProfileSsl")), {Lang(QStringLiteral("ProfileSslStartTls")), Lang(QStringLiteral("ProfileSslDirect"))},
                 profile.SSL == 2 ? 1 : 0);
    AllowPlain = check(Lang(QStringLiteral("ProfileAllowPlain")), profile.AllowPlainAuth);
    ProxyType = choice(Lang(QStringLiteral("ProxyType")),
                       {Lang(QStringLiteral("ProfileProxyNone")), QStringLiteral("SOCKS 4"), QStringLiteral("SOCKS 4A"),
                        QStringLiteral("SOCKS 5"), QStringLiteral("HTTP")},
                       profile.SocksType);
    ProxyHost = line(Lang(QStringLiteral("ProxyHost")), profile.SocksHost);
    ProxyPort = spin(Lang(QStringLiteral("ProxyPort")), profile.SocksPort);
    ProxyAuth = check(Lang(QStringLiteral("ProfileProxyAuth")), profile.SocksAuth);
    ProxyUser = line(Lang(QStringLiteral("ProxyUsername")), profile.SocksUsername);
    ProxyPassword = line(Lang(QStringLiteral("ProxyPassword")), profile.SocksPassword);
    ProxyPassword->setEchoMode(QLineEdit::Password);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

void TProfileDialog::Apply()
{
    TJabberProfile& p = profile_;
    // A blank name keeps the profile's previous name, so the profile is never left nameless here.
    p.Name = Name->text().trimmed().isEmpty() ? p.Name : Name->text().trimmed();
    p.Username = Username->text().trimmed();
    p.Server = Server->text().trimmed();
    p.Host = Host->text().trimmed();
    p.Port = Port->value();
    p.Resource = Resource->text().trimmed();
    // The password is taken as typed, without trimming, and is written whether or not SavePassword
    // is checked.
    p.SetPassword(Password->text());
    p.SavePasswd = SavePassword->isChecked();
    p.ConnectionType = ConnectionType->currentIndex();
    p.URL = PollingUrl->text().trimmed();
    // Inverse of the mapping used to fill the box: index 1 stores 2, and StartTLS stores 0.
    p.SSL = Ssl->currentIndex() == 1 ? 2 : 0;
    p.AllowPlainAuth = AllowPlain->isChecked();
    p.SocksType = ProxyType->currentIndex();
    p.SocksHost = ProxyHost->text().trimmed();
    p.SocksPort = ProxyPort->value();
    p.SocksAuth = ProxyAuth->isChecked();
    p.SocksUsername = ProxyUser->text();
    p.SocksPassword = ProxyPassword->text();
}

// ---- certificate question -------------------------------------------------------

TCertificateDialog::TCertificateDialog(const TXMLTag& ssl, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(Lang(QStringLiteral("CertCaption")));
    const QString nl = QStringLiteral("\n");
    // One item per line: the problem with the ssl tag's text, then the subject, issuer, validity
    // range (notbefore to notafter) and sha256 fingerprint, then the question after a blank line.
    details_ = Lang(QStringLiteral("CertProblem")) + nl + ssl.Text() + nl + nl +                        //
               Lang(QStringLiteral("CertSubject")) + u' ' + ssl.GetAttribute(u"subject") + nl +      //
               Lang(QStringLiteral("CertIssuer")) + u' ' + ssl.GetAttribute(u"issuer") + nl +        //
               Lang(QStringLiteral("CertValidity")) + u' ' + ssl.GetAttribute(u"notbefore") +        //
               QStringLiteral(" - ") + ssl.GetAttribute(u"notafter") + nl +                           //
               Lang(QStringLiteral("CertFingerprint")) + u' ' + ssl.GetAttribute(u"sha256") + nl + nl +  //
               Lang(QStringLiteral("CertQuestion"));
    auto* label = new QLabel(details_, this);
    // Selectable so that the fingerprint and names can be copied with the mouse.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    AcceptButton = new QPushButton(Lang(QStringLiteral("Accept")), this);
    RefuseButton = new QPushButton(Lang(QStringLiteral("Reject")), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(AcceptButton);
    buttons->addWidget(RefuseButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addLayout(buttons);
    // Accept and Reject map to accept() and reject(), so callers only need the dialog's accepted
    // and rejected signals.
    connect(AcceptButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(RefuseButton, &QPushButton::clicked, this, &QDialog::reject);
}

// ---- debug window -------------------------------------------------------------------

TDebugWindow::TDebugWindow(TJabberSession& session, QWidget* parent) : QWidget(parent, Qt::Window), session_(&session)
{
    setWindowTitle(Lang(QStringLiteral("XmlConsole")));
    view_ = new QPlainTextEdit(this);
    view_->setReadOnly(true);
    // The oldest lines are dropped once the console holds 20000 blocks, which bounds its memory
    // over long sessions.
    view_->setMaximumBlockCount(20000);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(view_);
    resize(700, 500);
    // The session masks authentication payloads before it hands out text.
    listener_ = session.RegisterDataHandler(TDataMethod{
        [this](const QString& event, TXMLTag*, const QString& text) {
            // Only the event name /data/send marks outgoing text; every other event is shown as
            // received.
            view_->appendPlainText((event == u"/data/send" ? QStringLiteral("SEND: ") : QStringLiteral("RECV: ")) + text);
        },
        QStringLiteral("TDebugWindow"), QStringLiteral("DataCallback")});
}

TDebugWindow::~TDebugWindow()
{
    // Unregisters the handler so the session cannot call the lambda, which captures this, after
    // the window is destroyed.
    if (session_)
        session_->UnregisterHandler(listener_);
}

// Returns what is currently shown, so lines dropped by the block limit are not included.
QString TDebugWindow::Text() const { return view_->toPlainText(); }

// ---- main window ------------------------------------------------------------------------

TfrmInterimMain::TfrmInterimMain(TJabberSession& session, TStartParams& params, QWidget* parent)
    : TfrmZeph_Base(session, params, parent)
{
    setWindowTitle(Lang(QStringLiteral("ApplicationTitle")));
    Profiles = new QComboBox(this);
    auto* newProfile = new QPushButton(Lang(QStringLiteral("ProfileNew")), this);
    auto* editButton = new QPushButton(Lang(QStringLiteral("ProfileEdit")), this);
    Password = new QLineEdit(this);
    Password->setEchoMode(QLineEdit::Password);
    Password->setPlaceholderText(Lang(QStringLiteral("Password")));
    LoginButton = new QPushButton(Lang(QStringLiteral("Login")), this);
    LogoutButton = new QPushButton(Lang(QStringLiteral("Logout")), this);
    ChangePasswordButton = new QPushButton(Lang(QStringLiteral("ChangePassword")), this);
    auto* debugButton = new QPushButton(Lang(QStringLiteral("XmlConsole")), this);
    State = new QLabel(this);
    Countdown = new QLabel(this);
    PresenceChoice = new QComboBox(this);
    PresenceChoice->addItems({Lang(QStringLiteral("Online")), Lang(QStringLiteral("Away")), Lang(QStringLiteral("Busy")),
                              Lang(QStringLiteral("Hide"))});
    BlockButton = new QPushButton(Lang(QStringLiteral("BlockFriend")), this);
    Contacts = new TContactList(session, this);

    auto* profileRow = new QHBoxLayout;
    profileRow->addWidget(Profiles, 1);
    profileRow->addWidget(newProfile);
    profileRow->addWidget(editButton);
    auto* actions = new QHBoxLayout;
    actions->addWidget(LoginButton);
    actions->addWidget(LogoutButton);
    actions->addWidget(ChangePasswordButton);
    actions->addWidget(debugButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(profileRow);
    layout->addWidget(Password);
    layout->addLayout(actions);
    layout->addWidget(State);
    layout->addWidget(Countdown);
    auto* contactsRow = new QHBoxLayout;
    contactsRow->addWidget(PresenceChoice, 1);
    contactsRow->addWidget(BlockButton);
    layout->addLayout(contactsRow);
    layout->addWidget(Contacts, 1);
    resize(460, 240);

    connect(newProfile, &QPushButton::clicked, this, [this] { EditProfile(true); });
    connect(editButton, &QPushButton::clicked, this, [this] { EditProfile(false); });
    connect(LoginButton, &QPushButton::clicked, this, &TfrmInterimMain::LoginClicked);
    connect(LogoutButton, &QPushButton::clicked, this, &TfrmInterimMain::Logout);
    connect(ChangePasswordButton, &QPushButton::clicked, this, &TfrmInterimMain::askPassword);
    connect(debugButton, &QPushButton::clicked, this, &TfrmInterimMain::ShowDebugWindow);
    connect(PresenceChoice, &QComboBox::activated, this, &TfrmInterimMain::ChoosePresence);
    // Toggles the block on whatever address is selected; blockCaption keeps the button disabled
    // while that address is empty.
    connect(BlockButton, &QPushButton::clicked, this, [this] { Contacts->ToggleBlock(Contacts->SelectedAddress()); });
    // Runs on selection changes and on every Changed signal of the list, so the caption also
    // follows blocks changed elsewhere.
    const auto blockCaption = [this] {
        const QString bare = Contacts->SelectedAddress();
        BlockButton->setEnabled(!bare.isEmpty());
        BlockButton->setText(Lang(Session().BlockedAddresses().contains(bare) ? QStringLiteral("UnblockFriend")
                                                                              : QStringLiteral("BlockFriend")));
    };
    connect(Contacts, &QTreeWidget::currentItemChanged, this, blockCaption);
    connect(Contacts, &TContactList::Changed, this, blockCaption);
    // Fills the password field from the newly selected profile, and empties it when the lookup
    // returns no profile.
    connect(Profiles, &QComboBox::currentIndexChanged, this, [this](int index) {
        const TJabberProfile* p = Session().Prefs().Profiles(index);
        Password->setText(p ? p->Password() : QString());
    });
    // Runs after the connection above, so selecting the initial profile already fills the password
    // field. tearDownLoggedIn then hides the contact controls.
    FillProfiles();
    tearDownLoggedIn();
    showState(Lang(QStringLiteral("StateOffline")));
    // The console can be opened from the start parameters, so its handler is registered before the
    // first login.
    if (params.Debug)
        ShowDebugWindow();
}

void TfrmInterimMain::FillProfiles()
{
    // Read before clearing, so a refill keeps the same profile selected by name.
    const QString current = Profiles->currentText();
    Profiles->clear();
    TPrefController& prefs = Session().Prefs();
    for (int i = 0; i < prefs.ProfileCount(); ++i)
        Profiles->addItem(prefs.Profiles(i)->Name);
    const int active = prefs.GetInt(QStringLiteral("profile_active"));
    // With nothing selected before, the stored profile_active index is used, clamped: 7 with three
    // profiles selects index 2. A previous name that is no longer listed gives findText -1, raised
    // to 0, the first profile.
    Profiles->setCurrentIndex(current.isEmpty() ? qBound(0, active, int(Profiles->count()) - 1)
                                                : qMax(0, Profiles->findText(current)));
}

bool TfrmInterimMain::SelectProfile(const QString& name)
{
    // Needs an exact match of the shown name; with no match the selection stays as it is.
    const int index = Profiles->findText(name);
    if (index < 0)
        return false;
    Profiles->setCurrentIndex(index);
    return true;
}

void TfrmInterimMain::EditProfile(bool create)
{
    TPrefController& prefs = Session().Prefs();
    const TJabberProfile* listed = create ? nullptr : prefs.Profiles(Profiles->currentIndex());
    // The dialog edits a copy; the list changes only when it is accepted.
    auto draft = std::make_shared<TJabberProfile>(listed ? listed->Name : Lang(QStringLiteral("ProfileCaption")));
    // An existing profile is copied into the draft. A new one keeps the localized ProfileCaption
    // name given above and is then passed to Seed.
    if (listed)
        *draft = *listed;
    else
        draft->Seed(prefs);
    // The old name identifies which stored profile to overwrite. It stays empty for a new profile,
    // which skips the search below.
    const QString originalName = listed ? listed->Name : QString();
    // Only one editor exists at a time; a still-open one is scheduled for deletion before the new
    // one takes its place.
    if (ProfileEditor)
        ProfileEditor->deleteLater();
    ProfileEditor = new TProfileDialog(*draft, this);
    ProfileEditor->setAttribute(Qt::WA_DeleteOnClose);
    // The lambda holds the shared draft, keeping it alive as long as the connection. It also holds
    // the raw editor pointer, which is valid because only that editor emits this accepted signal.
    connect(ProfileEditor, &QDialog::accepted, this, [this, draft, originalName, editor = ProfileEditor.data()] {
        editor->Apply();
        TPrefController& prefs = Session().Prefs();
        // Looked up again: the list may have changed while the dialog was open.
        TJabberProfile* target = nullptr;
        // When several profiles carry the old name, the last one is overwritten. When none does,
        // or the profile is new, a profile is created under the draft's name.
        for (int i = 0; !originalName.isEmpty() && i < prefs.ProfileCount(); ++i) {
            if (prefs.Profiles(i)->Name == originalName)
                target = prefs.Profiles(i);
        }
        if (!target)
            target = prefs.CreateProfile(draft->Name);
        *target = *draft;
        prefs.SaveProfiles();
        // Clearing empties currentText, so FillProfiles falls back to profile_active instead of
        // the old, possibly renamed, entry. Blocked signals keep the clear from emptying the
        // password field. SelectProfile then picks the edited profile by its current name.
        Profiles->blockSignals(true);
        Profiles->clear();
        Profiles->blockSignals(false);
        FillProfiles();
        SelectProfile(target->Name);
    });
    ProfileEditor->open();
}

void TfrmInterimMain::LoginClicked()
{
    // Any other caption means a login is under way or a reconnect is pending, so the click cancels
    // instead.
    if (LoginButton->text() != Lang(QStringLiteral("Login"))) {
        if (CountdownRunning()) {
            // Waiting to reconnect: stop waiting and stay logged out.
            StopCountdown();
            setLoginCaption(Lang(QStringLiteral("Login")));
            showState(Lang(QStringLiteral("StateOffline")));
        } else {
            AbortLogin();
        }
        return;
    }
    TPrefController& prefs = Session().Prefs();
    const int index = Profiles->currentIndex();
    // Covers an empty list as well as an index the preferences no longer have.
    if (index < 0 || !prefs.Profiles(index)) {
        showMessage(QStringLiteral("Error"), QStringLiteral("NoProfile"), QMessageBox::Warning);
        return;
    }
    // The chosen index becomes profile_active, which FillProfiles uses the next time it fills an
    // empty box.
    prefs.SetInt(QStringLiteral("profile_active"), index);
    Session().UseProfile(index);
    // The typed password replaces the profile's stored one before the login starts.
    Session().CurrentProfile->SetPassword(Password->text());
    showState(Lang(QStringLiteral("Loginning")));
    // An exception from StartLogin is logged and handed to loginDidNotStart, so it never leaves
    // the click handler.
    try {
        StartLogin();
    } catch (const std::exception& e) {
        qWarning() << "login failed:" << e.what();
        loginDidNotStart();
    }
}

void TfrmInterimMain::askPassword()
{
    bool ok = false;
    const QString password = QInputDialog::getText(this, Lang(QStringLiteral("ChangePassword")),
                                                   Lang(QStringLiteral("NewPwd")), QLineEdit::Password, QString(), &ok);
    // Cancel or an empty entry changes nothing.
    if (ok && !password.isEmpty())
        ChangePassword(Session().Username(), password);
}

TDebugWindow* TfrmInterimMain::ShowDebugWindow()
{
    // Created once as a child window of this one; later calls only show and raise it.
    if (!debug_)
        debug_ = new TDebugWindow(Session(), this);
    debug_->show();
    debug_->raise();
    return debug_;
}

void TfrmInterimMain::showState(const QString& text) { State->setText(text); }

void TfrmInterimMain::setLoginCaption(const QString& caption)
{
    LoginButton->setText(caption);
    // Busy (connecting or waiting to reconnect): the inputs wait too.
    const bool ready = caption == Lang(QStringLiteral("Login"));
    Profiles->setEnabled(ready);
    Password->setEnabled(ready);
}

void TfrmInterimMain::giveLoginInputsBack()
{
    const TJabberProfile* p = Session().CurrentProfile;
    // Empty when no profile is current.
    Password->setText(p ? p->Password() : QString());
}

void TfrmInterimMain::buildLoggedIn()
{
    // The account's own folders are known from here on: pictures received
    // in chats may show in the conversation view, and last month's logs
    // move into their month's folder.
    const QString user = Session().Username();
    AllowPictureFolder(GetUserDataFolder(user, QStringLiteral("Images")));
    ArchiveChatLogs(user);
    LoginButton->setEnabled(false);
    LoginButton->hide();
    LogoutButton->setEnabled(true);
    ChangePasswordButton->setEnabled(true);
    // The full own address follows the online text directly.
    showState(Lang(QStringLiteral("StateOnline")) +
              Session().OwnFullAddress());
    Contacts->show();
    BlockButton->show();
    // Stays disabled until a contact is selected, when blockCaption enables it.
    BlockButton->setEnabled(false);
    // Grows the window to at least 560 high for the contact list, so 460 by 240 becomes 460 by
    // 560; a taller window is left as it is.
    if (height() < 560)
        resize(qMax(width(), 460), 560);
}

void TfrmInterimMain::tearDownLoggedIn()
{
    LoginButton->setEnabled(true);
    LoginButton->show();
    LogoutButton->setEnabled(false);
    ChangePasswordButton->setEnabled(false);
    showState(Lang(QStringLiteral("StateOffline")));
    Contacts->hide();
    BlockButton->hide();
    if (TfrmSubscribe* requests = TfrmSubscribe::Current())
        requests->close();
}

void TfrmInterimMain::detachFromCore() { Contacts->Detach(); }

void TfrmInterimMain::AttachContacts(TSubController* subscriptions, TAvatarCache* avatars)
{
    Contacts->SetAvatarCache(avatars);
    if (subscriptions) {
        // The callback may outlive the window; the QPointer turns later calls into no-ops once the
        // window is destroyed.
        QPointer<TfrmInterimMain> self(this);
        subscriptions->OnNotGranted = [self](const QString& text) {
            if (!self)
                return;
            // LastMessage is recorded before the non-modal box opens, and MessageShown reports the
            // same caption and text; the box deletes itself when closed.
            self->LastMessage = TShownMessage{Lang(QStringLiteral("ApplicationTitle")), text, QMessageBox::Information};
            auto* box = new QMessageBox(QMessageBox::Information, self->LastMessage.Caption, text, QMessageBox::Ok, self);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            Q_EMIT self->MessageShown(self->LastMessage.Caption, text);
        };
    }
}

void TfrmInterimMain::ChoosePresence(int index)
{
    TJabberSession& session = Session();
    // Indices follow PresenceChoice: 0 Online, 1 Away, 2 Busy, 3 Hide.
    const bool invisible = index == 3;
    // Also called from code, so the box is brought in line only when it shows another entry.
    if (PresenceChoice->currentIndex() != index)
        PresenceChoice->setCurrentIndex(index);
    if (invisible && !session.InvisibleMode && session.LoggedIn) {
        // Going invisible while seen: tell everybody once, as at login.
        session.FirstPresencePending = true;
    }
    session.InvisibleMode = invisible;
    static const char* const shows[] = {"", "away", "dnd", ""};
    static const char* const texts[] = {"Online", "Away", "Busy", "Hide"};
    // Clamps the index into the tables, so index 2 sends show "dnd" with Lang("Busy"). Hide sends
    // an empty show like Online, and the invisibility comes from InvisibleMode. A negative
    // priority is sent as 0.
    const int i = qBound(0, index, 3);
    session.SendOwnPresence(QString::fromLatin1(shows[i]), Lang(QString::fromLatin1(texts[i])),
                            session.Priority < 0 ? 0 : session.Priority);
}

void TfrmInterimMain::showOwnPresence()
{
    const TJabberSession& session = Session();
    int index = 0;
    // Reverse of ChoosePresence: invisibility wins over any show, "xa" also selects Away, and any
    // other show, including empty, selects Online.
    if (session.InvisibleMode)
        index = 3;
    else if (session.Show == u"away" || session.Show == u"xa")
        index = 1;
    else if (session.Show == u"dnd")
        index = 2;
    PresenceChoice->setCurrentIndex(index);
}

void TfrmInterimMain::subscriptionRequest(const TXMLTag& packet)
{
    const TJabberID from(packet.GetAttribute(u"from"));
    // Packets without a valid sender are dropped.
    if (!from.Valid)
        return;
    const QString bare = from.BareForm();
    // Requests of contacts who may already see us need no question.
    const TJabberRosterItem* item = Session().Roster().Find(bare);
    // Requests from blocked senders are ignored silently as well.
    if ((item && (item->Subscription == u"from" || item->Subscription == u"both")) || Session().AddressBlocked(from))
        return;
    // Falls back from the nick element to the item name inside an x child, then to the sender's
    // node, then to the bare address. TrimCtl is applied only to the first source.
    QString nickname = TrimCtl(packet.SelectText(QStringLiteral("/presence/nick")));
    if (nickname.isEmpty() && packet.HasChild(QStringLiteral("x")))
        nickname = packet.SelectText(QStringLiteral("/presence/x/item@name"));
    if (nickname.isEmpty())
        nickname = from.Node.isEmpty() ? bare : from.Node;
    // Passes at most 200 characters of the nickname to the shared subscription window, which
    // collects the requests.
    TfrmSubscribe::Instance(Session(), this)->AddRequest(nickname.left(200), bare);
}

void TfrmInterimMain::countdownChanged() { Countdown->setText(CountdownText()); }

void TfrmInterimMain::sessionEvent(const QString& event, TXMLTag* element)
{
    // A new certificate question replaces an open one, and its answer reaches AnswerCertificate
    // through the accepted or rejected signal; rejecting it on disconnect therefore answers false.
    if (event == u"/session/sslerror" && element) {
        if (CertificateQuestion)
            CertificateQuestion->deleteLater();
        CertificateQuestion = new TCertificateDialog(*element, this);
        CertificateQuestion->setAttribute(Qt::WA_DeleteOnClose);
        connect(CertificateQuestion, &QDialog::accepted, this, [this] { AnswerCertificate(true); });
        connect(CertificateQuestion, &QDialog::rejected, this, [this] { AnswerCertificate(false); });
        // open() shows the dialog window-modal without blocking, so the session keeps running
        // while the question waits.
        CertificateQuestion->open();
    } else if (event == u"/session/disconnected") {
        // The session stops waiting for an answer when the connection ends.
        if (CertificateQuestion)
            CertificateQuestion->reject();
    } else if (event == u"/session/gui/subscribe" && element) {
        subscriptionRequest(*element);
    } else if (event == u"/session/presence") {
        showOwnPresence();
    } else if (event == u"/session/connecting") {
        showState(Lang(QStringLiteral("Loginning")));
    } else if (event == u"/session/commerror" || event == u"/session/commtimeout") {
        // Both communication errors show the same state; any event not listed here is ignored.
        showState(Lang(QStringLiteral("StateConnectFailed")));
    }
}

}  // namespace zeph
