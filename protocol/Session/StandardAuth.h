// The authentication agent the session uses: SASL on version 1.0 streams,
// otherwise the older "jabber:iq:auth" exchange with its three password
// forms, and in-band registration with "jabber:iq:register".
#pragma once

#include "Session/JabberAuth.h"
#include "Session/JabberIQ.h"
#include "Session/KeyDerivation.h"
#include "Session/SASLAuth.h"

#include <QPointer>
#include <QString>

#include <memory>

namespace zeph {

class TJabberSession;

class TStandardAuth : public TJabberAuth {
public:
    // The namespace of a server vendor's token-authentication element.
    static QString TokenAuthNamespace;

    explicit TStandardAuth(TJabberSession& session);
    ~TStandardAuth() override;

    void BeginLogin() override;
    void AbortLogin() override;
    bool BeginRegistration() override;
    void AbortRegistration() override;

    TSASLAuth& SASL() { return *sasl_; }
    int AuthMode = -1;  // 0 zero-knowledge, 1 digest, 2 plain text

private:
    void cancelPending();
    void authGetCallback(const QString& event, TXMLTag* packet);
    void authCallback(const QString& event, TXMLTag* packet);
    void registrationCallback(const QString& event, TXMLTag* packet);
    TJabberIQ* request(const QString& type, const QString& ns, TJabberIQ::TOutcome callback);
    void sendCredentials(const QString& form, const QString& value);
    // Whether a readable password may go out now: on a TLS-protected
    // stream, or when the profile allows plain text.
    bool passwordMayGoOut() const;

    TJabberSession& session_;
    std::unique_ptr<TSASLAuth> sasl_;
    QPointer<TJabberIQ> pending_;
    std::unique_ptr<TBackgroundJob> derivation_;  // the zero-knowledge hash, while it is computed
};

}  // namespace zeph
