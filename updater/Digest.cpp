/*
 * Computes MD5 or SHA-256 hex digests through OpenSSL's EVP interface. TDigest holds one context
 * behind its state: Add feeds bytes in any number of pieces and Hex finishes the digest once.
 * DigestHex, DigestHexOfFd and DigestHexOfFile wrap this for a buffer, an open descriptor and a
 * path, and the last two return an empty string when reading fails. DigestKindOf and SameDigest
 * recognise a stored digest string by its length and compare two without regard to case.
 */
#include "Digest.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace zeph {

struct TDigest::TState {
    EVP_MD_CTX* Context = nullptr;
    bool Done = false;
};

namespace {

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

}  // namespace

// 32 hexadecimal digits give MD5 and 64 give SHA-256; an empty string, "abc" or any non-hex
// character gives None.
TDigestKind DigestKindOf(const QString& hex)
{
    for (QChar c : hex)
        if (!isHexDigit(c))
            return TDigestKind::None;
    switch (hex.size()) {
    case 32:
        return TDigestKind::MD5;
    case 64:
        return TDigestKind::SHA256;
    default:
        return TDigestKind::None;
    }
}

bool SameDigest(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

TDigest::TDigest(TDigestKind kind) : state_(std::make_unique<TState>())
{
    state_->Context = EVP_MD_CTX_new();
    // Every kind other than MD5, None included, computes SHA-256.
    const EVP_MD* md = kind == TDigestKind::MD5 ? EVP_md5() : EVP_sha256();
    if (!state_->Context || EVP_DigestInit_ex(state_->Context, md, nullptr) != 1)
        qFatal("OpenSSL cannot compute digests");
}

TDigest::~TDigest() { EVP_MD_CTX_free(state_->Context); }

void TDigest::Add(const char* data, qsizetype size)
{
    if (size > 0)
        EVP_DigestUpdate(state_->Context, data, size_t(size));
}

QString TDigest::Hex()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Once finished, the context yields no second result, so a later call returns an empty string.
    if (state_->Done)
        return {};
    state_->Done = true;
    EVP_DigestFinal_ex(state_->Context, out, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), int(length)).toHex());
}

QString DigestHex(TDigestKind kind, const QByteArray& data)
{
    TDigest digest(kind);
    digest.Add(data);
    return digest.Hex();
}

QString DigestHexOfFd(TDigestKind kind, int fd)
{
    TDigest digest(kind);
    // Reads 1 MiB at a time from the descriptor's current position to its end, retrying reads cut
    // short by a signal.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        digest.Add(buffer.data(), got);
    }
    return digest.Hex();
}

QString DigestHexOfFile(TDigestKind kind, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return DigestHexOfFd(kind, file.handle());
}

}  // namespace zeph
