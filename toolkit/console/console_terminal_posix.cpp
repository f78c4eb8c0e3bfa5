// The terminal on a POSIX system: isatty, TIOCGWINSZ, SIGINT and the ending signals.
#include "toolkit/console/console_terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tw::platform::console::terminal {
namespace {

void (*gOnInterrupt)() = nullptr;
void (*gOnEnding)(int) = nullptr;

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGPIPE};

extern "C" void onInterruptSignal(int) {
    if (gOnInterrupt != nullptr) gOnInterrupt();
}

extern "C" void onEndingSignal(int signal) {
    if (gOnEnding != nullptr) gOnEnding(signal);
}

}  // namespace

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

int width() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

bool installInterruptHandler(void (*onInterrupt)(), void (*onEnding)(int)) {
    gOnInterrupt = onInterrupt;
    gOnEnding = onEnding;
    struct sigaction sa {};
    sa.sa_handler = onInterruptSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a question waiting on the terminal gives up at Ctrl-C
    const bool installed = ::sigaction(SIGINT, &sa, nullptr) == 0;
    sa.sa_handler = onEndingSignal;
    for (int signal : kEndingSignals) ::sigaction(signal, &sa, nullptr);
    return installed;
}

void removeInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    // SIGPIPE goes back to being ignored: a write to a closed pipe fails with EPIPE instead.
    for (int signal : kEndingSignals) {
        sa.sa_handler = signal == SIGPIPE ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &sa, nullptr);
    }
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "Terminated";
        case SIGHUP:
            return "Hung up";
        case SIGPIPE:
            return "Output closed";
        default:
            return "Signalled";
    }
}

}  // namespace tw::platform::console::terminal
