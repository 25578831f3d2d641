// Where the program's files live: shipped read-only files beside the
// executable, the user's own files in the per-user data folder.
#pragma once

#include <QString>

namespace zeph {

// The folder of the executable, with a trailing "/". Tests may point it
// elsewhere with SetProgramFolder.
QString ProgramFolder();
void SetProgramFolder(const QString& folder);

// True when the program folder holds a file "portable": the user's files
// then stay beside the program.
bool IsPortable();

// Folder for the files the program writes for the user (preferences, error
// logs, the fallback secret key), with a trailing "/"; created when missing,
// and kept owner-only (mode 0700) unless the program runs portable.
// A folder given on the command line takes its place.
QString UserDataFolder();
void SetUserDataFolder(const QString& folder);

// The user's documents folder with a trailing "/"; the program folder when
// the platform names none.
QString GetDocumentsFolder();

// The folder for caches and spool files, with a trailing "/": the first of
// the per-user data folder + "Corvane/", the per-user configuration folder +
// "Corvane/" and the program folder that already holds "corvane.xml";
// otherwise the first of the two per-user candidates that can be created and
// written to; otherwise the program folder.
QString GetAppDataFolder();

// Appends "/" unless the text already ends in one.
QString WithSlash(const QString& folder);

}  // namespace zeph
