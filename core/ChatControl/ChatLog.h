// Chat logs: one HTML file per peer under the user's documents folder, to
// which every finished conversation is appended as one block.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>

namespace zeph {

// The account whose logs these are.
struct TChatLogAccount {
    QString UserName;     // names the account's folder
    QString ProfileName;  // shown in each block
    QString FullJid;      // user@server/resource, shown in each block
};

// A peer's identifier up to its first "/".
QString ChatLogPeerKey(const QString& peerId);

// A file or folder name for any text, one to one: ASCII letters, digits,
// "@", ".", "-" and "_" stay (a leading "." does not), every other byte of
// the UTF-8 form becomes "%XX". A name over 200 bytes becomes its first
// bytes, "~" and the SHA-1 of the text. Empty for an empty text.
QString SafeChatFileName(const QString& text);

// Documents/Zeph/<user>/聊天记录/, created with its parents.
QString GetChatLogFolder(const QString& userName);
// Documents/Zeph/<user>/<subFolder>/, created with its parents.
QString GetUserDataFolder(const QString& userName, const QString& subFolder);
// The log file of a peer key; empty when there is none.
QString ChatLogFileOf(const QString& userName, const QString& key);

// Moves last month's "*.txt" files of the log folder into a folder named
// after that month ("YYYY-MM"), the first time only.
void ArchiveChatLogs(const QString& userName, const QDate& today = QDate::currentDate());

class TChatLog {
public:
    explicit TChatLog(const TChatLogAccount& account, const QDateTime& start = QDateTime::currentDateTime());

    // Appends one block for the conversation (nothing when `html` is empty).
    // The block goes to the file in one write; when that fails the file is
    // cut back to what it held and false comes back, with a warning naming
    // the file.
    bool Append(const QString& peerName, const QString& peerId, const QString& html);

    // The block's bytes.
    QByteArray Block(const QString& peerName, const QString& peerId, const QString& html) const;

    QDateTime StartTime;

private:
    TChatLogAccount account_;
};

}  // namespace zeph
