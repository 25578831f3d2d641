// The bounded derivations and the job that runs them off the main thread.
#include "Session/KeyDerivation.h"
#include "StreamRecorder.h"
#include "TestXml.h"
#include "XML/TextHelpers.h"

#include <QSemaphore>
#include <QThread>

#include <atomic>

using namespace zeph;

TEST(KeyDerivation, CountsBeyondTheBoundsGiveNothing)
{
    // RFC 6070's first PBKDF2-HMAC-SHA1 vector.
    EXPECT_EQ(ScramSaltedPassword(QCryptographicHash::Sha1, "password", "salt", 1).toHex(),
              QByteArray("0c60c80f961f0e71f3a9b524af6012062fe037a6"));
    // SHA-256 yields a 32-byte salted password.
    EXPECT_EQ(ScramSaltedPassword(QCryptographicHash::Sha256, "p", "s", 2).size(), 32);
    // Zero, negative and above-bound iteration counts all give an empty result.
    for (const int count : {0, -1, kScramMaxIterations + 1})
        EXPECT_TRUE(ScramSaltedPassword(QCryptographicHash::Sha1, "p", "s", count).isEmpty()) << count;

    // The chain as the old servers compute it.
    QString h = Sha1Hex(Sha1Hex(u"secret"_qs) + u"3D2B4F5C"_qs);
    EXPECT_EQ(ZeroKnowledgeHash(u"secret"_qs, u"3D2B4F5C"_qs, 0), h);
    for (int i = 0; i < 3; ++i)
        h = Sha1Hex(h);
    // Space and a newline around the token do not change the result.
    EXPECT_EQ(ZeroKnowledgeHash(u"secret"_qs, u" 3D2B4F5C\n"_qs, 3), h);
    // A sequence above the bound or below zero gives an empty result.
    EXPECT_TRUE(ZeroKnowledgeHash(u"secret"_qs, u"t"_qs, kMaxZeroKnowledgeSequence + 1).isEmpty());
    EXPECT_TRUE(ZeroKnowledgeHash(u"secret"_qs, u"t"_qs, -1).isEmpty());
}

TEST(KeyDerivation, JobsWorkElsewhereAndAnswerHere)
{
    QThread* mainThread = QThread::currentThread();
    // Atomic because the work function writes it from another thread.
    std::atomic<QThread*> workThread{nullptr};
    QThread* answerThread = nullptr;
    QByteArray answer;
    {
        // The job lives only in this block, so it is destroyed once the answer has arrived.
        TBackgroundJob job(
            [&] {
                workThread = QThread::currentThread();
                return QByteArray("done");
            },
            [&](const QByteArray& result) {
                answerThread = QThread::currentThread();
                answer = result;
            });
        ASSERT_TRUE(WaitFor([&] { return !answer.isEmpty(); }));
    }
    EXPECT_EQ(answer, QByteArray("done"));
    EXPECT_NE(workThread.load(), mainThread);
    EXPECT_EQ(answerThread, mainThread);

    // A job let go before its work ends answers nobody.
    QSemaphore release;
    std::atomic<bool> finished{false};
    bool called = false;
    // The work blocks on the semaphore, so the job is destroyed while its work is still running.
    auto job = std::make_unique<TBackgroundJob>(
        [&] {
            release.acquire();
            finished = true;
            return QByteArray("late");
        },
        [&](const QByteArray&) { called = true; });
    // Destroyed before the work is released, so the finished result has nobody to answer.
    job.reset();
    release.release();
    ASSERT_TRUE(WaitFor([&] { return finished.load(); }));
    // Gives a late answer time to arrive before checking that none did.
    Settle(100);
    EXPECT_FALSE(called);

    // The owner may let go from inside the answer.
    std::unique_ptr<TBackgroundJob> self;
    bool answered = false;
    // The answer callback destroys its own job; the test expects this to complete and leave the
    // owner empty.
    self = std::make_unique<TBackgroundJob>([] { return QByteArray("x"); },
                                            [&](const QByteArray&) {
                                                self.reset();
                                                answered = true;
                                            });
    ASSERT_TRUE(WaitFor([&] { return answered; }));
    Settle(50);
    EXPECT_EQ(self, nullptr);
}
