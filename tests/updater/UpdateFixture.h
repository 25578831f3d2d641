// Helpers for update tests: a signing key, published update folders (files,
// "Update.txt", "Update.txt.sig"), and snapshots of a folder tree to compare
// before and after an install.
#pragma once

#include "Digest.h"
#include "FolderArchive.h"
#include "ListSignature.h"
#include "UpdateNames.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zephtest {

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool WriteAll(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline int ModeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A signer with its own key pair, as the tests' "update"/"pubkey".
struct TSigner {
    zeph::TUpdateKeyPair Key = zeph::GenerateUpdateKey();
    QString PublicText() const { return QString::fromLatin1(zeph::PublicKeyText(Key.PublicKey)).trimmed(); }
};

struct TPublishedFile {
    QString Name;  // as listed
    QByteArray Data;
};

// The list text for these files, with their digests of `kind`.
inline QByteArray ListFor(const QList<TPublishedFile>& files, zeph::TDigestKind kind = zeph::TDigestKind::SHA256)
{
    QByteArray list;
    for (const TPublishedFile& f : files)
        list += f.Name.toUtf8() + '|' + zeph::DigestHex(kind, f.Data).toLatin1() + '\n';
    return list;
}

// Writes the files (by their normalised names), the list and its signature
// into `folder`.
inline void Publish(const QString& folder, const QList<TPublishedFile>& files, quint64 serial, const TSigner& signer,
                    zeph::TDigestKind kind = zeph::TDigestKind::SHA256)
{
    const QByteArray list = ListFor(files, kind);
    for (const TPublishedFile& f : files)
        ASSERT_TRUE(WriteAll(folder + u'/' + zeph::NormalUpdateName(f.Name), f.Data)) << f.Name.toStdString();
    ASSERT_TRUE(WriteAll(folder + QStringLiteral("/Update.txt"), list));
    ASSERT_TRUE(WriteAll(folder + QStringLiteral("/Update.txt.sig"), zeph::SignList(signer.Key.PrivatePem, serial, list).Format()));
}

inline QByteArray Archive(const QList<std::pair<QByteArray, QByteArray>>& entries)
{
    QList<zeph::TFolderArchive::TSource> sources;
    for (const auto& [name, data] : entries)
        sources.append({name, data});
    return zeph::TFolderArchive::Write(sources);
}

// Every entry below `root`: relative path -> "mode type content" (links as
// their target), to compare whole trees.
inline QMap<QString, QString> Snapshot(const QString& root, const QStringList& ignore = {})
{
    QMap<QString, QString> out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (ignore.contains(relative.section(u'/', 0, 0)))
            continue;
        const QFileInfo info(path);
        QString value = QString::number(ModeOf(path), 8) + u' ';
        if (info.isSymLink())
            value += QStringLiteral("link ") + info.symLinkTarget();
        else if (info.isDir())
            value += QStringLiteral("dir");
        else
            value += QStringLiteral("file ") + zeph::DigestHex(zeph::TDigestKind::SHA256, ReadAll(path));
        out.insert(relative, value);
    }
    return out;
}

// What differs between two snapshots, one line per path; empty when equal.
inline std::string SnapshotDiff(const QMap<QString, QString>& expected, const QMap<QString, QString>& actual)
{
    QStringList lines;
    QSet<QString> paths;
    for (const QString& key : expected.keys() + actual.keys())
        paths.insert(key);
    QStringList sorted(paths.begin(), paths.end());
    sorted.sort();
    for (const QString& path : sorted) {
        const QString a = expected.value(path, QStringLiteral("(missing)"));
        const QString b = actual.value(path, QStringLiteral("(missing)"));
        if (a != b)
            lines << path + QStringLiteral(": expected ") + a + QStringLiteral(", found ") + b;
    }
    return lines.join(u'\n').toStdString();
}

}  // namespace zephtest
