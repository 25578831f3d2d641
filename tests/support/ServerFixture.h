// What every private test server shares: the harness CA, which outlives
// restarts so a trust decision does too, the certificate the server presents,
// a fresh folder per run and the server's process.
#pragma once

#include "ServerProcess.h"
#include "TestCertificates.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace zephtest {

class TServerFixture {
public:
    TServerFixture(const TServerFixture&) = delete;
    TServerFixture& operator=(const TServerFixture&) = delete;

    const TTestCert& CA() const { return ca_; }
    // The certificate the server presents.
    const TTestCert& Certificate() const { return certificate_; }
    // PEM of CA(), in the server's folder (after Start).
    QString CAFile() const { return path(QStringLiteral("ca.pem")); }

protected:
    TServerFixture();
    ~TServerFixture() = default;

    QString path(const QString& name) const { return dir_ ? dir_->filePath(name) : QString(); }
    // A file of this run's folder as text; empty when it is not there.
    QString readText(const QString& name) const;
    // `given`, or else a leaf for `domain` and its subdomains signed by the
    // CA and valid now. False with error_ set when there is none.
    bool chooseCertificate(const QString& domain, const std::optional<TTestCert>& given = std::nullopt);

    TTestCert ca_;
    TTestCert certificate_;
    std::unique_ptr<QTemporaryDir> dir_;
    TServerProcess process_;
    QString error_;
};

}  // namespace zephtest
