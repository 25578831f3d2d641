// File digests of the update list: SHA-256, and MD5 for lists written
// before SHA-256 (still accepted, since the signature vouches for the list).
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace zeph {

enum class TDigestKind { None, MD5, SHA256 };

// The kind a hexadecimal digest text names by its length (32 or 64 hex
// digits, either case); None for anything else.
TDigestKind DigestKindOf(const QString& hex);

// Compares two hexadecimal digests without regard to case.
bool SameDigest(const QString& a, const QString& b);

// Incremental digest through OpenSSL (its SHA-256 uses the CPU's SHA
// instructions where there are any).
class TDigest {
public:
    explicit TDigest(TDigestKind kind);
    ~TDigest();
    TDigest(const TDigest&) = delete;
    TDigest& operator=(const TDigest&) = delete;

    void Add(const char* data, qsizetype size);
    void Add(const QByteArray& data) { Add(data.constData(), data.size()); }
    // Lower-case hexadecimal; the digest cannot be extended afterwards.
    QString Hex();

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

QString DigestHex(TDigestKind kind, const QByteArray& data);
// Empty when the file cannot be read.
QString DigestHexOfFile(TDigestKind kind, const QString& path);
QString DigestHexOfFd(TDigestKind kind, int fd);

}  // namespace zeph
