// The preferences kept in the server's private storage ("storage:imprefs"),
// fetched after every login as the server layer of the preferences.
#pragma once

namespace zeph {

class TJabberSession;
class TPrefController;

// What a server copy may hold: beyond these it is refused with a warning.
constexpr int kServerPrefsMaxBytes = 64 * 1024;
constexpr int kServerPrefsMaxEntries = 1000;
constexpr int kServerPrefsTimeout = 60;

// Asks for the stored copy. An answer holding "storage" replaces the server
// layer and raises "/session/server_prefs" with it; an error, an answer
// without "storage", a time-out or the end of the connection keep the
// previous layer and raise nothing.
void FetchServerPrefs(TJabberSession& session, TPrefController& prefs, int timeoutSeconds = kServerPrefsTimeout);

}  // namespace zeph
