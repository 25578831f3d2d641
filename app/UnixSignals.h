// SIGINT and SIGTERM as a Qt signal on the main thread, so that the program
// can close in order (disconnect first, preferences saved).
#pragma once

#include <QObject>

class QSocketNotifier;

namespace zeph {

class TUnixSignals : public QObject {
    Q_OBJECT
public:
    explicit TUnixSignals(QObject* parent = nullptr);
    ~TUnixSignals() override;

Q_SIGNALS:
    void Terminate(int signal);

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zeph
