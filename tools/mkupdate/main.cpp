// mkupdate: makes what the update server publishes from an install tree.
//
//   mkupdate --genkey NAME
//       writes a new Ed25519 key pair: NAME.key (private, mode 0600; keep it
//       out of any repository) and NAME.pub (one line of Base64, for
//       assets/update-key.pub or "update"/"pubkey" in US.ini).
//   mkupdate --key NAME.key [--serial N] [--md5] TREE OUTPUT
//       writes into the empty or new folder OUTPUT: every top-level file of
//       TREE; each top-level folder T as "T.dir" (its own files) and each of
//       its folders S as "T_S.dir" (everything below it); "Update.txt" with
//       SHA-256 digests (MD5 with --md5) and "Update.txt.sig" with serial N
//       (default: the current time in seconds).
#include "Digest.h"
#include "FolderArchive.h"
#include "ListSignature.h"
#include "UpdateNames.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

using namespace zeph;

namespace {

// Marks usage errors, which main reports with the usage text and exit status 2; every other
// failure goes through fail and exits with 1.
struct EUsage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString& why) { throw std::runtime_error(why.toStdString()); }

// Reads the whole file into memory; a file that cannot be opened aborts the run.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(path));
    return f.readAll();
}

// O_EXCL fails when the path already exists and O_NOFOLLOW refuses a final symbolic link, so
// nothing already present is overwritten. The mode is further reduced by the umask, and the QFile
// closes the descriptor when it goes out of scope.
void writeFile(const QString& path, const QByteArray& data, int mode = 0644)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    QFile f;
    if (fd < 0 || !f.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle) || f.write(data) != data.size())
        fail(QStringLiteral("cannot write %1").arg(path));
}

void genkey(const QString& name)
{
    const TUpdateKeyPair pair = GenerateUpdateKey();
    // An empty public key means that key generation failed; only the private key file gets mode
    // 0600.
    if (pair.PublicKey.isEmpty())
        fail(QStringLiteral("OpenSSL could not make an Ed25519 key"));
    writeFile(name + QStringLiteral(".key"), pair.PrivatePem, 0600);
    writeFile(name + QStringLiteral(".pub"), PublicKeyText(pair.PublicKey));
    std::printf("wrote %s.key (private) and %s.pub\n", qPrintable(name), qPrintable(name));
}

// Entries of a folder sorted by name, links refused.
QFileInfoList entries(const QString& folder)
{
    // Includes hidden and system entries, and sorts by name so that the list and the archives come
    // out in a fixed order.
    QFileInfoList list = QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                    QDir::Name);
    for (const QFileInfo& info : list)
        if (info.isSymLink() || !(info.isFile() || info.isDir()))
            fail(QStringLiteral("%1 is a link or special file; only plain files and folders can be published").arg(info.filePath()));
    return list;
}

// A relative path that the updater accepts as it is.
void checkName(const QString& relative)
{
    // A name that normalising would change, or a reserved path, stops the build.
    if (NormalUpdateName(relative) != relative || IsReservedUpdatePath(relative))
        fail(QStringLiteral("the name %1 cannot be installed by the updater").arg(relative));
}

// Every file below `root` + `sub`, as archive sources named relative to `root`.
void collect(const QString& root, const QString& sub, QList<TFolderArchive::TSource>& files)
{
    // Walks depth first; for root "T/S" and the file "T/S/a/b.txt", the source is named "a/b.txt".
    for (const QFileInfo& info : entries(root + u'/' + sub)) {
        const QString relative = sub.isEmpty() ? info.fileName() : sub + u'/' + info.fileName();
        checkName(relative);
        if (info.isDir()) {
            // An empty folder adds no entries to any archive, so it is reported rather than
            // silently dropped.
            if (QDir(info.filePath()).isEmpty())
                std::fprintf(stderr, "note: the empty folder %s is not published\n", qPrintable(info.filePath()));
            collect(root, relative, files);
        } else {
            files.append({relative.toUtf8(), readFile(info.filePath())});
        }
    }
}

void build(const QString& keyFile, quint64 serial, TDigestKind kind, const QString& tree, const QString& output)
{
    const QByteArray key = readFile(keyFile);
    if (PublicKeyOf(key).isEmpty())
        fail(QStringLiteral("%1 is no Ed25519 private key").arg(keyFile));
    if (!QFileInfo(tree).isDir())
        fail(QStringLiteral("%1 is no folder").arg(tree));
    // mkpath also succeeds on an existing folder, so the emptiness check is what rejects an OUTPUT
    // already in use.
    if (!QDir().mkpath(output) || !QDir(output).isEmpty())
        fail(QStringLiteral("%1 must be a new or empty folder").arg(output));

    QList<std::pair<QString, QByteArray>> published;  // name, content
    QList<std::pair<QString, QByteArray>> archives;
    for (const QFileInfo& info : entries(tree)) {
        const QString name = info.fileName();
        // Reserved names are skipped with a note before checkName, which would otherwise reject
        // them and stop the build.
        if (IsReservedUpdatePath(name)) {
            std::fprintf(stderr, "note: %s belongs to the updater and is not published\n", qPrintable(name));
            continue;
        }
        checkName(name);
        if (info.isFile()) {
            // Refuses a top-level file whose name marks a folder archive, because it would be
            // unpacked instead of installed.
            if (IsFolderArchive(name))
                fail(QStringLiteral("%1 ends in \".dir\" and would be unpacked, not installed").arg(name));
            published.append({name, readFile(info.filePath())});
            continue;
        }
        QList<TFolderArchive::TSource> own;
        // T's direct files go into its own archive; each subfolder S becomes a separate archive
        // named after "T/S" that holds everything below S.
        bool hasFolders = false;
        for (const QFileInfo& child : entries(info.filePath())) {
            const QString relative = name + u'/' + child.fileName();
            checkName(relative);
            if (child.isFile()) {
                own.append({child.fileName().toUtf8(), readFile(child.filePath())});
                continue;
            }
            hasFolders = true;
            const QString archive = ArchiveNameForFolder(relative);
            // The archive name must be a single name, because archives are written straight into
            // OUTPUT.
            if (archive.isEmpty() || archive.contains(u'/'))
                fail(QStringLiteral("no archive name can express the folder %1").arg(relative));
            QList<TFolderArchive::TSource> files;
            collect(info.filePath() + u'/' + child.fileName(), QString(), files);
            archives.append({archive, TFolderArchive::Write(files)});
        }
        // T gets its own archive when it has files of its own or no subfolders at all, so an empty
        // top-level folder still yields an empty archive, while a folder holding only subfolders
        // yields none.
        if (!own.isEmpty() || !hasFolders) {
            const QString archive = ArchiveNameForFolder(name);
            if (archive.isEmpty())
                fail(QStringLiteral("no archive name can express the folder %1").arg(name));
            archives.append({archive, TFolderArchive::Write(own)});
        }
    }
    // Plain files keep the tree's name order and come first; archives follow, sorted by name.
    std::sort(archives.begin(), archives.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    published += archives;

    QByteArray list;
    QSet<QString> names;
    for (const auto& [name, data] : published) {
        // Two sources that map to one output name stop the build.
        if (names.contains(name))
            fail(QStringLiteral("%1 would be published twice").arg(name));
        names.insert(name);
        writeFile(output + u'/' + name, data);
        // Each list line is "name|digest", for example "readme.txt|" followed by 64 hexadecimal
        // digits for SHA-256 or 32 for MD5.
        list += name.toUtf8() + '|' + DigestHex(kind, data).toLatin1() + '\n';
    }
    // Signs the list together with the serial; the data files are already in OUTPUT, and the list
    // and its signature are written last.
    const TListSignature signature = SignList(key, serial, list);
    if (signature.Signature.isEmpty())
        fail(QStringLiteral("cannot sign the list"));
    writeFile(output + QStringLiteral("/Update.txt"), list);
    writeFile(output + QStringLiteral("/Update.txt.sig"), signature.Format());
    std::printf("wrote %lld files and the list with serial %llu to %s\n", static_cast<long long>(published.size()),
                static_cast<unsigned long long>(serial), qPrintable(output));
}

int run(const QStringList& args)
{
    // --genkey is recognised only when it is followed by exactly one name and nothing else.
    if (args.size() == 2 && args[0] == u"--genkey") {
        genkey(args[1]);
        return 0;
    }
    QString key;
    quint64 serial = quint64(QDateTime::currentSecsSinceEpoch());
    TDigestKind kind = TDigestKind::SHA256;
    QStringList rest;
    // Options and the two paths may come in any order; an option that lacks its value falls
    // through to the "unknown option" branch.
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == u"--key" && i + 1 < args.size()) {
            key = args[++i];
        } else if (args[i] == u"--serial" && i + 1 < args.size()) {
            bool ok = false;
            serial = args[++i].toULongLong(&ok);
            if (!ok || serial > TListSignature::kMaxSerial)
                throw EUsage("the serial must be a number of at most 18 digits");
        } else if (args[i] == u"--md5") {
            kind = TDigestKind::MD5;
        } else if (args[i].startsWith(u"--")) {
            throw EUsage("unknown option " + args[i].toStdString());
        } else {
            rest << args[i];
        }
    }
    // Exactly two words that are not options are needed: TREE, then OUTPUT.
    if (key.isEmpty() || rest.size() != 2)
        throw EUsage("a key, a tree and an output folder are needed");
    build(key, serial, kind, rest[0], rest[1]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    try {
        // mid(1) drops the program name, so run sees only the arguments.
        return run(app.arguments().mid(1));
    } catch (const EUsage& e) {
        std::fprintf(stderr, "mkupdate: %s\nusage: mkupdate --genkey NAME\n"
                             "       mkupdate --key NAME.key [--serial N] [--md5] TREE OUTPUT\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mkupdate: %s\n", e.what());
        return 1;
    }
}
