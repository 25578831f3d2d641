/*
 * Builds the per-account folders and file names of chat logs, and appends each finished
 * conversation to its peer's HTML file. SafeChatFileName turns user names, peer keys and subfolder
 * names into file names. TChatLog::Block frames the conversation's HTML under a plain-text header
 * drawn in an 80-column box, and Append writes that block to the file named by the peer key.
 * ArchiveChatLogs separately moves last month's text files aside.
 */
#include "ChatControl/ChatLog.h"

#include "ChatControl/HtmlTree.h"
#include "Settings/AppPaths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcChatLog, "zeph.chatlog")

namespace zeph {

namespace {

constexpr int kFrameWidth = 80;
constexpr qsizetype kMaxNameBytes = 200;
constexpr qsizetype kHashedPrefixBytes = 150;

// The folder name of the chat records is fixed: "聊天记录".
const QString kLogFolderName = QString::fromUtf8("\xE8\x81\x8A\xE5\xA4\xA9\xE8\xAE\xB0\xE5\xBD\x95");

// The rule is 80 characters: "+", 78 dashes, "+".
QString rule() { return u'+' + QString(kFrameWidth - 2, u'-') + u'+'; }

// Text in a framed line from `column` (1-based): cut so that the closing bar
// stays in the last column, then escaped for the HTML around it.
QString framed(const QString& text, int column)
{
    // The text starts in `column`, after "|" and column-2 spaces, and may fill up to column 79;
    // with column 3, up to 77 characters fit. Padding is counted before escaping, so "&" makes the
    // HTML longer but not the shown line.
    const int room = kFrameWidth - column;
    QString cut = text;
    // Line breaks would break the frame.
    for (QChar& c : cut) {
        if (c.unicode() < 32)
            c = u' ';
    }
    if (cut.size() > room) {
        qsizetype length = room;
        // Cutting between a surrogate pair would leave half a character, so the high half goes too
        // and the padding grows by one.
        if (QChar::isHighSurrogate(cut.at(length - 1).unicode()))
            --length;
        cut.truncate(length);
    }
    return u'|' + QString(column - 2, u' ') + HtmlEscape(cut) + QString(room - cut.size(), u' ') + u'|';
}

QString accountFolder(const QString& userName)
{
    return GetDocumentsFolder() + QStringLiteral("Zeph/") + SafeChatFileName(userName) + u'/';
}

}  // namespace

QString ChatLogPeerKey(const QString& peerId)
{
    const qsizetype slash = peerId.indexOf(u'/');
    // For example, "bob@host/home" gives "bob@host", so every resource of a peer shares one log
    // file.
    return slash < 0 ? peerId : peerId.left(slash);
}

QString SafeChatFileName(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    QString out;
    out.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // Example: "a b" gives "a%20b" and ".x" gives "%2Ex". Bytes over 127 come from multibyte
        // characters and are always escaped; uchar keeps their hex at two digits.
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
                          c == '-' || c == '_' || (c == '.' && i > 0);
        if (kept)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(uchar(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    if (out.size() <= kMaxNameBytes)
        return out;
    // Backing off one or two places keeps a "%XX" escape whole: when the 150th character is "%",
    // the cut is 149. The result is at most 150 + 1 + 40 characters.
    qsizetype cut = kHashedPrefixBytes;
    if (out[cut - 1] == u'%')
        cut -= 1;
    else if (out[cut - 2] == u'%')
        cut -= 2;
    // "~" never stands in a name that is not hashed.
    return out.left(cut) + u'~' + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

QString GetChatLogFolder(const QString& userName)
{
    const QString folder = accountFolder(userName) + kLogFolderName + u'/';
    // The folder is created on every call, lookups included, and a failure of mkpath is not
    // reported.
    QDir().mkpath(folder);
    return folder;
}

QString GetUserDataFolder(const QString& userName, const QString& subFolder)
{
    const QString folder = accountFolder(userName) + SafeChatFileName(subFolder) + u'/';
    QDir().mkpath(folder);
    return folder;
}

QString ChatLogFileOf(const QString& userName, const QString& key)
{
    const QString name = SafeChatFileName(key);
    if (name.isEmpty())
        return QString();
    const QString path = GetChatLogFolder(userName) + name + QStringLiteral(".html");
    // Only an existing regular file counts.
    return QFileInfo(path).isFile() ? path : QString();
}

void ArchiveChatLogs(const QString& userName, const QDate& today)
{
    const QDate lastMonth = today.addMonths(-1);
    const QString logFolder = GetChatLogFolder(userName);
    // This is the month before `today`, with addMonths carrying January back to the previous
    // December. Month 3 of year Y gives "Y-02/".
    const QString archive = logFolder + QStringLiteral("%1-%2/").arg(lastMonth.year()).arg(lastMonth.month(), 2, 10, QLatin1Char('0'));
    // An existing archive folder means the move already ran for that month, so it runs once per
    // month.
    if (QFileInfo::exists(archive) || !QDir().mkpath(archive))
        return;
    // Only the log folder itself is scanned, not its subfolders, and "*.TXT" does not match.
    QDirIterator it(logFolder, {QStringLiteral("*.txt")}, QDir::Files | QDir::Hidden | QDir::CaseSensitive);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = archive + it.fileName();
        // rename does not overwrite, so a file of the same name in the archive is removed first.
        QFile::remove(target);
        if (!QFile::rename(path, target))
            qCWarning(lcChatLog) << "cannot move" << path << "to" << archive;
    }
}

TChatLog::TChatLog(const TChatLogAccount& account, const QDateTime& start) : StartTime(start), account_(account) {}

QByteArray TChatLog::Block(const QString& peerName, const QString& peerId, const QString& html) const
{
    const QDate date = StartTime.date();
    QString block;
    block += QStringLiteral("<pre>") + rule() + QStringLiteral("\r\n");
    // Month and day are not zero-padded.
    block += framed(QStringLiteral("DateTime: %1-%2-%3").arg(date.year()).arg(date.month()).arg(date.day()), 3) +
             QStringLiteral("\r\n");
    block += QStringLiteral("| Participant:") + QString(kFrameWidth - 15, u' ') + QStringLiteral("|\r\n");
    block += framed(QStringLiteral("%1 (%2)").arg(account_.ProfileName, account_.FullJid), 7) + QStringLiteral("\r\n");
    block += framed(QStringLiteral("%1 (%2)").arg(peerName, peerId), 7) + QStringLiteral("\r\n");
    block += rule() + QStringLiteral("\r\n");
    // The conversation HTML follows the header unescaped, outside the <pre>.
    block += QStringLiteral("</pre>") + html + QStringLiteral("\r\n");
    return block.toUtf8();
}

bool TChatLog::Append(const QString& peerName, const QString& peerId, const QString& html)
{
    // Nothing to log counts as success and leaves the file untouched.
    if (html.isEmpty())
        return true;
    const QString name = SafeChatFileName(ChatLogPeerKey(peerId));
    if (name.isEmpty()) {
        qCWarning(lcChatLog) << "no chat log for a conversation without a peer";
        return false;
    }
    const QString path = GetChatLogFolder(account_.UserName) + name + QStringLiteral(".html");
    const QByteArray block = Block(peerName, peerId, html);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        qCWarning(lcChatLog) << "chat log" << path << "cannot be opened:" << file.errorString();
        return false;
    }
    // In unbuffered mode the block goes straight to the file, so a short write can be undone by
    // cutting back to this size.
    const qint64 before = file.size();
    const qint64 written = file.write(block);
    if (written != block.size()) {
        qCWarning(lcChatLog) << "chat log" << path << "was not written:" << file.errorString();
        // Earlier conversations stay as they were.
        file.resize(before);
        return false;
    }
    file.close();
    // close can still report an error, and that also gives false.
    if (file.error() != QFileDevice::NoError) {
        qCWarning(lcChatLog) << "chat log" << path << "was not written:" << file.errorString();
        return false;
    }
    return true;
}

}  // namespace zeph
