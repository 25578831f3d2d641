// The HTTPS update server of scripts/test-servers/update_server.py on
// 127.0.0.1, with a leaf of the harness CA for "localhost" and 127.0.0.1,
// serving a folder, optionally with a fault on some requests.
#pragma once

#include "ServerFixture.h"

#include <QString>

namespace zephtest {

class TUpdateServer : public TServerFixture {
public:
    struct TOptions {
        QString Fault = QStringLiteral("none");  // see the script for the faults
        QString FaultPath;                       // requests whose path ends in this; empty: all
        qint64 StallAfter = 0;                   // bytes sent before a stall
    };

    TUpdateServer() = default;
    ~TUpdateServer() { Stop(); }

    bool Start(const QString& root, const TOptions& options);
    bool Start(const QString& root) { return Start(root, TOptions()); }
    void Stop() { process_.Stop(); }

    quint16 Port() const { return port_; }
    // "https://127.0.0.1:PORT/"
    QString BaseUrl() const;
    QString LogText() const { return process_.LogText(); }
    QString LastError() const { return error_; }

private:
    quint16 port_ = 0;
};

}  // namespace zephtest
