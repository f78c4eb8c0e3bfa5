// The terminal on a POSIX system: isatty, TIOCGWINSZ and SIGINT.
#include "toolkit/console/console_terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tw::platform::console::terminal {
namespace {

void (*gOnInterrupt)() = nullptr;

extern "C" void onInterruptSignal(int) {
    if (gOnInterrupt != nullptr) gOnInterrupt();
}

}  // namespace

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

int width() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

bool installInterruptHandler(void (*onInterrupt)()) {
    gOnInterrupt = onInterrupt;
    struct sigaction sa {};
    sa.sa_handler = onInterruptSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a question waiting on the terminal gives up at Ctrl-C
    return ::sigaction(SIGINT, &sa, nullptr) == 0;
}

void removeInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace tw::platform::console::terminal
