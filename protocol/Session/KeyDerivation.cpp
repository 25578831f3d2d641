#include "Session/KeyDerivation.h"

#include "XML/TextHelpers.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>

#include <openssl/evp.h>

namespace zeph {

QByteArray ScramSaltedPassword(QCryptographicHash::Algorithm algorithm, const QByteArray& password,
                               const QByteArray& salt, int iterations)
{
    const EVP_MD* md = algorithm == QCryptographicHash::Sha256 ? EVP_sha256() : EVP_sha1();
    const int length = EVP_MD_get_size(md);
    QByteArray salted(length, '\0');
    if (iterations < 1 || iterations > kScramMaxIterations ||
        PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()), iterations, md,
                          length, reinterpret_cast<unsigned char*>(salted.data())) != 1)
        return QByteArray();
    return salted;
}

QString ZeroKnowledgeHash(const QString& password, const QString& token, int sequence)
{
    if (sequence < 0 || sequence > kMaxZeroKnowledgeSequence)
        return QString();
    // Hexadecimal text in, hexadecimal text out: kept in bytes on the way.
    QByteArray h = QCryptographicHash::hash(Sha1Hex(password).toLatin1() + TrimCtl(token).toUtf8(),
                                            QCryptographicHash::Sha1)
                       .toHex();
    for (int i = 0; i < sequence; ++i)
        h = QCryptographicHash::hash(h, QCryptographicHash::Sha1).toHex();
    return QString::fromLatin1(h);
}

TBackgroundJob::TBackgroundJob(std::function<QByteArray()> work, std::function<void(const QByteArray&)> done)
    : watcher_(new QFutureWatcher<QByteArray>())
{
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    QObject::connect(watcher_, &QFutureWatcherBase::finished, watcher_, [this, done = std::move(done)] {
        delivering_ = true;
        done(watcher_->result());  // may end this job: nothing of it is touched after
    });
    watcher_->setFuture(promise->future());
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        promise->addResult(work());
        promise->finish();
    });
}

TBackgroundJob::~TBackgroundJob()
{
    watcher_->disconnect();
    // The owner may let go from inside `done`, that is from the watcher's
    // own signal: then the watcher goes once that has returned.
    if (delivering_)
        watcher_->deleteLater();
    else
        delete watcher_;
}

}  // namespace zeph
