// The host services of the emulated personality on Windows: drive letters mapped to FAT images
// (--volume) are emulated, but everything about the machine and the user (registry, shortcuts,
// tray, priority, privileges, power-off, version) is the real system's, reached through the Win32
// personality. Each call forwards unchanged; a failure hands the system's last error on.
#pragma once

#include "platform/api.h"
#include "platform/emulated/host.h"

namespace tw::platform::win32 {

// Answers questions about the machine and the user by asking system_ and carrying its failures
// across to the emulated side. A call with a BOOL result goes through pass(), a call that signals
// failure with 0 checks for it itself, and both hand system_'s last error to fail() right after
// the call, before another call can replace it. Registry calls carry their status in the return
// value, so they leave the last error alone. Process, token and key handles are system_'s own
// numbers and mean nothing to another personality.
class SystemHost : public emulated::HostServices {
  public:
    // The personality must outlive the host.
    explicit SystemHost(Api& system) : system_(system) {}

    BOOL GetVersionExA(void* info) override { return pass(system_.GetVersionExA(info)); }
    // There is no failure to carry over here: the current process can always be named, so the
    // result skips pass().
    Handle GetCurrentProcess() override { return system_.GetCurrentProcess(); }
    DWORD GetCurrentProcessId() override { return system_.GetCurrentProcessId(); }
    BOOL IsWow64Process(Handle process, BOOL* wow64) override { return pass(system_.IsWow64Process(process, wow64)); }
    BOOL OpenProcessToken(Handle process, DWORD access, Handle* token) override {
        // On failure the error is copied, while *token holds whatever system_ left there.
        return pass(system_.OpenProcessToken(process, access, token));
    }
    BOOL LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) override {
        return pass(system_.LookupPrivilegeValueA(systemName, name, luid));
    }
    BOOL AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState, DWORD bufferLength,
                               void* previousState, DWORD* returnLength) override {
        return pass(
            system_.AdjustTokenPrivileges(token, disableAll, newState, bufferLength, previousState, returnLength));
    }
    Handle OpenProcess(DWORD access, BOOL inherit, DWORD processId) override {
        const Handle h = system_.OpenProcess(access, inherit, processId);
        // OpenProcess reports failure as 0, not as INVALID_HANDLE_VALUE, so 0 is the value to
        // test.
        if (h == 0) fail(system_.GetLastError());
        return h;
    }
    BOOL SetPriorityClass(Handle process, DWORD priorityClass) override {
        return pass(system_.SetPriorityClass(process, priorityClass));
    }
    DWORD GetPriorityClass(Handle process) override {
        const DWORD c = system_.GetPriorityClass(process);
        // No priority class has the value 0, so 0 can stand for failure alone.
        if (c == 0) fail(system_.GetLastError());
        return c;
    }
    BOOL ExitWindowsEx(DWORD flags, DWORD reason) override { return pass(system_.ExitWindowsEx(flags, reason)); }
    DWORD ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) override {
        const DWORD n = system_.ExpandEnvironmentStringsA(source, destination, size);
        // A result larger than size is no failure: it is the room the caller needs, and it passes
        // on without an error being recorded.
        if (n == 0) fail(system_.GetLastError());
        return n;
    }

    BOOL Shell_NotifyIconA(DWORD message, const void* data) override {
        return pass(system_.Shell_NotifyIconA(message, data));
    }
    std::intptr_t ShellExecuteA(Handle owner, const std::string& operation, const std::string& file,
                                const std::string& parameters, const std::string& directory,
                                std::int32_t showCommand) override {
        // The result is a status number in itself (above 32 means success), so it is returned as
        // it is and no last error is copied.
        return system_.ShellExecuteA(owner, operation, file, parameters, directory, showCommand);
    }
    std::string SpecialFolder(const std::string& item) override { return system_.SpecialFolder(item); }
    bool SaveShortcut(const ShortcutSpec& shortcut) override { return system_.SaveShortcut(shortcut); }

    LONG RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD reserved, const std::string& cls,
                         DWORD options, DWORD samDesired, const void* security, HKEY* result,
                         DWORD* disposition) override {
        // The LONG is the error code itself, ERROR_SUCCESS or the reason of the failure; the
        // registry calls below follow the same rule.
        return system_.RegCreateKeyExA(hive, subKey, reserved, cls, options, samDesired, security, result,
                                       disposition);
    }
    LONG RegSetValueExA(HKEY key, const std::string& valueName, DWORD reserved, DWORD type,
                        const std::uint8_t* data, DWORD dataSize) override {
        return system_.RegSetValueExA(key, valueName, reserved, type, data, dataSize);
    }
    LONG RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                       HKEY* result) override {
        return system_.RegOpenKeyExA(hive, subKey, options, samDesired, result);
    }
    LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                       std::uint8_t* data, DWORD* dataSize) override {
        return system_.RegEnumValueA(key, index, name, nameLength, reserved, type, data, dataSize);
    }
    LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) override {
        return system_.RegEnumKeyA(key, index, name, nameSize);
    }
    LONG RegDeleteKeyA(HKEY key, const std::string& subKey) override { return system_.RegDeleteKeyA(key, subKey); }
    LONG RegCloseKey(HKEY key) override { return system_.RegCloseKey(key); }

    std::string OemToCharA(const std::string& oem) override { return system_.OemToCharA(oem); }

  private:
    // Copies the error at the moment of failure. On success the previously recorded error stays as
    // it was, so callers must look at the result before they look at the error.
    BOOL pass(BOOL result) {
        if (result == FALSE) fail(system_.GetLastError());
        return result;
    }
    // Not owned. The failing call and the GetLastError after it must go to this same object, or
    // the error would belong to something else.
    Api& system_;
};

}  // namespace tw::platform::win32
