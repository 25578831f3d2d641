// The long-lived objects of the program, created at start-up and freed in a
// fixed order at shut-down.
#pragma once

#include "Session/Session.h"
#include "StartParams.h"

#include <memory>

namespace zeph {

class TAvatarCache;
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

private:
    std::unique_ptr<TJabberSession> session_;
    std::unique_ptr<TSubController> subscriptions_;
    std::unique_ptr<TAvatarCache> avatars_;
    TStartParams params_;
};

}  // namespace zeph
