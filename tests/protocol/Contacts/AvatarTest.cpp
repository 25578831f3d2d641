// Contacts' pictures: decoding what comes from outside, the cache on disk,
// and fetching against Prosody with slixmpp contacts announcing pictures.
#include "Contacts/Avatar.h"

#include "ContactsHarness.h"
#include "PictureDecoder.h"
#include "SettingsFixture.h"
#include "TrustedServer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QtEndian>

#include <future>

#include <sys/stat.h>

using namespace zeph;
using namespace zephtest;

namespace {

// Renders a solid, opaque, single-colour image in the Qt format named by `format`. The defaults
// give 16 × 12, which WhatIsTakenFromAnElement reads back as Width and Height; a failed save
// records a failure but still returns the possibly empty bytes.
QByteArray encoded(const char* format, int width = 16, int height = 12)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(200, 40, 40, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format)) << format;
    return bytes;
}

// 4 × 4, two colours.
const QByteArray kGif = QByteArray::fromHex("47494638396104000400800000ff00000000ff2c000000000400040000020d0443300cc1100443300cc11005003b");

// Bitwise reflected CRC-32, the checksum PNG chunks carry: start from all ones, shift each byte
// out bit by bit, and invert the result at the end.
quint32 crc32(const QByteArray& data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        // 0u - (crc & 1u) is all ones when the bit being shifted out is 1 and zero otherwise, so
        // the polynomial is XORed in without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One PNG chunk: a big-endian length, the type, the data, then a CRC over the type and data only;
// the 13-byte IHDR gives 4 + 4 + 13 + 4 = 25 bytes.
QByteArray pngChunk(const QByteArray& type, const QByteArray& data)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(quint32(data.size()), out.data());
    out += type + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(type + data), crc.data());
    return out + crc;
}

// A valid PNG header claiming a picture of `side` × `side`.
QByteArray hugePng(quint32 side)
{
    // IHDR keeps width and height as big-endian 32-bit values at offsets 0 and 4, and bit depth
    // and colour type as single bytes at 8 and 9; the last three bytes stay zero.
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(side, ihdr.data());
    qToBigEndian<quint32>(side, ihdr.data() + 4);
    ihdr[8] = 8;
    ihdr[9] = 6;
    // The signature, the header, a small fixed IDAT and an empty IEND, each with a correct CRC, so
    // a refusal cannot rest on a missing chunk or a bad checksum, only on the claimed size or on
    // decoding.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", QByteArray::fromHex("789c030000000001")) +
           pngChunk("IEND", QByteArray());
}

// A vector picture. It is expected to be refused even when labelled image/png, just as the BMP
// labelled GIF comes out as Bmp: the kind follows the content, not the label.
const QByteArray kSvg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>";

// Written through Qt's "ico" image writer; if that writer is unavailable the EXPECT fails and the
// case gets empty bytes.
QByteArray ico()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QImageWriter writer(&buffer, "ico");
    EXPECT_TRUE(writer.write(image)) << writer.errorString();
    return bytes;
}

// Lower-case hex SHA-1, the form used for cache file names and for the hashes the peers announce
// here.
QString sha1(const QByteArray& bytes) { return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex()); }

// Wraps base64 bytes as a vCard PHOTO; an empty `type` leaves out the TYPE element, as in the
// "jpeg without a type" case.
QString photo(const QByteArray& bytes, const QString& type)
{
    return u"<PHOTO>%1<BINVAL>%2</BINVAL></PHOTO>"_qs.arg(type.isEmpty() ? QString() : u"<TYPE>%1</TYPE>"_qs.arg(type),
                                                        QString::fromLatin1(bytes.toBase64()));
}

class Pictures : public ::testing::Test {
protected:
    // Every test starts with the regular decoder, so a counting decoder installed by an earlier
    // test does not carry over.
    void SetUp() override { InstallPictureDecoder(); }
};

}  // namespace

TEST_F(Pictures, WhatIsTakenFromAnElement)
{
    const QByteArray png = encoded("png");
    const QByteArray jpeg = encoded("jpeg");
    const QByteArray bmp = encoded("bmp");
    // For each refused row the expected result is Kind None and MimeType "INVALID". The "wrapped"
    // row uses a data element with a mimetype attribute in place of PHOTO and BINVAL, and puts CR,
    // LF, tab and space after every 'A' of the base64.
    const struct {
        const char* what;
        QString xml;
        bool valid;
        TPictureKind kind;
        const char* mime;
    } cases[] = {
        {"png", photo(png, u"image/png"_qs), true, TPictureKind::Png, "image/png"},
        {"jpeg without a type", photo(jpeg, QString()), true, TPictureKind::Jpeg, "image/jpeg"},
        {"bmp claimed as gif", photo(bmp, u"image/gif"_qs), true, TPictureKind::Bmp, "image/x-ms-bmp"},
        {"gif", photo(kGif, u"image/gif"_qs), true, TPictureKind::Gif, "image/gif"},
        {"text of the element, wrapped",
         u"<data mimetype='image/png'>%1</data>"_qs.arg(QString::fromLatin1(png.toBase64()).replace(u"A"_qs, u"A\r\n\t "_qs)),
         true, TPictureKind::Png, "image/png"},
        {"60000 x 60000 header", photo(hugePng(60000), u"image/png"_qs), false, TPictureKind::None, "INVALID"},
        {"2049 x 2049 header", photo(hugePng(2049), u"image/png"_qs), false, TPictureKind::None, "INVALID"},
        {"svg labelled png", photo(kSvg, u"image/png"_qs), false, TPictureKind::None, "INVALID"},
        {"ico labelled png", photo(ico(), u"image/png"_qs), false, TPictureKind::None, "INVALID"},
        {"png signature, then rubbish", photo(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(200, 'x'), u"image/png"_qs),
         false, TPictureKind::None, "INVALID"},
        {"broken base64", u"<PHOTO><BINVAL>iVBORw0KGgo*!*AAAA</BINVAL></PHOTO>"_qs, false, TPictureKind::None, "INVALID"},
        {"empty", u"<PHOTO><TYPE>image/png</TYPE><BINVAL/></PHOTO>"_qs, false, TPictureKind::None, "INVALID"},
        {"nothing", u"<PHOTO/>"_qs, false, TPictureKind::None, "INVALID"},
    };
    for (const auto& c : cases) {
        // A fresh TAvatar per case, so a picture kept from an earlier case cannot hide a refusal.
        TAvatar avatar;
        const bool ok = avatar.LoadFromElement(*ParseXml(c.xml));
        EXPECT_EQ(ok, c.valid) << c.what;
        EXPECT_EQ(avatar.Valid, c.valid) << c.what;
        EXPECT_EQ(avatar.Kind, c.kind) << c.what;
        EXPECT_EQ(avatar.MimeType(), QString::fromLatin1(c.mime)) << c.what;
        if (c.valid) {
            // The bytes as received: their hash is what contacts announce.
            EXPECT_EQ(avatar.Hash(), sha1(avatar.Bytes)) << c.what;
            // Data holds the base64 text of Bytes, so decoding it has to give Bytes back.
            EXPECT_EQ(QByteArray::fromBase64(avatar.Data.toLatin1()), avatar.Bytes) << c.what;
            EXPECT_GT(avatar.Width, 0) << c.what;
        } else {
            // A refused element leaves no bytes and no hash behind.
            EXPECT_TRUE(avatar.Bytes.isEmpty()) << c.what;
            EXPECT_TRUE(avatar.Hash().isEmpty()) << c.what;
        }
    }
    TAvatar sized;
    ASSERT_TRUE(sized.LoadFromElement(*ParseXml(photo(png, u"image/png"_qs))));
    // Width and Height come from the decoded picture: encoded's defaults of 16 × 12.
    EXPECT_EQ(sized.Width, 16);
    EXPECT_EQ(sized.Height, 12);
    EXPECT_EQ(sized.Hash(), sha1(png));
}

TEST_F(Pictures, OversizeTextIsDroppedUndecoded)
{
    TAvatar avatar;
    // kMaxBase64Length + 4 characters, four over the limit; the element is expected to be refused
    // on length alone.
    const QString big(TAvatar::kMaxBase64Length + 4, u'A');
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(avatar.LoadFromElement(*ParseXml(u"<PHOTO><BINVAL>%1</BINVAL></PHOTO>"_qs.arg(big))));
    EXPECT_FALSE(avatar.Valid);
    // Whitespace does not count; a picture just under the limit is decoded.
    const QByteArray png = encoded("png", 300, 300);
    // 300 × 300 PNG followed by 2000 newlines; this passes only if the newlines are left out of
    // the length checked against kMaxBase64Length.
    EXPECT_TRUE(avatar.LoadFromElement(*ParseXml(
        u"<PHOTO><BINVAL>%1</BINVAL></PHOTO>"_qs.arg(QString::fromLatin1(png.toBase64()) + QString(2000, u'\n')))));
}

TEST_F(Pictures, FilesByKind)
{
    QTemporaryDir dir;
    const QByteArray jpeg = encoded("jpeg");
    TAvatar avatar;
    ASSERT_TRUE(avatar.LoadFromBytes(jpeg));
    // SaveToFile picks the extension from the picture's kind, not from the name it was asked for:
    // JPEG bytes asked to go to picture.png land in picture.jpg, and the returned path is the one
    // actually written.
    const QString written = avatar.SaveToFile(dir.filePath(u"picture.png"_qs));
    EXPECT_EQ(written, dir.filePath(u"picture.jpg"_qs));
    TAvatar back;
    ASSERT_TRUE(back.LoadFromFile(written));
    EXPECT_EQ(back.Hash(), avatar.Hash());
    EXPECT_EQ(back.Kind, TPictureKind::Jpeg);
    // A file whose name and content disagree, or of another kind, gives nothing.
    ASSERT_TRUE(QFile::copy(written, dir.filePath(u"liar.gif"_qs)));
    ASSERT_TRUE(QFile::copy(written, dir.filePath(u"picture.jpeg"_qs)));
    EXPECT_FALSE(back.LoadFromFile(dir.filePath(u"liar.gif"_qs)));
    EXPECT_FALSE(back.Valid);
    EXPECT_TRUE(back.LoadFromFile(dir.filePath(u"picture.jpeg"_qs)));
    EXPECT_FALSE(back.LoadFromFile(dir.filePath(u"missing.png"_qs)));
    QFile svg(dir.filePath(u"vector.svg"_qs));
    ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
    svg.write(kSvg);
    svg.close();
    EXPECT_FALSE(back.LoadFromFile(svg.fileName()));
    TAvatar none;
    // An avatar without a picture writes nothing and returns an empty path.
    EXPECT_TRUE(none.SaveToFile(dir.filePath(u"x"_qs)).isEmpty());
}

TEST_F(Pictures, CacheKeepsItsOwnFilesOnly)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"avatars"_qs);
    const QByteArray png = encoded("png");
    const QByteArray gif = kGif;
    {
        TAvatarCache cache;
        cache.SetFolder(folder);
        // Keys are bare addresses while each avatar's JID carries a resource; the second address
        // has non-ASCII letters, which the saved list must keep as UTF-8.
        for (const auto& [jid, bytes] : {std::pair{u"bob@example.com"_qs, png}, std::pair{u"ünïcode@example.com"_qs, gif}}) {
            auto avatar = std::make_unique<TAvatar>();
            ASSERT_TRUE(avatar->LoadFromBytes(bytes));
            avatar->JID = TJabberID(jid + u"/res"_qs);
            cache.Add(jid, std::move(avatar));
        }
        cache.Add(u"empty@example.com"_qs, std::make_unique<TAvatar>());
        ASSERT_TRUE(cache.Save());
    }
    // Pictures are stored under their content hash plus the extension of their kind.
    EXPECT_TRUE(QFileInfo::exists(folder + u'/' + sha1(png) + u".png"_qs));
    QFile written(folder + u"/cache.xml"_qs);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray xml = written.readAll();
    EXPECT_TRUE(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_TRUE(xml.contains(u"ünïcode@example.com"_qs.toUtf8()));
    EXPECT_FALSE(xml.contains("empty@example.com"));

    // Two restarts: found both times, the second from what the first saved.
    for (int run = 0; run < 2; ++run) {
        // A new cache each run, so every Find answers from disk; the second run reads the list the
        // first run wrote again.
        TAvatarCache cache;
        cache.SetFolder(folder);
        ASSERT_TRUE(cache.Load());
        // Lookup ignores case: "Bob@" finds the entry stored as "bob@".
        ASSERT_TRUE(cache.Find(u"Bob@example.com"_qs)) << run;
        EXPECT_EQ(cache.Find(u"bob@example.com"_qs)->Hash(), sha1(png));
        // After loading, JID is the bare address; the "/res" given before saving is not kept.
        EXPECT_EQ(cache.Find(u"bob@example.com"_qs)->JID.FullForm(), u"bob@example.com"_qs);
        ASSERT_TRUE(cache.Find(u"ünïcode@example.com"_qs));
        EXPECT_EQ(cache.Count(), 2);
        ASSERT_TRUE(cache.Save());
    }

    // A tampered list: entries outside the folder (also through ".." or a
    // link), with a changed picture or an unusable address count for nothing.
    const QString good = folder + u'/' + sha1(png) + u".png"_qs;
    // A valid copy of the good picture in another temporary folder, named by its hash.
    QTemporaryDir elsewhere;
    const QString outside = elsewhere.filePath(sha1(png) + u".png"_qs);
    ASSERT_TRUE(QFile::copy(good, outside));
    // A copy in the folder's parent, which the list reaches through "avatars/..".
    ASSERT_TRUE(QFile::copy(good, dir.filePath(sha1(png) + u".png"_qs)));
    // The right bytes under a name of forty 'a', so the name no longer matches the hash of the
    // content.
    const QString changed = folder + u'/' + QString(40, u'a') + u".png"_qs;
    ASSERT_TRUE(QFile::copy(good, changed));
    const QByteArray jpeg = encoded("jpeg");
    // A JPEG outside the folder, reached through a symbolic link inside it that is named by the
    // JPEG's own hash.
    QFile away(elsewhere.filePath(sha1(jpeg) + u".jpg"_qs));
    ASSERT_TRUE(away.open(QIODevice::WriteOnly));
    away.write(jpeg);
    away.close();
    const QString link = folder + u'/' + sha1(jpeg) + u".jpg"_qs;
    ASSERT_TRUE(QFile::link(away.fileName(), link));
    QFile list(folder + u"/cache.xml"_qs);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    // Ten entries, and only the last is expected to load: a file outside, a path through "..", the
    // renamed copy, the link, then the good file under an address with a resource, with a capital
    // letter, with a space and with none, and a name of a file that does not exist.
    list.write(u"<cache>"
               "<item name='%1' jid='a@example.com'/>"
               "<item name='%2/../%3' jid='b@example.com'/>"
               "<item name='%4' jid='c@example.com'/>"
               "<item name='%5' jid='d@example.com'/>"
               "<item name='%6' jid='e@example.com/res'/>"
               "<item name='%6' jid='F@example.com'/>"
               "<item name='%6' jid='bad jid@example.com'/>"
               "<item name='%6' jid=''/>"
               "<item name='%2/%7' jid='g@example.com'/>"
               "<item name='%6' jid='ok@example.com'/>"
               "</cache>"_qs.arg(outside, folder, sha1(png) + u".png"_qs, changed, link, good,
                                 QString(40, u'e') + u".gif"_qs)
                   .toUtf8());
    list.close();
    TAvatarCache cache;
    cache.SetFolder(folder);
    ASSERT_TRUE(cache.Load());
    EXPECT_EQ(cache.Count(), 1);
    EXPECT_TRUE(cache.Find(u"ok@example.com"_qs));
    // Saving drops the pictures no entry names; other files stay.
    QFile note(folder + u"/notes.txt"_qs);
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.close();
    // Saving removes the renamed copy, the link itself and the GIF from the first part, which no
    // entry names any more; the link's target outside the folder survives.
    ASSERT_TRUE(cache.Save());
    EXPECT_FALSE(QFileInfo::exists(changed));
    // isSymLink is false once the link is gone, and the next check shows its target untouched.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(away.fileName()));
    EXPECT_FALSE(QFileInfo::exists(folder + u'/' + sha1(gif) + u".gif"_qs));
    EXPECT_TRUE(QFileInfo::exists(good));
    EXPECT_TRUE(QFileInfo::exists(note.fileName()));
    // A list that is not XML loads nothing and harms nothing.
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    // A list cut off inside an attribute, so it is not well-formed XML.
    list.write("<cache><item name='");
    list.close();
    TAvatarCache broken;
    broken.SetFolder(folder);
    broken.Load();
    EXPECT_EQ(broken.Count(), 0);
}

// A tampered list naming one large picture for thousands of addresses must
// not cost a decoding each: every file is read and checked once.
TEST_F(Pictures, EachCachedFileIsDecodedOnce)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"avatars"_qs);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray png = encoded("png");
    // Carries the PNG signature but no picture, so its entries are refused after it is decoded.
    const QByteArray broken = QByteArray("\x89PNG\r\n\x1a\n", 8) + "not a picture";
    QString items;
    for (const QByteArray& bytes : {png, broken}) {
        QFile file(folder + u'/' + sha1(bytes) + u".png"_qs);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        // 200 entries per file, 400 in all; the file size goes into the address, so the two sets
        // of addresses differ, e.g. c7-<size of png>@example.com.
        for (int i = 0; i < 200; ++i)
            items += u"<item name='%1' jid='c%2-%3@example.com'/>"_qs.arg(file.fileName()).arg(i).arg(bytes.size());
    }
    QFile list(folder + u"/cache.xml"_qs);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write((u"<cache>"_qs + items + u"</cache>"_qs).toUtf8());
    list.close();
    int decoded = 0;
    // Counts the calls and still passes each one on to CheckPicture, so loading gives the usual
    // results.
    SetPictureDecoder([&decoded](const QByteArray& bytes, TPictureKind kind) {
        ++decoded;
        return CheckPicture(bytes, kind);
    });
    TAvatarCache cache;
    cache.SetFolder(folder);
    ASSERT_TRUE(cache.Load());
    // The regular decoder goes back straight after loading, before the expectations below.
    InstallPictureDecoder();
    // Only the 200 entries naming the real PNG load; the 200 naming the broken file are refused.
    EXPECT_EQ(cache.Count(), 200);
    EXPECT_EQ(cache.Find(u"c7-%1@example.com"_qs.arg(png.size()))->Hash(), sha1(png));
    EXPECT_EQ(cache.Find(u"c7-%1@example.com"_qs.arg(png.size()))->JID.FullForm(), u"c7-%1@example.com"_qs.arg(png.size()));
    // Two decodings for 400 entries: one per distinct file, with the result reused for every entry
    // that names it.
    EXPECT_EQ(decoded, 2);
}

// A pipe named like a cached picture: nothing is read from it, and the
// loading does not wait for a writer that never comes.
TEST_F(Pictures, OnlyPlainFilesAreRead)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(u"avatars"_qs);
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString pipe = folder + u'/' + sha1(encoded("png")) + u".png"_qs;
    // A named pipe; opening one for reading blocks until some writer opens it, which is the wait
    // the test guards against.
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QFile list(folder + u"/cache.xml"_qs);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(u"<cache><item name='%1' jid='c@example.com'/></cache>"_qs.arg(pipe).toUtf8());
    list.close();
    // Runs on its own thread so a blocked open cannot hang the test; true would mean something was
    // read, directly or through the cache.
    auto loading = std::async(std::launch::async, [&] {
        TAvatar avatar;
        const bool read = avatar.LoadFromFile(pipe);
        TAvatarCache cache;
        cache.SetFolder(folder);
        cache.Load();
        return read || cache.Count() > 0;
    });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "waiting on a pipe";
        // Let the reader go: a writer that closes at once.
        for (int i = 0; i < 2 && loading.wait_for(std::chrono::seconds(1)) != std::future_status::ready; ++i) {
            QFile writer(pipe);
            writer.open(QIODevice::WriteOnly);
        }
    }
    // get() waits for the thread to finish.
    EXPECT_FALSE(loading.get());
}

// ---- against Prosody ---------------------------------------------------------------------------

namespace {

TProsodyServer& prosody()
{
    // Function-local statics: the server is created and started on the first call only, shared by
    // every PictureFetch test, and later calls only repeat the EXPECT on that first result.
    static TProsodyServer server;
    static const bool started = StartTrusted(server);
    EXPECT_TRUE(started) << server.LastError().toStdString();
    return server;
}

class PictureFetch : public SettingsFixture {
protected:
    void SetUp() override
    {
        SettingsFixture::SetUp();
        InstallPictureDecoder();
        ASSERT_TRUE(folder.isValid());
    }

    // A client with its picture cache in the test's folder, logged in.
    std::unique_ptr<ContactClient> login(const QString& user, std::unique_ptr<TAvatarCache>& cache)
    {
        // The cache is tied to the session before Login, so announcements that arrive right after
        // login are already seen. The handler adds a "jid=nickname" line for each nickname the
        // session reports, which the tests count to know a vCard answer has arrived.
        auto client = std::make_unique<ContactClient>(programFile(u"defaults.xml"_qs));
        cache = std::make_unique<TAvatarCache>();
        cache->SetFolder(folder.filePath(u"avatars"_qs));
        cache->SetSession(client.get()->session.get());
        client->session->RegisterHandler(u"/session/nickname"_qs, [this](const QString&, TXMLTag* e) {
            nicknames << e->GetAttribute(u"jid") + u'=' + e->GetAttribute(u"nickname");
        });
        EXPECT_TRUE(client->Login(prosody(), user, u"pw"_qs));
        return client;
    }

    // The peer stores `photo` in its vCard and announces `hash`.
    void publish(ContactPeer& peer, const QString& photoXml, const QString& nick = u"Pal"_qs)
    {
        // A new iq id per call (v1, v2, …), so WaitLine matches the answer to this request and not
        // an earlier one.
        const QString id = u"v%1"_qs.arg(++published_);
        peer.Send(u"iq <iq type='set' id='%1'><vCard xmlns='vcard-temp'><NICKNAME>%2</NICKNAME>%3</vCard></iq>"_qs.arg(
            id, nick, photoXml));
        EXPECT_TRUE(peer.WaitLine(u"IQ %1 result"_qs.arg(id)).startsWith(u"IQ"_qs));
    }
    static void announce(ContactPeer& peer, const QString& hash)
    {
        // Only a hash is sent; the picture itself sits in the peer's vCard and has to be fetched.
        peer.Send(u"raw <presence><x xmlns='vcard-temp:x:update'><photo>%1</photo></x></presence>"_qs.arg(hash));
    }
    // Counts the vCard requests the client has sent, that is, its fetches.
    static int requests(const ContactClient& client) { return client.CountSent(u"<vCard xmlns=\"vcard-temp\"/>"_qs); }

    QTemporaryDir folder;
    QStringList nicknames;
    int published_ = 0;
};

}  // namespace

TEST_F(PictureFetch, OneFetchPerHashAndFoundAfterRestarts)
{
    ASSERT_TRUE(AddMutualContacts(prosody(), u"gil"_qs, u"gilpeer"_qs));
    ContactPeer peer;
    ASSERT_TRUE(peer.Start(prosody(), u"gilpeer"_qs, u"pw"_qs));
    const QByteArray png = encoded("png");
    publish(peer, photo(png, u"image/png"_qs));

    // The cache goes before the client whose session it listens to.
    std::unique_ptr<ContactClient> client;
    std::unique_ptr<TAvatarCache> cache;
    {
        client = login(u"gil"_qs, cache);
        // Three announcements of the hash in upper case, yet the check at 525 expects a single
        // request: the hash is compared ignoring case, and repeating it does not fetch again.
        for (int i = 0; i < 3; ++i)
            announce(peer, sha1(png).toUpper());
        ASSERT_TRUE(WaitFor([&] { return client->sessionEvents.contains(u"/session/avatars"_qs); }));
        ASSERT_TRUE(cache->Find(peer.Jid));
        EXPECT_EQ(cache->Find(peer.Jid)->Hash(), sha1(png));
        // The nickname comes from the fetched vCard, which publish filled with "Pal".
        EXPECT_TRUE(nicknames.contains(u"gilpeer@localhost/peer=Pal"_qs)) << nicknames.join(u' ');
        Settle(500);
        EXPECT_EQ(requests(*client), 1);
        client->Logout();
        cache.reset();
        client.reset();
    }
    // A new client and cache over the same folder, twice: the picture is found on disk, so the
    // announcement causes no request.
    for (int restart = 0; restart < 2; ++restart) {
        client = login(u"gil"_qs, cache);
        ASSERT_TRUE(cache->Find(peer.Jid)) << restart;
        announce(peer, sha1(png));
        ASSERT_TRUE(WaitFor([&] { return client->received.contains(u"<photo>"_qs); }));
        Settle(300);
        EXPECT_EQ(requests(*client), 0) << restart;
        // `requests` counts for the new client only, so the expected 1 means the two announcements
        // of the new hash led to a single fetch.
        if (restart == 1) {
            // A new picture is fetched again, once.
            const QByteArray jpeg = encoded("jpeg");
            publish(peer, photo(jpeg, u"image/jpeg"_qs));
            announce(peer, sha1(jpeg));
            announce(peer, sha1(jpeg));
            ASSERT_TRUE(WaitFor([&] { return cache->Find(peer.Jid)->Hash() == sha1(jpeg); }));
            Settle(300);
            EXPECT_EQ(requests(*client), 1);
        }
        client->Logout();
        cache.reset();
        client.reset();
    }
}

TEST_F(PictureFetch, BadPicturesAreNeitherKeptNorAskedForAgain)
{
    ASSERT_TRUE(AddMutualContacts(prosody(), u"hal"_qs, u"halpeer"_qs));
    ContactPeer peer;
    ASSERT_TRUE(peer.Start(prosody(), u"halpeer"_qs, u"pw"_qs));
    std::unique_ptr<ContactClient> client;
    std::unique_ptr<TAvatarCache> cache;
    client = login(u"hal"_qs, cache);
    const QByteArray good = encoded("png");
    const struct {
        const char* what;
        QString photoXml;
        QString hash;
    } cases[] = {
        {"60000 x 60000 header", photo(hugePng(60000), u"image/png"_qs), sha1(hugePng(60000))},
        {"svg labelled png", photo(kSvg, u"image/png"_qs), sha1(kSvg)},
        {"ico labelled png", photo(ico(), u"image/png"_qs), sha1(ico())},
        {"broken base64", u"<PHOTO><TYPE>image/png</TYPE><BINVAL>iVBO%%%%RRRR</BINVAL></PHOTO>"_qs, QString(40, u'b')},
        {"another picture than announced", photo(good, u"image/png"_qs), QString(40, u'c')},
        {"no photo at all", QString(), QString(40, u'd')},
    };
    // Each case must raise the request count by exactly one despite three announcements, so a hash
    // that was refused is not asked for again within the session.
    int expected = 0;
    for (const auto& c : cases) {
        publish(peer, c.photoXml);
        for (int i = 0; i < 3; ++i)
            announce(peer, c.hash);
        ++expected;
        // One nickname line per vCard answer, so the count shows that this case's answer has
        // arrived.
        ASSERT_TRUE(WaitFor([&] { return nicknames.size() == expected; })) << c.what;
        Settle(400);
        EXPECT_EQ(requests(*client), expected) << c.what;
        const TAvatar* avatar = cache->Find(peer.Jid);
        EXPECT_TRUE(!avatar || !avatar->Valid) << c.what;
    }
    // No case produced an avatars event, and the connection survived every bad answer.
    EXPECT_FALSE(client->sessionEvents.contains(u"/session/avatars"_qs));
    EXPECT_TRUE(client->session->HasStream());
    // Nothing was stored.
    client->Logout();
    // Only the list is in the folder: nothing from any case was written as a picture.
    const QStringList files = QDir(folder.filePath(u"avatars"_qs)).entryList(QDir::Files);
    EXPECT_EQ(files, QStringList{u"cache.xml"_qs});

    // After the next login a refused announcement is tried once more.
    ASSERT_TRUE(client->Login(prosody(), u"hal"_qs, u"pw"_qs));
    // cases[4] is "another picture than announced"; the one extra request shows that the refusal
    // was not carried over into the new login.
    announce(peer, cases[4].hash);
    ASSERT_TRUE(WaitFor([&] { return requests(*client) == expected + 1; }));
}

TEST_F(PictureFetch, LegacyAvatarsAndStrangers)
{
    ASSERT_TRUE(AddMutualContacts(prosody(), u"ivy"_qs, u"ivypeer"_qs));
    ASSERT_TRUE(prosody().AddUser(u"ivystranger"_qs, u"pw"_qs));
    ContactPeer peer;
    ASSERT_TRUE(peer.Start(prosody(), u"ivypeer"_qs, u"pw"_qs));
    ContactPeer stranger;
    ASSERT_TRUE(stranger.Start(prosody(), u"ivystranger"_qs, u"pw"_qs));
    std::unique_ptr<ContactClient> client;
    std::unique_ptr<TAvatarCache> cache;
    client = login(u"ivy"_qs, cache);

    // A stranger's picture is not asked for.
    const QByteArray png = encoded("png");
    // Sent directly to the client by someone outside its roster, and the following checks expect
    // no request and no cache entry.
    stranger.Send(u"raw <presence to='ivy@localhost/zeph'><x xmlns='vcard-temp:x:update'><photo>%1</photo></x></presence>"_qs
                      .arg(sha1(png)));
    ASSERT_TRUE(WaitFor([&] { return client->received.contains(u"ivystranger"_qs); }));
    Settle(300);
    EXPECT_EQ(requests(*client), 0);
    EXPECT_FALSE(cache->Find(stranger.Jid));

    // The older protocol asks the full address.
    peer.Send(u"avatar-data "_qs + QString::fromLatin1(png.toBase64()));
    peer.WaitLine(u"OK avatar-data"_qs);
    for (int i = 0; i < 2; ++i)
        peer.Send(u"raw <presence><x xmlns='jabber:x:avatar'><hash>%1</hash></x></presence>"_qs.arg(sha1(png)));
    ASSERT_TRUE(WaitFor([&] { return cache->Find(peer.Jid) && cache->Find(peer.Jid)->Valid; }));
    // A picture from the older protocol is kept with UseVCard false and with the full address,
    // resource included.
    EXPECT_FALSE(cache->Find(peer.Jid)->UseVCard);
    EXPECT_EQ(cache->Find(peer.Jid)->JID.FullForm(), peer.Jid + u"/peer"_qs);
    Settle(300);
    // Two announcements, one query, sent to the full address.
    EXPECT_EQ(peer.CountLines(u"AVATAR-QUERY ivy@localhost/zeph"_qs), 1);
    // An empty announcement means no picture: nothing is asked.
    peer.Send(u"raw <presence><x xmlns='vcard-temp:x:update'><photo/></x></presence>"_qs);
    peer.Send(u"raw <presence><x xmlns='vcard-temp:x:update'/></presence>"_qs);
    Settle(500);
    EXPECT_EQ(requests(*client), 0);
}

TEST_F(PictureFetch, ServerAnnouncedPicturesWithVCardLegacy)
{
    // Prosody announcing the pictures itself, an empty "photo" for users
    // without one.
    TProsodyServer server;
    TProsodyOptions options;
    options.ExtraModules << u"vcard_legacy"_qs;
    // vcard_legacy in place of the regular vcard module, so the server itself puts the photo hash
    // into presences.
    options.ExtraConfigLines << u"modules_disabled = { \"s2s\", \"vcard\" }"_qs;
    ASSERT_TRUE(StartTrusted(server, options)) << server.LastError().toStdString();
    ASSERT_TRUE(AddMutualContacts(server, u"jo"_qs, u"jopeer"_qs));
    ASSERT_TRUE(server.AddUser(u"joplain"_qs, u"pw"_qs));
    // The rosters are written directly, so jo and joplain also see each other's presence.
    ASSERT_TRUE(WriteRoster(server, u"jo"_qs, {u"jopeer@localhost both"_qs, u"joplain@localhost both"_qs}));
    ASSERT_TRUE(WriteRoster(server, u"joplain"_qs, {u"jo@localhost both"_qs}));
    ContactPeer plain;
    ASSERT_TRUE(plain.Start(server, u"joplain"_qs, u"pw"_qs));
    ContactPeer peer;
    ASSERT_TRUE(peer.Start(server, u"jopeer"_qs, u"pw"_qs));
    const QByteArray png = encoded("png");
    peer.Send(u"iq <iq type='set' id='p1'><vCard xmlns='vcard-temp'><NICKNAME>Jo</NICKNAME>%1</vCard></iq>"_qs.arg(
        photo(png, u"image/png"_qs)));
    ASSERT_FALSE(peer.WaitLine(u"IQ p1 result"_qs).isNull()) << peer.Lines().join(u'\n');

    auto client = std::make_unique<ContactClient>(programFile(u"defaults.xml"_qs));
    TAvatarCache cache;
    cache.SetFolder(folder.filePath(u"avatars"_qs));
    cache.SetSession(client->session.get());
    ASSERT_TRUE(client->Login(server, u"jo"_qs, u"pw"_qs));
    peer.Send(u"presence"_qs);
    plain.Send(u"presence"_qs);
    ASSERT_TRUE(WaitFor([&] { return cache.Find(peer.Jid) && cache.Find(peer.Jid)->Valid; })) << client->received;
    EXPECT_EQ(cache.Find(peer.Jid)->Hash(), sha1(png));
    Settle(500);
    // The empty photo the server sends for joplain leads to no request: one request in all, for
    // jopeer, and no entry for joplain.
    EXPECT_TRUE(client->received.contains(u"<photo/>"_qs)) << client->received;
    EXPECT_EQ(requests(*client), 1);
    EXPECT_FALSE(cache.Find(plain.Jid));
    client->Logout();
}
