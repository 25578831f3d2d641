/*
 * Keeps one process-wide set of room texts. LoadRoomTexts fills a lazily created hash from a
 * language table, reading only the keys RoomTextKeys lists, and RoomText reads from that hash.
 * FormatRoomText does not touch the table: it substitutes arguments into any pattern, such as one
 * returned by RoomText.
 */
#include "GroupChat/RoomTexts.h"

#include "Settings/Language.h"

#include <QHash>

namespace zeph {

namespace {

// A function-local static, so it is built on first use and the loader and the lookup share the
// same instance.
QHash<QString, QString>& texts()
{
    static QHash<QString, QString> table;
    return table;
}

}  // namespace

const QStringList& RoomTextKeys()
{
    static const QStringList keys{
        QStringLiteral("Subject"),   QStringLiteral("GetSpeechRight"), QStringLiteral("NoSpeechRight"),
        QStringLiteral("CannotSpeek"), QStringLiteral("NotModerator"), QStringLiteral("NewUserCome"),
        QStringLiteral("UserLeft"),  QStringLiteral("NewRole"),        QStringLiteral("Status301"),
        QStringLiteral("Status303"), QStringLiteral("Status307"),      QStringLiteral("Status401"),
        QStringLiteral("Status403"), QStringLiteral("Status404"),      QStringLiteral("Status405"),
        QStringLiteral("Status407"), QStringLiteral("Status409"),      QStringLiteral("InviteDeclined"),
    };
    return keys;
}

void LoadRoomTexts() { LoadRoomTexts(Languages()); }

void LoadRoomTexts(const TLanguageTable& table)
{
    QHash<QString, QString>& kept = texts();
    // Cleared first, so a second load replaces the earlier texts instead of keeping stale ones.
    kept.clear();
    for (const QString& key : RoomTextKeys())
        kept.insert(key, table.Lang(key));
}

QString RoomText(const QString& key) { return texts().value(key); }

// For example, "%s is %s" with {"bob", "moderator"} gives "bob is moderator". A missing argument
// becomes an empty string through args.value, and extra arguments are ignored.
QString FormatRoomText(const QString& pattern, const QStringList& args)
{
    QString out;
    out.reserve(pattern.size() + 32);
    qsizetype from = 0;
    int next = 0;
    for (;;) {
        const qsizetype at = pattern.indexOf(u"%s", from);
        if (at < 0)
            break;
        out += QStringView(pattern).mid(from, at - from);
        out += args.value(next++);
        // Skips the two characters of the marker. The search runs only over the pattern, so text
        // that was inserted is never searched again.
        from = at + 2;
    }
    // Appends the tail after the last marker. If there was no marker, this is the whole pattern.
    out += QStringView(pattern).mid(from);
    return out;
}

}  // namespace zeph
