// What the program was started with, for its whole run.
#pragma once

#include <QString>

namespace zeph {

struct TStartParams {
    bool Debug = false;           // open the debug window
    bool StartMinimised = false;
    bool SslAvailable = false;    // the TLS layer is usable
    // The first presence the main window gives the session.
    QString Show;
    QString Status;
    int Priority = -1;
};

}  // namespace zeph
