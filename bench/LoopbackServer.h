// Servers for the stream benchmarks, each in a process of its own so that
// its work never counts as the client's: the benchmark program starts itself
// again with "--loopback-server KIND COUNT", and that process plays one
// connection on loopback and ends.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace zephbench {

// The header every server sends first.
extern const QByteArray kStreamHeader;

// What a server sends after the header:
//   "stanzas"       COUNT chat messages and presences, plain
//   "stanzas-zlib"  the same, compressed after "<compressed/>", one sync
//                   flush per 100 stanzas as a busy server would
//   "presence-zlib" "<presence/>" COUNT times, compressed in one go
//   "presence"      "<presence/>" COUNT times, plain
//   "bomb"          "<message><body>" and then "A" without end, compressed,
//                   until the client goes away
QByteArray Stanzas(int count);

// To be called first thing in main(): when this process was started as a
// server, it serves and true is returned (main then returns).
bool ServeIfAsked(int argc, char** argv);

class TLoopbackServer {
public:
    TLoopbackServer(const QString& kind, int count);
    ~TLoopbackServer();
    quint16 Port() const { return port_; }
    // For "stanzas-zlib", "presence-zlib" and "bomb" the server waits for one
    // byte from the client (its first compressed one) before it compresses.
    static bool Compressed(const QString& kind) { return kind.endsWith(u"zlib") || kind == u"bomb"; }

private:
    QProcess process_;
    quint16 port_ = 0;
};

}  // namespace zephbench
