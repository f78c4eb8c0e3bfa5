// The console on Windows: the console modes, the screen buffer's window and the console control
// handler (Ctrl-C and Ctrl-Break arrive on a thread of their own; the console closing, logging off
// and shutting down end the program, reported as a hang-up).
#include "toolkit/console/console_terminal.h"

#include <windows.h>

namespace tw::platform::console::terminal {
namespace {

void (*gOnInterrupt)() = nullptr;
void (*gOnEnding)(int) = nullptr;

// The numbers the ending signals have on POSIX systems, so the exit code is 128 + that number.
constexpr int kHangUp = 1;
constexpr int kTerminate = 15;

BOOL WINAPI onControl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        if (gOnInterrupt != nullptr) gOnInterrupt();
        return TRUE;
    }
    if (gOnEnding != nullptr) gOnEnding(kHangUp);
    return TRUE;
}

bool isConsole(DWORD which) {
    DWORD mode = 0;
    const HANDLE h = ::GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool stdoutIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }
bool stdinIsTerminal() { return isConsole(STD_INPUT_HANDLE); }

int width() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 0;
}

bool installInterruptHandler(void (*onInterrupt)(), void (*onEnding)(int)) {
    gOnInterrupt = onInterrupt;
    gOnEnding = onEnding;
    return ::SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

void removeInterruptHandler() {
    ::SetConsoleCtrlHandler(onControl, FALSE);
}

const char* signalName(int signal) {
    if (signal == kHangUp) return "Hung up";
    if (signal == kTerminate) return "Terminated";
    return "Signalled";
}

}  // namespace tw::platform::console::terminal
