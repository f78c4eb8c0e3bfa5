// The console on Windows: the console modes, the screen buffer's window and the console control
// handler (Ctrl-C and Ctrl-Break arrive on a thread of their own).
#include "toolkit/console/console_terminal.h"

#include <windows.h>

namespace tw::platform::console::terminal {
namespace {

void (*gOnInterrupt)() = nullptr;

BOOL WINAPI onControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;  // close, log-off: the default
    if (gOnInterrupt != nullptr) gOnInterrupt();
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

bool installInterruptHandler(void (*onInterrupt)()) {
    gOnInterrupt = onInterrupt;
    return ::SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

void removeInterruptHandler() {
    ::SetConsoleCtrlHandler(onControl, FALSE);
}

}  // namespace tw::platform::console::terminal
