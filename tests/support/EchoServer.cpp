/*
 * Runs a loopback TCP echo server on a background thread. Start opens a listening socket and a
 * wake pipe, then launches run(), which polls the pipe, the listener and every accepted client and
 * sends each client's bytes straight back to it. Stop writes one byte into the pipe to end that
 * poll, joins the thread and only then closes the descriptors, so the thread never polls a closed
 * one. Start calls Stop first, so one object can be started again; connections_ is atomic because
 * the test thread reads it while run() counts.
 */
#include "EchoServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zephtest {

TEchoServer::~TEchoServer()
{
    Stop();
}

bool TEchoServer::Start()
{
    // Tears down any earlier run, so calling Start twice neither leaks descriptors nor leaves a
    // second thread behind.
    Stop();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr is zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port;
    // getsockname reads the chosen port back into addr.
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        // No thread exists yet at this point, so Stop only closes whatever descriptors were opened
        // and resets them to -1.
        Stop();
        return false;
    }
    port_ = ntohs(addr.sin_port);
    // Reset before the thread starts, so the count covers only this run.
    connections_ = 0;
    thread_ = std::thread([this] { run(); });
    return true;
}

void TEchoServer::Stop()
{
    if (thread_.joinable()) {
        const char stop = 's';
        // One byte is enough to make fds[0] readable and wake the blocking poll in run(); the
        // write's result is ignored.
        [[maybe_unused]] const ssize_t written = ::write(wakeFds_[1], &stop, 1);
        thread_.join();
    }
    // Setting each descriptor to -1 makes a second Stop, such as the one in the destructor, do
    // nothing.
    for (int* fd : {&listenFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    port_ = 0;
}

void TEchoServer::run()
{
    std::vector<int> clients;
    for (;;) {
        // Rebuilt on every pass because clients changes. Index 0 is the wake pipe, index 1 is the
        // listener, and clients start at index 2.
        std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (int client : clients)
            fds.push_back({client, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event on the pipe, a hangup included, ends the loop.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                clients.push_back(client);
                ++connections_;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            bool keep = got > 0;
            // Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a vanished
            // peer into an error instead of a SIGPIPE. When got is 0 (end of stream) or negative,
            // keep is false from the start and the client is closed.
            for (ssize_t sent = 0; keep && sent < got;) {
                const ssize_t n = ::send(fds[i].fd, buffer + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                keep = n > 0;
                sent += n > 0 ? n : 0;
            }
            if (!keep) {
                ::close(fds[i].fd);
                // Only clients is changed here; fds is its own copy, so the indices of this loop
                // stay valid.
                std::erase(clients, fds[i].fd);
            }
        }
    }
    // Clients still open when the loop ends are closed here.
    for (int client : clients)
        ::close(client);
}

}  // namespace zephtest
