/*
 * Installs a signed update from the update folder of a program folder in three steps that share
 * one TPlan and must run in order. prepare checks the list's signature and serial, and checks that
 * each listed file is either downloaded as a plain file within the size limit or already
 * installed. stage copies each downloaded file, and each file of a folder archive, into a private
 * work folder under numbered names, checking digests, and stages the list and its signature last.
 * apply moves the staged files into place, keeping a hard link to each replaced file in the backup
 * folder and writing a journal line before each change, then a commit line.
 * InstallFromUpdateFolder first recovers any interrupted install, then rolls back from the
 * in-memory records when apply fails; RecoverInterrupted does the same from a journal that a crash
 * left behind.
 */
#include "UpdateInstaller.h"

#include "Digest.h"
#include "FolderArchive.h"
#include "ListSignature.h"
#include "UpdateList.h"
#include "UpdateNames.h"

#include <QFile>
#include <QList>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zeph {

namespace {

// Names below the work folder: numbered staged copies, hard links to replaced files under the same
// numbers, and the journal that notes each change before it is made.
constexpr char kStagingFolder[] = "staging";
constexpr char kBackupFolder[] = "backup";
constexpr char kJournalFile[] = "journal";
// First journal line; RecoverInterrupted treats a journal whose first line differs as unreadable
// and keeps the whole work folder.
constexpr char kJournalHeader[] = "zeph-update journal 1";
// Upper bound for reading a journal back in RecoverInterrupted; a larger one is treated like a
// missing journal.
constexpr qint64 kMaxJournalBytes = 64 * 1024 * 1024;

// A file descriptor that closes itself.
class TFd {
public:
    // Owns one descriptor, -1 meaning none; moving hands ownership over and copying is deleted, so
    // each descriptor is closed exactly once, by its last owner.
    explicit TFd(int fd = -1) : fd_(fd) {}
    ~TFd() { reset(); }
    TFd(TFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    TFd& operator=(TFd&& other) noexcept
    {
        // Without the self check, reset(other.fd_) would close this descriptor and then keep the
        // closed number.
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The default argument is read at the call, so it must be called before anything else that can
// change errno.
QString errnoText(int code = errno) { return QString::fromLocal8Bit(std::strerror(code)); }

QByteArray fsName(const QString& name) { return name.toUtf8(); }

// "a/b/c" gives "a/b"; a name without a slash gives an empty text, which openFolder takes as the
// root itself.
QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? QString() : path.left(slash);
}

// lastIndexOf gives -1 without a slash, so mid(0) returns the whole name; "a/b/c" gives "c".
QString leafOf(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

// O_NOFOLLOW with O_DIRECTORY makes the open fail when the name is a symbolic link or not a
// folder, leaving errno set for the caller's message.
TFd openDir(int dir, const char* name) { return TFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); }

// Opens the folder `path` (relative, normalised; empty for `root` itself)
// without following a symbolic link anywhere below `root`. With `create`,
// missing folders are made, each after `beforeMkdir` agreed.
TFd openFolder(int root, const QString& path, bool create, const std::function<bool(const QString&)>& beforeMkdir,
               QString& error)
{
    // A duplicate, so the returned TFd owns its own descriptor and closing it never closes the
    // caller's root; an empty path returns just this duplicate.
    TFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (path.isEmpty() || !current)
        return current;
    QString sofar;
    // Each part is opened relative to the previous folder's descriptor, so "a/b" opens "a" below
    // root and then "b" below "a".
    for (const QString& part : path.split(u'/')) {
        sofar = sofar.isEmpty() ? part : sofar + u'/' + part;
        const QByteArray name = fsName(part);
        TFd next = openDir(current.get(), name.constData());
        // Only a missing part is made; any other failure, such as a link in the way, falls through
        // to the error below.
        if (!next && errno == ENOENT && create) {
            // beforeMkdir gets the path so far, e.g. "a/b"; apply uses it to journal the folder
            // before it exists, so a rollback knows to remove it.
            if (beforeMkdir && !beforeMkdir(sofar)) {
                error = QStringLiteral("cannot make the folder %1").arg(sofar);
                return TFd();
            }
            // EEXIST is accepted when the folder appeared between the open and the mkdir; the open
            // after it still refuses a link or a non-folder.
            if (::mkdirat(current.get(), name.constData(), 0755) != 0 && errno != EEXIST) {
                error = QStringLiteral("cannot make the folder %1: %2").arg(sofar, errnoText());
                return TFd();
            }
            next = openDir(current.get(), name.constData());
        }
        if (!next) {
            error = QStringLiteral("cannot open the folder %1: %2").arg(sofar, errnoText());
            return TFd();
        }
        current = std::move(next);
    }
    return current;
}

// A regular file, read whole when it has at most `limit` bytes.
std::optional<QByteArray> readFd(int fd, qint64 limit)
{
    struct stat st {};
    // Size and type come from the open descriptor; a non-regular file or one larger than `limit`
    // is refused before any memory is allocated.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit)
        return std::nullopt;
    QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    // read may return fewer bytes than asked; EINTR is retried, and 0 before the buffer is full
    // means the file shrank, which fails the read.
    while (done < data.size()) {
        const ssize_t got = ::read(fd, data.data() + done, size_t(data.size() - done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        done += got;
    }
    return data;
}

// A regular file below `dir`, read whole when it has at most `limit` bytes.
std::optional<QByteArray> readAt(int dir, const char* name, qint64 limit)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO; readFd then refuses it as not regular.
    const TFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    return readFd(fd.get(), limit);
}

bool writeAll(int fd, const char* data, qsizetype size)
{
    while (size > 0) {
        // Writes at most 1 GiB per call and loops over short writes; a zero return counts as
        // failure so the loop cannot spin.
        const ssize_t n = ::write(fd, data, size_t(std::min<qsizetype>(size, 1 << 30)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Removes `name` below `dir` and everything in it, never following a link.
void removeTree(int dir, const char* name)
{
    struct stat st {};
    // The entry itself is examined, not what it points to, so a symbolic link is unlinked rather
    // than followed.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlinkat(dir, name, 0);
        return;
    }
    TFd fd = openDir(dir, name);
    if (fd) {
        // fdopendir takes over the descriptor it is given, so it gets a duplicate; closedir then
        // leaves fd open for the removals below.
        DIR* listing = ::fdopendir(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (listing) {
            // All names are collected and the listing closed before any child is removed, so the
            // listing is never read while it changes.
            QList<QByteArray> names;
            while (const dirent* e = ::readdir(listing)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.append(QByteArray(e->d_name));
            }
            ::closedir(listing);
            for (const QByteArray& child : names)
                removeTree(fd.get(), child.constData());
        }
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

// One change to the program folder as noted in the journal; a Mkdir record has no Index.
struct TRecord {
    enum TKind { Mkdir, New, Replace };
    TKind Kind = New;
    QString Index;  // the staged and backup file's name
    // Relative to the program folder, e.g. "bin/tool".
    QString Path;
};

// Lines look like "mkdir a/b", "new 3 a/b/c" and "replace 5 bin/x"; RecoverInterrupted parses
// exactly these three forms.
QByteArray recordLine(const TRecord& r)
{
    switch (r.Kind) {
    case TRecord::Mkdir:
        return "mkdir " + fsName(r.Path) + '\n';
    case TRecord::New:
        return "new " + r.Index.toLatin1() + ' ' + fsName(r.Path) + '\n';
    case TRecord::Replace:
        return "replace " + r.Index.toLatin1() + ' ' + fsName(r.Path) + '\n';
    }
    return {};
}

// Undoes `records` from the last to the first. A file replaced gets its
// backup back, a new file goes, a folder made goes when it is empty.
void rollBack(int program, int backup, const QList<TRecord>& records, const TUpdateLogSink& log)
{
    // Last change first, so the files in a folder made by the install are gone before that
    // folder's removal is tried.
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const TRecord& r = *it;
        QString error;
        // Folders are not made here; a parent that cannot be opened is logged and that record
        // skipped.
        const TFd parent = openFolder(program, parentOf(r.Path), false, {}, error);
        if (!parent) {
            log(QStringLiteral("rollback: %1").arg(error));
            continue;
        }
        const QByteArray leaf = fsName(leafOf(r.Path));
        switch (r.Kind) {
        case TRecord::Replace:
            // backup is -1 when the backup folder could not be opened. The record is noted before
            // the hard link is made, so ENOENT means the crash came before the backup existed and
            // the target was never touched.
            if (backup >= 0 && ::renameat(backup, r.Index.toLatin1().constData(), parent.get(), leaf.constData()) == 0)
                log(QStringLiteral("rollback: restored %1").arg(r.Path));
            else if (errno != ENOENT)
                log(QStringLiteral("rollback: cannot restore %1: %2").arg(r.Path, errnoText()));
            break;
        case TRecord::New: {
            struct stat st {};
            // The record is noted before the rename, so the file may not be there; only a
            // non-folder is removed.
            if (::fstatat(parent.get(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
                if (::unlinkat(parent.get(), leaf.constData(), 0) == 0)
                    log(QStringLiteral("rollback: removed %1").arg(r.Path));
                else
                    log(QStringLiteral("rollback: cannot remove %1: %2").arg(r.Path, errnoText()));
            }
            break;
        }
        case TRecord::Mkdir:
            // AT_REMOVEDIR fails on a folder that is not empty, so a folder that still holds other
            // files stays.
            if (::unlinkat(parent.get(), leaf.constData(), AT_REMOVEDIR) == 0)
                log(QStringLiteral("rollback: removed the folder %1").arg(r.Path));
            else if (errno != ENOENT)
                log(QStringLiteral("rollback: left the folder %1: %2").arg(r.Path, errnoText()));
            break;
        }
    }
}

// New files are readable by all; the programs themselves also runnable.
mode_t newFileMode(const QString& target)
{
    // Only decides the mode of files that did not exist; a replaced file keeps its own mode in
    // apply.
    return target == QLatin1String(kClientFile) || target == QLatin1String(kUpdaterFile) ? 0755 : 0644;
}

}  // namespace

// State passed from prepare to stage to apply and read by InstallFromUpdateFolder for the rollback
// and cleanup.
struct TUpdateInstaller::TPlan {
    struct TItem {
        bool Folder = false;
        QString Target;
        QString Staged;
    };

    // Stays Refused unless prepare finds no update list, which makes it NothingToDo.
    TUpdateInstaller::TResult Result = TUpdateInstaller::TResult::Refused;
    TFd Program;
    TFd Update;
    TFd Work;
    TFd Staging;
    TFd Backup;
    TFd Journal;
    // The exact bytes that were verified are kept, and these, not a second read, are staged and
    // installed.
    QByteArray ListBytes;
    QByteArray SignatureBytes;
    TListSignature Signature;
    TUpdateList List;
    // Entries whose file is in the update folder; the others were found already installed.
    QList<TUpdateEntry> Pending;
    // Apply order: for an archive, the archive file, then its folder item, then the files inside
    // it; the list and its signature come last.
    QList<TItem> Items;
    // Every target file once; a second claim on the same path refuses the update.
    QSet<QString> Targets;
    QList<TRecord> Done;  // changes made, for the rollback
    // Numbers staged files 0, 1, 2, and so on; a replaced file's backup takes the same number.
    int NextStaged = 0;
};

// folder_ always ends in "/" so names can be appended directly; an empty sink becomes a no-op so
// log_ can be called everywhere.
TUpdateInstaller::TUpdateInstaller(const QString& programFolder, const TUpdateConfig& config, TUpdateLogSink log)
    : folder_(FolderWithSlash(programFolder)), config_(config), log_(std::move(log))
{
    if (!log_)
        log_ = [](const QString&) {};
}

bool TUpdateInstaller::prepare(TPlan& plan)
{
    // The program folder path itself is opened without O_NOFOLLOW; only what lies below it is
    // opened link by link without following.
    plan.Program = TFd(::open(fsName(folder_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!plan.Program) {
        log_(QStringLiteral("cannot open the program folder %1: %2").arg(folder_, errnoText()));
        return false;
    }
    plan.Update = openDir(plan.Program.get(), kUpdateFolder);
    // A missing update folder or an unreadable list is not an error but NothingToDo, which leaves
    // the update folder alone.
    const auto list = plan.Update ? readAt(plan.Update.get(), kListFile, TUpdateList::kMaxBytes) : std::nullopt;
    if (!list) {
        log_(QStringLiteral("no update list in %1%2/; nothing to install").arg(folder_, QLatin1String(kUpdateFolder)));
        plan.Result = TResult::NothingToDo;
        return false;
    }
    plan.ListBytes = *list;
    const auto signature = readAt(plan.Update.get(), kSignatureFile, TListSignature::kMaxBytes);
    QString why;
    if (!signature) {
        log_(QStringLiteral("refused: the update list has no signature file"));
        return false;
    }
    plan.SignatureBytes = *signature;
    // The signature is parsed and checked against the raw list bytes before the list is parsed.
    if (!TListSignature::Parse(plan.SignatureBytes, plan.Signature, &why)) {
        log_(QStringLiteral("refused: %1").arg(why));
        return false;
    }
    if (config_.PublicKey.isEmpty()) {
        log_(QStringLiteral("refused: no usable key to check update lists with"));
        return false;
    }
    if (!VerifyListSignature(config_.PublicKey, plan.ListBytes, plan.Signature)) {
        log_(QStringLiteral("refused: the signature does not match the update list"));
        return false;
    }
    const quint64 installed = InstalledSerial(folder_);
    // An equal serial passes: with 12 installed, serial 11 is refused and 12 may be installed
    // again.
    if (plan.Signature.Serial < installed) {
        log_(QStringLiteral("refused: serial %1 is older than the installed %2").arg(plan.Signature.Serial).arg(installed));
        return false;
    }
    if (!TUpdateList::Parse(plan.ListBytes, plan.List, &why)) {
        log_(QStringLiteral("refused: %1").arg(why));
        return false;
    }
    log_(QStringLiteral("update list %1 with %2 files, signature good").arg(plan.Signature.Serial).arg(plan.List.Entries().size()));

    // The parse result is not checked; when HoldsSame does not vouch for an entry, the digest of
    // the installed file decides.
    TUpdateList installedList;
    if (const auto bytes = readAt(plan.Program.get(), kListFile, TUpdateList::kMaxBytes))
        TUpdateList::Parse(*bytes, installedList);

    for (const TUpdateEntry& entry : plan.List.Entries()) {
        QString error;
        const TFd parent = openFolder(plan.Update.get(), parentOf(entry.Path), false, {}, error);
        struct stat st {};
        const QByteArray leaf = fsName(leafOf(entry.Path));
        // The entry is examined without following a link; this size check is repeated in stage on
        // the descriptor actually copied.
        if (parent && ::fstatat(parent.get(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISREG(st.st_mode)) {
                log_(QStringLiteral("refused: %1 in the update folder is not a plain file").arg(entry.Path));
                return false;
            }
            if (st.st_size > config_.MaxFileBytes) {
                log_(QStringLiteral("refused: %1 is larger than %2 bytes").arg(entry.Path).arg(config_.MaxFileBytes));
                return false;
            }
            plan.Pending.append(entry);
            continue;
        }
        // Not downloaded: it must be what is installed already.
        if (installedList.HoldsSame(entry))
            continue;
        // Neither downloaded nor vouched for by the installed list: the installed file itself is
        // hashed and must match the entry's digest.
        const TFd have = openFolder(plan.Program.get(), parentOf(entry.Path), false, {}, error);
        const TFd file(have ? ::openat(have.get(), leaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1);
        if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            SameDigest(DigestHexOfFd(DigestKindOf(entry.Digest), file.get()), entry.Digest))
            continue;
        log_(QStringLiteral("refused: %1 is neither in the update folder nor installed").arg(entry.Path));
        return false;
    }
    return true;
}

bool TUpdateInstaller::stage(TPlan& plan)
{
    // A journal that could not be rolled back keeps the only copies of the
    // files it replaced: never start over it.
    if (const TFd old = openDir(plan.Program.get(), kWorkFolder)) {
        struct stat st {};
        if (::fstatat(old.get(), kJournalFile, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            log_(QStringLiteral("refused: the journal of an earlier install is still in %1%2").arg(folder_, QLatin1String(kWorkFolder)));
            return false;
        }
    }
    // A work folder without a journal only holds staged copies and is removed; mkdirat then fails
    // if anything is still there.
    removeTree(plan.Program.get(), kWorkFolder);
    if (::mkdirat(plan.Program.get(), kWorkFolder, 0700) != 0 ||
        !(plan.Work = openDir(plan.Program.get(), kWorkFolder)) ||
        ::mkdirat(plan.Work.get(), kStagingFolder, 0700) != 0 || ::mkdirat(plan.Work.get(), kBackupFolder, 0700) != 0 ||
        !(plan.Staging = openDir(plan.Work.get(), kStagingFolder)) ||
        !(plan.Backup = openDir(plan.Work.get(), kBackupFolder))) {
        log_(QStringLiteral("cannot make the work folder %1%2: %3").arg(folder_, QLatin1String(kWorkFolder), errnoText()));
        return false;
    }

    // Refuses a path claimed twice, e.g. a listed file that also lies inside an archive's folder.
    const auto addFile = [&](const QString& target, const QString& staged) {
        if (plan.Targets.contains(target)) {
            log_(QStringLiteral("refused: %1 would be installed twice").arg(target));
            return false;
        }
        plan.Targets.insert(target);
        plan.Items.append({false, target, staged});
        return true;
    };
    // O_EXCL makes an existing file of that number fail; fsync puts the data on disk before apply
    // renames it into place.
    const auto stageBytes = [&](QByteArrayView data, QString& staged) {
        staged = QString::number(plan.NextStaged++);
        const TFd fd(::openat(plan.Staging.get(), staged.toLatin1().constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return fd && writeAll(fd.get(), data.data(), data.size()) && ::fsync(fd.get()) == 0;
    };
    // The digest of what was copied; nullopt when the copy failed or grew
    // beyond the size limit on the way.
    const auto stageCopy = [&](int source, TDigestKind kind, QString& staged) -> std::optional<QString> {
        staged = QString::number(plan.NextStaged++);
        const TFd fd(::openat(plan.Staging.get(), staged.toLatin1().constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return std::nullopt;
        TDigest digest(kind);
        // copied is counted as it goes, so a file that grows after the fstat check stops as soon
        // as it passes MaxFileBytes.
        std::vector<char> buffer(1 << 20);
        qint64 copied = 0;
        for (;;) {
            const ssize_t got = ::read(source, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::nullopt;
            if (got == 0)
                break;
            copied += got;
            if (copied > config_.MaxFileBytes) {
                // EFBIG lets the caller tell the size limit apart from a read or write failure.
                errno = EFBIG;
                return std::nullopt;
            }
            digest.Add(buffer.data(), got);
            if (!writeAll(fd.get(), buffer.data(), got))
                return std::nullopt;
        }
        if (::fsync(fd.get()) != 0)
            return std::nullopt;
        return digest.Hex();
    };

    for (const TUpdateEntry& entry : plan.Pending) {
        // FaultHook, when set, is asked before each named step such as "stage a/b"; false fails
        // that step.
        if (FaultHook && !FaultHook(QStringLiteral("stage ") + entry.Path)) {
            log_(QStringLiteral("cannot stage %1").arg(entry.Path));
            return false;
        }
        QString error;
        const TFd from = openFolder(plan.Update.get(), parentOf(entry.Path), false, {}, error);
        const TFd source(from ? ::openat(from.get(), fsName(leafOf(entry.Path)).constData(),
                                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                              : -1);
        struct stat st {};
        // Type and size are checked again on the descriptor that will be read, as the file may
        // have changed since prepare.
        if (!source || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > config_.MaxFileBytes) {
            log_(QStringLiteral("refused: %1 is not a plain file within the size limit").arg(entry.Path));
            return false;
        }
        // The downloaded file is copied, never moved: whoever wrote it may
        // still hold it open or linked elsewhere, and own it. The digest is
        // taken of the bytes the copy gets, in a file only this run made.
        const TDigestKind kind = DigestKindOf(entry.Digest);
        QString staged;
        if (!IsFolderArchive(entry.Path)) {
            const auto digest = stageCopy(source.get(), kind, staged);
            if (!digest && errno == EFBIG) {
                log_(QStringLiteral("refused: %1 grew beyond %2 bytes").arg(entry.Path).arg(config_.MaxFileBytes));
                return false;
            }
            if (!digest) {
                log_(QStringLiteral("cannot stage %1: %2").arg(entry.Path, errnoText()));
                return false;
            }
            if (!SameDigest(*digest, entry.Digest)) {
                log_(QStringLiteral("refused: %1 does not match its digest").arg(entry.Path));
                return false;
            }
            if (!addFile(entry.Path, staged))
                return false;
            continue;
        }
        // An archive is read whole into memory, so it too is bounded by MaxFileBytes; its digest
        // is taken of exactly these bytes.
        const auto bytes = readFd(source.get(), config_.MaxFileBytes);
        if (!bytes || !SameDigest(DigestHex(kind, *bytes), entry.Digest)) {
            log_(QStringLiteral("refused: %1 does not match its digest").arg(entry.Path));
            return false;
        }
        const QString folder = ArchiveTargetFolder(entry.Path);
        TFolderArchive archive;
        if (folder.isEmpty()) {
            log_(QStringLiteral("refused: the archive %1 names no acceptable folder").arg(entry.Path));
            return false;
        }
        if (!TFolderArchive::Read(*bytes, config_.MaxFileBytes, archive, &error)) {
            log_(QStringLiteral("refused: the archive %1 is damaged: %2").arg(entry.Path, error));
            return false;
        }
        // The archive file is staged and installed under its own name as well as unpacked.
        if (!stageBytes(*bytes, staged)) {
            log_(QStringLiteral("cannot stage %1: %2").arg(entry.Path, errnoText()));
            return false;
        }
        if (!addFile(entry.Path, staged))
            return false;
        // The folder item comes before the archive's files, so apply makes the folder even for an
        // archive with no entries.
        plan.Items.append({true, folder, QString()});
        for (const TFolderArchive::TEntry& e : archive.Entries()) {
            const QString target = folder + u'/' + e.Path;
            // A joined path that NormalUpdateName would change, or a reserved path, refuses the
            // whole update.
            if (NormalUpdateName(target) != target || IsReservedUpdatePath(target)) {
                log_(QStringLiteral("refused: the archive %1 holds %2, which cannot be installed").arg(entry.Path, e.Path));
                return false;
            }
            QString entryStaged;
            if (!stageBytes(archive.Data(e), entryStaged)) {
                log_(QStringLiteral("cannot stage %1: %2").arg(target, errnoText()));
                return false;
            }
            if (!addFile(target, entryStaged))
                return false;
        }
        log_(QStringLiteral("archive %1: %2 files for %3/").arg(entry.Path).arg(archive.Entries().size()).arg(folder));
    }

    // The list and its signature go last: they say what is installed.
    for (const auto& [name, data] : {std::pair{kListFile, &plan.ListBytes}, std::pair{kSignatureFile, &plan.SignatureBytes}}) {
        QString staged;
        if (!stageBytes(*data, staged) || !addFile(QLatin1String(name), staged)) {
            log_(QStringLiteral("cannot stage %1").arg(QLatin1String(name)));
            return false;
        }
    }
    return true;
}

bool TUpdateInstaller::apply(TPlan& plan)
{
    // O_EXCL: stage made a fresh work folder, so an existing journal here is a failure.
    plan.Journal = TFd(::openat(plan.Work.get(), kJournalFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Each line is written and flushed with fdatasync before the change it names, so after a crash
    // the journal covers every change made.
    const auto note = [&](const QByteArray& line) {
        return plan.Journal && writeAll(plan.Journal.get(), line.constData(), line.size()) &&
               ::fdatasync(plan.Journal.get()) == 0;
    };
    const auto fault = [&](const QString& step) { return !FaultHook || FaultHook(step); };
    if (!note(QByteArray(kJournalHeader) + "\nserial " + QByteArray::number(plan.Signature.Serial) + '\n')) {
        log_(QStringLiteral("cannot write the journal: %1").arg(errnoText()));
        return false;
    }
    // Journal line first, then the folder is made by openFolder; the record joins Done only once
    // it is noted.
    const auto beforeMkdir = [&](const QString& path) {
        if (!fault(QStringLiteral("mkdir ") + path))
            return false;
        const TRecord r{TRecord::Mkdir, QString(), path};
        if (!note(recordLine(r)))
            return false;
        plan.Done.append(r);
        return true;
    };

    for (const TPlan::TItem& item : plan.Items) {
        QString error;
        if (item.Folder) {
            // A folder item only makes sure the archive's folder exists, creating and journaling
            // missing parts.
            if (!openFolder(plan.Program.get(), item.Target, true, beforeMkdir, error)) {
                log_(QStringLiteral("install failed: %1").arg(error));
                return false;
            }
            continue;
        }
        const TFd parent = openFolder(plan.Program.get(), parentOf(item.Target), true, beforeMkdir, error);
        if (!parent) {
            log_(QStringLiteral("install failed: %1").arg(error));
            return false;
        }
        const QByteArray leaf = fsName(leafOf(item.Target));
        const QByteArray staged = item.Staged.toLatin1();
        struct stat st {};
        // The target is examined without following; ENOENT marks a new file, any other failure
        // stops the install.
        const bool exists = ::fstatat(parent.get(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) {
            log_(QStringLiteral("install failed: cannot look at %1: %2").arg(item.Target, errnoText()));
            return false;
        }
        // A replaced file keeps its mode (and, for root, its owner).
        const bool keep = exists && S_ISREG(st.st_mode);
        // Mode, and for root the owner, are set on the staged file before the rename, so the
        // target never shows the staging mode 0600. A target that exists but is not regular, such
        // as a link, takes newFileMode.
        if (::fchmodat(plan.Staging.get(), staged.constData(), keep ? (st.st_mode & 07777) : newFileMode(item.Target), 0) != 0 ||
            (keep && ::geteuid() == 0 &&
             ::fchownat(plan.Staging.get(), staged.constData(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)) {
            log_(QStringLiteral("install failed: cannot set the mode of %1: %2").arg(item.Target, errnoText()));
            return false;
        }
        if (!exists) {
            const TRecord r{TRecord::New, item.Staged, item.Target};
            // RENAME_NOREPLACE fails if something appeared at the target after the fstatat, rather
            // than replacing it without a backup.
            if (!fault(QStringLiteral("rename ") + item.Target) || !note(recordLine(r)) ||
                ::renameat2(plan.Staging.get(), staged.constData(), parent.get(), leaf.constData(), RENAME_NOREPLACE) != 0) {
                log_(QStringLiteral("install failed: cannot place %1: %2").arg(item.Target, errnoText()));
                return false;
            }
            plan.Done.append(r);
        } else {
            const TRecord r{TRecord::Replace, item.Staged, item.Target};
            // The old file is hard linked into the backup folder under the staged number, so it
            // survives the rename that replaces the target in one step.
            if (!fault(QStringLiteral("backup ") + item.Target) || !note(recordLine(r)) ||
                ::linkat(parent.get(), leaf.constData(), plan.Backup.get(), staged.constData(), 0) != 0) {
                log_(QStringLiteral("install failed: cannot back up %1: %2").arg(item.Target, errnoText()));
                return false;
            }
            // Recorded once the backup exists; if the rename then fails, rollback renames the
            // backup over the target, which still holds the same file.
            plan.Done.append(r);
            if (!fault(QStringLiteral("rename ") + item.Target) ||
                ::renameat(plan.Staging.get(), staged.constData(), parent.get(), leaf.constData()) != 0) {
                log_(QStringLiteral("install failed: cannot replace %1: %2").arg(item.Target, errnoText()));
                return false;
            }
        }
    }
    // Everything on disk before the journal says so.
    ::syncfs(plan.Program.get());
    // Once the commit line is written, recovery only removes the work folder and never rolls back.
    if (!fault(QStringLiteral("commit")) || !note("commit\n")) {
        log_(QStringLiteral("install failed: cannot finish the journal: %1").arg(errnoText()));
        return false;
    }
    return true;
}

// Removes the update folder with everything in it and makes it again empty with mode 0755; true
// only when that mkdir succeeded.
bool TUpdateInstaller::EmptyUpdateFolder(const QString& programFolder)
{
    const TFd program(::open(fsName(FolderWithSlash(programFolder)).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!program)
        return false;
    removeTree(program.get(), kUpdateFolder);
    return ::mkdirat(program.get(), kUpdateFolder, 0755) == 0;
}

// Recovery runs first so a crashed install is undone before prepare looks at what is installed.
TUpdateInstaller::TResult TUpdateInstaller::InstallFromUpdateFolder()
{
    RecoverInterrupted(folder_, log_);
    TPlan plan;
    // Does nothing when the program folder could not be opened; otherwise the download is
    // discarded.
    const auto emptyUpdateFolder = [&] {
        if (!plan.Program)
            return;
        removeTree(plan.Program.get(), kUpdateFolder);
        ::mkdirat(plan.Program.get(), kUpdateFolder, 0755);
    };
    const auto dropWork = [&] {
        // Only a work folder of this run: an older one may hold a journal.
        const bool ours = bool(plan.Work);
        // The descriptors are closed before the folder they point into is removed.
        plan.Journal.reset();
        plan.Staging.reset();
        plan.Backup.reset();
        plan.Work.reset();
        if (ours)
            removeTree(plan.Program.get(), kWorkFolder);
    };
    // With NothingToDo the update folder is left as it is; any refusal in prepare discards the
    // download.
    if (!prepare(plan)) {
        if (plan.Result != TResult::NothingToDo)
            emptyUpdateFolder();
        return plan.Result;
    }
    if (!stage(plan)) {
        dropWork();
        emptyUpdateFolder();
        return TResult::Refused;
    }
    if (!apply(plan)) {
        // Undoes from the records of this run kept in memory, not from the journal on disk.
        rollBack(plan.Program.get(), plan.Backup.get(), plan.Done, log_);
        if (!WriteFailedSerial(folder_, plan.Signature.Serial))
            log_(QStringLiteral("cannot note the failed update %1").arg(plan.Signature.Serial));
        log_(QStringLiteral("install of update %1 rolled back").arg(plan.Signature.Serial));
        dropWork();
        emptyUpdateFolder();
        return TResult::RolledBack;
    }
    // On success the work folder goes too, journal and backups included, and any noted failed
    // serial is cleared.
    dropWork();
    emptyUpdateFolder();
    ClearFailedSerial(folder_);
    // Counts every installed file: e.g. 3 plain files, an archive holding 2 files, the list and
    // its signature make 8.
    log_(QStringLiteral("installed update %1: %2 files").arg(plan.Signature.Serial).arg(plan.Targets.size()));
    return TResult::Installed;
}

// Returns true only when it rolled back an uncommitted install; no work folder, no journal, an
// unreadable journal or a committed one give false.
bool TUpdateInstaller::RecoverInterrupted(const QString& programFolder, const TUpdateLogSink& sink)
{
    const TUpdateLogSink log = sink ? sink : [](const QString&) {};
    const QString folder = FolderWithSlash(programFolder);
    const TFd program(::open(fsName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!program)
        return false;
    TFd work = openDir(program.get(), kWorkFolder);
    // Without a work folder no install was interrupted.
    if (!work)
        return false;
    const auto journal = readAt(work.get(), kJournalFile, kMaxJournalBytes);
    if (!journal) {
        // Staged but never started: nothing in the program folder changed.
        work.reset();
        removeTree(program.get(), kWorkFolder);
        return false;
    }
    // A record is complete with its line break; a crash may have cut the
    // last one short, and it was not acted on then.
    QList<QByteArray> lines = journal->split('\n');
    // E.g. "header\nserial 7\nnew 0 a" splits into three lines and the cut "new 0 a" is dropped; a
    // complete journal ends in "\n", so what is dropped is an empty line.
    lines.removeLast();
    QList<TRecord> records;
    quint64 serial = 0;
    bool committed = false;
    // An empty journal or a wrong first line makes it unreadable.
    bool valid = !lines.isEmpty() && lines.first() == kJournalHeader;
    for (qsizetype i = 1; valid && i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype space = line.indexOf(' ');
        const QByteArray word = space < 0 ? line : line.left(space);
        const QByteArray rest = space < 0 ? QByteArray() : line.mid(space + 1);
        if (word == "commit") {
            committed = true;
        } else if (word == "serial") {
            // A serial that is not a number makes the whole journal unreadable.
            serial = rest.toULongLong(&valid);
        } else if (word == "mkdir" || word == "new" || word == "replace") {
            TRecord r;
            r.Kind = word == "mkdir" ? TRecord::Mkdir : word == "new" ? TRecord::New : TRecord::Replace;
            QByteArray path = rest;
            if (r.Kind != TRecord::Mkdir) {
                // "replace 4 bin/x" gives Index "4" and path "bin/x"; no space, a leading space or
                // an index that is not an unsigned number makes it unreadable.
                const qsizetype gap = rest.indexOf(' ');
                bool number = false;
                rest.left(gap).toUInt(&number);
                if (gap <= 0 || !number) {
                    valid = false;
                    break;
                }
                r.Index = QString::fromLatin1(rest.left(gap));
                path = rest.mid(gap + 1);
            }
            r.Path = NormalUpdateName(path);
            // A path that NormalUpdateName changes or empties makes the journal unreadable, so
            // rollback acts only on paths in that form.
            valid = !r.Path.isEmpty() && r.Path == QString::fromUtf8(path);
            records.append(r);
        } else {
            valid = false;
        }
    }
    // An unreadable journal and its work folder are kept, since the backup folder may hold the
    // only copies of replaced files; stage then refuses new installs.
    if (!valid) {
        log(QStringLiteral("the journal of an interrupted install cannot be read; its work folder is kept in %1%2")
                .arg(folder, QLatin1String(kWorkFolder)));
        return false;
    }
    // Uncommitted: the noted changes are undone from the backups, and the serial is noted as
    // failed.
    if (committed) {
        log(QStringLiteral("an install of update %1 had finished; removing its work folder").arg(serial));
    } else {
        log(QStringLiteral("rolling back the interrupted install of update %1").arg(serial));
        const TFd backup = openDir(work.get(), kBackupFolder);
        rollBack(program.get(), backup.get(), records, log);
        WriteFailedSerial(folder, serial);
    }
    // The work descriptor is closed before the folder is removed.
    work.reset();
    removeTree(program.get(), kWorkFolder);
    return !committed;
}

}  // namespace zeph
