// The built programs as Windows starts them: tidewell.exe is a windowed program and opens no
// console of its own; tidewell.com, the same program for the console, has one. Each is started as
// Explorer would start it (no console handed down), and its console is asked for from outside.
#include <gtest/gtest.h>

#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include "toolkit/win32/win32_toolkit.h"

namespace tw::testing {
namespace {

std::filesystem::path programNamed(const std::string& file) {
    const std::string self = platform::win32ui::programPath();
    return std::filesystem::path(std::u8string(self.begin(), self.end())).parent_path().parent_path() / "app" / file;
}

struct Started {
    PROCESS_INFORMATION process{};
    bool ok = false;
};

// Started detached from this test's console, as a start from Explorer has none to inherit.
Started start(const std::filesystem::path& program, const std::wstring& arguments, DWORD flags) {
    Started s;
    std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    s.ok = ::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                            &si, &s.process) != FALSE;
    return s;
}

// True when a process of that id has a window of its own on the screen.
bool hasWindow(DWORD pid) {
    struct Search {
        DWORD pid;
        bool found;
    } search{pid, false};
    ::EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(h, &owner);
            if (owner == s->pid && ::IsWindowVisible(h)) s->found = true;
            return s->found ? FALSE : TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Whether the process holds a console: only then can another process attach to it.
bool holdsConsole(DWORD pid) {
    ::FreeConsole();
    const bool attached = ::AttachConsole(pid) != FALSE;
    ::FreeConsole();
    return attached;
}

void end(Started& s) {
    ::TerminateProcess(s.process.hProcess, 0);
    ::WaitForSingleObject(s.process.hProcess, 10000);
    ::CloseHandle(s.process.hThread);
    ::CloseHandle(s.process.hProcess);
}

TEST(BuiltPrograms, AWindowedStartOpensNoConsoleAndTheConsoleProgramHasOne) {
    const auto exe = programNamed("tidewell.exe");
    const auto com = programNamed("tidewell.com");
    if (!std::filesystem::exists(exe) || !std::filesystem::exists(com)) GTEST_SKIP() << "the programs are not built";

    // The windowed program, started without a job: its windows (or a refusal in a box) come up.
    // Asked for its version with no prompt to print to, it says it in a box.
    for (const wchar_t* arguments : {L"", L"--version"}) {
        SCOPED_TRACE(::testing::Message() << "arguments: '" << platform::win32ui::narrow(arguments) << "'");
        Started gui = start(exe, arguments, DETACHED_PROCESS);
        ASSERT_TRUE(gui.ok);
        bool shown = false;
        for (int i = 0; i < 300 && !shown; ++i) {
            shown = hasWindow(gui.process.dwProcessId);
            if (!shown) ::Sleep(50);
        }
        EXPECT_TRUE(shown) << "tidewell.exe showed no window";
        EXPECT_FALSE(holdsConsole(gui.process.dwProcessId)) << "tidewell.exe opened a console";
        end(gui);
    }

    // The console program, given a console of its own, holds it: the probe can tell.
    Started console = start(com, L"--console", CREATE_NEW_CONSOLE);
    ASSERT_TRUE(console.ok);
    bool attached = false;
    for (int i = 0; i < 200 && !attached; ++i) {
        attached = holdsConsole(console.process.dwProcessId);
        if (!attached) ::Sleep(50);
    }
    EXPECT_TRUE(attached) << "the probe found no console in tidewell.com";
    end(console);
    ::AttachConsole(ATTACH_PARENT_PROCESS);
}

}  // namespace
}  // namespace tw::testing
