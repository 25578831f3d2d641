// The slow parts of a login whose amount of work the server chooses: SCRAM's
// salted password (PBKDF2) and the legacy zero-knowledge hash chain. Both
// are bounded, and both run on a worker thread so that a slow but allowed
// count never stops the window.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <functional>
#include <memory>

template <typename T>
class QFutureWatcher;

namespace zeph {

// SCRAM iteration counts: RFC 7677 asks for at least 4096 (fewer is allowed
// with a warning, old servers use fewer); above the cap a server would only
// be making the client work.
constexpr int kScramRecommendedIterations = 4096;
constexpr int kScramMaxIterations = 1000000;
// The legacy "sequence": each login uses one step less, so real values are
// far below this.
constexpr int kMaxZeroKnowledgeSequence = 1000000;

// PBKDF2-HMAC with the mechanism's hash; safe on any thread.
QByteArray ScramSaltedPassword(QCryptographicHash::Algorithm algorithm, const QByteArray& password,
                               const QByteArray& salt, int iterations);

// H = SHA-1 hex of (SHA-1 hex of the password, then the token), then H
// replaced by its SHA-1 hex `sequence` times; safe on any thread.
QString ZeroKnowledgeHash(const QString& password, const QString& token, int sequence);

// Runs `work` on the thread pool and hands its result to `done` on the
// thread that made the job, through its event loop. Destroying the job
// before then drops the result (the work itself still runs to its end).
class TBackgroundJob {
public:
    TBackgroundJob(std::function<QByteArray()> work, std::function<void(const QByteArray&)> done);
    ~TBackgroundJob();
    TBackgroundJob(const TBackgroundJob&) = delete;
    TBackgroundJob& operator=(const TBackgroundJob&) = delete;

private:
    QFutureWatcher<QByteArray>* watcher_;
    bool delivering_ = false;
};

}  // namespace zeph
