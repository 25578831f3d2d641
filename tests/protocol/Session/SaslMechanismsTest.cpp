/*
 * Checks the SASL helpers with no network. It covers DIGEST-MD5 digests and response text against
 * a known worked example, the parsing of digest challenges, and SCRAM client messages and
 * server-proof checks for SHA-1 and SHA-256 with fixed nonces. It also covers the refusal of
 * unusable SCRAM server messages, PLAIN encoding with SaslPrep, and the masking of credentials in
 * raw stream text. Each test builds its own inputs and shares no state, so the tests run in any
 * order.
 */
#include "Session/SaslMechanisms.h"
#include "Session/Session.h"
#include "TestXml.h"

using namespace zeph;

TEST(SaslMechanisms, DigestMD5MatchesThePublishedExample)
{
    TDigestMD5Input in;
    in.User = "chris";
    in.Realm = "elwood.innosoft.com";
    in.Password = "secret";
    in.Nonce = "OA6MG9tEQGm2hh";
    in.CNonce = "OA6MHXh6VqTrRk";
    in.DigestUri = "imap/elwood.innosoft.com";
    // A nonce count of 1 appears in the response text as the eight hex digits "00000001".
    in.NonceCount = 1;
    EXPECT_EQ(DigestMD5ResponseValue(in), QByteArray("d388dad90d4bbd760a152321f2143af7"));
    EXPECT_EQ(DigestMD5RspAuth(in), QByteArray("ea40f60335c427b5527b84dbabcdfffd"));
    // The field order is fixed: username, realm, nonce, cnonce, nc, qop, digest-uri, charset,
    // response. Names and the realm, nonce, cnonce and digest-uri values are quoted; nc, qop,
    // charset and the response digest are bare.
    EXPECT_EQ(DigestMD5ResponseText(in),
              QByteArray("username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
                         "cnonce=\"OA6MHXh6VqTrRk\",nc=00000001,qop=auth,digest-uri=\"imap/elwood.innosoft.com\","
                         "charset=utf-8,response=d388dad90d4bbd760a152321f2143af7"));
    // The count is written in zero-padded hex, so 2 gives "00000002".
    in.NonceCount = 2;
    EXPECT_TRUE(DigestMD5ResponseText(in).contains(",nc=00000002,"));
    // Without a realm the response carries an empty quoted one.
    in.Realm.clear();
    EXPECT_TRUE(DigestMD5ResponseText(in).contains("realm=\"\","));
}

TEST(SaslMechanisms, DigestChallengesParse)
{
    // Quoted values may hold commas ("abc,def"), and keys match without regard to case ("NONCE").
    // Unquoted values end at the next comma, and a missing key or empty text gives an empty value.
    struct Case {
        QByteArray text;
        QByteArray realm, nonce, qop;
    } cases[] = {
        {"realm=\"example.com\",nonce=\"abc,def\",qop=\"auth\",charset=utf-8,algorithm=md5-sess", "example.com",
         "abc,def", "auth"},
        // The nonce as the last pair, without a trailing comma.
        {"qop=\"auth\",NONCE=\"last\"", "", "last", "auth"},
        {"nonce=unquoted,realm=r", "r", "unquoted", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        const TDigestPairs pairs = ParseDigestChallenge(c.text);
        EXPECT_EQ(DigestValue(pairs, "realm"), c.realm) << c.text.constData();
        EXPECT_EQ(DigestValue(pairs, "nonce"), c.nonce) << c.text.constData();
        EXPECT_EQ(DigestValue(pairs, "qop"), c.qop) << c.text.constData();
    }
}

TEST(SaslMechanisms, ScramMatchesThePublishedExamples)
{
    struct Case {
        QCryptographicHash::Algorithm algorithm;
        QByteArray nonce, serverFirst, clientFinal, serverFinal;
    } cases[] = {
        {QCryptographicHash::Sha1, "fyko+d2lbbFgONRv9qkxdawL",
         "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
         "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
         "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
        {QCryptographicHash::Sha256, "rOprNGfwEbeRWgbNEkqO",
         "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
         "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
         "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
    };
    for (const Case& c : cases) {
        // The nonce is passed in, so the client-first and client-final messages are fixed and
        // match the example.
        TScramClient scram(c.algorithm, u"user"_qs, u"pencil"_qs, c.nonce);
        // The client-first message is the "n,," header, with no channel binding or authzid,
        // followed by the bare "n=user,r=" part.
        EXPECT_EQ(scram.ClientFirst(), "n,,n=user,r=" + c.nonce);
        // Before ClientFinal has processed a server-first message there is no signature to compare
        // against, so any server-final is refused.
        EXPECT_FALSE(scram.VerifyServerFinal(c.serverFinal));  // nothing computed yet
        // Returns nothing when the server-first message is unusable; here it yields the final
        // message with the proof.
        const auto final = scram.ClientFinal(c.serverFirst);
        ASSERT_TRUE(final.has_value());
        EXPECT_EQ(*final, c.clientFinal);
        EXPECT_TRUE(scram.VerifyServerFinal(c.serverFinal));
        // Only the signature computed from this exchange passes; a wrong one or an "e=" error
        // reply is refused.
        EXPECT_FALSE(scram.VerifyServerFinal("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA="));
        EXPECT_FALSE(scram.VerifyServerFinal("e=invalid-proof"));
    }
}

TEST(SaslMechanisms, ScramRefusesUnusableServerMessages)
{
    // The client nonce is "abc". The first reply changes it, the second echoes it with nothing
    // added, and the third has no salt. The next three give an iteration count that is not a
    // number, or is 1000001 or 2147483647, while 4096 above is accepted. The last reply is not in
    // key-value form.
    for (const QByteArray& serverFirst : {QByteArray("r=othernonce,s=QSXCR+Q6sek8bf92,i=4096"),
                                         QByteArray("r=abc,s=QSXCR+Q6sek8bf92,i=4096"),
                                         QByteArray("r=abcdef,s=,i=4096"), QByteArray("r=abcdef,s=QSXC,i=zero"),
                                         QByteArray("r=abcdef,s=QSXC,i=1000001"),
                                         QByteArray("r=abcdef,s=QSXC,i=2147483647"), QByteArray("garbage")}) {
        TScramClient scram(QCryptographicHash::Sha1, u"user"_qs, u"pencil"_qs, "abc");
        EXPECT_FALSE(scram.ClientFinal(serverFirst).has_value()) << serverFirst.constData();
    }
    // Names with "=" and "," are escaped.
    TScramClient odd(QCryptographicHash::Sha1, u"a=b,c"_qs, u"x"_qs, "n");
    // In the user name, "=" becomes "=3D" and "," becomes "=2C".
    EXPECT_EQ(odd.ClientFirst(), QByteArray("n,,n=a=3Db=2Cc,r=n"));
}

TEST(SaslMechanisms, PlainAndSaslPrep)
{
    // The authzid, user and password are joined by NUL bytes, with the password in UTF-8: 13 + 1 +
    // 1 + 1 + 5 = 21 bytes, the "ä" taking two.
    EXPECT_EQ(PlainMessage(u"u@example.com"_qs, u"u"_qs, u"p\u00e4ss"_qs), QByteArray("u@example.com\0u\0p\xc3\xa4ss", 21));
    // The soft hyphen maps to nothing, the single Roman-numeral character folds to the letters
    // "IX", and a control character makes the whole string refused.
    EXPECT_EQ(SaslPrep(u"I\u00ADX"_qs), std::optional<QString>(u"IX"_qs));
    EXPECT_EQ(SaslPrep(u"\u2168"_qs), std::optional<QString>(u"IX"_qs));
    EXPECT_FALSE(SaslPrep(u"a\u0007"_qs).has_value());
}

// The text content of auth, response, password, digest and hash elements becomes "***". An empty
// auth, and words such as "password" inside a message body, are left as they were.
TEST(SaslMechanisms, RawDataHidesAuthenticationPayloads)
{
    struct Case {
        QString text, masked;
    } cases[] = {
        {u"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AHUAcA==</auth>"_qs,
         u"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>***</auth>"_qs},
        {u"<response xmlns=\"x\">Yz1iaXdz</response><presence/>"_qs, u"<response xmlns=\"x\">***</response><presence/>"_qs},
        {u"<iq><query xmlns='jabber:iq:auth'><username>u</username><password>secret</password></query></iq>"_qs,
         u"<iq><query xmlns='jabber:iq:auth'><username>u</username><password>***</password></query></iq>"_qs},
        {u"<digest>0123abc</digest><hash>ffee</hash>"_qs, u"<digest>***</digest><hash>***</hash>"_qs},
        {u"<auth mechanism='DIGEST-MD5'/>"_qs, u"<auth mechanism='DIGEST-MD5'/>"_qs},
        {u"<message><body>my password is x</body></message>"_qs, u"<message><body>my password is x</body></message>"_qs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MaskSecrets(c.text), c.masked) << c.text;
}
