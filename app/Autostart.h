// Starting Zeph when the user logs on, through the XDG autostart folder that
// the desktop environments read.
#pragma once

#include <QString>

namespace zeph {

// The user's autostart entry: <configuration folder>/autostart/zeph.desktop.
QString AutostartFile();

// True when the entry exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
bool QueryRunAtLogon();

// Writes the entry that starts `programPath`; false (logged) when it cannot.
bool SetRunAtLogon(const QString& programPath);

// Deletes the entry; a missing entry is fine.
void RemoveRunAtLogon();

// The program path as one argument of an Exec key, quoted and escaped so that
// any path survives the launcher's parsing.
QString DesktopExecArgument(const QString& programPath);

}  // namespace zeph
