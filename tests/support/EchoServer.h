// A TCP echo server on 127.0.0.1 running on its own thread, so that a test
// can block on a client socket (through a proxy, say) while the server
// keeps answering without an event loop.
#pragma once

#include <QtGlobal>

#include <atomic>
#include <thread>

namespace zephtest {

class TEchoServer {
public:
    TEchoServer() = default;
    ~TEchoServer();
    TEchoServer(const TEchoServer&) = delete;
    TEchoServer& operator=(const TEchoServer&) = delete;

    // Binds a port chosen by the kernel (no race) and starts serving.
    bool Start();
    void Stop();
    quint16 Port() const { return port_; }
    // Connections accepted so far: proves a tunnel really reached us.
    int Connections() const { return connections_.load(); }

private:
    void run();

    std::thread thread_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    quint16 port_ = 0;
    std::atomic<int> connections_{0};
};

}  // namespace zephtest
