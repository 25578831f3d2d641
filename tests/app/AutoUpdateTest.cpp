// The update check and download against a real HTTPS server (Python's
// http.server over TLS): what is fetched, what is refused, and how the
// start-up reports a failed download.
#include "AutoUpdate.h"
#include "AutoUpdateWindow.h"
#include "InstallLock.h"
#include "Settings/Language.h"
#include "SettingsFixture.h"
#include "UpdateFixture.h"
#include "UpdateServer.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QSslCertificate>

using namespace zeph;
using namespace zephtest;

namespace {

// The fixture holds a folder served over HTTPS by the test server, a separate cache folder and a
// signing key. Its update settings point at the fixture's program folder.
class AutoUpdate : public SettingsFixture {
protected:
    void SetUp() override
    {
        // The English language is loaded so that the Lang texts used in expected messages resolve.
        SettingsFixture::SetUp();
        copyAsset(u"Languages/English.lng"_qs);
        Languages().LoadLanguageList(programFile(u"Languages"_qs));
        Languages().LoadLanguage(u"English"_qs);
        // Both temporary folders must be valid before any path in them goes into the settings.
        ASSERT_TRUE(served.isValid() && cache.isValid());
        settings.ProgramFolder = program.path();
        settings.CacheFolder = cache.filePath(u"Update"_qs);
        // Signatures are checked against this signer's public key. Cases clear it, or sign with
        // another key, to see refusals.
        settings.Config.PublicKey = signer.Key.PublicKey;
        // 1500 ms is small beside the 20 s bound the failure tests put on each call.
        settings.StallMs = 1500;
        // The test server's CA is trusted for this client through the settings, not globally.
        settings.ExtraCaCertificates = QSslCertificate::fromData(server.CA().CertPem);
        // Five published files: a backslash path meaning a subfolder, a 200000-byte file large
        // enough for progress hints, an archive, and the updater itself.
        files = {{u"zeph"_qs, "new zeph"},
                 {u"readme.txt"_qs, QByteArray(200000, 'r')},
                 {u"docs\\guide.txt"_qs, "guide"},
                 {u"Skins_US.dir"_qs, Archive({{"main.skin", "skin"}})},
                 {u"zeph-update"_qs, "new updater"}};
    }

    void serve(const TUpdateServer::TOptions& options = {})
    {
        // Restarting applies the new fault options. The settings then take the running server's
        // base address.
        server.Stop();
        ASSERT_TRUE(server.Start(served.path(), options)) << server.LastError().toStdString();
        settings.Address = server.BaseUrl();
    }

    // Publishes the fixture's files under serial 7 by default, signed with the fixture's key.
    void publish(quint64 serial = 7) { Publish(served.path(), files, serial, signer); }

    // What the previous update installed.
    void installed(const QList<TPublishedFile>& list, quint64 serial)
    {
        // Writes the list and its signature into the program folder, as if an earlier update had
        // installed them at `serial`.
        const QByteArray text = ListFor(list);
        writeProgramFile(u"Update.txt"_qs, text);
        writeProgramFile(u"Update.txt.sig"_qs, SignList(signer.Key.PrivatePem, serial, text).Format());
    }

    QStringList pendingNames(const TAutoUpdate& update) const
    {
        // Stays empty when nothing is pending, because PendingUpdates() is null then.
        QStringList names;
        if (update.PendingUpdates())
            for (const TUpdateEntry& e : *update.PendingUpdates())
                names << e.Name;
        return names;
    }

    // The message of the failed download, or "" when it succeeded.
    QString downloadError(TAutoUpdate& update)
    {
        // Turns an EUpdateFailed into its message so that cases can compare it. "(empty)" keeps a
        // failure with no message apart from success.
        try {
            update.DownloadUpdates(settings.Address);
        } catch (const EUpdateFailed& e) {
            return e.Message.isEmpty() ? u"(empty)"_qs : e.Message;
        }
        return {};
    }

    QString updateFile(const QString& name) const { return programFile(u"Update/"_qs + name); }

    QTemporaryDir served;
    QTemporaryDir cache;
    TSigner signer;
    TUpdateServer server;
    TAutoUpdateSettings settings;
    QList<TPublishedFile> files;
};

TEST_F(AutoUpdate, ListsWhatDiffersFromTheInstalledList)
{
    publish();
    // zeph's digest differs only in case: a different text, fetched again.
    QList<TPublishedFile> old = files;
    installed(old, 6);
    QByteArray list = readFile(programFile(u"Update.txt"_qs));
    const QByteArray zephDigest = DigestHex(TDigestKind::SHA256, "new zeph").toLatin1();
    list.replace(zephDigest, zephDigest.toUpper());
    // The installed guide entry now names the digest of "old guide", so guide differs as well. The
    // readme, archive and updater entries stay equal and are not listed.
    list.replace(DigestHex(TDigestKind::SHA256, "guide").toLatin1(), DigestHex(TDigestKind::SHA256, "old guide").toLatin1());
    writeProgramFile(u"Update.txt"_qs, list);
    serve();

    TAutoUpdate update(settings);
    ASSERT_TRUE(update.CheckForUpdates(settings.Address)) << server.LogText().toStdString();
    // Only the two changed entries are pending, in the published list's order.
    EXPECT_EQ(pendingNames(update), (QStringList{u"zeph"_qs, u"docs\\guide.txt"_qs}));
    // Serial() gives the served list's serial, 7, not the installed 6.
    EXPECT_EQ(update.Serial(), 7u);
    // The server's list is kept in the user's cache.
    EXPECT_EQ(readFile(cache.filePath(u"Update/Update.txt"_qs)), readFile(served.filePath(u"Update.txt"_qs)));

    // Everything the same: no update, and no window.
    installed(files, 7);
    TAutoUpdate same(settings);
    bool shown = false;
    QObject::connect(&same, &TAutoUpdate::WindowShown, [&] { shown = true; });
    EXPECT_FALSE(same.CheckForUpdates(settings.Address));
    EXPECT_EQ(same.PendingUpdates(), nullptr);
    // With nothing pending, a download returns without error and creates no Update folder.
    EXPECT_EQ(downloadError(same), QString());
    EXPECT_FALSE(shown);
    EXPECT_FALSE(QFileInfo::exists(programFile(u"Update"_qs)));
}

TEST_F(AutoUpdate, OnlyAGoodSignatureOverANewerListCounts)
{
    // A second key pair, used to sign with a key the client does not hold.
    TSigner other;
    struct TCase {
        const char* What;
        std::function<void()> Prepare;
        bool Expected;
    };
    // Re-signs `list` with the given key and serial and writes the signature under the served
    // name.
    const auto sign = [&](const TSigner& by, quint64 serial, const QByteArray& list) {
        ASSERT_TRUE(WriteAll(served.filePath(u"Update.txt.sig"_qs), SignList(by.Key.PrivatePem, serial, list).Format()));
    };
    const QByteArray list = ListFor(files);
    // Expected true means CheckForUpdates succeeds and the pending list is set. The serial cases
    // show that an equal serial is accepted and a lower one refused.
    const TCase cases[] = {
        {"valid", [] {}, true},
        {"a byte of the list changed",
         [&] { ASSERT_TRUE(WriteAll(served.filePath(u"Update.txt"_qs), QByteArray(list).replace("readme", "readmf"))); }, false},
        {"signed by another key", [&] { sign(other, 7, list); }, false},
        {"truncated signature",
         [&] { ASSERT_TRUE(WriteAll(served.filePath(u"Update.txt.sig"_qs), readFile(served.filePath(u"Update.txt.sig"_qs)).left(40))); },
         false},
        {"serial below the installed one", [&] { installed({}, 8); }, false},
        {"serial equal to the installed one", [&] { installed({}, 7); }, true},
        {"no signature", [&] { QFile::remove(served.filePath(u"Update.txt.sig"_qs)); }, false},
        {"the serial failed to install before", [&] { ASSERT_TRUE(WriteFailedSerial(program.path(), 7)); }, false},
        {"an older serial failed before", [&] { ASSERT_TRUE(WriteFailedSerial(program.path(), 6)); }, true},
        {"no key", [&] { settings.Config.PublicKey.clear(); }, false},
        {"a signed list naming ../x",
         [&] {
             // The extended list is signed with the right key, so only the path check can refuse
             // it.
             const QByteArray bad = list + "../x|" + DigestHex(TDigestKind::SHA256, "x").toLatin1() + "\n";
             ASSERT_TRUE(WriteAll(served.filePath(u"Update.txt"_qs), bad));
             sign(signer, 7, bad);
         },
         false},
        {"a signed list naming /etc/x",
         [&] {
             const QByteArray bad = list + "/etc/x|" + DigestHex(TDigestKind::SHA256, "x").toLatin1() + "\n";
             ASSERT_TRUE(WriteAll(served.filePath(u"Update.txt"_qs), bad));
             sign(signer, 7, bad);
         },
         false},
    };
    serve();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // Each case starts fresh: a new serial-7 publication, no installed list or signature, no
        // failed serial, and the right key. This keeps one case's changes out of the next.
        publish();
        QFile::remove(programFile(u"Update.txt"_qs));
        QFile::remove(programFile(u"Update.txt.sig"_qs));
        ClearFailedSerial(program.path());
        settings.Config.PublicKey = signer.Key.PublicKey;
        c.Prepare();
        TAutoUpdate update(settings);
        EXPECT_EQ(update.CheckForUpdates(settings.Address), c.Expected);
        // The pending list exists exactly when the check succeeds.
        EXPECT_EQ(update.PendingUpdates() != nullptr, c.Expected);
    }
}

TEST_F(AutoUpdate, DownloadsChecksAndPutsTheUpdaterInPlace)
{
    publish();
    serve();
    // An old updater in the program folder, which the verified new one must replace.
    writeProgramFile(u"zeph-update"_qs, "old updater");
    // Whatever an earlier try left in the folder goes.
    ASSERT_TRUE(WriteAll(updateFile(u"stale.txt"_qs), "stale"));
    TAutoUpdate update(settings);
    ASSERT_TRUE(update.CheckForUpdates(settings.Address));
    QStringList hints;
    TfrmAutoUpdate* shown = nullptr;
    // Runs when the window is shown. It checks the window's size, flags and layout, then collects
    // the hint text at every progress change.
    QObject::connect(&update, &TAutoUpdate::WindowShown, [&](TfrmAutoUpdate* w) {
        shown = w;
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->size(), QSize(378, 122));
        EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(w->lblAbout->text(), u"Autoupdate"_qs);
        EXPECT_EQ(w->lblAbout->pos(), QPoint(159, 96));
        EXPECT_EQ(w->pbDownload->geometry(), QRect(16, 40, 345, 41));
        EXPECT_EQ(w->BaseUrl, settings.Address);
        QObject::connect(w->pbDownload, &QProgressBar::valueChanged, [&, w] { hints << w->lblHint->text(); });
    });
    EXPECT_EQ(downloadError(update), QString());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(update.Window(), nullptr) << "the window exists only while downloading";
    // Example hint: "Downloading - readme.txt(200000/200000 Bytes)", the final progress of the big
    // file.
    EXPECT_TRUE(hints.contains(u"Downloading - readme.txt(200000/200000 Bytes)"_qs)) << hints.join(u'\n').toStdString();

    EXPECT_EQ(readFile(updateFile(u"zeph"_qs)), "new zeph");
    EXPECT_EQ(readFile(updateFile(u"readme.txt"_qs)), QByteArray(200000, 'r'));
    // The list's backslash path lands as the subfolder path docs/guide.txt.
    EXPECT_EQ(readFile(updateFile(u"docs/guide.txt"_qs)), "guide");
    EXPECT_EQ(readFile(updateFile(u"Skins_US.dir"_qs)), files[3].Data);
    // The list and its signature are kept beside the downloaded files as copies of what was
    // served.
    EXPECT_EQ(readFile(updateFile(u"Update.txt"_qs)), readFile(served.filePath(u"Update.txt"_qs)));
    EXPECT_EQ(readFile(updateFile(u"Update.txt.sig"_qs)), readFile(served.filePath(u"Update.txt.sig"_qs)));
    EXPECT_FALSE(QFileInfo::exists(updateFile(u"stale.txt"_qs)));
    // The verified updater is in its place already, runnable.
    EXPECT_FALSE(QFileInfo::exists(updateFile(u"zeph-update"_qs)));
    EXPECT_EQ(readFile(programFile(u"zeph-update"_qs)), "new updater");
    // 0755: runnable by everyone, writable only by the owner.
    EXPECT_EQ(ModeOf(programFile(u"zeph-update"_qs)), 0755);
    // Only what is listed was asked for, the list only once.
    EXPECT_EQ(server.LogText().count(u"GET /Update.txt "_qs), 1) << server.LogText().toStdString();
    EXPECT_EQ(server.LogText().count(u"GET /docs/guide.txt "_qs), 1) << server.LogText().toStdString();
}

TEST_F(AutoUpdate, FailedDownloadsRaiseTheirMessage)
{
    struct TCase {
        const char* Fault;
        qint64 MaxFileBytes;
        const char* Message;
    };
    // MaxFileBytes 100000 puts the 200000-byte readme over the limit. The other cases use 1 MiB (1
    // << 20), above it.
    const TCase cases[] = {
        {"404", 1 << 20, "NetWork"},
        {"wrong-bytes", 1 << 20, "CheckSumError"},
        {"stall", 1 << 20, "NetWork"},
        {"redirect-http", 1 << 20, "NetWork"},
        {"redirect-loop", 1 << 20, "NetWork"},
        {"big-length", 1 << 20, "NetWork"},
        {"no-length", 100000, "NetWork"},
        {"none", 100000, "NetWork"},  // larger than the limit, announced
        {"short-body", 1 << 20, "NetWork"},
        {"endless", 1 << 20, "NetWork"},
        {"drip", 1 << 20, "NetWork"},  // never quite stalled, never getting anywhere
    };
    publish();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Fault);
        // Restarting the server for each case applies that case's fault to readme.txt.
        serve({QString::fromLatin1(c.Fault), u"readme.txt"_qs, 1000});
        settings.Config.MaxFileBytes = c.MaxFileBytes;
        TAutoUpdate update(settings);
        ASSERT_TRUE(update.CheckForUpdates(settings.Address));
        QElapsedTimer timer;
        timer.start();
        // The expected message goes through Lang, with the English language loaded in SetUp.
        EXPECT_EQ(downloadError(update), Lang(QString::fromLatin1(c.Message)));
        // The 20 s bound holds for every fault, the endless and drip ones included.
        EXPECT_LT(timer.elapsed(), 20000);
        if (QByteArray(c.Message) == "CheckSumError") {
            EXPECT_TRUE(QDir(programFile(u"Update"_qs)).isEmpty()) << "a damaged download empties the folder";
        } else {
            // zeph comes before readme.txt in the list, so it is already fetched when readme
            // fails.
            EXPECT_EQ(readFile(updateFile(u"zeph"_qs)), "new zeph") << "what was fetched stays";
            EXPECT_LE(QFileInfo(updateFile(u"readme.txt"_qs)).size(), c.MaxFileBytes);
        }
        if (QByteArray(c.Fault) == "big-length" || QByteArray(c.Fault) == "none") {
            EXPECT_EQ(QFileInfo(updateFile(u"readme.txt"_qs)).size(), 0) << "refused before reading";
        }
        EXPECT_EQ(readFile(programFile(u"zeph-update"_qs)), QByteArray()) << "no updater before everything is verified";
    }
}

// In each case the check cannot get a usable list. CheckForUpdates must answer false within 20 s.
TEST_F(AutoUpdate, AnUnusableServerMeansNoUpdate)
{
    publish();
    struct TCase {
        const char* What;
        TUpdateServer::TOptions Options;
        std::function<void()> Prepare;
    };
    const TCase cases[] = {
        {"the list stalls", {u"stall"_qs, u"Update.txt"_qs, 10}, [] {}},
        {"the list drips", {u"drip"_qs, u"Update.txt"_qs, 10}, [] {}},
        {"the list is missing", {u"404"_qs, u"Update.txt"_qs, 0}, [] {}},
        {"the list redirects to http", {u"redirect-http"_qs, u"Update.txt"_qs, 0}, [] {}},
        {"an untrusted certificate", {}, [&] { settings.ExtraCaCertificates.clear(); }},
        {"a plain http address", {}, [&] { settings.Address.replace(u"https:"_qs, u"http:"_qs); }},
        {"nobody listening", {}, [&] { server.Stop(); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // serve() resets the address, which the plain-http case changes. The CA is trusted again
        // because the untrusted case clears it.
        serve(c.Options);
        settings.ExtraCaCertificates = QSslCertificate::fromData(server.CA().CertPem);
        // Prepare runs after serve, so in "nobody listening" the address still names the stopped
        // server.
        c.Prepare();
        TAutoUpdate update(settings);
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(update.CheckForUpdates(settings.Address));
        EXPECT_LT(timer.elapsed(), 20000);
    }
}

// Links planted at the cached list and at the download folder, both pointing outside, must be
// replaced by real files and folders. The outside folder must stay exactly as it was.
TEST_F(AutoUpdate, PlantedLinksAreReplacedNotFollowed)
{
    publish();
    serve();
    QTemporaryDir outside;
    ASSERT_TRUE(WriteAll(outside.filePath(u"outside.txt"_qs), "outside"));
    ASSERT_TRUE(WriteAll(outside.filePath(u"sub/deeper.txt"_qs), "deeper"));
    // Compared after the download with SnapshotDiff; the test requires an empty diff.
    const auto outsideBefore = Snapshot(outside.path());
    // The cached list, and the download folder itself.
    ASSERT_TRUE(QDir().mkpath(settings.CacheFolder));
    ASSERT_TRUE(QFile::link(outside.filePath(u"outside.txt"_qs), settings.CacheFolder + u"/Update.txt"_qs));
    ASSERT_TRUE(QFile::link(outside.path(), programFile(u"Update"_qs)));
    TAutoUpdate update(settings);
    ASSERT_TRUE(update.CheckForUpdates(settings.Address));
    EXPECT_FALSE(QFileInfo(settings.CacheFolder + u"/Update.txt"_qs).isSymLink());
    EXPECT_EQ(downloadError(update), QString());
    EXPECT_EQ(SnapshotDiff(outsideBefore, Snapshot(outside.path())), "");
    EXPECT_FALSE(QFileInfo(programFile(u"Update"_qs)).isSymLink());
    EXPECT_EQ(readFile(updateFile(u"zeph"_qs)), "new zeph");
}

// A failed start-up download is passed to the show callback as caption and text, and the call
// returns false. With nothing new, or with the install lock held elsewhere, nothing is shown.
TEST_F(AutoUpdate, StartUpShowsAFailedDownloadAndGoesOn)
{
    publish();
    // A 404 on zeph makes the download of the first listed file fail.
    serve({u"404"_qs, u"zeph"_qs, 0});
    QStringList shown;
    const auto show = [&](const QString& caption, const QString& text) { shown << caption << text; };
    EXPECT_FALSE(RunStartUpUpdate(nullptr, settings, show));
    // Example: the caption is the "UpdateFailed" text, and the body is that text, then "! ", then
    // the "NetWork" text.
    EXPECT_EQ(shown, (QStringList{Lang(u"UpdateFailed"_qs), Lang(u"UpdateFailed"_qs) + u"! "_qs + Lang(u"NetWork"_qs)}));

    // Nothing new: nothing shown.
    shown.clear();
    installed(files, 7);
    EXPECT_FALSE(RunStartUpUpdate(nullptr, settings, show));
    EXPECT_TRUE(shown.isEmpty());

    // While another install holds the folder, nothing is even asked.
    QFile::remove(programFile(u"Update.txt"_qs));
    TInstallLock other;
    // Holding the lock through a second TInstallLock stands for another install in progress.
    ASSERT_TRUE(other.Acquire(program.path(), 0));
    // Counts the list requests made so far. An unchanged count afterwards shows the start-up asked
    // nothing.
    const qsizetype asked = server.LogText().count(u"GET /Update.txt "_qs);
    EXPECT_FALSE(RunStartUpUpdate(nullptr, settings, show));
    EXPECT_EQ(server.LogText().count(u"GET /Update.txt "_qs), asked);
    EXPECT_TRUE(shown.isEmpty());
}

}  // namespace
