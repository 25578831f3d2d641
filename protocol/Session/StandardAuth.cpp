#include "Session/StandardAuth.h"

#include "XML/JabberID.h"
#include "Settings/JabberProfile.h"
#include "Session/Session.h"
#include "XML/TextHelpers.h"

#include <stdexcept>

namespace zeph {

QString TStandardAuth::TokenAuthNamespace = QStringLiteral("urn:zeph:tokenauth");

namespace {

constexpr int kAuthTimeout = 180;

}  // namespace

TStandardAuth::TStandardAuth(TJabberSession& session)
    : session_(session), sasl_(std::make_unique<TSASLAuth>(session))
{
}

TStandardAuth::~TStandardAuth() { cancelPending(); }

void TStandardAuth::cancelPending()
{
    if (pending_)
        pending_->Cancel();
    pending_ = nullptr;
}

TJabberIQ* TStandardAuth::request(const QString& type, const QString& ns, TJabberIQ::TOutcome callback)
{
    cancelPending();
    TJabberIQ* iq = TJabberIQ::Create(session_, kAuthTimeout, std::move(callback));
    iq->RequestType = type;
    iq->QueryNamespace = ns;
    pending_ = iq;
    return iq;
}

void TStandardAuth::BeginLogin()
{
    if (session_.Version1 && sasl_->SelectMechanism(session_.LastFeatures())) {
        sasl_->BeginLogin();
        return;
    }
    if (session_.CurrentProfile && session_.CurrentProfile->WinLogin) {
        // Desktop logon needs SASL NTLM.
        session_.RaiseEvent(QStringLiteral("/session/autherror"), nullptr);
        return;
    }
    TJabberIQ* iq = request(QStringLiteral("get"), QStringLiteral("jabber:iq:auth"),
                            [this](const QString& e, TXMLTag* p) { authGetCallback(e, p); });
    if (!session_.Username().isEmpty())
        iq->QueryElement()->AddTextChild(QStringLiteral("username"), session_.Username());
    iq->Submit();
}

void TStandardAuth::AbortLogin()
{
    if (session_.Version1)
        sasl_->AbortLogin();
    cancelPending();
}

bool TStandardAuth::BeginRegistration()
{
    TJabberIQ* iq = request(QStringLiteral("set"), QStringLiteral("jabber:iq:register"),
                            [this](const QString& e, TXMLTag* p) { registrationCallback(e, p); });
    iq->QueryElement()->AddTextChild(QStringLiteral("username"), session_.Username());
    iq->QueryElement()->AddTextChild(QStringLiteral("password"), session_.Password());
    iq->Submit();
    return true;
}

void TStandardAuth::AbortRegistration() { cancelPending(); }

void TStandardAuth::authGetCallback(const QString&, TXMLTag* packet)
{
    pending_ = nullptr;
    if (!packet) {
        session_.RaiseEvent(QStringLiteral("/session/autherror"), nullptr);
        return;
    }
    if (packet->GetAttribute(u"type") == u"error") {
        const TXMLTag* error = packet->FirstChild(QStringLiteral("error"));
        session_.RaiseEvent(error && error->GetAttribute(u"code") == u"401" ? QStringLiteral("/session/noaccount")
                                                                            : QStringLiteral("/session/autherror"),
                            packet);
        return;
    }
    const TXMLTag* query = packet->FirstChild(QStringLiteral("query"));
    const TXMLTag* sequence = query ? query->FirstChild(QStringLiteral("sequence")) : nullptr;
    const TXMLTag* token = query ? query->FirstChild(QStringLiteral("token")) : nullptr;
    if (!query || (sequence && !token)) {
        // Nothing usable to answer with: the login cannot go on.
        session_.RaiseEvent(QStringLiteral("/session/autherror"), packet);
        return;
    }
    const QString password = session_.Password();
    QString form;
    QString value;
    if (!sequence && query->HasChild(QStringLiteral("digest"))) {
        AuthMode = 1;
        form = QStringLiteral("digest");
        value = Sha1Hex(TrimCtl(session_.ServerStreamID + password));
    } else if (!sequence) {
        AuthMode = 2;
        // The password in the clear only on a protected stream.
        if (!session_.TLSActive && !(session_.CurrentProfile && session_.CurrentProfile->AllowPlainAuth)) {
            session_.RaiseEvent(QStringLiteral("/session/autherror"), nullptr);
            return;
        }
        form = QStringLiteral("password");
        value = password;
    } else {
        AuthMode = 0;
        bool ok = false;
        const int rounds = sequence->Text().toInt(&ok);
        if (!ok || rounds < 0)
            throw std::runtime_error("the server's sequence is not a number");
        form = QStringLiteral("hash");
        value = Sha1Hex(Sha1Hex(password) + TrimCtl(token->Text()));
        for (int i = 0; i < rounds; ++i)
            value = Sha1Hex(value);
    }
    TJabberIQ* iq = request(QStringLiteral("set"), QStringLiteral("jabber:iq:auth"),
                            [this](const QString& e, TXMLTag* p) { authCallback(e, p); });
    if (!session_.Username().isEmpty())
        iq->QueryElement()->AddTextChild(QStringLiteral("username"), session_.Username());
    iq->QueryElement()->AddTextChild(QStringLiteral("resource"), session_.Resource());
    iq->QueryElement()->AddTextChild(form, value);
    iq->Submit();
}

void TStandardAuth::authCallback(const QString&, TXMLTag* packet)
{
    pending_ = nullptr;
    if (!packet) {
        session_.AuthResult(false, nullptr, false);
        return;
    }
    if (packet->GetAttribute(u"type") == u"error") {
        session_.AuthResult(false, packet, false);
        return;
    }
    if (session_.Username().isEmpty()) {
        // A login by token: the server names the account it logged in.
        const QString jid = packet->SelectText(
            QStringLiteral("/iq/query[@xmlns=\"jabber:iq:auth\"]/tokenauth[@xmlns=\"%1\"]/x[@xmlns=\"jabber:x:data\"]"
                           "/field[@var=\"jid\"]/value")
                .arg(DoubleQuotes(TokenAuthNamespace)));
        if (!jid.isEmpty())
            session_.SetUsername(TJabberID(jid).Node);
    }
    session_.AuthResult(true, packet, false);
}

void TStandardAuth::registrationCallback(const QString&, TXMLTag* packet)
{
    pending_ = nullptr;
    if (!packet) {
        session_.RaiseEvent(QStringLiteral("/session/regerror"), nullptr);
        return;
    }
    if (packet->GetAttribute(u"type") == u"error") {
        session_.RaiseEvent(QStringLiteral("/session/regerror"), packet);
        return;
    }
    BeginLogin();
}

}  // namespace zeph
