// Waiting in test code: the event loop keeps running meanwhile, so that the
// sockets, processes and timers under test carry on while the test waits for
// what they bring. Never a fixed sleep: the limits are only for giving up.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <functional>

namespace zephtest {

// Runs the event loop until `done` holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// Keeps the event loop running for a while (to see that nothing more comes).
inline void Settle(int ms)
{
    WaitFor([] { return false; }, ms);
}

}  // namespace zephtest
