/*
 * Tests the language tables from three sides. The two shipped .lng files are copied through the
 * fixture, listed with LoadLanguageList and GetLanguageList, and loaded in turn with LoadLanguage
 * before Lang looks up every key in kKeys. A second test reads both asset files directly and
 * compares their lowercased key sets, so a key present in only one table fails. LoadText is fed
 * inline text to pin down the rules for comments, blank lines, case, duplicates, extra '=' and
 * spacing, along with LangJoin's separator handling. The last test expects ELanguageError for an
 * unknown language, and expects the readable lines of a file with stray bytes to still load.
 */
#include "Settings/Language.h"
#include "SettingsFixture.h"

#include <QFile>
#include <QSet>

using namespace zeph;

namespace {

// Every key the program reads.
const char* const kKeys[] = {
    "AbountFormCaption", "About", "Accept", "Accepted", "AddFriend", "AddReply", "Address", "Agent", "AgentID",
    "AgentInfo", "AgentName", "AgentRoot", "AlwaysOnTop", "ApplicationTitle", "Apply", "AutoAcceptVisitor",
    "AutoAnswer", "AutoLogin", "AutoMessage", "Autorun", "Away", "Basic", "Birthday", "BlackRoster", "BlockFriend",
    "Browse", "Busy", "CallError", "Calling", "Cancel", "CancelFile", "CancelLogin", "CancelMoveCopy", "CannotSpeek",
    "ChangePassword", "ChangeUser", "ChatInfoCap", "ChatRecordWith", "ChatWith", "CheckSumError", "CheckUpdate",
    "ChooseAgent", "ChooseAgentHint", "City", "Clear", "Close", "CloseAllTab", "CloseChatTab", "Confirm",
    "ConfirmPwd", "ConnectTimeOut", "Conversation", "Copy", "CopyFailed", "Country", "CreateFileError",
    "CreateGroup", "CustomizeShortReply", "Cut", "DefaultMsg", "DefaultReply", "DelReply", "DeleteConfirm",
    "DeleteFriend", "DeleteFriendConfirm", "DeleteGroup", "DeleteGroupAll", "DeleteGroupOnly", "Department",
    "Detail", "DownReply", "Download", "Downloading", "Earthquake", "ElapseTime", "Email", "Error", "Exit", "Fax",
    "Female", "FileCorrupt", "FilePicSendingClose", "FileReceived", "FileSendingClose", "FileSent", "FindFriend",
    "FormSetup", "Friend", "FriendExistInGroup", "FriendFirst", "FriendTab", "FriendType", "FromAddr", "FromIP",
    "GetSpeechRight", "Getting", "GroupExist", "GroupFirst", "GroupManage", "GroupSendMessage", "GroupSetup",
    "GroupSort", "Help", "Hide", "Hint", "Homepage", "HotkeySetup", "Initializing", "InputError", "InputGroupName",
    "InputUsername", "InviteSent", "InviteSentTitle", "InviteVisitor", "JoinConversation", "Pellucor",
    "Pellucor_App", "Language", "LeaveTime", "LeftConversation", "LoadingEmotions", "Login", "LoginFailed",
    "LoginTitle", "Loginning", "Logout", "Male", "MenuChat", "MenuNormal", "MenuNotify", "ModPwdFailed",
    "ModPwdSucceed", "ModifyPassword", "ModifyProfile", "Move", "MoveFailed", "MoveToRoot", "MyFriend", "MyStatus",
    "Myself", "Name", "NetWork", "NewGroup", "NewGroupCaption", "NewPwd", "NewRole", "NewUserCome", "Nick",
    "NoAccount", "NoSpeechRight", "NotModerator", "OK", "OfflineCannotSendFile", "OfflineGroup",
    "OfflineWontSendPic", "OldPwd", "Online", "OnlineFirst", "OnlineHint", "OnlineOnly", "Open", "OpenDir",
    "OperationFailed", "OperationSucceed", "Option", "OptionTitle", "Other", "PageName", "PageUrl", "Participant",
    "Password", "Paste", "PersonalInfo", "PicSendingClose", "Postcode", "Profile", "ProfileSubmitted", "Province",
    "ProxyAccount", "ProxyHost", "ProxyPassword", "ProxyPort", "ProxySetup", "ProxyType", "ProxyUsername",
    "Question", "ReConnect", "ReadFileError", "ReceiveError", "ReceivingFile", "ReconnectHint", "ReconnectSepTime",
    "ReconnectSetup", "ReconnectTryTime", "Refresh", "RegError", "Reject", "RejectFile", "Rejected",
    "RemoteHangup", "RemoteRejectFile", "RenameGroup", "RenameGroupCaption", "RenameVisitor", "RingFile", "Save",
    "SaveAs", "SavePassword", "Say", "SearchUsername", "Secret", "Select", "SelectAll", "Send", "SendEarthquake",
    "SendFileTo", "SendFileToMe", "SendMessage", "SenderOffline", "SendingFile", "SeperateOffline",
    "SetVisitorName", "SetVisitorNameTitle", "SetupConnection", "Sex", "ShortReplySetup", "SlashCannotInGroupName",
    "StartAccept", "StartVoice", "Status301", "Status303", "Status307", "Status401", "Status403", "Status404",
    "Status405", "Status407", "Status409", "StopVoice", "StreamNotActivate", "Subject", "TLSError", "Tel", "Tools",
    "TraceOf", "TransferStop", "UnableConnect", "UnblockFriend", "Ungrouped", "UpReply", "UpdateFailed",
    "UploadFileError", "UseDefault", "UseDefined", "UserLeft", "UserTab", "Username", "UsernamePwdError",
    "Version", "ViewChatRecord", "ViewProfile", "VisitTime", "Visitor", "VisitorChatRecord", "VisitorID",
    "VisitorInfo", "VisitorName", "VisitorOnlineHint", "VisitorReject", "VisitorRejectTitle", "VisitorRoot",
    "VisitorTab", "VisitorTrace", "VoiceStarted", "VoiceTwice", "WantTalkToYou",
};

// Adds nothing to SettingsFixture; it gives these tests the fixture's copyAsset, programFile and
// writeProgramFile helpers under their own suite name.
class Languages : public SettingsFixture {};

}  // namespace

TEST_F(Languages, ShippedTablesDefineEveryKey)
{
    // Guards the key list itself: adding or dropping an entry in kKeys without updating 276 fails
    // here, before any lookup runs.
    ASSERT_EQ(std::size(kKeys), 276u);
    copyAsset(u"Languages/English.lng"_qs);
    copyAsset(u"Languages/Chinese.lng"_qs);
    TLanguageTable table;
    // The folder holds just the two copied assets, and names come back without the .lng extension.
    // The list is sorted before comparing so the check does not depend on the order
    // GetLanguageList returns.
    table.LoadLanguageList(programFile(u"Languages"_qs));
    QStringList names;
    table.GetLanguageList(names);
    names.sort();
    EXPECT_EQ(names, (QStringList{u"Chinese"_qs, u"English"_qs}));
    for (const QString& language : names) {
        // Each language is loaded into the same table in turn. Every key must give non-empty text,
        // because a missing key reads as an empty string, as LinesCommentsAndCase shows for
        // Missing.
        table.LoadLanguage(language);
        for (const char* key : kKeys)
            EXPECT_FALSE(table.Lang(QString::fromLatin1(key)).isEmpty()) << language << ": " << key;
        // Texts that are filled in carry the same placeholders in every language.
        EXPECT_EQ(table.Lang(u"ChatWith"_qs).count(u"%s"_qs), 1) << language;
        // ChatInfoCap holds eight comma-separated captions: "a,b,c,d,e,f,g,h" splits into 8. A
        // translation that drops or merges a comma fails here.
        EXPECT_EQ(table.Lang(u"ChatInfoCap"_qs).split(u',').size(), 8) << language;
    }
    // Reloading Chinese after the loop checks that the text really comes from the Chinese file,
    // since English text would also pass the non-empty checks.
    table.LoadLanguage(u"Chinese"_qs);
    EXPECT_TRUE(table.Lang(u"Login"_qs).contains(QChar(0x767B)));  // 登
}

// A key added to one shipped table and forgotten in the other shows up as an
// empty text in that language only.
TEST(ShippedLanguages, BothTablesHaveTheSameKeys)
{
    // Reads a shipped file straight from the assets folder, bypassing TLanguageTable. It collects
    // each line's text before the first '=' in lower case, because Lang treats Login and LOGIN as
    // the same key.
    const auto keysOf = [](const QString& name) {
        QFile file(QStringLiteral(ZEPH_ASSETS_DIR "/Languages/") + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        QSet<QString> keys;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
            const QString trimmed = line.trimmed();
            const qsizetype eq = trimmed.indexOf(u'=');
            // eq <= 0 skips both lines with no '=' and lines that start with '=', whose key would
            // be empty.
            if (trimmed.startsWith(u"//") || eq <= 0)
                continue;
            // "Title=a=b" gives the key "title"; only the first '=' counts.
            keys.insert(trimmed.left(eq).toLower());
        }
        return keys;
    };
    const QSet<QString> english = keysOf(u"English.lng"_qs);
    const QSet<QString> chinese = keysOf(u"Chinese.lng"_qs);
    // Guards against a file that failed to open or is empty, where both sets would be empty and
    // the comparisons below would pass.
    EXPECT_FALSE(english.isEmpty());
    // Subtracting from a copy leaves english intact for the reverse check on the next line. The
    // leftover keys become a list so a failure prints them.
    EXPECT_EQ(QStringList(QSet<QString>(english).subtract(chinese).values()), QStringList()) << "missing in Chinese";
    EXPECT_EQ(QStringList(QSet<QString>(chinese).subtract(english).values()), QStringList()) << "missing in English";
}

TEST_F(Languages, LinesCommentsAndCase)
{
    TLanguageTable table;
    // The text mixes a byte-order mark, \r\n and \n line ends, a blank line, a commented
    // definition, a duplicate key in other case, a value containing '=', a line without '=' and
    // spaces around a key and its value.
    table.LoadText(u"\ufeff// Login=Commented out\r\nlogin=Log in\r\n\r\nLOGIN=Second\nTitle=a=b\n"
                   "NoEquals\n Spaced = kept \n"_qs);
    // Lookup ignores case, and the first definition wins: the later LOGIN=Second does not replace
    // "Log in".
    EXPECT_EQ(table.Lang(u"Login"_qs), u"Log in"_qs);
    EXPECT_EQ(table.Lang(u"LOGIN"_qs), u"Log in"_qs);
    // Only the first '=' splits, so Title=a=b gives the value a=b.
    EXPECT_EQ(table.Lang(u"title"_qs), u"a=b"_qs);
    EXPECT_EQ(table.Lang(u"Missing"_qs), QString());
    // A line without '=' defines nothing, so NoEquals reads as empty just like an absent key.
    EXPECT_EQ(table.Lang(u"NoEquals"_qs), QString());
    // Neither key nor value is trimmed: the key is " Spaced " with its spaces, and the value keeps
    // them too.
    EXPECT_EQ(table.Lang(u" Spaced "_qs), u" kept "_qs);
    EXPECT_EQ(table.LangJoin({u"Login"_qs, u"title"_qs}, u" "_qs), u"Log in a=b"_qs);
    // An empty separator joins the texts directly, and an empty key list gives an empty string.
    EXPECT_EQ(table.LangJoin({u"Login"_qs, u"title"_qs}, QString()), u"Log ina=b"_qs);
    EXPECT_EQ(table.LangJoin({}, u" "_qs), QString());
}

TEST_F(Languages, MissingAndDamagedFiles)
{
    QDir().mkpath(programFile(u"Languages"_qs));
    // The explicit length keeps the leading zero byte from ending the array early. Only the
    // OK=fine line in it is plain text.
    writeProgramFile(u"Languages/Binary.lng"_qs, QByteArray("\x00\xff=\xfe\nOK=fine\n\x01\x02", 16));
    TLanguageTable table;
    // The folder is given with a trailing slash here, unlike the first test, so the list loads
    // either way.
    table.LoadLanguageList(programFile(u"Languages/"_qs));
    // A name that is not in the loaded list throws ELanguageError.
    EXPECT_THROW(table.LoadLanguage(u"Klingon"_qs), ELanguageError);
    // The unreadable bytes around the OK line do not stop it from loading.
    table.LoadLanguage(u"Binary"_qs);
    EXPECT_EQ(table.Lang(u"OK"_qs), u"fine"_qs);
}
