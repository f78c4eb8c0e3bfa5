// Whether the GUI can reach a display before Qt is started: Qt ends the process when its
// platform plugin cannot connect, so an unreachable DISPLAY is found here first and the program
// falls back to the console.
#pragma once

#include <string>

namespace tw::platform::qt {

struct DisplayEnvironment {
    std::string qpaPlatform;     // QT_QPA_PLATFORM: a platform the user chose counts as a display
    std::string waylandDisplay;  // WAYLAND_DISPLAY: a socket name in the runtime folder, or a path
    std::string runtimeDir;      // XDG_RUNTIME_DIR
    std::string x11Display;      // DISPLAY: [host]:N[.S]
    std::string x11SocketDir = "/tmp/.X11-unix";
    int tcpTimeoutMs = 1000;

    static DisplayEnvironment fromProcess();
};

// True when a display can be reached; otherwise `why` says what was tried ("no display",
// "cannot reach the X display :3").
bool displayReachable(const DisplayEnvironment& env, std::string* why);

}  // namespace tw::platform::qt
