/*
 * Keeps contacts' pictures: a presence announcing a picture's SHA-1 reaches onAnnouncement, which,
 * for the user's own or a roster address, starts a vCard or jabber:iq:avatar request through
 * TAvatar::Fetch. onReply decodes the answer with LoadFromElement and keeps it only when its hash
 * equals the announced one; otherwise it records the pair in refused_. Every picture must carry a
 * known signature and pass the decoder set by SetPictureDecoder. Save writes valid pictures as
 * hash-named files plus cache.xml, and Load, run by SetSession, takes back only files that still
 * match their names.
 */
#include "Contacts/Avatar.h"

#include "Contacts/Roster.h"
#include "Contacts/XMLVCard.h"
#include "Session/JabberIQ.h"
#include "Session/Session.h"
#include "Settings/AppPaths.h"
#include "XML/TextHelpers.h"
#include "XML/XMLTagParser.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcAvatar, "zeph.avatar")

namespace zeph {

namespace {

// Empty until SetPictureDecoder runs; LoadFromBytes refuses every picture while it is.
TPictureDecoder& decoder()
{
    static TPictureDecoder installed;
    return installed;
}

const QString kUpdateNs = QStringLiteral("vcard-temp:x:update");
const QString kAvatarNs = QStringLiteral("jabber:x:avatar");

// Files the cache itself writes: the hash and the kind's extension.
const QRegularExpression& pictureFileName()
{
    // Matches exactly the names Save writes, Hash() plus PictureExtension, e.g. forty lower-case
    // hex digits then ".png"; Load accepts only such names and Save deletes only such files.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{40}\\.(gif|jpg|png|bmp)$"));
    return pattern;
}

}  // namespace

// Tells the kind from the leading signature alone; a "BM" start counts as BMP only with at least
// 26 bytes, and anything else, empty input included, is None.
TPictureKind PictureKindOf(const QByteArray& bytes)
{
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return TPictureKind::Gif;
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return TPictureKind::Jpeg;
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return TPictureKind::Png;
    if (bytes.startsWith("BM") && bytes.size() >= 26)
        return TPictureKind::Bmp;
    return TPictureKind::None;
}

QString PictureExtension(TPictureKind kind)
{
    switch (kind) {
    case TPictureKind::Gif: return QStringLiteral(".gif");
    case TPictureKind::Jpeg: return QStringLiteral(".jpg");
    case TPictureKind::Png: return QStringLiteral(".png");
    case TPictureKind::Bmp: return QStringLiteral(".bmp");
    case TPictureKind::None: break;
    }
    return QString();
}

// Compared after lower-casing, so "PNG" and "Jpeg" match; the suffix comes without its dot.
TPictureKind PictureKindOfExtension(const QString& suffix)
{
    const QString s = suffix.toLower();
    if (s == u"gif")
        return TPictureKind::Gif;
    if (s == u"jpg" || s == u"jpeg")
        return TPictureKind::Jpeg;
    if (s == u"png")
        return TPictureKind::Png;
    if (s == u"bmp")
        return TPictureKind::Bmp;
    return TPictureKind::None;
}

QByteArray PictureFormatName(TPictureKind kind)
{
    switch (kind) {
    case TPictureKind::Gif: return "gif";
    case TPictureKind::Jpeg: return "jpeg";
    case TPictureKind::Png: return "png";
    case TPictureKind::Bmp: return "bmp";
    case TPictureKind::None: break;
    }
    return QByteArray();
}

void SetPictureDecoder(TPictureDecoder d) { decoder() = std::move(d); }

// ---- TAvatar ----------------------------------------------------------------------

void TAvatar::reset()
{
    Bytes.clear();
    Kind = TPictureKind::None;
    Data.clear();
    Width = Height = 0;
    Valid = false;
    hash_.clear();
}

bool TAvatar::LoadFromBytes(const QByteArray& bytes)
{
    // Resetting first means any failure below leaves the avatar with no picture rather than the
    // previous one.
    reset();
    const TPictureKind kind = PictureKindOf(bytes);
    // kMaxFileBytes is 1400 * 1000 / 4 * 3 = 1,050,000 bytes, the most that kMaxBase64Length
    // Base64 characters decode to.
    if (kind == TPictureKind::None || bytes.size() > kMaxFileBytes) {
        qCInfo(lcAvatar) << "not a picture we take:" << bytes.size() << "bytes starting" << bytes.left(8).toHex();
        return false;
    }
    if (!decoder()) {
        qCWarning(lcAvatar) << "no picture decoder installed";
        return false;
    }
    const TPictureCheck check = decoder()(bytes, kind);
    if (!check.Ok)
        return false;
    Bytes = bytes;
    Kind = kind;
    Data = QString::fromLatin1(bytes.toBase64());
    Width = check.Width;
    Height = check.Height;
    Valid = true;
    return true;
}

bool TAvatar::LoadFromElement(const TXMLTag& element)
{
    QString text = TrimCtl(element.Text());
    if (text.isEmpty())
        text = element.ChildText(QStringLiteral("BINVAL"));
    // A coarse limit taken before the whitespace removal below, so a huge text is never scanned by
    // the expression: twice kMaxBase64Length, 2,800,000 characters.
    if (text.size() > kMaxBase64Length * 2) {
        reset();
        qCWarning(lcAvatar) << "picture text of" << text.size() << "characters dropped";
        return false;
    }
    text.remove(QRegularExpression(QStringLiteral("[ \\t\\r\\n]")));
    // Only Base64 characters count here: 1,400,000 of them wrapped every 76 with CRLF make about
    // 1,437,000 characters and pass both checks.
    if (text.isEmpty() || text.size() > kMaxBase64Length) {
        reset();
        if (!text.isEmpty())
            qCWarning(lcAvatar) << "picture of" << text.size() << "Base64 characters dropped";
        return false;
    }
    // AbortOnBase64DecodingErrors makes any character outside the Base64 alphabet fail the whole
    // text instead of being skipped.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        reset();
        qCInfo(lcAvatar) << "picture with broken Base64 dropped";
        return false;
    }
    return LoadFromBytes(decoded.decoded);
}

bool TAvatar::LoadFromFile(const QString& path)
{
    reset();
    const QFileInfo info(path);
    // The kind comes from the extension and must match the bytes' signature at the end: "a.png"
    // holding JPEG bytes gives false.
    const TPictureKind kind = PictureKindOfExtension(info.suffix());
    QFile file(path);
    // A pipe or a device would block the reading or never end.
    if (kind == TPictureKind::None || !info.isFile() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return false;
    const QByteArray bytes = file.readAll();
    return PictureKindOf(bytes) == kind && LoadFromBytes(bytes);
}

QString TAvatar::SaveToFile(const QString& path) const
{
    if (!Valid)
        return QString();
    const QFileInfo info(path);
    // Replaces the path's last extension with the kind's: "/d/pic.jpg" holding a PNG becomes
    // "/d/pic.png", and a path without an extension, as Save passes, just gains one.
    const QString target = info.path() + u'/' + info.completeBaseName() + PictureExtension(Kind);
    QSaveFile file(target);
    // QSaveFile replaces the target only on commit, so a failed or short write leaves any earlier
    // file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(Bytes) != Bytes.size() || !file.commit()) {
        qCWarning(lcAvatar) << "cannot write" << target << file.errorString();
        return QString();
    }
    return target;
}

QString TAvatar::MimeType() const
{
    if (!Valid)
        return QStringLiteral("INVALID");
    switch (Kind) {
    case TPictureKind::Gif: return QStringLiteral("image/gif");
    case TPictureKind::Jpeg: return QStringLiteral("image/jpeg");
    case TPictureKind::Png: return QStringLiteral("image/png");
    case TPictureKind::Bmp: return QStringLiteral("image/x-ms-bmp");
    case TPictureKind::None: break;
    }
    return QStringLiteral("INVALID");
}

QString TAvatar::Hash() const
{
    // Computed once from Bytes and kept in hash_; reset clears it, but assigning Bytes directly
    // afterwards keeps the earlier value. Empty Bytes give an empty hash.
    if (hash_.isEmpty() && !Bytes.isEmpty())
        hash_ = QString::fromLatin1(QCryptographicHash::hash(Bytes, QCryptographicHash::Sha1).toHex());
    return hash_;
}

TJabberIQ* TAvatar::Fetch(TJabberSession& session, std::function<void(const QString&, TXMLTag*)> reply)
{
    TJabberIQ* iq = TJabberIQ::Create(session, TAvatarCache::kFetchTimeoutSeconds, std::move(reply));
    iq->RequestType = QStringLiteral("get");
    if (UseVCard) {
        // "vCard" is what servers answer; Prosody refuses a "query" here.
        iq->QueryElement()->Name = QStringLiteral("vCard");
        iq->QueryNamespace = QStringLiteral("vcard-temp");
        iq->Addressee = JID.BareForm();
    } else {
        iq->QueryNamespace = QStringLiteral("jabber:iq:avatar");
        iq->Addressee = JID.FullForm();
    }
    // Pending stays set until onReply, onSession or SetSession clears it; onAnnouncement sends no
    // second request for the address while it is set.
    Pending = true;
    iq->Submit();
    return iq;
}

// ---- TAvatarCache -----------------------------------------------------------------

TAvatarCache::TAvatarCache() = default;

TAvatarCache::~TAvatarCache() { SetSession(nullptr); }

void TAvatarCache::SetSession(TJabberSession* session)
{
    if (session_)
        for (int& id : handlers_)
            session_->UnregisterHandler(std::exchange(id, -1));
    // Finished requests are null in their QPointer; cancelling the rest keeps their replies, whose
    // callbacks capture this, from reaching the cache.
    for (const QPointer<TJabberIQ>& request : std::exchange(requests_, {}))
        if (request)
            request->Cancel();
    // No reply of the old session will come, so a flag left set would block fetching in the new
    // one.
    for (auto& [bare, avatar] : avatars_)
        avatar->Pending = false;
    session_ = session;
    if (!session_)
        return;
    handlers_[0] = session_->RegisterHandler(QStringLiteral("/packet/presence/x[@xmlns=\"vcard-temp:x:update\"]"),
                                             ZEPH_METHOD(this, onAnnouncement));
    handlers_[1] = session_->RegisterHandler(QStringLiteral("/packet/presence/x[@xmlns=\"jabber:x:avatar\"]"),
                                             ZEPH_METHOD(this, onAnnouncement));
    handlers_[2] = session_->RegisterHandler(QStringLiteral("/session"), ZEPH_METHOD(this, onSession));
    Load();
}

void TAvatarCache::Add(const QString& bare, std::unique_ptr<TAvatar> avatar)
{
    // Keyed by the lower-cased address, so "Ann@Host" and "ann@host" share one slot; the picture
    // held there before is freed.
    auto& slot = avatars_[key(bare)];
    if (slot.get() != avatar.get())
        slot = std::move(avatar);
}

TAvatar* TAvatarCache::Find(const QString& bare) const
{
    const auto it = avatars_.find(key(bare));
    return it == avatars_.end() ? nullptr : it->second.get();
}

void TAvatarCache::Clear() { avatars_.clear(); }

QString TAvatarCache::Folder() const
{
    return WithSlash(folder_.isEmpty() ? GetAppDataFolder() + QStringLiteral("avatars") : folder_);
}

void TAvatarCache::onSession(const QString& event, TXMLTag*)
{
    // Outstanding replies will not come after a disconnection: the flags are cleared and the
    // pictures written to disk.
    if (event == QStringLiteral("/session/disconnected")) {
        for (auto& [address, avatar] : avatars_)
            avatar->Pending = false;
        Save();
    } else if (event == QStringLiteral("/session/authenticated")) {
        // A new login gives refused pictures another chance.
        refused_.clear();
    }
}

void TAvatarCache::onAnnouncement(const QString&, TXMLTag* packet)
{
    if (!packet || !session_)
        return;
    const TJabberID from(packet->GetAttribute(u"from"));
    if (!from.Valid || from.Domain.isEmpty())
        return;
    const QString bare = from.BareForm();
    // Pictures of strangers are not fetched: anybody may send a presence.
    const bool own = bare == TJabberID(session_->OwnBareAddress()).BareForm();
    if (!own && !session_->Roster().Find(bare))
        return;

    QString hash;
    // The vcard-temp:x:update form is checked first; when a packet carries both, its hash is used
    // and the vCard route is taken.
    const TXMLTag* update = packet->SelectFirst(QStringLiteral("/presence/x[@xmlns=\"vcard-temp:x:update\"]"));
    if (update) {
        const TXMLTag* photo = update->FirstChild(QStringLiteral("photo"));
        if (!photo)
            return;  // the sender has not looked at its picture yet
        // Lower-cased to compare with Hash(), which is lower-case hexadecimal; an empty photo
        // element gives an empty hash.
        hash = TrimCtl(photo->Text()).toLower();
    } else if (const TXMLTag* x = packet->SelectFirst(QStringLiteral("/presence/x[@xmlns=\"jabber:x:avatar\"]"))) {
        hash = TrimCtl(x->ChildText(QStringLiteral("hash"))).toLower();
    }
    // An empty announcement means no picture: nothing to fetch.
    if (hash.isEmpty() || refused_.contains(bare + u' ' + hash))
        return;

    // A new address gets an empty, invalid avatar that only carries JID, UseVCard and Pending
    // until the reply; a known one is asked again only when idle and when its picture differs from
    // the announced hash.
    TAvatar* avatar = Find(bare);
    if (!avatar) {
        Add(bare, std::make_unique<TAvatar>());
        avatar = Find(bare);
    } else if (avatar->Pending || avatar->Hash() == hash) {
        return;
    }
    // update != nullptr picks vCard for the vcard-temp:x:update announcement and the legacy
    // request for jabber:x:avatar.
    fetch(*avatar, bare, from, update != nullptr, hash);
}

void TAvatarCache::fetch(TAvatar& avatar, const QString& bare, const TJabberID& from, bool useVCard,
                         const QString& hash)
{
    avatar.JID = from;
    avatar.UseVCard = useVCard;
    // Dropping finished requests keeps requests_ from growing with every fetch of a long session.
    std::erase_if(requests_, [](const QPointer<TJabberIQ>& request) { return request.isNull(); });
    // The callback captures the address and the announced hash, not the avatar: Add may replace
    // that object before the reply, so onReply looks it up again.
    requests_.emplace_back(avatar.Fetch(*session_, [this, bare, hash](const QString& event, TXMLTag* packet) {
        onReply(bare, hash, event, packet);
    }));
}

void TAvatarCache::onReply(const QString& bare, const QString& announced, const QString& event, TXMLTag* packet)
{
    TAvatar* pending = Find(bare);
    // If the entry was removed meanwhile, as by Clear, the reply is read as a vCard of the bare
    // address.
    const TJabberID asked = pending ? pending->JID : TJabberID(bare);
    const bool useVCard = pending ? pending->UseVCard : true;
    if (pending)
        pending->Pending = false;
    // Only an "xml" event with a packet is an answer; timeouts and the like end here without
    // refusing the hash.
    if (event != u"xml" || !packet || !session_)
        return;

    auto received = std::make_unique<TAvatar>();
    received->JID = asked;
    received->UseVCard = useVCard;
    QString nickname;
    if (packet->GetAttribute(u"type") == u"result") {
        if (useVCard) {
            if (const TXMLTag* card = TXMLVCard::CardElement(*packet, false)) {
                if (const TXMLTag* photo = card->FirstChild(QStringLiteral("PHOTO")))
                    received->LoadFromElement(*photo);
                nickname = TXMLVCard::Cut(card->ChildText(QStringLiteral("NICKNAME")));
            }
        } else if (const TXMLTag* data = packet->SelectFirst(QStringLiteral("/iq/query/data"))) {
            received->LoadFromElement(*data);
        }
    }
    // A valid picture replaces the stored one only when its SHA-1 equals the announced hash;
    // otherwise the pair is refused until the next login and any earlier picture stays.
    if (received->Valid) {
        if (received->Hash() != announced) {
            qCWarning(lcAvatar) << "the picture of" << bare << "is not the one announced; not kept";
            refused_.insert(bare + u' ' + announced);
        } else {
            Add(bare, std::move(received));
            session_->RaiseEvent(QStringLiteral("/session/avatars"), nullptr);
        }
    } else if (!announced.isEmpty()) {
        // Nothing usable came: asking again at every presence would not help.
        refused_.insert(bare + u' ' + announced);
    }
    // Raised after every answer that got this far, error answers included, with an empty nickname
    // when the vCard had none or no vCard was asked for.
    TXMLTagPtr nick = TXMLTag::Create(QStringLiteral("nickname"));
    nick->SetAttribute(QStringLiteral("jid"), asked.FullForm());
    nick->SetAttribute(QStringLiteral("nickname"), nickname);
    session_->RaiseEvent(QStringLiteral("/session/nickname"), nick.get());
}

bool TAvatarCache::Load()
{
    // Returns false only when cache.xml is missing or holds no element; skipped entries still give
    // true.
    const QString folder = Folder();
    const QString file = folder + QStringLiteral("cache.xml");
    if (!QFileInfo::exists(file))
        return false;
    TXMLTagParser parser;
    parser.LoadFile(file);
    const TXMLTagPtr doc = parser.TakeElement();
    if (!doc)
        return false;
    // canonicalPath resolves symbolic links and "..", so an entry reaching outside the folder
    // through either is skipped.
    const QString home = QDir(folder).canonicalPath();
    QHash<QString, TAvatar> files;
    for (const TXMLTag* item : doc->Select(QStringLiteral("/cache/item"))) {
        // The jid is compared with its own BareForm, so one with a resource or written otherwise
        // than its bare form is skipped.
        const QString jid = item->GetAttribute(u"jid");
        const TJabberID address(jid);
        const QFileInfo picture(item->GetAttribute(u"name"));
        // Only files of this folder, named by their own hash, for bare addresses.
        if (jid.isEmpty() || !address.Valid || !address.Resource.isEmpty() || address.BareForm() != jid ||
            !picture.exists() || picture.canonicalPath() != home || !pictureFileName().match(picture.fileName()).hasMatch()) {
            qCWarning(lcAvatar) << "cache entry skipped:" << item->AsXML();
            continue;
        }
        // Each file is read and checked once, however many entries name it.
        auto known = files.constFind(picture.canonicalFilePath());
        if (known == files.constEnd()) {
            TAvatar loaded;
            // A file whose bytes no longer hash to its name is unusable; the invalid default is
            // stored in files too, so later entries naming it skip without reading it again.
            if (!loaded.LoadFromFile(picture.filePath()) || loaded.Hash() != picture.completeBaseName())
                loaded = TAvatar();
            known = files.insert(picture.canonicalFilePath(), loaded);
        }
        if (!known->Valid) {
            qCWarning(lcAvatar) << "cached picture not usable:" << picture.filePath();
            continue;
        }
        auto avatar = std::make_unique<TAvatar>(*known);
        avatar->JID = address;
        Add(jid, std::move(avatar));
    }
    return true;
}

bool TAvatarCache::Save() const
{
    const QString folder = Folder();
    if (!QDir(folder).exists() && !QDir().mkdir(folder)) {
        qCWarning(lcAvatar) << "cannot create" << folder;
        return false;
    }
    TXMLTagPtr doc = TXMLTag::Create(QStringLiteral("cache"));
    QSet<QString> kept;
    for (const auto& [address, picture] : avatars_) {
        const TAvatar& avatar = *picture;
        if (!avatar.Valid)
            continue;
        // A file already named by the hash is taken as it is, so addresses with the same picture
        // share one file.
        QString written = folder + avatar.Hash() + PictureExtension(avatar.Kind);
        if (!QFileInfo::exists(written))
            written = avatar.SaveToFile(folder + avatar.Hash());
        if (written.isEmpty())
            continue;
        kept.insert(QFileInfo(written).fileName());
        TXMLTag* item = doc->AddChild(QStringLiteral("item"));
        item->SetAttribute(QStringLiteral("name"), written);
        item->SetAttribute(QStringLiteral("jid"), address);
    }
    QSaveFile file(folder + QStringLiteral("cache.xml"));
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcAvatar) << "cannot write the picture cache:" << file.errorString();
        return false;
    }
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    file.write(doc->AsXML().toUtf8());
    if (!file.commit()) {
        qCWarning(lcAvatar) << "cannot write the picture cache:" << file.errorString();
        return false;
    }
    // Removal runs only after the new cache.xml is committed, and only for hash-named files no
    // entry names; run first, a failed write would leave the old cache naming deleted files.
    for (const QString& name : QDir(folder).entryList(QDir::Files))
        if (pictureFileName().match(name).hasMatch() && !kept.contains(name))
            QFile::remove(folder + name);
    return true;
}

}  // namespace zeph
