/*
 * Reads the updater's settings and small state files from the program folder. ForProgramFolder
 * starts from the built-in public key and default limits, then lets the "update" section of US.ini
 * replace the key or the file size limit. ReadSmallFile opens without following a final symbolic
 * link and caps the size; WriteFileAtomically writes a randomly named temporary file and renames
 * it over the target. The installed serial comes from the saved signature file, the failed serial
 * from its own file.
 */
#include "UpdateConfig.h"

#include "ListSignature.h"
#include "UpdateNames.h"

#include <QFile>
#include <QRegularExpression>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zeph {

namespace {

// A US.ini above 1 MiB is not read at all, leaving every default.
constexpr qint64 kMaxIniBytes = 1024 * 1024;

// Every code unit at or below 32, control characters and space, counts as blank at both ends.
QString trimmedCtl(QStringView text)
{
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && text[from].unicode() <= 32)
        ++from;
    while (to > from && text[to - 1].unicode() <= 32)
        --to;
    return text.mid(from, to - from).toString();
}

}  // namespace

QString FolderWithSlash(const QString& folder) { return folder.endsWith(u'/') ? folder : folder + u'/'; }

// The key text given at build time, parsed as a key file is; empty when it does not parse.
QByteArray BuiltInUpdateKey() { return ParsePublicKeyText(QByteArrayLiteral(ZEPH_UPDATE_PUBLIC_KEY)); }

std::optional<QString> ReadIniValue(const QByteArray& iniText, const QString& section, const QString& key)
{
    // Decoded in the local 8-bit encoding, with a leading byte-order mark dropped.
    QString text = QString::fromLocal8Bit(iniText);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QString current;
    bool inSection = false;
    // Accepts LF, CRLF and lone CR line ends.
    static const QRegularExpression lineBreak(QStringLiteral("(\r?\n|\r)"));
    for (const QString& raw : text.split(lineBreak)) {
        const QString line = trimmedCtl(raw);
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // A header without "]" takes the rest of the line as the section name; e.g. "[update"
            // names "update".
            const qsizetype close = line.indexOf(u']');
            current = trimmedCtl(QStringView(line).mid(1, close < 0 ? -1 : close - 1));
            inSection = true;
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Lines before any section header, and lines with no "=" or with "=" first, are skipped.
        if (!inSection || eq <= 0)
            continue;
        // Section and key match without regard to case, and the first matching line wins; e.g.
        // "PubKey = x" under "[Update]" answers ("update", "pubkey").
        if (current.compare(section, Qt::CaseInsensitive) != 0 ||
            trimmedCtl(QStringView(line).left(eq)).compare(key, Qt::CaseInsensitive) != 0)
            continue;
        QString value = trimmedCtl(QStringView(line).mid(eq + 1));
        // One pair of surrounding double quotes is stripped, so "\"abc\"" gives abc; a lone quote
        // stays.
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

TUpdateConfig TUpdateConfig::ForProgramFolder(const QString& programFolder)
{
    TUpdateConfig config;
    config.PublicKey = BuiltInUpdateKey();
    // A missing or oversized US.ini reads as empty, so every lookup returns no value and the
    // defaults stay.
    const QByteArray ini = ReadSmallFile(FolderWithSlash(programFolder) + QStringLiteral("US.ini"), kMaxIniBytes)
                               .value_or(QByteArray());
    if (const auto key = ReadIniValue(ini, QStringLiteral("update"), QStringLiteral("pubkey"))) {
        // A key that is set but unusable must not fall back to another one.
        config.PublicKey = ParsePublicKeyText(key->toLatin1());
    }
    if (const auto mb = ReadIniValue(ini, QStringLiteral("update"), QStringLiteral("maxfilemb"))) {
        bool ok = false;
        const int value = mb->toInt(&ok);
        // Accepted range is 1 to 4096 MiB; e.g. "64" gives 67108864 bytes. Anything else keeps the
        // default.
        if (ok && value >= 1 && value <= 4096)
            config.MaxFileBytes = qint64(value) * 1024 * 1024;
    }
    return config;
}

std::optional<QByteArray> ReadSmallFile(const QString& path, qint64 limit)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO before the regular-file check turns it
    // down; O_NOFOLLOW refuses a symbolic link as the last component.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // The stat size is checked first; the read below asks for one byte more than the limit, so a
    // file that grew after fstat is still refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
        ::close(fd);
        return std::nullopt;
    }
    QFile file;
    // With AutoCloseHandle, QFile takes over the descriptor and closes it when destroyed.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data = file.read(limit + 1);
    if (data.size() > limit)
        return std::nullopt;
    return data;
}

quint64 InstalledSerial(const QString& programFolder)
{
    const auto bytes = ReadSmallFile(FolderWithSlash(programFolder) + QLatin1String(kSignatureFile),
                                     TListSignature::kMaxBytes);
    TListSignature signature;
    // A missing or unparsable signature file reads as serial 0.
    if (!bytes || !TListSignature::Parse(*bytes, signature))
        return 0;
    return signature.Serial;
}

std::optional<quint64> FailedSerial(const QString& programFolder)
{
    const auto bytes = ReadSmallFile(FolderWithSlash(programFolder) + QLatin1String(kFailedFile), 64);
    if (!bytes)
        return std::nullopt;
    bool ok = false;
    // Blanks around the number are ignored, so "17\n" gives 17; text that is no number gives no
    // value.
    const quint64 serial = bytes->trimmed().toULongLong(&ok);
    return ok ? std::optional<quint64>(serial) : std::nullopt;
}

bool WriteFailedSerial(const QString& programFolder, quint64 serial)
{
    return WriteFileAtomically(FolderWithSlash(programFolder) + QLatin1String(kFailedFile), QByteArray::number(serial) + '\n');
}

bool WriteFileAtomically(const QString& path, const QByteArray& data)
{
    const QByteArray target = QFile::encodeName(path);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // A random base-36 suffix from the system generator; a name that already exists is
        // skipped, up to ten tries.
        const QByteArray temporary =
            target + ".new-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return false;
        qsizetype done = 0;
        // Partial writes continue where they stopped and EINTR retries; zero or another error ends
        // the loop, and the count check below then fails.
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        // fsync runs before rename so that the data reaches the disk before the new file replaces
        // the target in one step.
        const bool written = done == data.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (written && ::rename(temporary.constData(), target.constData()) == 0)
            return true;
        ::unlink(temporary.constData());
        return false;
    }
    return false;
}

void ClearFailedSerial(const QString& programFolder)
{
    QFile::remove(FolderWithSlash(programFolder) + QLatin1String(kFailedFile));
}

}  // namespace zeph
