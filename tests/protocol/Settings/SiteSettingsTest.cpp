/*
 * Checks the INI reader's parsing rules and how site settings derive their defaults from the host
 * name. The first test feeds a single text that mixes a byte-order mark, CR LF endings, comments,
 * duplicate keys and malformed lines, then reads values back through the typed readers. The site
 * tests build TSiteSettings from an INI, either directly with FromIni or through LoadSiteSettings
 * on a copied asset, whose result SiteSettings() then returns.
 */
#include "Settings/IniFile.h"
#include "SettingsFixture.h"
#include "Settings/SiteSettings.h"

using namespace zeph;

TEST(IniFile, ReadsLikeTheDesktopDoes)
{
    const TIniFile ini = TIniFile::FromText(
        u"\ufeff; comment\r\nstray=before any section\r\n[IM]\r\n Host = example.com \r\nhost=second\r\n"
        "# another comment\r\nport=5223\r\nquoted=\"  spaced  \"\r\nbad line\r\n[Transfer]\r\nwebdav=0\r\n"
        "flag=true\r\nother=maybe\r\nhex=0x10\r\n[broken\r\nkey=value\r\n"_qs);
    // Section and key lookups ignore case and surrounding blanks, and of the two "host" keys the
    // first wins ("example.com", not "second").
    EXPECT_EQ(ini.ReadString(u"im"_qs, u"HOST"_qs, QString()), u"example.com"_qs);
    EXPECT_EQ(ini.ReadInteger(u"im"_qs, u"port"_qs, 0), 5223);
    // A value that is not a number gives the default, 7.
    EXPECT_EQ(ini.ReadInteger(u"im"_qs, u"host"_qs, 7), 7);
    EXPECT_EQ(ini.ReadString(u"im"_qs, u"quoted"_qs, QString()), u"  spaced  "_qs);
    // A key written before any section belongs to none of them.
    EXPECT_EQ(ini.ReadString(u"im"_qs, u"stray"_qs, u"none"_qs), u"none"_qs);
    EXPECT_FALSE(ini.ReadBool(u"transfer"_qs, u"webdav"_qs, true));
    EXPECT_TRUE(ini.ReadBool(u"transfer"_qs, u"flag"_qs, false));
    // "maybe" is neither true nor false, so the default true stands.
    EXPECT_TRUE(ini.ReadBool(u"transfer"_qs, u"other"_qs, true));
    // "0x10" is read as hexadecimal, giving 16.
    EXPECT_EQ(ini.ReadInteger(u"transfer"_qs, u"hex"_qs, 0), 16);
    // The unclosed "[broken" header still opens the section "broken".
    EXPECT_EQ(ini.ReadString(u"broken"_qs, u"key"_qs, QString()), u"value"_qs);
    EXPECT_FALSE(ini.Has(u"im"_qs, u"missing"_qs));

    // The length 11 keeps the embedded zero byte; control bytes and a line starting with "=" must
    // not create any key.
    const TIniFile garbage = TIniFile::FromText(QString::fromLatin1(QByteArray("\x00\x01[\xff]=\x02\n=x\n", 11)));
    EXPECT_EQ(garbage.ReadString(u"im"_qs, u"host"_qs, u"d"_qs), u"d"_qs);
    // A file that cannot be read gives an empty INI, so the default applies.
    EXPECT_EQ(TIniFile::FromFile(u"/nonexistent/US.ini"_qs).ReadInteger(u"im"_qs, u"port"_qs, 5222), 5222);
}

TEST(SiteSettings, DefaultsFollowTheHost)
{
    const TSiteSettings s = TSiteSettings::FromIni(TIniFile::FromText(u"[im]\nhost=example.com\n"_qs));
    EXPECT_EQ(s.Host, u"example.com"_qs);
    EXPECT_EQ(s.Server, QString());
    // With only the host given, Server stays empty, Port falls back to 5222, and the URL fields
    // are built from the host.
    EXPECT_EQ(s.Port, 5222);
    EXPECT_EQ(s.UpdateUrl, u"https://www.example.com/quorbit/"_qs);
    EXPECT_EQ(s.WordsCount, u"about:blank"_qs);
    EXPECT_EQ(s.LeaveWords, u"about:blank"_qs);
    EXPECT_EQ(s.VisitorHistory, u"http://www.example.com/chat/VisitorHistory.aspx"_qs);
    EXPECT_EQ(s.VisitorDetail, u"http://www.example.com/chat/VisitorDetail.aspx"_qs);
    EXPECT_TRUE(s.WebDav);
    EXPECT_EQ(s.DavPort, 80);
    EXPECT_EQ(s.DavPath, u"/testfile"_qs);
    EXPECT_EQ(s.AddressBook, u"http://www.example.com/gcontact.aspx?wgid="_qs);
    EXPECT_TRUE(s.StunAudio.endsWith(u"example.com"_qs));
    EXPECT_TRUE(s.ProxyJid.endsWith(u"@example.com"_qs));
    EXPECT_TRUE(s.DavHost.contains(u"example.com"_qs));
}

using SiteSettingsFile = SettingsFixture;

TEST_F(SiteSettingsFile, ShippedDemoSettingsStayOnThisMachine)
{
    copyAsset(u"US.ini"_qs);
    LoadSiteSettings(programFile(u"US.ini"_qs));
    const TSiteSettings& s = SiteSettings();
    EXPECT_EQ(s.Host, u"localhost"_qs);
    EXPECT_EQ(s.Server, u"localhost"_qs);
    EXPECT_EQ(s.Port, 5222);
    for (const QString& url : {s.UpdateUrl, s.WordsCount, s.LeaveWords, s.VisitorHistory, s.VisitorDetail, s.DavHost,
                               s.AddressBook})
        EXPECT_TRUE(url.startsWith(u"http://localhost"_qs) || url.startsWith(u"https://localhost"_qs) ||
                    url.startsWith(u"http://127.0.0.1"_qs))
            << url;
    EXPECT_EQ(s.StunAudio, u"127.0.0.1"_qs);
    EXPECT_TRUE(s.WebDav);
    // Loading a missing file replaces the earlier settings with defaults, so Host is empty again.
    LoadSiteSettings(programFile(u"missing.ini"_qs));
    EXPECT_EQ(SiteSettings().Port, 5222);
    EXPECT_EQ(SiteSettings().Host, QString());
}
