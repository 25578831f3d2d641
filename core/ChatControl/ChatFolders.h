// The folders the conversation view may show pictures from: the program's
// "Emotions" and "Images" folders and the user's received pictures. The
// sanitizer and the view's request filter (on the engine's I/O thread) both
// ask here, so the list is guarded.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace zeph {

// ProgramFolder() + "Images/" + name.
QString ProgramImagePath(const QString& name);
// ProgramFolder() + "Emotions/".
QString EmotionsFolder();

// Adds a folder (the user's "Images" folder, once known) to the allowed ones.
void AllowPictureFolder(const QString& folder);
// The program's "Emotions" and "Images" folders and every folder added.
QStringList AllowedPictureFolders();
// True when `path` (absolute, after resolving "." and "..") lies inside an
// allowed folder.
bool IsAllowedPicturePath(const QString& path);

// The file URL for a local path, fully percent-encoded, so that "#", "?" and
// quotes in folder names stay part of the path.
QString LocalFileUrl(const QString& path);

}  // namespace zeph
