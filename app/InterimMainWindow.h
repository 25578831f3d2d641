// A plain main window that stands in for the skinned login and main windows
// until they exist: profiles, login and logout, the connection's state, the
// reconnect countdown, messages, certificate questions and a debug window.
#pragma once

#include "ZephBase.h"

#include <QDialog>
#include <QPointer>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace zeph {

class TAvatarCache;
class TContactList;
class TJabberProfile;
class TSubController;

// Edits every connection setting of one profile.
class TProfileDialog : public QDialog {
    Q_OBJECT
public:
    TProfileDialog(TJabberProfile& profile, QWidget* parent = nullptr);
    // Writes the fields into the profile.
    void Apply();

    QLineEdit* Name;
    QLineEdit* Username;
    QLineEdit* Server;
    QLineEdit* Host;
    QSpinBox* Port;
    QLineEdit* Resource;
    QLineEdit* Password;
    QCheckBox* SavePassword;
    QComboBox* ConnectionType;
    QLineEdit* PollingUrl;
    QComboBox* Ssl;
    QCheckBox* AllowPlain;
    QComboBox* ProxyType;
    QLineEdit* ProxyHost;
    QSpinBox* ProxyPort;
    QCheckBox* ProxyAuth;
    QLineEdit* ProxyUser;
    QLineEdit* ProxyPassword;

private:
    TJabberProfile& profile_;
};

// Asks whether to go on with a server certificate that failed the checks.
class TCertificateDialog : public QDialog {
    Q_OBJECT
public:
    TCertificateDialog(const TXMLTag& ssl, QWidget* parent = nullptr);
    QString Details() const { return details_; }
    QPushButton* AcceptButton;
    QPushButton* RefuseButton;

private:
    QString details_;
};

// The raw XML stream, with the authentication payloads masked.
class TDebugWindow : public QWidget {
    Q_OBJECT
public:
    explicit TDebugWindow(TJabberSession& session, QWidget* parent = nullptr);
    ~TDebugWindow() override;
    QString Text() const;

private:
    // The program may free the session before its windows.
    QPointer<TJabberSession> session_;
    QPlainTextEdit* view_;
    int listener_ = -1;
};

class TfrmInterimMain : public TfrmZeph_Base {
    Q_OBJECT
public:
    TfrmInterimMain(TJabberSession& session, TStartParams& params, QWidget* parent = nullptr);

    bool SelectProfile(const QString& name);
    void FillProfiles();
    // The login button: log in with the chosen profile, or cancel.
    void LoginClicked();
    TDebugWindow* ShowDebugWindow();
    // Opens the profile dialog for a new profile or the chosen one.
    void EditProfile(bool create);
    // The contact services of the core: requests the user must answer, and
    // the contacts' pictures.
    void AttachContacts(TSubController* subscriptions, TAvatarCache* avatars);
    // The presence menu: 0 online, 1 away, 2 busy, 3 invisible.
    void ChoosePresence(int index);

    QComboBox* Profiles;
    QLineEdit* Password;
    QPushButton* LoginButton;
    QPushButton* LogoutButton;
    QPushButton* ChangePasswordButton;
    QLabel* State;
    QLabel* Countdown;
    TContactList* Contacts;
    QComboBox* PresenceChoice;
    QPushButton* BlockButton;
    QPointer<TCertificateDialog> CertificateQuestion;
    QPointer<TProfileDialog> ProfileEditor;

protected:
    void setLoginCaption(const QString& caption) override;
    void giveLoginInputsBack() override;
    void buildLoggedIn() override;
    void tearDownLoggedIn() override;
    void countdownChanged() override;
    void sessionEvent(const QString& event, TXMLTag* element) override;
    void detachFromCore() override;

private:
    void askPassword();
    void showState(const QString& text);
    void subscriptionRequest(const TXMLTag& packet);
    void showOwnPresence();

    QPointer<TDebugWindow> debug_;
};

}  // namespace zeph
