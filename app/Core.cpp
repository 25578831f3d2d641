/*
 * Builds the program's long-lived objects in StartCore and frees them in StopCore. StartCore
 * settles the locale, then creates the session with its authentication agent, the GUI factory and
 * notify controller (linked to each other), the subscription, idle, invitation and responder
 * objects and the avatar cache, and installs the dispatcher's error handler. StopCore removes that
 * handler and frees the listeners before the session itself.
 */
#include "Core.h"

#include "Contacts/Avatar.h"
#include "Contacts/SubController.h"
#include "GroupChat/MultiUserChatInvitations.h"
#include "Messaging/GUIFactory.h"
#include "Messaging/NotifyController.h"
#include "Messaging/Responders.h"
#include "PictureDecoder.h"
#include "Settings/AppPaths.h"
#include "ErrorLog.h"
#include "Settings/Language.h"
#include "Session/StandardAuth.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QSslSocket>

namespace zeph {

bool TCore::StartCore(const QString& prefsFile)
{
    // Parameters start again from their defaults on every start.
    params_ = TStartParams();
    session_ = std::make_unique<TJabberSession>(prefsFile);
    TPrefController& prefs = session_->Prefs();

    // "default" stands for the desktop's language.
    const QString locale = prefs.GetString(QStringLiteral("locale")).toLower();
    // The default marker is replaced by the system locale's name, with any English variant
    // becoming plain en, and the result is written back to the preferences.
    if (locale == u"default") {
        QString code = QLocale::system().name();
        if (code.startsWith(u"en"))
            code = QStringLiteral("en");
        prefs.SetString(QStringLiteral("locale"), code);
    } else if (!locale.isEmpty()) {
        // Dates, numbers and Qt's own texts follow the chosen language.
        QLocale::setDefault(QLocale(locale));
    }

    session_->UseAuthAgent(std::make_unique<TStandardAuth>(*session_));
    gui_ = std::make_unique<TGUIFactory>(*session_);
    gui_->SetSession();
    notify_ = std::make_unique<TNotifyController>(*session_);
    notify_->SetSession();
    gui_->SetNotifyController(notify_.get());
    subscriptions_ = std::make_unique<TSubController>(*session_);

    // The preferences can only switch these flags on, never off.
    params_.Debug = params_.Debug || prefs.GetBool(QStringLiteral("debug"));
    params_.StartMinimised = params_.StartMinimised || prefs.GetBool(QStringLiteral("min_start"));

    const QString icon = prefs.GetString(QStringLiteral("brand_icon"));
    if (!icon.isEmpty()) {
        // The icon path is tried as given, then relative to the program folder; if neither exists,
        // the window icon is left as it was.
        if (QFileInfo::exists(icon))
            QApplication::setWindowIcon(QIcon(icon));
        else if (QFileInfo::exists(ProgramFolder() + icon))
            QApplication::setWindowIcon(QIcon(ProgramFolder() + icon));
    }

    session_->InvisibleMode = false;
    idle_ = std::make_unique<TIdleClock>();
    invitations_ = std::make_unique<TMultiUserChatInvitations>(*session_);
    // The callback holds a raw pointer to the invitations; StopCore frees the responders before
    // the invitations, so the callback does not outlive them.
    responders_ = std::make_unique<TResponders>(
        TResponderContext{*session_, notify_.get(), gui_.get(), idle_.get()},
        [invitations = invitations_.get()](TXMLTag& message) { invitations->OnInvitation(message); });
    TSignalDispatcher& dispatcher = session_->Dispatcher();
    // The handler captures the dispatcher by reference, and StopCore clears it before the session
    // goes.
    dispatcher.OnListenerException = [&dispatcher](const QStringList& lines) { WriteErrorLog(lines, dispatcher); };

    // The first presence: plain availability with the translated text.
    params_.Priority = -1;
    params_.Show.clear();
    params_.Status = QCoreApplication::translate("TStartParams", "Available");
    params_.SslAvailable = QSslSocket::supportsSsl();

    InstallPictureDecoder();
    avatars_ = std::make_unique<TAvatarCache>();
    avatars_->SetSession(session_.get());
    return true;
}

TCore::TCore() = default;

TCore::~TCore() { StopCore(); }

void TCore::StopCore()
{
    // Without a session nothing was started or it was stopped already, so a second call, or the
    // destructor after StopCore, does nothing.
    if (!session_)
        return;
    session_->Dispatcher().OnListenerException = nullptr;
    // Everything that listens to the session goes before it, the responders
    // first.
    responders_.reset();
    invitations_.reset();
    avatars_.reset();
    notify_.reset();
    gui_.reset();
    subscriptions_.reset();
    session_.reset();
    idle_.reset();
}

}  // namespace zeph
