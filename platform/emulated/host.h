// The host's side of the emulated personality: every call that is about the machine and the
// user rather than about volumes and files. EmulatedApi forwards these calls unchanged; a host
// reports a failure's code through setLastError, which EmulatedApi wires to its own last error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/api.h"

namespace tw::platform::emulated {

class HostServices {
  public:
    virtual ~HostServices() = default;

    // Set by EmulatedApi when it is built over this host; a host method that fails calls it with
    // the error code before returning its failure.
    std::function<void(DWORD)> setLastError;

    // --- process, token and system -----------------------------------------------------------
    virtual BOOL GetVersionExA(void* osVersionInfo) = 0;
    virtual Handle GetCurrentProcess() = 0;
    virtual DWORD GetCurrentProcessId() = 0;
    virtual BOOL IsWow64Process(Handle process, BOOL* wow64) = 0;
    virtual BOOL OpenProcessToken(Handle process, DWORD access, Handle* token) = 0;
    virtual BOOL LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) = 0;
    virtual BOOL AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState,
                                       DWORD bufferLength, void* previousState, DWORD* returnLength) = 0;
    virtual Handle OpenProcess(DWORD access, BOOL inherit, DWORD processId) = 0;
    virtual BOOL SetPriorityClass(Handle process, DWORD priorityClass) = 0;
    virtual DWORD GetPriorityClass(Handle process) = 0;
    virtual BOOL ExitWindowsEx(DWORD flags, DWORD reason) = 0;
    virtual DWORD ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) = 0;

    // --- shell ---------------------------------------------------------------------------------
    virtual BOOL Shell_NotifyIconA(DWORD message, const void* notifyIconData) = 0;
    virtual std::intptr_t ShellExecuteA(Handle owner, const std::string& operation, const std::string& file,
                                        const std::string& parameters, const std::string& directory,
                                        std::int32_t showCommand) = 0;
    virtual std::string SpecialFolder(const std::string& item) = 0;
    virtual bool SaveShortcut(const ShortcutSpec& shortcut) = 0;

    // --- registry ------------------------------------------------------------------------------
    virtual LONG RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD reserved, const std::string& cls,
                                 DWORD options, DWORD samDesired, const void* security, HKEY* result,
                                 DWORD* disposition) = 0;
    virtual LONG RegSetValueExA(HKEY key, const std::string& valueName, DWORD reserved, DWORD type,
                                const std::uint8_t* data, DWORD dataSize) = 0;
    virtual LONG RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                               HKEY* result) = 0;
    virtual LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                               DWORD* type, std::uint8_t* data, DWORD* dataSize) = 0;
    virtual LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) = 0;
    virtual LONG RegDeleteKeyA(HKEY key, const std::string& subKey) = 0;
    virtual LONG RegCloseKey(HKEY key) = 0;

    // --- text ----------------------------------------------------------------------------------
    virtual std::string OemToCharA(const std::string& oem) = 0;

    // --- disks -----------------------------------------------------------------------------------
    // The 512-byte S.M.A.R.T. attribute data of the disk under a block device; false when there is
    // none to be had.
    virtual bool readDiskSmart(const std::string& blockDevice, std::uint8_t* out512) { return false; }

  protected:
    void fail(DWORD code) {
        if (setLastError) setLastError(code);
    }
};

// A host that offers nothing: every call fails honestly (FALSE, ERROR_NOT_SUPPORTED, an invalid
// handle, an empty text). Tests that are not about the host use it.
class NullHostServices : public HostServices {
  public:
    BOOL GetVersionExA(void*) override { return unsupported(FALSE); }
    // The pseudo-handle of the current process, as Windows gives it; it never fails.
    Handle GetCurrentProcess() override { return ~Handle{0}; }
    DWORD GetCurrentProcessId() override { return 0; }
    BOOL IsWow64Process(Handle, BOOL* wow64) override {
        if (wow64 != nullptr) *wow64 = FALSE;
        return unsupported(FALSE);
    }
    BOOL OpenProcessToken(Handle, DWORD, Handle* token) override {
        if (token != nullptr) *token = 0;
        return unsupported(FALSE);
    }
    BOOL LookupPrivilegeValueA(const char*, const std::string&, Luid*) override { return unsupported(FALSE); }
    BOOL AdjustTokenPrivileges(Handle, BOOL, const void*, DWORD, void*, DWORD* returnLength) override {
        if (returnLength != nullptr) *returnLength = 0;
        return unsupported(FALSE);
    }
    Handle OpenProcess(DWORD, BOOL, DWORD) override { return unsupported(Handle{0}); }
    BOOL SetPriorityClass(Handle, DWORD) override { return unsupported(FALSE); }
    DWORD GetPriorityClass(Handle) override { return unsupported(DWORD{0}); }
    BOOL ExitWindowsEx(DWORD, DWORD) override { return unsupported(FALSE); }
    DWORD ExpandEnvironmentStringsA(const std::string&, char*, DWORD) override {
        return unsupported(DWORD{0});
    }
    BOOL Shell_NotifyIconA(DWORD, const void*) override { return unsupported(FALSE); }
    // ShellExecute's "no association" style answer: a value of 32 or below is a failure.
    std::intptr_t ShellExecuteA(Handle, const std::string&, const std::string&, const std::string&,
                                const std::string&, std::int32_t) override {
        return unsupported(std::intptr_t{0});
    }
    std::string SpecialFolder(const std::string&) override { return {}; }
    bool SaveShortcut(const ShortcutSpec&) override { return false; }
    LONG RegCreateKeyExA(HKEY, const std::string&, DWORD, const std::string&, DWORD, DWORD, const void*,
                         HKEY* result, DWORD*) override {
        if (result != nullptr) *result = 0;
        return static_cast<LONG>(ERROR_NOT_SUPPORTED);
    }
    LONG RegSetValueExA(HKEY, const std::string&, DWORD, DWORD, const std::uint8_t*, DWORD) override {
        return static_cast<LONG>(ERROR_NOT_SUPPORTED);
    }
    LONG RegOpenKeyExA(HKEY, const std::string&, DWORD, DWORD, HKEY* result) override {
        if (result != nullptr) *result = 0;
        return static_cast<LONG>(ERROR_NOT_SUPPORTED);
    }
    LONG RegEnumValueA(HKEY, DWORD, char*, DWORD*, DWORD*, DWORD*, std::uint8_t*, DWORD*) override {
        return static_cast<LONG>(ERROR_NOT_SUPPORTED);
    }
    LONG RegEnumKeyA(HKEY, DWORD, char*, DWORD) override { return static_cast<LONG>(ERROR_NOT_SUPPORTED); }
    LONG RegDeleteKeyA(HKEY, const std::string&) override { return static_cast<LONG>(ERROR_NOT_SUPPORTED); }
    LONG RegCloseKey(HKEY) override { return static_cast<LONG>(ERROR_NOT_SUPPORTED); }
    // Text conversion cannot fail; without a code page the text passes unchanged.
    std::string OemToCharA(const std::string& oem) override { return oem; }

  private:
    template <typename T>
    T unsupported(T result) {
        fail(ERROR_NOT_SUPPORTED);
        return result;
    }
};

}  // namespace tw::platform::emulated
