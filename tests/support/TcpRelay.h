// A TCP relay on a fixed port of 127.0.0.1 that passes every connection on
// to a target port. A server that is stopped and started again gets new
// ports; clients that keep connecting to the relay find it at the old place.
#pragma once

#include <QObject>
#include <QTcpServer>

namespace zephtest {

class TTcpRelay : public QObject {
    Q_OBJECT
public:
    TTcpRelay();
    ~TTcpRelay() override;

    // Binds a port chosen by the kernel.
    bool Start();
    quint16 Port() const { return server_.serverPort(); }
    // Where new connections go; 0 refuses them (closed at once).
    void SetTarget(quint16 port) { target_ = port; }
    // Connections accepted so far.
    int Connections() const { return connections_; }

private:
    void accept();

    QTcpServer server_;
    quint16 target_ = 0;
    int connections_ = 0;
};

}  // namespace zephtest
