/*
 * Tests TPrefController, which answers each preference from three layers: built-in defaults, a
 * shared branding file and the user's file named in the constructor. A lock state on a lower layer
 * hides the values above it. The Prefs fixture writes branding.xml and reloads the shared layers
 * before a controller is built, and its recorder collects the events the controller raises through
 * SetSession. The tests expect each Set call to save the user file at once unless it is wrapped in
 * BeginUpdate and EndUpdate, then parse the written XML to check the format, the conversion of old
 * brand files, presence lists, copies of damaged files and that password values never appear
 * readable on disk. The proxy tests cover the text forms ParseProxyServer accepts and how
 * http_proxy_approach chooses between the environment, an explicit host and no proxy.
 */
#include "Settings/PrefController.h"
#include "SettingsFixture.h"
#include "XML/TextHelpers.h"
#include "XML/XMLTagParser.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace zeph;

namespace {

class Prefs : public SettingsFixture {
protected:
    // The path that every controller below uses unless a test needs a file of its own.
    QString userFile() const { return programFile(u"defaults.xml"_qs); }

    // A branding file in the current format with the given prefs children.
    void writeBranding(const QByteArray& prefs)
    {
        // Wraps the given children in the current root element and version, the same form
        // NewFileIsWrittenInTheCurrentFormat expects the controller to write.
        writeProgramFile(u"branding.xml"_qs, "<corvane version='0.9'><prefs>" + prefs + "</prefs></corvane>");
        // The shared layers are reloaded through the class, so controllers built after this call
        // see the new branding.
        TPrefController::ReloadSharedLayers();
    }

    // Event paths in the order the controller raised them.
    QStringList events;
    TEventRaiser recorder()
    {
        // Records only the event path; the tag argument is ignored.
        return [this](const QString& e, TXMLTag*) { events << e; };
    }
};

}  // namespace

TEST_F(Prefs, ShippedDefaultsCarryTheKeyTable)
{
    // Only the built-in layer has values here, so each row is a shipped default exactly as
    // GetString returns it. Colours stay as $-prefixed hex text, and flags keep their stored form,
    // some 0/1 and some true/false.
    TPrefController prefs(userFile());
    const char* table[][2] = {
        {"auto_away", "1"}, {"auto_updates", "1"}, {"autologin", "0"}, {"away_time", "5"},
        {"brand_caption", "Corvane"}, {"browse_view", "0"}, {"chat_memory", "60"}, {"color_bg", "$ffffff"},
        {"color_me", "$ff0000"}, {"color_other", "$0000ff"}, {"debug", "0"}, {"edge_snap", "15"},
        {"emoticons", "1"}, {"event_width", "315"}, {"expanded", "0"}, {"fade_limit", "100"},
        {"font_bold", "0"}, {"font_color", "0"}, {"font_italic", "0"}, {"font_name", "Arial"},
        {"font_size", "10"}, {"font_underline", "0"}, {"http_proxy_approach", "0"}, {"http_proxy_auth", "false"},
        {"http_proxy_port", "8080"}, {"inline_status", "0"}, {"notify_chatactivity", "4"},
        {"notify_invite", "1"}, {"notify_keyword", "1"}, {"notify_newchat", "1"}, {"notify_normalmsg", "1"},
        {"notify_online", "1"}, {"notify_oob", "1"}, {"notify_roomactivity", "1"}, {"notify_s10n", "1"},
        {"notify_sounds", "1"}, {"presence_message_listen", "1"}, {"presence_message_send", "1"},
        {"profile_active", "0"}, {"roster_bg", "$80000005"}, {"roster_chat", "2"}, {"roster_default", "Friends"},
        {"roster_messenger", "1"}, {"roster_offline_group", "0"}, {"roster_only_online", "0"},
        {"roster_show_pending", "1"}, {"roster_show_unsub", "0"}, {"roster_transport_grp", "Transports"},
        {"roster_unicode", "true"}, {"s10n_auto_accept", "0"}, {"single_instance", "1"}, {"snap_on", "1"},
        {"timestamp", "1"}, {"timestamp_format", "H:MM AM/PM"}, {"toast_duration", "5"}, {"toolbar", "1"},
        {"warn_closebusy", "1"}, {"xa_time", "30"}, {"xfer_port", "5280"},
        {"brand_profile_conn_type", "0"}, {"brand_profile_http_poll", "1000"},
        {"brand_profile_num_poll_keys", "256"}, {"brand_profile_port", "5222"}, {"brand_profile_priority", "1"},
        {"brand_profile_resource", "Corvane"}, {"brand_profile_server", "localhost"},
        {"brand_profile_socks_auth", "false"}, {"brand_profile_socks_port", "1080"},
        {"brand_profile_socks_type", "0"}, {"brand_profile_ssl", "false"},
    };
    for (const auto& row : table)
        EXPECT_EQ(prefs.GetString(QString::fromLatin1(row[0])), QString::fromLatin1(row[1])) << row[0];
    // Keys without a built-in value read as empty, 0 or false.
    for (const char* key : {"brand_ad", "brand_icon", "http_proxy_host", "brand_profile_username", "aa_reduce_pri",
                            "brand_profile_save_password", "brand_profile_srv"})
        EXPECT_EQ(prefs.GetString(QString::fromLatin1(key)), QString()) << key;
    // A key with no value in any layer reads as false from GetBool.
    EXPECT_FALSE(prefs.GetBool(u"brand_profile_save_password"_qs));

    QStringList items;
    // The same items list is reused for every call, so each call must replace its contents: the
    // next list reports 2 items, not 5.
    prefs.GetStringList(u"brand_profile_resource_list"_qs, items);
    EXPECT_EQ(items, (QStringList{u"Home"_qs, u"Work"_qs, u"Corvane"_qs}));
    prefs.GetStringList(u"brand_profile_server_list"_qs, items);
    EXPECT_EQ(items.size(), 2);
    prefs.GetStringList(u"brand_help_menu_list"_qs, items);
    EXPECT_EQ(items.size(), 6);
    prefs.GetStringList(u"brand_help_url_list"_qs, items);
    EXPECT_EQ(items.size(), 6);
}

TEST_F(Prefs, LayersOverrideInOrderAndLocksHold)
{
    // Branding gives plain values to roster_default, chat_memory and away_time. It locks xa_time
    // with state inv and font_name with state ro.
    writeBranding("<roster_default value='Branded'/><chat_memory value='30'/><xa_time value='45' state='inv'/>"
                  "<font_name value='Branded Sans' state='ro'/><away_time value='7'/>");
    TPrefController prefs(userFile());
    // Built-in, branding, user.
    EXPECT_EQ(prefs.GetString(u"toolbar"_qs), u"1"_qs);
    // The branding value covers the built-in one, and the user's value set next covers both.
    EXPECT_EQ(prefs.GetString(u"roster_default"_qs), u"Branded"_qs);
    prefs.SetString(u"roster_default"_qs, u"Mine"_qs);
    EXPECT_EQ(prefs.GetString(u"roster_default"_qs), u"Mine"_qs);
    // An empty value removes the user's key and the lower layers show through.
    prefs.SetString(u"roster_default"_qs, QString());
    EXPECT_EQ(prefs.GetString(u"roster_default"_qs), u"Branded"_qs);
    // UserLayer shows the user file's own content apart from the merged view, so the removal
    // itself can be checked.
    EXPECT_FALSE(prefs.UserLayer().HasKey(u"roster_default"_qs));
    // A locked branding key ignores the user's value.
    prefs.SetString(u"xa_time"_qs, u"99"_qs);
    prefs.SetString(u"font_name"_qs, u"Mine"_qs);
    // Both lock states keep the branding value: 45 rather than the user's 99, and the branded font
    // name rather than Mine.
    EXPECT_EQ(prefs.GetInt(u"xa_time"_qs), 45);
    EXPECT_EQ(prefs.GetString(u"font_name"_qs), u"Branded Sans"_qs);
    EXPECT_EQ(prefs.GetInt(u"away_time"_qs), 7);
    // A key with no value in any layer reads as 0 from GetInt.
    EXPECT_EQ(prefs.GetInt(u"not_a_number_key"_qs), 0);
}

TEST_F(Prefs, ABuiltInLockIgnoresBrandingAndUser)
{
    // The shipped defaults lock nothing; lock a key in the loaded layer.
    writeBranding("<toolbar value='0'/>");
    TPrefController prefs(userFile());
    // toolbar is 1 built in, 0 in branding and 5 for the user. With no lock, the user's value
    // wins.
    prefs.SetString(u"toolbar"_qs, u"5"_qs);
    EXPECT_EQ(prefs.GetString(u"toolbar"_qs), u"5"_qs);
    // The built-in layer is reached through the class, and each attribute change shows in prefs at
    // once, so lookups read the tag's state each time rather than a cached result.
    auto* key = TPrefController::BuiltinLayer().Prefs()->FirstChild(u"toolbar"_qs);
    ASSERT_NE(key, nullptr);
    key->SetAttribute(u"state"_qs, u"ro"_qs);
    EXPECT_EQ(prefs.GetString(u"toolbar"_qs), u"1"_qs);
    key->SetAttribute(u"state"_qs, u"inv"_qs);
    EXPECT_EQ(prefs.GetString(u"toolbar"_qs), u"1"_qs);
    // rw is no lock, so the user's 5 shows again.
    key->SetAttribute(u"state"_qs, u"rw"_qs);
    EXPECT_EQ(prefs.GetString(u"toolbar"_qs), u"5"_qs);
}

TEST_F(Prefs, ComputedDefaultsWhenEveryLayerIsEmpty)
{
    TPrefController prefs(userFile());
    // The computed folders sit under the documents folder. WithSlash lets the expected paths be
    // built by appending a name.
    const QString docs = WithSlash(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // With no value in any layer, these keys get a computed value instead of reading as empty.
    EXPECT_EQ(prefs.GetString(u"away_status"_qs), u"Away as a result of idle."_qs);
    EXPECT_EQ(prefs.GetString(u"xa_status"_qs), u"XA as a result of idle."_qs);
    EXPECT_EQ(prefs.GetString(u"log_path"_qs), docs + u"Corvane-Logs"_qs);
    EXPECT_EQ(prefs.GetString(u"xfer_path"_qs), docs + u"Corvane-Downloads"_qs);
    // spool_path is built from GetAppDataFolder, and the next check expects that folder to contain
    // a folder named after the application.
    EXPECT_EQ(prefs.GetString(u"spool_path"_qs), GetAppDataFolder() + u"spool.xml"_qs);
    EXPECT_TRUE(prefs.GetString(u"spool_path"_qs).contains(u"/Corvane/"_qs));

    // The provider is consulted at lookup time, so installing it after prefs was built still
    // changes the three roster_font values. It supplies name, size and colour in that order.
    TPrefController::SetDesktopFontProvider([] { return TDesktopFont{u"Noto Sans"_qs, 9, 255}; });
    EXPECT_EQ(prefs.GetString(u"roster_font_name"_qs), u"Noto Sans"_qs);
    EXPECT_EQ(prefs.GetInt(u"roster_font_size"_qs), 9);
    EXPECT_EQ(prefs.GetInt(u"roster_font_color"_qs), 255);
    // The provider is set on the class, so clearing it keeps later tests on the default behaviour.
    TPrefController::SetDesktopFontProvider(nullptr);
    // A stored user value takes the place of the computed one.
    prefs.SetString(u"away_status"_qs, u"Out"_qs);
    EXPECT_EQ(prefs.GetString(u"away_status"_qs), u"Out"_qs);
}

TEST_F(Prefs, NewFileIsWrittenInTheCurrentFormat)
{
    {
        TPrefController prefs(userFile());
        // The value mixes CJK characters with &, < and >, so it reads back equal only if the file
        // is both UTF-8 and properly escaped.
        prefs.SetString(u"locale"_qs, u"\u4e2d\u6587 & <x>"_qs);
    }
    const QByteArray bytes = readFile(userFile());
    EXPECT_TRUE(bytes.endsWith("\r\n"));
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    auto root = ParseXml(QString::fromUtf8(bytes));
    EXPECT_EQ(root->Name, u"corvane"_qs);
    EXPECT_EQ(root->GetAttribute(u"version"), u"0.9"_qs);
    QStringList sections;
    for (TXMLTag* s : root->ChildElements())
        sections << s->Name;
    // All five sections are written, in this order, even though only one pref was set.
    EXPECT_EQ(sections, (QStringList{u"prefs"_qs, u"presii"_qs, u"positions"_qs, u"profiles"_qs, u"local-bookmarks"_qs}));
    EXPECT_EQ(root->SelectText(u"/corvane/prefs/locale@value"_qs), u"\u4e2d\u6587 & <x>"_qs);
    // Default presences come only with the conversion of an old file.
    EXPECT_EQ(root->FirstChild(u"presii"_qs)->ChildElements().Count(), 0);

    // A second controller on the same file reads the value back, completing the round trip through
    // escaping.
    TPrefController again(userFile());
    EXPECT_EQ(again.GetString(u"locale"_qs), u"\u4e2d\u6587 & <x>"_qs);
}

TEST_F(Prefs, OldFormatFileIsConvertedOnce)
{
    // An old-format file: a brand root, each key as an element with text content, a list as s
    // children, an empty element, and presences and profiles placed directly under the root.
    writeProgramFile(u"defaults.xml"_qs,
                     "<brand><locale>zh</locale><blockers><s>a@b</s><s>c@d</s></blockers><empty/>"
                     "<presence name='Custom'><show>dnd</show><status>Busy!</status></presence>"
                     "<profile name='Old'><server>example.com</server></profile></brand>");
    {
        TPrefController prefs(userFile());
        // The element's text becomes the key's value after conversion.
        EXPECT_EQ(prefs.GetString(u"locale"_qs), u"zh"_qs);
        QStringList blockers;
        prefs.GetStringList(u"blockers"_qs, blockers);
        EXPECT_EQ(blockers, (QStringList{u"a@b"_qs, u"c@d"_qs}));
        // No "custom_pres" in the old file: the defaults replace its presences.
        const auto presences = prefs.UserLayer().GetPresences();
        // 14 is the length of the default list checked row by row in DefaultPresencesInTheirOrder.
        ASSERT_EQ(presences.size(), 14u);
        EXPECT_EQ(presences[0].Title, u"Available"_qs);
        // Profiles are read by an explicit LoadProfiles call before they are counted.
        prefs.LoadProfiles();
        ASSERT_EQ(prefs.ProfileCount(), 1);
        EXPECT_EQ(prefs.Profiles(0)->Server, u"example.com"_qs);
    }
    // The converted file was written in the new format. The values moved under prefs as value
    // attributes, and the old top-level locale and empty elements are gone.
    auto root = ParseXml(QString::fromUtf8(readFile(userFile())));
    EXPECT_EQ(root->Name, u"corvane"_qs);
    EXPECT_EQ(root->SelectText(u"/corvane/prefs/locale@value"_qs), u"zh"_qs);
    EXPECT_EQ(root->Select(u"/corvane/prefs/blockers/s"_qs).Count(), 2);
    EXPECT_EQ(root->FirstChild(u"locale"_qs), nullptr);
    EXPECT_EQ(root->FirstChild(u"empty"_qs), nullptr);

    // With "custom_pres" the file's own presences stay.
    writeProgramFile(u"old2.xml"_qs,
                     "<brand><custom_pres/><presence name='Custom'><show>dnd</show></presence></brand>");
    // Built on a file with another name, so conversion does not depend on the default file name.
    TPrefController kept(programFile(u"old2.xml"_qs));
    const auto presences = kept.UserLayer().GetPresences();
    ASSERT_EQ(presences.size(), 1u);
    EXPECT_EQ(presences[0].Title, u"Custom"_qs);
    EXPECT_EQ(presences[0].Show, u"dnd"_qs);
}

TEST_F(Prefs, DefaultPresencesInTheirOrder)
{
    TPrefController prefs(userFile());
    // The user's own presence is set first to show that SetupDefaultPresences replaces the whole
    // list rather than adding to it: Mine is not among the 14 results.
    prefs.UserLayer().SetPresence(TJabberCustomPres{u"Mine"_qs, u"Mine"_qs, QString(), 0, QString()});
    prefs.SetupDefaultPresences();
    const auto presences = prefs.UserLayer().GetPresences();
    // Each row is title, show and hotkey. The status always equals the title, and the priority is
    // 0 for every default.
    const char* expected[][3] = {
        {"Available", "", "Ctrl + O"}, {"Free for Chat", "chat", ""}, {"Away", "away", "Ctrl + A"},
        {"Lunch", "away", "Ctrl + L"}, {"Meeting", "away", "Ctrl + M"}, {"Bank", "away", ""},
        {"Extended Away", "xa", ""},   {"Gone Home", "xa", ""},         {"Gone to Work", "xa", ""},
        {"Sleeping", "xa", ""},        {"Do Not disturb", "dnd", ""},   {"Busy", "dnd", ""},
        {"Working", "dnd", ""},        {"Mad", "dnd", ""},
    };
    ASSERT_EQ(presences.size(), std::size(expected));
    for (size_t i = 0; i < presences.size(); ++i) {
        EXPECT_EQ(presences[i].Title, QString::fromLatin1(expected[i][0]));
        EXPECT_EQ(presences[i].Status, QString::fromLatin1(expected[i][0]));
        EXPECT_EQ(presences[i].Show, QString::fromLatin1(expected[i][1]));
        EXPECT_EQ(presences[i].Hotkey, QString::fromLatin1(expected[i][2]));
        EXPECT_EQ(presences[i].Priority, 0);
    }
    // Setting a presence of an existing title replaces it in place.
    prefs.UserLayer().SetPresence(TJabberCustomPres{u"Lunch"_qs, u"Back at two"_qs, u"xa"_qs, 3, QString()});
    const auto after = prefs.UserLayer().GetPresences();
    ASSERT_EQ(after.size(), 14u);
    EXPECT_EQ(after[3].Status, u"Back at two"_qs);
    EXPECT_EQ(after[3].Priority, 3);
    // The stored element holds show, status, priority and hotkey as children in that order, and
    // the hotkey is written even when it is empty.
    EXPECT_EQ(prefs.UserLayer().Presii()->ChildElements().Items(3)->AsXML(),
              u"<presence name=\"Lunch\"><show>xa</show><status>Back at two</status><priority>3</priority><hotkey></hotkey></presence>"_qs);
}

TEST_F(Prefs, WriteErrorsAreReportedAndValuesStay)
{
    QDir().mkpath(programFile(u"folder.xml"_qs));  // a folder where the file should be
    TPrefController prefs(programFile(u"folder.xml"_qs));
    // The recorder gets one write-error event for each failed save, so the two SetString calls
    // give two events.
    prefs.SetSession(recorder());
    prefs.SetString(u"locale"_qs, u"en"_qs);
    prefs.SetString(u"locale"_qs, u"de"_qs);
    EXPECT_EQ(events, (QStringList{u"/session/gui/prefs-write-error"_qs, u"/session/gui/prefs-write-error"_qs}));
    // After a failed save the layer stays dirty, and the value in memory is still served.
    EXPECT_TRUE(prefs.UserLayer().Dirty());
    EXPECT_EQ(prefs.GetString(u"locale"_qs), u"de"_qs);
}

TEST_F(Prefs, UpdatesSaveOnceAtTheEnd)
{
    TPrefController prefs(userFile());
    const QByteArray before = readFile(userFile());
    // Between BeginUpdate and EndUpdate, the Set calls change values without touching the file,
    // which stays byte for byte as it was.
    prefs.BeginUpdate();
    prefs.SetString(u"locale"_qs, u"en"_qs);
    prefs.SetInt(u"away_time"_qs, 3);
    prefs.SetBool(u"debug"_qs, true);
    EXPECT_EQ(readFile(userFile()), before);
    // EndUpdate writes once. SetInt stores 3 as text, and SetBool stores the word true.
    prefs.EndUpdate();
    auto root = ParseXml(QString::fromUtf8(readFile(userFile())));
    EXPECT_EQ(root->SelectText(u"/corvane/prefs/away_time@value"_qs), u"3"_qs);
    EXPECT_EQ(root->SelectText(u"/corvane/prefs/debug@value"_qs), u"true"_qs);
}

TEST_F(Prefs, DamagedFilesLoadAsFarAsReadableAndAreKeptAside)
{
    struct Case {
        const char* what;
        QByteArray content;
        const char* locale;  // what survives
    } cases[] = {
        {"cut off", "<corvane version='0.9'><prefs><locale value='fr'/><away_time value='9'/><deb", "fr"},
        {"garbage after good keys", "<corvane version='0.9'><prefs><locale value='fr'/></prefs>\x01\x02<<>>", "fr"},
        {"binary", QByteArray("\x00\xff\xfe\x01 binary", 12), ""},
        {"not utf-8", "<corvane version='0.9'><prefs><locale value='fr\xe9'/></prefs></corvane>", "fr\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        // Each case gets its own temporary folder, so exactly one damaged copy can be counted for
        // it.
        QTemporaryDir dir;
        const QString path = dir.filePath(u"defaults.xml"_qs);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
        f.close();
        {
            TPrefController prefs(path);
            // The test accepts either outcome: the layer marks itself Damaged, or it has no file
            // name.
            EXPECT_TRUE(prefs.UserLayer().Damaged() || prefs.UserLayer().FileName().isEmpty()) << c.what;
            EXPECT_EQ(prefs.GetString(u"locale"_qs), QString::fromUtf8(c.locale)) << c.what;
            // Setting a value forces a save, which rewrites the file in the current format.
            prefs.SetString(u"debug"_qs, u"1"_qs);
        }
        // The damaged original is kept beside the rewritten file.
        const QStringList copies = QDir(dir.path()).entryList({u"defaults.xml.damaged-*"_qs}, QDir::Files);
        ASSERT_EQ(copies.size(), 1) << c.what;
        EXPECT_EQ(readFile(dir.filePath(copies[0])), c.content) << c.what;
        // The rewritten file parses and holds the new debug value.
        EXPECT_EQ(ParseXml(QString::fromUtf8(readFile(path)))->SelectText(u"/corvane/prefs/debug@value"_qs), u"1"_qs);
    }
}

TEST_F(Prefs, DamagedCopiesKeepNoReadableSecret)
{
    const QString password = u"Acc0unt-S3cret"_qs;
    const QString proxyPassword = u"Pr0xy&S3cret"_qs;
    // The old-format case stores the account password in its base64 form as an encoded password,
    // so the copy must not hold that form either.
    const QByteArray base64 = password.toUtf8().toBase64();
    struct Case {
        const char* what;
        QByteArray content;
        QStringList secrets;  // what must not be in the copy, readable or encoded
        QByteArray kept;      // a damaged part that the copy still holds
    } cases[] = {
        {"old format with profiles",
         "<brand><http_proxy_password>Pr0xy&amp;S3cret</http_proxy_password><profile name='a'><username>u</username>"
         "<password encoded=\"yes\">" + base64 + "</password><socks_password>Socks-S3cret</socks_password></profile>"
         "\xff<broken",
         {password, proxyPassword, u"Socks-S3cret"_qs}, "\xff<broken"},
        {"cut off inside the password",
         "<corvane version='0.9'><profiles><profile name='b'><password>Cut-S3cret", {u"Cut-S3cret"_qs},
         "<profile name='b'>"},
        {"key values and CDATA",
         "<corvane version='0.9'><prefs><xfer_davpassword value='Dav-S3cret'/><http_proxy_password state='rw' "
         "value=\"Pr0xy&amp;S3cret\"/></prefs><profiles><profile><password><![CDATA[Cdata-S3cret]]></password>"
         "</profile></profiles>\x01\x02",
         {u"Dav-S3cret"_qs, proxyPassword, u"Cdata-S3cret"_qs}, "\x01\x02"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"defaults.xml"_qs);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
        f.close();
        // The original is readable by others, so the check below shows the copy does not inherit
        // those permissions.
        ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        {
            TPrefController prefs(path);
            prefs.LoadProfiles();
            prefs.SetString(u"debug"_qs, u"1"_qs);
        }
        const QStringList copies = QDir(dir.path()).entryList({u"defaults.xml.damaged-*"_qs}, QDir::Files);
        ASSERT_EQ(copies.size(), 1) << c.what;
        const QString copyPath = dir.filePath(copies[0]);
        // The copy is readable and writable by its owner only. ReadUser and WriteUser are listed
        // too because Qt reports the current user's bits alongside the owner bits.
        EXPECT_EQ(QFile::permissions(copyPath), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                                                    QFileDevice::WriteUser)
            << c.what;
        const QByteArray copy = readFile(copyPath);
        const QByteArray rewritten = readFile(path);
        for (const QString& secret : c.secrets) {
            // Each secret is searched for as plain UTF-8, as base64 and XML-escaped; for example,
            // & in the proxy password appears as &amp;.
            for (const QByteArray& form : {secret.toUtf8(), secret.toUtf8().toBase64(), XMLEscape(secret).toUtf8()}) {
                EXPECT_FALSE(copy.contains(form)) << c.what << ": " << copy.constData();
                EXPECT_FALSE(rewritten.contains(form)) << c.what;
            }
        }
        // A copy emptied of everything would also pass the checks above, so each case proves that
        // some damaged part of the content is still there.
        EXPECT_TRUE(copy.contains(c.kept)) << c.what << ": " << copy.constData();
        // Protected the same way as in the file proper, so they can be had back.
        QStringList revealed;
        // Matches the text of any element whose name ends in password, up to the next tag or the
        // end of the copy. This covers a value cut off at the end of the file.
        static const QRegularExpression stored(QStringLiteral("<([a-z_]*password)[^>]*>([^<]+)(<|$)"));
        for (auto it = stored.globalMatch(QString::fromLatin1(copy)); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // Each stored text must be in protected form. Reveal, given the element name, returns
            // the original value.
            EXPECT_TRUE(SecretStore::IsProtected(m.captured(2))) << c.what << ": " << m.captured(0);
            revealed << SecretStore::Reveal(m.captured(2), m.captured(1));
        }
        // Values kept in value attributes are revealed too, without the IsProtected check.
        static const QRegularExpression value(QStringLiteral("<([a-z_]*password)[^>]*value=\"([^\"]+)\""));
        for (auto it = value.globalMatch(QString::fromLatin1(copy)); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            revealed << SecretStore::Reveal(m.captured(2), m.captured(1));
        }
        // Every secret must be recoverable from the copy, so protection hides the value without
        // losing it.
        for (const QString& secret : c.secrets)
            EXPECT_TRUE(revealed.contains(secret)) << c.what << ": " << secret << " in " << revealed.join(u' ');
    }
}

TEST_F(Prefs, SecretKeysNeverReachTheFileReadable)
{
    const QString password = u"Pr0xy-S3cret"_qs;
    const QByteArray base64 = password.toUtf8().toBase64();
    {
        TPrefController prefs(userFile());
        // Both password keys are protected when saved, yet GetString still returns the plain text.
        prefs.SetString(u"http_proxy_password"_qs, password);
        prefs.SetString(u"xfer_davpassword"_qs, password);
        EXPECT_EQ(prefs.GetString(u"http_proxy_password"_qs), password);
    }
    QByteArray bytes = readFile(userFile());
    // Neither the plain text nor its base64 form may appear in the file.
    EXPECT_FALSE(bytes.contains(password.toUtf8()));
    EXPECT_FALSE(bytes.contains(base64));
    TPrefController again(userFile());
    EXPECT_EQ(again.GetString(u"xfer_davpassword"_qs), password);

    // A plain value found in a file is accepted and written back protected.
    writeProgramFile(u"plain.xml"_qs,
                     "<corvane version='0.9'><prefs><http_proxy_password value='" + password.toUtf8() +
                         "'/></prefs></corvane>");
    // Loading a plain value alone causes a rewrite, so the file checked next no longer holds it
    // readable.
    TPrefController plain(programFile(u"plain.xml"_qs));
    EXPECT_EQ(plain.GetString(u"http_proxy_password"_qs), password);
    bytes = readFile(programFile(u"plain.xml"_qs));
    EXPECT_FALSE(bytes.contains(password.toUtf8()));
    EXPECT_FALSE(bytes.contains(base64));
}

TEST(ProxySettings, ProxyServerTexts)
{
    struct Case {
        QString text;
        QString host;
        int port;
    } cases[] = {
        {u"proxy.example:3128"_qs, u"proxy.example"_qs, 3128},
        {u"ftp=f:21;http=web.example:8080;https=s:443"_qs, u"web.example"_qs, 8080},
        {u"ftp=f:21;https=s:443"_qs, QString(), 0},
        {u"http://user:pw@proxy.example:8000/"_qs, u"proxy.example"_qs, 8000},
        {u"proxy.example:port"_qs, u"proxy.example"_qs, 0},
        {u"proxy.example"_qs, u"proxy.example"_qs, 0},
    };
    // A bare host:port is taken as is. From a per-scheme list the http entry is chosen, and a list
    // without one gives no host and port 0. A URL keeps only its host and port, and a non-numeric
    // or missing port gives 0.
    for (const Case& c : cases) {
        const THttpProxy p = ParseProxyServer(c.text);
        EXPECT_EQ(p.Host, c.host) << c.text;
        EXPECT_EQ(p.Port, c.port) << c.text;
    }
    // Empty text, separators only and a port without a host each throw EPrefError with this
    // message.
    for (const QString& bad : {QString(), u";;"_qs, u":8080"_qs}) {
        try {
            ParseProxyServer(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const EPrefError& e) {
            EXPECT_STREQ(e.what(), "Invalid IE proxy server configuration");
        }
    }
}

TEST_F(Prefs, HttpProxyByApproach)
{
    TPrefController prefs(userFile());
    // Saved so the end of the test can restore the variable, or remove it if it was unset.
    const QByteArray saved = qgetenv("http_proxy");
    // With approach 0, the built-in default, the proxy comes from the http_proxy environment
    // variable.
    qputenv("http_proxy", "http://desk.proxy:3128/");
    EXPECT_EQ(prefs.GetHttpProxy().Host, u"desk.proxy"_qs);
    EXPECT_EQ(prefs.GetHttpProxy().Port, 3128);
    // An environment value with neither host nor port throws instead of giving an empty proxy.
    qputenv("http_proxy", ":");
    EXPECT_THROW(prefs.GetHttpProxy(), EPrefError);

    // Approach 2 uses http_proxy_host with the built-in http_proxy_port of 8080.
    prefs.SetInt(u"http_proxy_approach"_qs, 2);
    prefs.SetString(u"http_proxy_host"_qs, u"explicit.proxy"_qs);
    EXPECT_EQ(prefs.GetHttpProxy().Host, u"explicit.proxy"_qs);
    EXPECT_EQ(prefs.GetHttpProxy().Port, 8080);

    prefs.SetBool(u"http_proxy_auth"_qs, true);
    prefs.SetString(u"http_proxy_user"_qs, u"me"_qs);
    prefs.SetString(u"http_proxy_password"_qs, u"pw"_qs);
    QNetworkAccessManager client;
    // SetupHttpProxy gives the client an HTTP proxy with the host and port and, since
    // http_proxy_auth is true, the user and password.
    prefs.SetupHttpProxy(client);
    EXPECT_EQ(client.proxy().type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(client.proxy().hostName(), u"explicit.proxy"_qs);
    EXPECT_EQ(client.proxy().port(), 8080);
    EXPECT_EQ(client.proxy().user(), u"me"_qs);
    EXPECT_EQ(client.proxy().password(), u"pw"_qs);

    // Approach 1 gives no host, and the client no longer gets the explicit proxy.
    prefs.SetInt(u"http_proxy_approach"_qs, 1);
    EXPECT_EQ(prefs.GetHttpProxy().Host, QString());
    QNetworkAccessManager direct;
    prefs.SetupHttpProxy(direct);
    EXPECT_NE(direct.proxy().hostName(), u"explicit.proxy"_qs);

    if (saved.isNull())
        qunsetenv("http_proxy");
    else
        qputenv("http_proxy", saved);
}
