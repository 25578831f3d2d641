// A slixmpp peer of scripts/test-servers driven line by line, for the tests
// that need a second user: commands go to its stdin, every line it prints is
// kept, and the test waits for the lines it expects. Waiting runs the event
// loop, so the client under test carries on meanwhile.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zephtest {

class TProsodyServer;

class TPeerProcess {
public:
    TPeerProcess();
    ~TPeerProcess();

    // Runs `script` (a file of scripts/test-servers) logged in to `server` as
    // `jid`; true once it printed "READY". Its stderr goes to Log().
    bool Start(const TProsodyServer& server, const QString& script, const QString& jid, const QString& password,
               const QStringList& extra = {});

    void Send(const QString& command);

    // The first line from the previous match on that starts with `prefix`;
    // null when none came in time or the peer ended. Matching moves past it.
    QString WaitLine(const QString& prefix, int timeoutMs = 15000);
    // Sends `command` and returns the line starting with `answer`, without
    // that prefix; null on none.
    QString Ask(const QString& command, const QString& answer);

    // Whether any line so far starts with `prefix`, and how many do.
    bool Saw(const QString& prefix) const;
    int CountLines(const QString& prefix) const;

    // Asks the peer to quit, and ends it if it does not.
    void Stop();

    QString Log() const;
    const QStringList& Lines() const { return lines_; }

private:
    QProcess process_;
    QTemporaryDir log_;
    QStringList lines_;
    qsizetype next_ = 0;
};

}  // namespace zephtest
