/*
 * Tests loading and saving of connection profiles in the user's defaults.xml through
 * TPrefController: LoadProfiles fills missing fields and normalises values, CreateProfile seeds
 * new profiles, and SaveProfiles writes each field in a fixed order. writeProfiles wraps the given
 * profile elements in a full document with empty sibling sections, and savedProfiles parses
 * whatever is on disk at that point. Password handling is checked on the bytes of the file:
 * secrets are never stored as plain text or base64, yet read back unchanged.
 */
#include "Settings/JabberProfile.h"
#include "Settings/PrefController.h"
#include "SettingsFixture.h"

using namespace zeph;

namespace {

class Profiles : public SettingsFixture {
protected:
    QString userFile() const { return programFile(u"defaults.xml"_qs); }

    void writeProfiles(const QByteArray& profiles)
    {
        writeProgramFile(u"defaults.xml"_qs, "<corvane version='0.9'><prefs/><presii/><positions/><profiles>" +
                                                 profiles + "</profiles><local-bookmarks/></corvane>");
    }

    TXMLTagPtr savedProfiles() { return ParseXml(QString::fromUtf8(readFile(userFile()))); }
};

}  // namespace

TEST_F(Profiles, LoadRulesFillWhatIsMissing)
{
    // Each case holds one profile and the values LoadProfiles must produce for it, from the raw
    // XML.
    struct Case {
        QByteArray xml;
        int port;
        bool srv;
        int ssl;
        QString resource;
        QString server;
    } cases[] = {
        {"<profile name='a'><server>example.com</server></profile>", 5222, true, 0, u"Corvane"_qs, u"example.com"_qs},
        {"<profile name='b'><server>Example.COM</server><port>5223</port><ssl>true</ssl></profile>", 5223, true, 2,
         u"Corvane"_qs, u"example.com"_qs},
        {"<profile name='c'><port>5223</port><ssl>2</ssl><host>h.example</host></profile>", 5223, false, 2,
         u"Corvane"_qs, u"localhost"_qs},
        {"<profile name='d'><port>5222</port><host>h.example</host><ssl>false</ssl><resource></resource></profile>", 5222,
         false, 0, u"Corvane"_qs, u"localhost"_qs},
        {"<profile name='e'><port>6000</port><ssl>junk</ssl><resource>Desk</resource><server>bad\xee\x80\x80server</server></profile>",
         6000, false, 0, u"Desk"_qs, u"localhost"_qs},
    };
    for (const Case& c : cases) {
        writeProfiles(c.xml);
        TPrefController prefs(userFile());
        prefs.LoadProfiles();
        ASSERT_EQ(prefs.ProfileCount(), 1);
        const TJabberProfile& p = *prefs.Profiles(0);
        EXPECT_EQ(p.Port, c.port) << c.xml.constData();
        EXPECT_EQ(p.SRV, c.srv) << c.xml.constData();
        EXPECT_EQ(p.SSL, c.ssl) << c.xml.constData();
        EXPECT_EQ(p.Resource, c.resource) << c.xml.constData();
        EXPECT_EQ(p.Server, c.server) << c.xml.constData();
        // Loaded profiles get SavePasswd on, an empty password, Poll 10 and 256 poll keys,
        // whatever the case; CreateProfile instead gives Poll 1000 and SavePasswd off.
        EXPECT_TRUE(p.SavePasswd);
        EXPECT_EQ(p.Password(), QString());
        EXPECT_EQ(p.Poll, 10);
        EXPECT_EQ(p.NumPollKeys, 256);
    }
}

TEST_F(Profiles, NamesAndUserNamesArePrepared)
{
    writeProfiles("<profile><username>Alice</username></profile><profile name='x'><username>bad user</username></profile>");
    TPrefController prefs(userFile());
    prefs.LoadProfiles();
    ASSERT_EQ(prefs.ProfileCount(), 2);
    // A profile with no name attribute is called "Untitled Profile"; "Alice" is lowercased and
    // "bad user", which has a space, is emptied.
    EXPECT_EQ(prefs.Profiles(0)->Name, u"Untitled Profile"_qs);
    EXPECT_EQ(prefs.Profiles(0)->Username, u"alice"_qs);
    EXPECT_EQ(prefs.Profiles(1)->Username, QString());
    EXPECT_EQ(prefs.FindProfile(u"x"_qs), prefs.Profiles(1));
    // Unknown names and out-of-range indexes both give nullptr rather than failing.
    EXPECT_EQ(prefs.FindProfile(u"y"_qs), nullptr);
    EXPECT_EQ(prefs.Profiles(2), nullptr);
}

TEST_F(Profiles, NewProfilesAreSeededFromTheBrandingKeys)
{
    TPrefController prefs(userFile());
    // The branding key set before CreateProfile supplies the new profile's user name; the rest are
    // the built-in defaults.
    prefs.SetString(u"brand_profile_username"_qs, u"demo"_qs);
    TJabberProfile* p = prefs.CreateProfile(u"Demo"_qs);
    EXPECT_EQ(prefs.ProfileCount(), 1);
    EXPECT_EQ(p->Name, u"Demo"_qs);
    EXPECT_EQ(p->Username, u"demo"_qs);
    EXPECT_EQ(p->Server, u"localhost"_qs);
    EXPECT_EQ(p->Port, 5222);
    EXPECT_EQ(p->Priority, 1);
    EXPECT_EQ(p->Resource, u"Corvane"_qs);
    EXPECT_EQ(p->SSL, 0);
    EXPECT_EQ(p->SocksPort, 1080);
    EXPECT_EQ(p->Poll, 1000);
    EXPECT_EQ(p->NumPollKeys, 256);
    EXPECT_FALSE(p->SavePasswd);
    EXPECT_FALSE(p->SRV);
    EXPECT_FALSE(p->WinLogin);
    EXPECT_FALSE(p->Temp);
    EXPECT_FALSE(p->NewAccount);
}

TEST_F(Profiles, SaveWritesEveryFieldInOrderAndReadsBack)
{
    TPrefController prefs(userFile());
    TJabberProfile* p = prefs.CreateProfile(u"Full"_qs);
    p->Username = u"bob"_qs;
    p->Server = u"example.org"_qs;
    p->SavePasswd = true;
    // SetPassword trims the outer spaces: "  s3cret pass  " is stored as "s3cret pass".
    p->SetPassword(u"  s3cret pass  "_qs);
    p->WinLogin = true;
    p->Resource = u"Laptop"_qs;
    p->Priority = -3;
    p->ConnectionType = 1;
    p->Host = u"xmpp.example.org"_qs;
    p->Port = 5299;
    p->SRV = false;
    p->SSL = 2;
    p->SSLCert = u"/home/bob/cert.pem"_qs;
    p->SocksType = 3;
    p->SocksHost = u"socks.example"_qs;
    p->SocksPort = 1081;
    p->SocksAuth = true;
    p->SocksUsername = u"sockuser"_qs;
    p->SocksPassword = u"sockpass"_qs;
    p->URL = u"https://example.org/poll"_qs;
    p->Poll = 2000;
    p->NumPollKeys = 64;
    p->Avatar = u"aGVsbG8="_qs;
    p->AvatarHash = u"abc"_qs;
    p->AvatarMime = u"image/png"_qs;
    EXPECT_EQ(p->Password(), u"s3cret pass"_qs);
    prefs.SaveProfiles();

    const auto root = savedProfiles();
    const TXMLTag* saved = root->SelectFirst(u"/corvane/profiles/profile"_qs);
    ASSERT_NE(saved, nullptr);
    QStringList order;
    for (const TXMLTag* c : saved->ChildElements())
        order << c->Name;
    // The saved children must come in exactly this order; fields left unset, such as
    // allow_plain_auth and accepted_cert, still get elements.
    EXPECT_EQ(order.join(u' '),
              u"username server save_passwd winlogin password resource priority connection_type host port srv ssl "
              "socks_type socks_host socks_port socks_auth socks_username socks_password ssl_cert url poll "
              "num_poll_keys allow_plain_auth accepted_cert avatar"_qs);
    EXPECT_EQ(saved->ChildText(u"save_passwd"_qs), u"true"_qs);
    EXPECT_EQ(saved->ChildText(u"ssl"_qs), u"2"_qs);
    EXPECT_EQ(saved->ChildText(u"priority"_qs), u"-3"_qs);

    const QByteArray bytes = readFile(userFile());
    // Neither secret may appear in the file as plain text or as base64, yet both are read back
    // below.
    for (const char* secret : {"s3cret pass", "sockpass"}) {
        EXPECT_FALSE(bytes.contains(secret)) << secret;
        EXPECT_FALSE(bytes.contains(QByteArray(secret).toBase64())) << secret;
    }

    TPrefController again(userFile());
    again.LoadProfiles();
    ASSERT_EQ(again.ProfileCount(), 1);
    const TJabberProfile& q = *again.Profiles(0);
    EXPECT_EQ(q.Username, u"bob"_qs);
    EXPECT_EQ(q.Password(), u"s3cret pass"_qs);
    EXPECT_EQ(q.SocksPassword, u"sockpass"_qs);
    EXPECT_EQ(q.Priority, -3);
    EXPECT_EQ(q.ConnectionType, 1);
    EXPECT_EQ(q.Host, u"xmpp.example.org"_qs);
    EXPECT_EQ(q.Port, 5299);
    EXPECT_FALSE(q.SRV);
    EXPECT_EQ(q.SSL, 2);
    EXPECT_EQ(q.SSLCert, u"/home/bob/cert.pem"_qs);
    EXPECT_EQ(q.SocksType, 3);
    EXPECT_EQ(q.SocksHost, u"socks.example"_qs);
    EXPECT_EQ(q.SocksPort, 1081);
    EXPECT_TRUE(q.SocksAuth);
    EXPECT_EQ(q.SocksUsername, u"sockuser"_qs);
    EXPECT_EQ(q.URL, u"https://example.org/poll"_qs);
    EXPECT_EQ(q.Poll, 2000);
    EXPECT_EQ(q.NumPollKeys, 64);
    EXPECT_TRUE(q.WinLogin);
    EXPECT_EQ(q.Avatar, u"aGVsbG8="_qs);
    EXPECT_EQ(q.AvatarHash, u"abc"_qs);
    EXPECT_EQ(q.AvatarMime, u"image/png"_qs);
}

TEST_F(Profiles, PasswordOnlyWhenSavedAndTemporaryProfilesDropOut)
{
    TPrefController prefs(userFile());
    // Three profiles all get a password; "temp" is then marked temporary, so SaveProfiles leaves
    // it out of the file.
    for (const char* name : {"first", "temp", "third"})
        prefs.CreateProfile(QString::fromLatin1(name))->SetPassword(u"pw"_qs);
    prefs.FindProfile(u"temp"_qs)->Temp = true;
    prefs.FindProfile(u"first"_qs)->SavePasswd = false;
    prefs.FindProfile(u"third"_qs)->SavePasswd = true;
    prefs.SaveProfiles();

    const auto root = savedProfiles();
    QStringList names;
    for (const TXMLTag* p : root->Select(u"/corvane/profiles/profile"_qs))
        names << p->GetAttribute(u"name");
    EXPECT_EQ(names, (QStringList{u"first"_qs, u"third"_qs}));
    const TXMLTag* first = root->SelectFirst(u"/corvane/profiles/profile[@name=\"first\"]"_qs);
    // With SavePasswd off the password element is still written, but empty; third's is written
    // non-empty.
    ASSERT_TRUE(first->HasChild(u"password"_qs));
    EXPECT_EQ(first->ChildText(u"password"_qs), QString());
    EXPECT_TRUE(readFile(userFile()).contains("<password></password>"));
    EXPECT_FALSE(root->SelectText(u"/corvane/profiles/profile[@name=\"third\"]/password"_qs).isEmpty());
}

TEST_F(Profiles, OldPasswordFormsLoadAndAreWrittenBackProtected)
{
    // The first profile holds its password in the old base64 form marked encoded='yes'; the second
    // holds both passwords as plain text.
    writeProfiles("<profile name='b64'><password encoded='yes'>" + QByteArray("old secret").toBase64() +
                  "</password></profile><profile name='plain'><password>plain secret</password>"
                  "<socks_password>socks secret</socks_password></profile>");
    TPrefController prefs(userFile());
    prefs.LoadProfiles();
    EXPECT_EQ(prefs.FindProfile(u"b64"_qs)->Password(), u"old secret"_qs);
    EXPECT_EQ(prefs.FindProfile(u"plain"_qs)->Password(), u"plain secret"_qs);
    EXPECT_EQ(prefs.FindProfile(u"plain"_qs)->SocksPassword, u"socks secret"_qs);
    // No save call comes between load and this read, so LoadProfiles itself has already rewritten
    // the file without the old readable forms.
    const QByteArray bytes = readFile(userFile());
    for (const char* secret : {"old secret", "plain secret", "socks secret"}) {
        EXPECT_FALSE(bytes.contains(secret)) << secret;
        EXPECT_FALSE(bytes.contains(QByteArray(secret).toBase64())) << secret;
    }
    TPrefController again(userFile());
    again.LoadProfiles();
    EXPECT_EQ(again.FindProfile(u"b64"_qs)->Password(), u"old secret"_qs);
}
