/*
 * Builds and writes the failure report for a dispatcher listener. reportLines frames the caller's
 * lines with a system header and appends a dump of the signals and their listeners. writeReport
 * turns the lines into UTF-8 and creates a new owner-only file in a private tmp folder, trying
 * successive names from uniqueLogPath. WriteErrorLog wraps it so that no exception escapes.
 */
#include "ErrorLog.h"

#include "Settings/AppPaths.h"
#include "Settings/PrivateFiles.h"
#include "Events/Signals.h"
#include "Messaging/Responders.h"
#include "XML/TextHelpers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcErrorLog, "zeph.errorlog")

namespace zeph {

namespace {

const QString kRule = QString(39, u'-');

QString uniqueLogPath(const QString& folder)
{
    const QString base = folder + QStringLiteral("Zeph error log");
    const QString extension = QStringLiteral(".txt");
    QString path = base + extension;
    // Counts up from 1 to the first unused name: base.txt, then base-1.txt, base-2.txt and so on.
    for (int counter = 1; QFile::exists(path); ++counter)
        path = base + u'-' + QString::number(counter) + extension;
    return path;
}

QStringList reportLines(const QStringList& lines, const TSignalDispatcher& dispatcher)
{
    QStringList out;
    out << OperatingSystemText()
        << QStringLiteral("Corvane ver: ") + ReadFileVersion()
        << QStringLiteral("Date, Time: ") + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        << kRule;
    out << lines;
    out << kRule << QStringLiteral("Plugins:") << kRule << QStringLiteral("Dispatcher Dump");
    // Null signals and listeners are skipped; each listener line gives its id, the signal's filter
    // for it, and its class and method names.
    for (int i = 0; i < dispatcher.SignalCount(); ++i) {
        const TSignal* signal = dispatcher.Signals(i);
        if (!signal)
            continue;
        out << QStringLiteral("SIGNAL: ") + signal->Name + QStringLiteral(" of class: ") + signal->ClassName();
        out << kRule;
        for (int j = 0; j < signal->Count(); ++j) {
            const TSignalListener* listener = signal->Listener(j);
            if (!listener)
                continue;
            out << QStringLiteral("LID: %1, %2, %3, %4")
                       .arg(QString::number(listener->ListenerID), signal->Filter(j), listener->ClassNameText,
                            listener->MethodNameText);
        }
    }
    return out;
}

QString writeReport(const QStringList& lines, const TSignalDispatcher& dispatcher)
{
    const QString folder = UserDataFolder() + QStringLiteral("tmp/");
    // The report holds received packets: the user's alone.
    if (!MakePrivateFolder(folder)) {
        qCWarning(lcErrorLog) << "cannot create the folder for error logs:" << folder << "; the report was:" << lines;
        return QString();
    }

    QByteArray content;
    for (const QString& line : reportLines(lines, dispatcher))
        content += line.toUtf8() + '\n';

    // NewOnly keeps a log written meanwhile by another instance intact; on
    // such a race the next free name is taken.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Attempts are capped at 100, so a folder that keeps gaining files cannot keep this loop
        // going forever.
        const QString path = uniqueLogPath(folder);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            // An open that failed because the name now exists is a race with another writer and
            // moves on to the next name; any other reason ends the attempt.
            if (QFile::exists(path))
                continue;
            qCWarning(lcErrorLog) << "cannot create the error log" << path << ":" << file.errorString()
                                  << "; the report was:" << lines;
            return QString();
        }
        // A short write or a failed flush counts as failure and gives an empty result.
        if (file.write(content) != content.size() || !file.flush()) {
            qCWarning(lcErrorLog) << "cannot write the error log" << path << ":" << file.errorString();
            return QString();
        }
        qCWarning(lcErrorLog) << "a listener failed; the report is in" << path;
        return path;
    }
    qCWarning(lcErrorLog) << "no free name for an error log in" << folder << "; the report was:" << lines;
    return QString();
}

}  // namespace

QString OperatingSystemText()
{
    QString text;
    GetOSText(text);
    // Adapts the out parameter of GetOSText to a return value.
    return text;
}

QString WriteErrorLog(const QStringList& lines, const TSignalDispatcher& dispatcher)
{
    // The handler runs while a failure is being dealt with already; a second
    // one must not escape into the dispatcher.
    try {
        return writeReport(lines, dispatcher);
    } catch (const std::exception& e) {
        qCWarning(lcErrorLog) << "writing the error log failed:" << e.what();
    } catch (...) {
        qCWarning(lcErrorLog) << "writing the error log failed";
    }
    return QString();
}

}  // namespace zeph
