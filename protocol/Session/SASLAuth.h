// SASL authentication: NTLM through a single-sign-on provider, SCRAM-SHA-256,
// SCRAM-SHA-1, DIGEST-MD5 and PLAIN, chosen from what the server offers.
#pragma once

#include "Session/JabberAuth.h"
#include "Session/KeyDerivation.h"
#include "Session/SaslMechanisms.h"
#include "XML/XMLTag.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace zeph {

class TJabberSession;

// The desktop's single sign-on (NTLM with the logon credentials). Linux
// desktops have none, so the default provider reports itself unavailable.
class TSingleSignOn {
public:
    virtual ~TSingleSignOn() = default;
    virtual bool Available() const = 0;
    virtual QByteArray InitialToken() = 0;
    virtual QByteArray Respond(const QByteArray& challenge) = 0;
};

class TSASLAuth : public TJabberAuth {
public:
    explicit TSASLAuth(TJabberSession& session);
    ~TSASLAuth() override;

    // Chooses the mechanism from the server's features; whether SASL can be
    // used. PLAIN counts only on a TLS-protected stream (the session's
    // StreamProtected) unless the profile allows plain-text authentication.
    bool SelectMechanism(const TXMLTag* features);

    void BeginLogin() override;
    void AbortLogin() override;
    bool BeginRegistration() override { return false; }
    void AbortRegistration() override {}

    void SetSingleSignOn(std::unique_ptr<TSingleSignOn> provider) { sso_ = std::move(provider); }
    QString Mechanism;

private:
    void send(const QString& name, const QByteArray& payload, const QString& mechanism = QString());
    void listen(const std::function<void(TXMLTag*)>& onChallenge);
    void failed();
    void succeeded(TXMLTag* packet);
    void digestChallenge(TXMLTag* challenge);
    void scramChallenge(TXMLTag* challenge);

    TJabberSession& session_;
    std::unique_ptr<TSingleSignOn> sso_;
    std::unique_ptr<TScramClient> scram_;
    std::unique_ptr<TBackgroundJob> derivation_;  // SCRAM's salted password, while it is computed
    TDigestMD5Input digest_;
    bool digestAnswered_ = false;
    bool serverVerified_ = false;
    int challengeHandler_ = -1;
    int failureHandler_ = -1;
    int successHandler_ = -1;
};

}  // namespace zeph
