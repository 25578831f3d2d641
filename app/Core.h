// The long-lived objects of the program, created at start-up and freed in a
// fixed order at shut-down.
#pragma once

#include "Session/Session.h"
#include "StartParams.h"

#include <memory>

namespace zeph {

class TAvatarCache;
class TGUIFactory;
class TIdleClock;
class TMultiUserChatInvitations;
class TNotifyController;
class TResponders;
class TSubController;

class TCore {
public:
    // Creates the session (with the preferences in `prefsFile`) and the
    // controllers; true when the program may go on.
    bool StartCore(const QString& prefsFile);
    void StopCore();
    TCore();
    ~TCore();

    TJabberSession* Session() const { return session_.get(); }
    TStartParams& Params() { return params_; }
    TSubController* Subscriptions() const { return subscriptions_.get(); }
    TAvatarCache* Avatars() const { return avatars_.get(); }
    TGUIFactory* GUIFactory() const { return gui_.get(); }
    TNotifyController* NotifyController() const { return notify_.get(); }
    // How long the user has not touched the program; the windows keep it.
    TIdleClock* Idle() const { return idle_.get(); }
    // Room invitations, and the rooms joined through them until the room
    // window exists.
    TMultiUserChatInvitations* Invitations() const { return invitations_.get(); }

private:
    std::unique_ptr<TJabberSession> session_;
    std::unique_ptr<TIdleClock> idle_;
    std::unique_ptr<TGUIFactory> gui_;
    std::unique_ptr<TNotifyController> notify_;
    std::unique_ptr<TSubController> subscriptions_;
    std::unique_ptr<TMultiUserChatInvitations> invitations_;
    std::unique_ptr<TResponders> responders_;
    std::unique_ptr<TAvatarCache> avatars_;
    TStartParams params_;
};

}  // namespace zeph
