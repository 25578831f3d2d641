// The interface of an authentication agent: what the session asks of the
// object that logs it in.
#pragma once

namespace zeph {

class TJabberAuth {
public:
    virtual ~TJabberAuth() = default;
    virtual void BeginLogin() = 0;
    virtual void AbortLogin() = 0;
    // Whether registration could start.
    virtual bool BeginRegistration() = 0;
    virtual void AbortRegistration() = 0;
};

}  // namespace zeph
