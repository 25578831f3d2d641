// Contacts' pictures: announced by hash in their presence, fetched by vCard
// ("vcard-temp") or the older "jabber:iq:avatar", kept per bare address and
// stored on disk between runs.
//
// Decoding a picture needs QtGui, which this layer does not link: the
// imaging library installs the decoder (InstallPictureDecoder). Without one
// no picture counts as valid.
#pragma once

#include "XML/JabberID.h"
#include "XML/XMLTag.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace zeph {

class TJabberIQ;
class TJabberSession;

// The picture formats taken from outside, told by their bytes' signature.
enum class TPictureKind { None, Gif, Jpeg, Png, Bmp };

TPictureKind PictureKindOf(const QByteArray& bytes);
// ".gif", ".jpg", ".png", ".bmp"; empty for None.
QString PictureExtension(TPictureKind kind);
// By a file's extension (".jpeg" too), without regard to case.
TPictureKind PictureKindOfExtension(const QString& suffix);
// Qt's name of the format ("gif", "jpeg", "png", "bmp").
QByteArray PictureFormatName(TPictureKind kind);

struct TPictureCheck {
    bool Ok = false;
    int Width = 0;
    int Height = 0;
};

// Decides whether `bytes` decode as a picture of `kind` within the size
// limits, and how large it is.
using TPictureDecoder = std::function<TPictureCheck(const QByteArray& bytes, TPictureKind kind)>;
void SetPictureDecoder(TPictureDecoder decoder);

class TAvatar {
public:
    // Base64 text longer than this is dropped without decoding.
    static constexpr qsizetype kMaxBase64Length = 1400 * 1000;
    static constexpr qsizetype kMaxFileBytes = kMaxBase64Length / 4 * 3;
    // Larger pictures are refused before they are decoded.
    static constexpr int kMaxSide = 2048;

    // Kind by the file's extension; the bytes must carry that kind's
    // signature and decode. False leaves no picture.
    bool LoadFromFile(const QString& path);
    // A vCard "PHOTO" or an avatar "data" element: its text, else that of
    // "BINVAL", as Base64. The kind comes from the bytes, whatever the
    // element claims.
    bool LoadFromElement(const TXMLTag& element);
    bool LoadFromBytes(const QByteArray& bytes);
    // Writes the received bytes under `path` with the extension of the kind;
    // returns the file written, empty on failure.
    QString SaveToFile(const QString& path) const;
    QString MimeType() const;
    // SHA-1 of the picture's bytes, 40 lower-case hexadecimal digits.
    QString Hash() const;

    // Asks for the picture: the vCard of the bare address, or the legacy
    // avatar of the full address. `reply` gets the request's outcome; the
    // request is returned so that the caller may give it up.
    TJabberIQ* Fetch(TJabberSession& session, std::function<void(const QString& event, TXMLTag* packet)> reply);

    QByteArray Bytes;  // the file's bytes as received
    TPictureKind Kind = TPictureKind::None;
    QString Data;      // Base64 of Bytes
    int Width = 0;
    int Height = 0;
    bool Valid = false;
    TJabberID JID;
    bool UseVCard = true;
    bool Pending = false;

private:
    void reset();
    mutable QString hash_;
};

class TAvatarCache {
public:
    static constexpr int kFetchTimeoutSeconds = 15;

    TAvatarCache();
    ~TAvatarCache();
    TAvatarCache(const TAvatarCache&) = delete;
    TAvatarCache& operator=(const TAvatarCache&) = delete;

    // Listens to picture announcements and to the session's events, then
    // loads the pictures kept on disk.
    void SetSession(TJabberSession* session);
    // Takes the picture (a different one under the address is freed).
    void Add(const QString& bare, std::unique_ptr<TAvatar> avatar);
    TAvatar* Find(const QString& bare) const;
    int Count() const { return int(avatars_.size()); }
    void Clear();

    // The folder of the pictures and "cache.xml": "avatars" in the
    // application data folder unless set.
    QString Folder() const;
    void SetFolder(const QString& folder) { folder_ = folder; }
    bool Load();
    bool Save() const;

private:
    void onAnnouncement(const QString& event, TXMLTag* packet);
    void onSession(const QString& event, TXMLTag* packet);
    void onReply(const QString& bare, const QString& announced, const QString& event, TXMLTag* packet);
    void fetch(TAvatar& avatar, const QString& bare, const TJabberID& from, bool useVCard, const QString& hash);
    static QString key(const QString& bare) { return bare.toLower(); }

    TJabberSession* session_ = nullptr;
    int handlers_[3] = {-1, -1, -1};
    std::unordered_map<QString, std::unique_ptr<TAvatar>> avatars_;
    // "bare hash" of pictures that did not match their announcement; not
    // asked for again before the next login.
    QSet<QString> refused_;
    // Requests still out; given up when the session goes, so that no answer
    // reaches a cache that is gone.
    std::vector<QPointer<TJabberIQ>> requests_;
    QString folder_;
};

}  // namespace zeph
