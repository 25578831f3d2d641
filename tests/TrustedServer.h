// Test servers whose certificates the client under test trusts.
#pragma once

#include "ProsodyServer.h"
#include "Transport/XMLSocketStream.h"

#include <QSslCertificate>

#include <initializer_list>
#include <utility>

// The client trusts what the test CA signed, for the rest of the program.
inline void TrustTestCA(const zephtest::TTestCert& ca)
{
    zeph::TXMLSocketStream::AddTrustedCaCertificates(QSslCertificate::fromData(ca.CertPem));
}

// Starts `server` with these accounts and trusts its CA; false (the reason in
// LastError()) when any step fails.
inline bool StartTrusted(zephtest::TProsodyServer& server, const zephtest::TProsodyOptions& options = {},
                         std::initializer_list<std::pair<QString, QString>> users = {})
{
    if (!server.Start(options))
        return false;
    for (const auto& [user, password] : users) {
        if (!server.AddUser(user, password))
            return false;
    }
    TrustTestCA(server.CA());
    return true;
}
