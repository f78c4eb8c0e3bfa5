#include "frontend/priority.h"

#include <array>

#include "platform/records.h"

namespace tw::frontend {

using namespace tw::platform;

namespace {

constexpr DWORD kTokenAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;  // 0x28
constexpr DWORD kShutdownFlags = EWX_POWEROFF | EWX_FORCE;             // 12
constexpr DWORD kShutdownReason = 0xFFFFFFFFu;

// Opens the token, looks the privilege up and enables it. Each step's result is returned through
// the flags so that callers can decide what they examine.
struct PrivilegeSteps {
    bool opened = false;
    bool cleanOpen = false;  // last error 0 right after the open
    bool found = false;
    bool adjusted = false;
};

PrivilegeSteps adjustPrivilege(Api& api, const std::string& name, bool stopOnFailure) {
    PrivilegeSteps steps;
    Handle token = 0;
    api.SetLastError(ERROR_SUCCESS);
    steps.opened = api.OpenProcessToken(api.GetCurrentProcess(), kTokenAccess, &token) != FALSE;
    steps.cleanOpen = steps.opened && api.GetLastError() == ERROR_SUCCESS;
    if (stopOnFailure && !steps.cleanOpen) return steps;
    Luid luid;
    steps.found = api.LookupPrivilegeValueA(nullptr, name, &luid) != FALSE;
    if (stopOnFailure && !steps.found) {
        if (steps.opened) api.CloseHandle(token);
        return steps;
    }
    const auto newState = encodeTokenPrivileges(luid, SE_PRIVILEGE_ENABLED);
    std::array<std::uint8_t, kTokenPrivilegesSize> previous{};
    DWORD returned = 0;
    steps.adjusted = api.AdjustTokenPrivileges(token, FALSE, newState.data(), kTokenPrivilegesSize,
                                               previous.data(), &returned) != FALSE;
    if (steps.opened) api.CloseHandle(token);
    return steps;
}

}  // namespace

bool EnablePrivilege(Api& api, const std::string& privilegeName) {
    return adjustPrivilege(api, privilegeName, true).adjusted;
}

DWORD SetProcessPriority(Api& api, DWORD priorityClass) {
    const DWORD pid = api.GetCurrentProcessId();
    Handle process = api.OpenProcess(PROCESS_SET_INFORMATION | PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process != 0 && process != INVALID_HANDLE_VALUE) {
        api.SetPriorityClass(process, priorityClass);
    } else {
        process = api.OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    }
    const DWORD inForce = api.GetPriorityClass(process);
    if (process != 0 && process != INVALID_HANDLE_VALUE) api.CloseHandle(process);
    return inForce;
}

void clsExitWindows::ExitWindows(std::int32_t aOption) {
    // The shutdown privilege is asked for without looking at the answer: the request below is
    // fire-and-forget either way.
    adjustPrivilege(api_, "SeShutdownPrivilege", false);
    if (aOption == 8) api_.ExitWindowsEx(kShutdownFlags, kShutdownReason);
}

}  // namespace tw::frontend
