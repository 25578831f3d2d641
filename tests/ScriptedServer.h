// A server in the test's own process that plays a script to one client.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

// Accepts one connection and hands it to the test's script.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(QTcpSocket*)> script) : script_(std::move(script))
    {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            client_ = server_.nextPendingConnection();
            QObject::connect(client_, &QTcpSocket::readyRead, [this] { fromClient += client_->readAll(); });
            script_(client_);
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QTcpSocket* client() const { return client_; }
    QByteArray fromClient;

private:
    QTcpServer server_;
    QTcpSocket* client_ = nullptr;
    std::function<void(QTcpSocket*)> script_;
};
