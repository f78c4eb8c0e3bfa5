/*
 * Tests whether a window system answers by connecting to its socket and closing the connection at
 * once, without exchanging any protocol data. displayReachable works on a DisplayEnvironment,
 * tries Wayland before X11 and stops at the first success. An X11 display name leads either to a
 * Unix socket or to a TCP port. No state is kept between calls, but a TCP attempt can block the
 * caller.
 */
#include "toolkit/qt/display_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tw::platform::qt {

namespace {

// An unset variable and one set to nothing both become an empty string, which the checks below
// treat as absent.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// Connects to a Unix socket; `abstract` uses the Linux abstract namespace, where X servers also
// listen.
bool unixSocketAnswers(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // Leaves at least one zero byte after the name; the abstract form gives up one more byte for
    // its leading zero.
    if (path.empty() || path.size() + offset >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Abstract names have no terminator, so the length must be exact: counting the zeroed tail
    // would name a different socket.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
}

// The timeout applies to each resolved address in turn, so two silent addresses at 1000 ms take
// about two seconds, and the name lookup comes on top.
bool tcpAnswers(const std::string& host, int port, int timeoutMs) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
    bool ok = false;
    for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t n = sizeof error;
            // A refused connection also ends the wait, so SO_ERROR has to confirm success. A
            // timeout or an interrupted poll counts as no answer.
            ok = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) == 0 &&
                 error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(list);
    return ok;
}

bool x11Answers(const DisplayEnvironment& e) {
    const std::string& d = e.x11Display;
    const auto colon = d.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = d.substr(0, colon);
    std::string number = d.substr(colon + 1);
    // Drops the screen: ":10.0" gives "10", and without a dot the whole text stays.
    number = number.substr(0, number.find('.'));
    // The five-digit limit also keeps atoi below within range.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5) {
        return false;
    }
    // A path before the colon names the socket itself (launchd-style displays).
    if (!host.empty() && host.front() == '/') return unixSocketAnswers(d.substr(0, d.find('.', colon)), false);
    if (host.empty() || host == "unix") {
        const std::string socket = e.x11SocketDir + "/X" + number;
        return unixSocketAnswers(socket, false) || unixSocketAnswers(socket, true);
    }
    // Display N listens on port 6000 + N, so "host:10" tries 6010.
    return tcpAnswers(host, 6000 + std::atoi(number.c_str()), e.tcpTimeoutMs);
}

}  // namespace

DisplayEnvironment DisplayEnvironment::fromProcess() {
    DisplayEnvironment e;
    e.qpaPlatform = env("QT_QPA_PLATFORM");
    e.waylandDisplay = env("WAYLAND_DISPLAY");
    e.runtimeDir = env("XDG_RUNTIME_DIR");
    e.x11Display = env("DISPLAY");
    return e;
}

bool displayReachable(const DisplayEnvironment& e, std::string* why) {
    if (!e.qpaPlatform.empty()) return true;
    if (!e.waylandDisplay.empty()) {
        const std::string path = e.waylandDisplay.front() == '/' ? e.waylandDisplay
                                                                  : e.runtimeDir + "/" + e.waylandDisplay;
        // A relative name without a runtime folder is skipped, as it would otherwise point into
        // the root directory.
        if ((e.waylandDisplay.front() == '/' || !e.runtimeDir.empty()) && unixSocketAnswers(path, false)) return true;
    }
    if (!e.x11Display.empty() && x11Answers(e)) return true;
    if (why != nullptr) {
        // When both displays were tried, only the X one is reported.
        if (e.x11Display.empty() && e.waylandDisplay.empty()) {
            *why = "no display";
        } else if (!e.x11Display.empty()) {
            *why = "cannot reach the X display " + e.x11Display;
        } else {
            *why = "cannot reach the Wayland display " + e.waylandDisplay;
        }
    }
    return false;
}

}  // namespace tw::platform::qt
