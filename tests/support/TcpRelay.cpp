#include "TcpRelay.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace zephtest {

TTcpRelay::TTcpRelay() { connect(&server_, &QTcpServer::newConnection, this, &TTcpRelay::accept); }

TTcpRelay::~TTcpRelay() { server_.close(); }

bool TTcpRelay::Start() { return server_.listen(QHostAddress::LocalHost, 0); }

void TTcpRelay::accept()
{
    // One newConnection signal can stand for several queued clients, so all pending connections
    // are drained here.
    while (QTcpSocket* client = server_.nextPendingConnection()) {
        // Refused connections are counted too.
        ++connections_;
        if (target_ == 0) {
            client->abort();
            client->deleteLater();
            continue;
        }
        // The upstream socket is a child of `client`, so deleting the client also deletes its
        // upstream.
        auto* upstream = new QTcpSocket(client);
        // Bytes from either side that arrive before the other is up wait in
        // the socket's own buffer.
        const auto pump = [](QTcpSocket* from, QTcpSocket* to) {
            // If the destination is not connected yet, nothing is read. The data stays in `from`'s
            // buffer until the `connected` handler flushes both directions.
            if (to->state() == QAbstractSocket::ConnectedState)
                to->write(from->readAll());
        };
        connect(upstream, &QTcpSocket::connected, client, [client, upstream, pump] {
            pump(client, upstream);
            pump(upstream, client);
        });
        // Each connection's context object is one of the pair, so the handler is dropped once that
        // socket is destroyed.
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream, pump] { pump(client, upstream); });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream, pump] { pump(upstream, client); });
        // Either side gone: the other goes too, as with a real server.
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(upstream, &QTcpSocket::errorOccurred, client, [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->disconnectFromHost();
            // deleteLater is used instead of delete because this code runs inside one of the
            // client's own signals.
            client->deleteLater();
        });
        upstream->connectToHost(QHostAddress::LocalHost, target_);
    }
}

}  // namespace zephtest
