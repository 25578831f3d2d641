#include "Autostart.h"

#include "Settings/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcAutostart, "zeph.autostart")

namespace zeph {

namespace {

// Values of the [Desktop Entry] group, as written in the file (unescaped
// only as far as the comparisons below need).
QString desktopEntryValue(const QString& path, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inGroup = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inGroup || line.startsWith(u'#'))
            continue;
        const qsizetype equals = line.indexOf(u'=');
        if (equals > 0 && line.left(equals).trimmed() == key)
            return line.mid(equals + 1).trimmed();
    }
    return QString();
}

}  // namespace

QString AutostartFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/zeph.desktop");
}

QString DesktopExecArgument(const QString& programPath)
{
    // Inside double quotes the launcher's shell-like parsing gives a meaning
    // to ", `, $ and \, so those are escaped; quoting always spares deciding
    // which of the reserved characters a path holds.
    QString quoted = QStringLiteral("\"");
    for (QChar c : programPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    // Field codes are expanded before the arguments are split, quotes or not.
    quoted.replace(u'%', QStringLiteral("%%"));
    // Last the escapes of the key file's string values, which a reader
    // undoes first: every backslash is doubled.
    QString value;
    for (QChar c : quoted) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

bool QueryRunAtLogon()
{
    const QString path = AutostartFile();
    if (!QFileInfo::exists(path))
        return false;
    if (desktopEntryValue(path, QStringLiteral("Hidden")).compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0)
        return false;
    if (desktopEntryValue(path, QStringLiteral("X-GNOME-Autostart-enabled"))
            .compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0)
        return false;
    return true;
}

bool SetRunAtLogon(const QString& programPath)
{
    const QString path = AutostartFile();
    if (!QDir().mkpath(QFileInfo(path).path())) {
        qCWarning(lcAutostart) << "cannot create the autostart folder" << QFileInfo(path).path();
        return false;
    }
    const QString content = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=Zeph\n"
                                           "Exec=") +
                            DesktopExecArgument(programPath) +
                            QStringLiteral("\n"
                                           "X-GNOME-Autostart-enabled=true\n"
                                           "Hidden=false\n");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qCWarning(lcAutostart) << "cannot write the autostart entry" << path << ":" << file.errorString();
        return false;
    }
    MakePrivate(file);
    file.write(content.toUtf8());
    if (!file.commit()) {
        qCWarning(lcAutostart) << "cannot write the autostart entry" << path << ":" << file.errorString();
        return false;
    }
    return true;
}

void RemoveRunAtLogon()
{
    const QString path = AutostartFile();
    QFile file(path);
    if (file.exists() && !file.remove())
        qCWarning(lcAutostart) << "cannot remove the autostart entry" << path << ":" << file.errorString();
}

}  // namespace zeph
