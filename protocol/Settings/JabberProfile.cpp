/*
 * Reads, writes and seeds an account profile through one table of its stored fields. Each row
 * names an XML element, how its text converts, the member it fills through a pointer-to-member,
 * and the preference key that seeds a new profile. Load, Save and Seed each walk the rows in order
 * and switch on the kind. Load then applies the fix-ups the table cannot express: name
 * preparation, fallbacks for server, resource and name, and switching on SRV lookup. The two
 * secrets go through SecretStore, and Load records whether either was found unprotected so the
 * caller can rewrite the list.
 */
#include "Settings/JabberProfile.h"

#include "XML/JabberID.h"
#include "Settings/PrefController.h"
#include "Settings/SecretStore.h"
#include "XML/TextHelpers.h"
#include "XML/XMLTag.h"

namespace zeph {

QString TJabberProfile::DefaultServer = QStringLiteral("localhost");

namespace {

const QString kUntitled = QStringLiteral("Untitled Profile");
const QString kDefaultResource = QStringLiteral("Corvane");

}  // namespace

int ParseSSLSetting(const QString& text)
{
    // Only the two words are matched, after trimming and lower-casing. Anything else, such as "1",
    // goes to StrToIntTrim as given.
    const QString t = AsciiLower(TrimCtl(text));
    if (t == u"true")
        return 2;
    if (t == u"false")
        return 0;
    return StrToIntTrim(text);
}

void TJabberProfile::SetPassword(const QString& password) { password_ = TrimCtl(password); }

namespace {

enum class FieldKind { Text, Number, Flag, SSLMode, Secret };

// The stored fields, in the order they are written, with the value a missing
// element gives and the preference that seeds a new profile.
struct Field {
    const char* element;
    FieldKind kind;
    const char* seedKey;  // nullptr: a new profile starts empty
    QString TJabberProfile::*text = nullptr;
    int TJabberProfile::*number = nullptr;
    bool TJabberProfile::*flag = nullptr;
    int missingNumber = 0;
    bool missingFlag = false;
};

// Save writes the elements in this order. The trailing numbers are the values used when an element
// is absent: port 5222, poll 10, poll keys 256, and save_passwd true.
const Field kFields[] = {
    {"username", FieldKind::Text, "brand_profile_username", &TJabberProfile::Username},
    {"server", FieldKind::Text, "brand_profile_server", &TJabberProfile::Server},
    {"save_passwd", FieldKind::Flag, "brand_profile_save_password", nullptr, nullptr, &TJabberProfile::SavePasswd, 0, true},
    {"winlogin", FieldKind::Flag, "brand_profile_winlogin", nullptr, nullptr, &TJabberProfile::WinLogin},
    {"password", FieldKind::Secret, "brand_profile_password"},
    {"resource", FieldKind::Text, "brand_profile_resource", &TJabberProfile::Resource},
    {"priority", FieldKind::Number, "brand_profile_priority", nullptr, &TJabberProfile::Priority},
    {"connection_type", FieldKind::Number, "brand_profile_conn_type", nullptr, &TJabberProfile::ConnectionType},
    {"host", FieldKind::Text, "brand_profile_host", &TJabberProfile::Host},
    {"port", FieldKind::Number, "brand_profile_port", nullptr, &TJabberProfile::Port, nullptr, 5222},
    {"srv", FieldKind::Flag, "brand_profile_srv", nullptr, nullptr, &TJabberProfile::SRV},
    {"ssl", FieldKind::SSLMode, "brand_profile_ssl", nullptr, &TJabberProfile::SSL},
    {"socks_type", FieldKind::Number, "brand_profile_socks_type", nullptr, &TJabberProfile::SocksType},
    {"socks_host", FieldKind::Text, "brand_profile_socks_host", &TJabberProfile::SocksHost},
    {"socks_port", FieldKind::Number, "brand_profile_socks_port", nullptr, &TJabberProfile::SocksPort},
    {"socks_auth", FieldKind::Flag, "brand_profile_socks_auth", nullptr, nullptr, &TJabberProfile::SocksAuth},
    {"socks_username", FieldKind::Text, "brand_profile_socks_user", &TJabberProfile::SocksUsername},
    {"socks_password", FieldKind::Secret, "brand_profile_socks_password", &TJabberProfile::SocksPassword},
    {"ssl_cert", FieldKind::Text, nullptr, &TJabberProfile::SSLCert},
    {"url", FieldKind::Text, "brand_profile_http_url", &TJabberProfile::URL},
    {"poll", FieldKind::Number, "brand_profile_http_poll", nullptr, &TJabberProfile::Poll, nullptr, 10},
    {"num_poll_keys", FieldKind::Number, "brand_profile_num_poll_keys", nullptr, &TJabberProfile::NumPollKeys, nullptr, 256},
    {"allow_plain_auth", FieldKind::Flag, nullptr, nullptr, nullptr, &TJabberProfile::AllowPlainAuth},
    {"accepted_cert", FieldKind::Text, nullptr, &TJabberProfile::AcceptedCertificate},
};

}  // namespace

// The account password is kept behind its setter, which trims it.
QString TJabberProfile::secretOf(const char* element) const
{
    // Every element other than "password" is taken as the SOCKS password, the only other Secret
    // row.
    return qstrcmp(element, "password") == 0 ? password_ : SocksPassword;
}

void TJabberProfile::setSecret(const char* element, const QString& value)
{
    if (qstrcmp(element, "password") == 0)
        SetPassword(value);
    else
        SocksPassword = value;
}

void TJabberProfile::Load(const TXMLTag& e)
{
    hadPlainSecret_ = false;
    Name = e.GetAttribute(u"name");
    for (const Field& f : kFields) {
        // The text is empty when the element is missing. Number and Flag rows then take their
        // table defaults, and Text rows become empty.
        const TXMLTag* child = e.FirstChild(QString::fromLatin1(f.element));
        const QString text = child ? child->Text() : QString();
        switch (f.kind) {
        case FieldKind::Text:
            this->*f.text = text;
            break;
        case FieldKind::Number:
            this->*f.number = child ? StrToIntTrim(text) : f.missingNumber;
            break;
        case FieldKind::Flag:
            this->*f.flag = child ? StrToBoolLoose(text) : f.missingFlag;
            break;
        case FieldKind::SSLMode:
            this->*f.number = ParseSSLSetting(text);
            break;
        case FieldKind::Secret:
            // Protected, Base64 ("encoded"), or an old plain text.
            if (child && child->GetAttribute(u"encoded") == u"yes") {
                // A Base64 secret counts as readable whenever it is not empty, since it is not in
                // the protected form.
                hadPlainSecret_ = hadPlainSecret_ || !text.isEmpty();
                setSecret(f.element, Base64Decode(text));
            } else {
                // Text that SecretStore does not recognise as protected is an old plain secret.
                // Reveal is still given it, keyed by the element name.
                hadPlainSecret_ = hadPlainSecret_ || (!text.isEmpty() && !SecretStore::IsProtected(text));
                setSecret(f.element, SecretStore::Reveal(text, QString::fromLatin1(f.element)));
            }
            break;
        }
    }
    // Name preparation runs after the loop, because the table only copies text.
    Username = NodePrep(Username);
    // Name preparation runs on the server only when the element exists; otherwise the default
    // server is used.
    Server = e.HasChild(QStringLiteral("server")) ? NamePrep(Server) : DefaultServer;
    if (!e.HasChild(QStringLiteral("resource")))
        Resource = kDefaultResource;
    Avatar.clear();
    AvatarHash.clear();
    AvatarMime.clear();
    if (const TXMLTag* avatar = e.FirstChild(QStringLiteral("avatar"))) {
        Avatar = avatar->Text();
        AvatarHash = avatar->GetAttribute(u"hash");
        AvatarMime = avatar->GetAttribute(u"mime-type");
    }

    // A profile with no host and a standard port uses SRV lookup. For example, Host empty, Port
    // 5223 and SSL 2 turn SRV on, while Port 5223 with SSL 0 leaves it off.
    if (!SRV && Host.isEmpty() && (Port == 5222 || (Port == 5223 && SSL == 2)))
        SRV = true;
    if (Name.isEmpty())
        Name = kUntitled;
    // Covers a server that is still empty after the steps above, such as one from an empty
    // element.
    if (Server.isEmpty())
        Server = DefaultServer;
    // Catches a present but empty "resource" element, which the check above skips.
    if (Resource.isEmpty())
        Resource = kDefaultResource;
}

void TJabberProfile::Save(TXMLTag& profiles) const
{
    TXMLTag* e = profiles.AddChild(QStringLiteral("profile"));
    e->SetAttribute(QStringLiteral("name"), Name);
    for (const Field& f : kFields) {
        QString value;
        switch (f.kind) {
        case FieldKind::Text: value = this->*f.text; break;
        case FieldKind::Number:
        case FieldKind::SSLMode: value = QString::number(this->*f.number); break;
        case FieldKind::Flag: value = BoolToText(this->*f.flag); break;
        case FieldKind::Secret:
            // The account password only when the user wants it kept.
            if (qstrcmp(f.element, "password") != 0 || SavePasswd)
                value = SecretStore::Protect(secretOf(f.element), QString::fromLatin1(f.element));
            break;
        }
        // Every row produces an element, even with empty text, so a later Load finds each child
        // present and does not fall back to the table defaults.
        e->AddTextChild(QString::fromLatin1(f.element), value);
    }
    if (!Avatar.isEmpty()) {
        TXMLTag* avatar = e->AddTextChild(QStringLiteral("avatar"), Avatar);
        avatar->SetAttribute(QStringLiteral("hash"), AvatarHash);
        avatar->SetAttribute(QStringLiteral("mime-type"), AvatarMime);
    }
}

void TJabberProfile::Seed(const TPrefController& prefs)
{
    for (const Field& f : kFields) {
        const QString key = f.seedKey ? QString::fromLatin1(f.seedKey) : QString();
        switch (f.kind) {
        // Rows without a seed key are reset instead: text rows to empty and flags to their table
        // default, so ssl_cert, allow_plain_auth and accepted_cert start blank.
        case FieldKind::Text: this->*f.text = f.seedKey ? prefs.GetString(key) : QString(); break;
        case FieldKind::Flag: this->*f.flag = f.seedKey ? prefs.GetBool(key) : f.missingFlag; break;
        case FieldKind::Number: this->*f.number = prefs.GetInt(key); break;
        case FieldKind::SSLMode: this->*f.number = ParseSSLSetting(prefs.GetString(key)); break;
        case FieldKind::Secret: setSecret(f.element, prefs.GetString(key)); break;
        }
    }
    Avatar.clear();
    AvatarHash.clear();
    AvatarMime.clear();
    // Temp and NewAccount are not in the table, so they are reset here by hand.
    Temp = false;
    NewAccount = false;
}

}  // namespace zeph
