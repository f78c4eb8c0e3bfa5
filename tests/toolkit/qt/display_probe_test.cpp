// The display probe against real sockets: X servers' Unix and TCP sockets and a Wayland socket,
// listened on in a scratch folder and on the loopback address, and the same names with no one there.
#include "toolkit/qt/display_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tw::testing {
namespace {

using platform::qt::DisplayEnvironment;
using platform::qt::displayReachable;

// Owns one socket and closes it at the end of the scope; -1 means that none was opened. It is
// passed by reference because a copy would close the same descriptor twice.
struct Listener {
    int fd = -1;
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns void because the ASSERT macros leave the function with a plain return. Binding creates a
// file at path that outlives the socket, so the test has to unlink it.
void listenUnix(Listener& l, const std::string& path) {
    l.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(l.fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds, so the zeroed last byte ends the path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    // Nobody accepts: the system completes a connection from the backlog, which is enough to count
    // as reachable.
    ASSERT_EQ(::listen(l.fd, 4), 0);
}

// The port is left at 0, so the system picks a free one and getsockname reads it back. A failure
// is returned as -1, because ASSERT cannot be used in a function that returns a value.
int listenLoopback(Listener& l) {
    l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, 4) != 0) return -1;
    socklen_t n = sizeof addr;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &n);
    return ntohs(addr.sin_port);
}

TEST(DisplayProbe, ReachesListeningDisplaysAndNamesTheOneItCannotReach) {
    // An array and not a literal, because mkdtemp writes the chosen name over the X's.
    char tmpl[] = "/tmp/tw-display-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    Listener x7, wayland, tcp;
    listenUnix(x7, dir + "/X7");
    listenUnix(wayland, dir + "/wayland-1");
    const int port = listenLoopback(tcp);
    // X display n listens on TCP port 6000 + n, so port 40123 is named as display 34123. A port of
    // 6000 or below would give no usable number.
    ASSERT_GT(port, 6000);
    const std::string tcpDisplay = "127.0.0.1:" + std::to_string(port - 6000);

    struct Case {
        DisplayEnvironment env;
        bool reachable;
        std::string why;
    };
    // Both socket folders point at the scratch folder, so ":7" leads to its X7 and "wayland-1" to
    // the file of that name, whatever displays the machine really has.
    auto e = [&](std::string qpa, std::string wl, std::string x) {
        DisplayEnvironment d;
        d.qpaPlatform = std::move(qpa);
        d.waylandDisplay = std::move(wl);
        d.runtimeDir = dir;
        d.x11Display = std::move(x);
        d.x11SocketDir = dir;
        d.tcpTimeoutMs = 2000;
        return d;
    };
    // With both displays named, one that answers is enough; if neither does, the message names the
    // X display.
    const Case cases[] = {
        {e("", "", ""), false, "no display"},
        {e("offscreen", "", ""), true, ""},
        {e("xcb", "", ":8"), true, ""},  // the user's choice of platform stands
        {e("", "", ":7"), true, ""},
        {e("", "", ":7.0"), true, ""},
        {e("", "", "unix:7"), true, ""},
        {e("", "", ":8"), false, "cannot reach the X display :8"},
        {e("", "", "nonsense"), false, "cannot reach the X display nonsense"},
        {e("", "", ":7x"), false, "cannot reach the X display :7x"},
        {e("", "", tcpDisplay), true, ""},
        {e("", "wayland-1", ""), true, ""},
        {e("", dir + "/wayland-1", ""), true, ""},
        {e("", "wayland-9", ""), false, "cannot reach the Wayland display wayland-9"},
        {e("", "wayland-9", ":7"), true, ""},
        {e("", "wayland-9", ":8"), false, "cannot reach the X display :8"},
    };
    for (const Case& c : cases) {
        std::string why;
        const std::string label = "QT_QPA_PLATFORM=" + c.env.qpaPlatform + " WAYLAND_DISPLAY=" +
                                  c.env.waylandDisplay + " DISPLAY=" + c.env.x11Display;
        EXPECT_EQ(displayReachable(c.env, &why), c.reachable) << label;
        // The reason is compared only on failure, so a reachable display may leave any text there.
        if (!c.reachable) {
            EXPECT_EQ(why, c.why) << label;
        }
    }
    ::unlink((dir + "/X7").c_str());
    ::unlink((dir + "/wayland-1").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tw::testing
