/*
 * Works out where the program, the user's files and the shared settings live, each returned with a
 * trailing slash. The program and user-data folders can be overridden, and an empty override falls
 * back to the detected location. GetAppDataFolder prefers a folder that already holds the settings
 * file, then the first writable one, and finally the program folder.
 */
#include "Settings/AppPaths.h"

#include "Settings/PrivateFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace zeph {

namespace {

QString& programFolderOverride()
{
    // An empty value means no override.
    static QString folder;
    return folder;
}

bool usable(const QString& folder)
{
    if (!MakePrivateFolder(folder))
        return false;
    // A folder counts as usable only if it can be made private and a probe file can be written
    // there and removed again.
    QFile probe(folder + QStringLiteral("test.xml"));
    if (!probe.open(QIODevice::WriteOnly))
        return false;
    probe.close();
    return probe.remove();
}

}  // namespace

QString WithSlash(const QString& folder)
{
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

QString ProgramFolder()
{
    if (!programFolderOverride().isEmpty())
        return programFolderOverride();
    return WithSlash(QCoreApplication::applicationDirPath());
}

void SetProgramFolder(const QString& folder)
{
    programFolderOverride() = folder.isEmpty() ? QString() : WithSlash(folder);
}

// A file named "portable" beside the program switches the user's data to the program folder.
bool IsPortable() { return QFileInfo::exists(ProgramFolder() + QStringLiteral("portable")); }

static QString& userDataOverride()
{
    static QString folder;
    return folder;
}

void SetUserDataFolder(const QString& folder) { userDataOverride() = folder.isEmpty() ? QString() : WithSlash(folder); }

QString UserDataFolder()
{
    if (!userDataOverride().isEmpty()) {
        // The overridden folder is made private on every call, but it is returned even if that
        // fails.
        MakePrivateFolder(userDataOverride());
        return userDataOverride();
    }
    // A portable program keeps the user's files beside itself; that folder
    // is not the program's to narrow.
    if (IsPortable())
        return ProgramFolder();
    const QString folder = WithSlash(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    MakePrivateFolder(folder);
    return folder;
}

QString GetDocumentsFolder()
{
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Without a documents location, the program folder is used.
    return docs.isEmpty() ? ProgramFolder() : WithSlash(docs);
}

QString GetAppDataFolder()
{
    const auto candidate = [](QStandardPaths::StandardLocation location) {
        const QString base = QStandardPaths::writableLocation(location);
        return base.isEmpty() ? QString() : WithSlash(base) + QStringLiteral("Corvane/");
    };
    const QString roaming = candidate(QStandardPaths::GenericDataLocation);
    const QString local = candidate(QStandardPaths::GenericConfigLocation);
    const QString program = ProgramFolder();
    // The search order is roaming, local, program: an existing settings file in the local folder
    // wins over an empty roaming folder.
    for (const QString& folder : {roaming, local, program})
        if (!folder.isEmpty() && QFileInfo::exists(folder + QStringLiteral("corvane.xml")))
            return folder;
    // The program folder is not probed for writing; it is returned last whether or not it can be
    // written.
    for (const QString& folder : {roaming, local})
        if (!folder.isEmpty() && usable(folder))
            return folder;
    return program;
}

}  // namespace zeph
