// Signatures over update lists: the file format, what verifies and what
// does not, and agreement with OpenSSL's own Ed25519 tools.
#include "ListSignature.h"
#include "ServerProcess.h"
#include "UpdateFixture.h"

#include <gtest/gtest.h>

using namespace zeph;
using namespace zephtest;

namespace {

const QByteArray kList = "zeph|0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";

TEST(ListSignature, FileFormat)
{
    TSigner signer;
    const TListSignature sig = SignList(signer.Key.PrivatePem, 42, kList);
    ASSERT_EQ(sig.Signature.size(), 64);
    const QByteArray text = sig.Format();
    EXPECT_TRUE(text.startsWith("42\n"));
    EXPECT_TRUE(text.endsWith("==\n"));

    TListSignature parsed;
    QString error;
    for (const QByteArray& form : {text, text.chopped(1), QByteArray(text).replace("\n", "\r\n")}) {
        ASSERT_TRUE(TListSignature::Parse(form, parsed, &error)) << error.toStdString();
        EXPECT_EQ(parsed.Serial, 42u);
        EXPECT_EQ(parsed.Signature, sig.Signature);
    }

    const QByteArray b64 = sig.Signature.toBase64();
    const QByteArray refused[] = {
        "",
        "42\n",
        b64 + "\n",
        "42\n" + b64 + "\nextra\n",
        "-42\n" + b64 + "\n",
        "+42\n" + b64 + "\n",
        "4 2\n" + b64 + "\n",
        "1234567890123456789\n" + b64 + "\n",           // 19 digits
        "42\n" + b64.left(84) + "\n",                     // 63 bytes
        "42\n" + b64 + "AAAA\n",                          // 67 bytes
        "42\n" + QByteArray(b64).replace(10, 1, "*") + "\n",
        "42\n" + b64 + " \n",
        "42\n\n" + b64 + "\n",
    };
    for (const QByteArray& bad : refused)
        EXPECT_FALSE(TListSignature::Parse(bad, parsed, &error)) << bad.toStdString();
    EXPECT_FALSE(TListSignature::Parse(QByteArray(5000, '1'), parsed));
}

TEST(ListSignature, VerifiesOnlyTheSignedListSerialAndKey)
{
    TSigner signer;
    TSigner other;
    const TListSignature good = SignList(signer.Key.PrivatePem, 7, kList);
    EXPECT_TRUE(VerifyListSignature(signer.Key.PublicKey, kList, good));

    QByteArray changed = kList;
    changed[10] = changed[10] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(VerifyListSignature(signer.Key.PublicKey, changed, good)) << "a byte of the list changed";
    EXPECT_FALSE(VerifyListSignature(signer.Key.PublicKey, kList + "x|" + QByteArray(64, 'a') + "\n", good));
    EXPECT_FALSE(VerifyListSignature(other.Key.PublicKey, kList, good)) << "another key";
    TListSignature otherSerial = good;
    otherSerial.Serial = 8;
    EXPECT_FALSE(VerifyListSignature(signer.Key.PublicKey, kList, otherSerial)) << "the serial is signed too";
    TListSignature flipped = good;
    flipped.Signature[5] = char(flipped.Signature[5] ^ 1);
    EXPECT_FALSE(VerifyListSignature(signer.Key.PublicKey, kList, flipped));
    EXPECT_FALSE(VerifyListSignature(QByteArray(), kList, good));
    EXPECT_FALSE(VerifyListSignature(signer.Key.PublicKey.left(31), kList, good));
}

TEST(ListSignature, KeysAndTheirTextForm)
{
    TSigner signer;
    EXPECT_EQ(PublicKeyOf(signer.Key.PrivatePem), signer.Key.PublicKey);
    EXPECT_TRUE(signer.Key.PrivatePem.startsWith("-----BEGIN PRIVATE KEY-----"));
    const QByteArray text = PublicKeyText(signer.Key.PublicKey);
    EXPECT_EQ(ParsePublicKeyText(text), signer.Key.PublicKey);
    EXPECT_EQ(ParsePublicKeyText("# comment\n  " + text + "\n"), signer.Key.PublicKey);
    EXPECT_TRUE(ParsePublicKeyText(text.left(20)).isEmpty());
    EXPECT_TRUE(ParsePublicKeyText("").isEmpty());
    EXPECT_TRUE(ParsePublicKeyText(signer.Key.PrivatePem).isEmpty());
    EXPECT_TRUE(PublicKeyOf("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").isEmpty());
    EXPECT_TRUE(SignList("not a key", 1, kList).Signature.isEmpty());
}

TEST(ListSignature, AgreesWithTheOpenSslCommandLine)
{
    QTemporaryDir dir;
    const auto file = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };
    QString out;
    ASSERT_TRUE(RunTool(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                                    QStringLiteral("ed25519"), QStringLiteral("-out"), file("key.pem")},
                        &out)) << out.toStdString();
    ASSERT_TRUE(WriteAll(file("message"), SignedListMessage(9, kList)));
    ASSERT_TRUE(RunTool(QStringLiteral("openssl"),
                        {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"), QStringLiteral("-inkey"),
                         file("key.pem"), QStringLiteral("-in"), file("message"), QStringLiteral("-out"), file("sig")},
                        &out)) << out.toStdString();
    ASSERT_TRUE(RunTool(QStringLiteral("openssl"), {QStringLiteral("pkey"), QStringLiteral("-in"), file("key.pem"),
                                                    QStringLiteral("-pubout"), QStringLiteral("-outform"),
                                                    QStringLiteral("DER"), QStringLiteral("-out"), file("pub.der")},
                        &out)) << out.toStdString();
    const QByteArray publicKey = ReadAll(file("pub.der")).right(32);
    TListSignature sig;
    sig.Serial = 9;
    sig.Signature = ReadAll(file("sig"));
    EXPECT_TRUE(VerifyListSignature(publicKey, kList, sig));
    EXPECT_EQ(PublicKeyOf(ReadAll(file("key.pem"))), publicKey);
    const TListSignature ours = SignList(ReadAll(file("key.pem")), 9, kList);
    EXPECT_EQ(ours.Signature, sig.Signature) << "Ed25519 signatures are deterministic";

    // The same key signing the serial and the list without the fixed prefix
    // (a signature made for some other purpose) is no list signature.
    ASSERT_TRUE(WriteAll(file("bare"), "9\n" + kList));
    ASSERT_TRUE(RunTool(QStringLiteral("openssl"),
                        {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"), QStringLiteral("-inkey"),
                         file("key.pem"), QStringLiteral("-in"), file("bare"), QStringLiteral("-out"), file("bare.sig")},
                        &out)) << out.toStdString();
    sig.Signature = ReadAll(file("bare.sig"));
    EXPECT_FALSE(VerifyListSignature(publicKey, kList, sig));
}

}  // namespace
