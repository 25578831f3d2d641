// The signature that vouches for an update list: "Update.txt.sig" beside
// "Update.txt", two lines: a decimal serial and the Base64 Ed25519
// signature over kSignedPrefix, the serial, a line break and the list's
// exact bytes. The serial only grows from one published list to the next,
// so an old list cannot be served again as news.
#pragma once

#include <QByteArray>
#include <QString>

namespace zeph {

inline constexpr char kSignedPrefix[] = "Zeph update list\n";

struct TListSignature {
    static constexpr qint64 kMaxBytes = 4096;
    static constexpr quint64 kMaxSerial = 999999999999999999ULL;

    quint64 Serial = 0;
    QByteArray Signature;  // 64 bytes

    // Refused, with the reason: larger than kMaxBytes, not exactly a serial
    // line and a signature line (a final line break and "\r" before it are
    // allowed), a serial that is not 1 to 18 decimal digits, a signature that
    // is not Base64 of 64 bytes.
    static bool Parse(const QByteArray& bytes, TListSignature& signature, QString* error = nullptr);
    QByteArray Format() const;
};

// What the signature covers.
QByteArray SignedListMessage(quint64 serial, const QByteArray& list);

// True when `signature` was made over `list` with the private half of
// `publicKey` (32 raw bytes).
bool VerifyListSignature(const QByteArray& publicKey, const QByteArray& list, const TListSignature& signature);

// Ed25519 keys of the update signer. The private half is PKCS#8 PEM, the
// public half 32 raw bytes, written as one line of Base64.
struct TUpdateKeyPair {
    QByteArray PrivatePem;
    QByteArray PublicKey;
};
TUpdateKeyPair GenerateUpdateKey();
// Empty when the key is not an Ed25519 private key.
QByteArray PublicKeyOf(const QByteArray& privatePem);
// The signature of `list` under `serial`; empty when the key is unusable.
TListSignature SignList(const QByteArray& privatePem, quint64 serial, const QByteArray& list);

// Base64 of 32 bytes, blanks and lines beginning "#" ignored; empty when the
// text is no such key.
QByteArray ParsePublicKeyText(const QByteArray& text);
QByteArray PublicKeyText(const QByteArray& publicKey);

}  // namespace zeph
