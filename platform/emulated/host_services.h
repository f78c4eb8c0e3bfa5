// The host services of the emulated personality on a POSIX system: the machine and user calls of
// the Win32 personality realised with the kernel, the process environment and the freedesktop
// conventions. Every call that would reach outside the process (power off, launching a browser,
// the tray icon, the nice value) goes through a hook that defaults to the real thing, so tests
// replace it with a fake.
//
// Mappings worth knowing:
// - priority classes are nice values: idle 19, below normal 10, normal 0, above normal -5, high -10;
// - the registry is a RegistryStore file (HKEY_CLASSES_ROOT, REG_SZ);
// - a desktop shortcut "<folder>\<title>.lnk" becomes the launcher "<folder>/<title>.desktop"; a
//   target ending in ".exe" (the program's own path as the job window builds it) is replaced by the
//   running executable, so the launcher starts this very program;
// - there is no all-users desktop: SpecialFolder("AllUsersDesktop") is empty, and callers fall back
//   to the user's "Desktop".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/emulated/host.h"
#include "platform/emulated/host_registry.h"

namespace tw::platform::emulated {

inline constexpr DWORD kBelowNormalPriorityClass = 0x4000;
inline constexpr DWORD kErrorNoSuchPrivilege = 1313;
// ShellExecute's answers: success is above 32; 2 = file not found, 31 = no application for it.
inline constexpr std::intptr_t kShellExecuteOk = 42;
inline constexpr std::intptr_t kSeErrFileNotFound = 2;
inline constexpr std::intptr_t kSeErrNoAssoc = 31;

// $XDG_CONFIG_HOME/tidewell/registry, else $HOME/.config/tidewell/registry.
std::string defaultRegistryPath();

// "6.1.0-18-amd64" gives 6, 1, 0; missing numbers are 0.
void parseKernelRelease(const std::string& release, DWORD* major, DWORD* minor, DWORD* build);
// %NAME% references replaced by lookup's answer; unknown names and a lone "%" stay as they are.
std::string expandEnvironment(const std::string& text,
                              const std::function<std::optional<std::string>(const std::string&)>& lookup);
// Splits a Windows command line into arguments: blanks separate, double quotes group.
std::vector<std::string> splitCommandLine(const std::string& line);
// The Exec= value of a desktop entry for program and its arguments: each argument quoted when it holds
// a reserved character, "%" doubled, then the value escapes of the desktop entry format applied.
std::string desktopExecValue(const std::string& program, const std::vector<std::string>& arguments);
// Code page 437 to UTF-8.
std::string cp437ToUtf8(const std::string& oem);

class PosixHostServices : public HostServices {
  public:
    explicit PosixHostServices(std::string registryPath = defaultRegistryPath());

    // --- hooks (real by default) ----------------------------------------------------------------
    // Starts the machine's power-off; true when the request was accepted.
    std::function<bool()> powerOff;
    // Starts a program with argv (no shell) and does not wait for it; true when it was started.
    std::function<bool(const std::vector<std::string>& argv)> launch;
    // The tray icon of the GUI binding: NIM_ADD / NIM_MODIFY / NIM_DELETE with the icon's tip.
    std::function<bool(DWORD message, const std::string& tip)> trayHost;
    // The process environment.
    std::function<std::optional<std::string>(const std::string& name)> getEnv;
    // The kernel release (uname -r).
    std::function<std::string()> kernelRelease;
    // Nice value of the own process: set (0, or the errno of the failure) and get.
    std::function<int(int nice)> setNice;
    std::function<int()> getNice;
    // Whether this process could later set its nice value back to `nice` (root, or a nice limit
    // that allows it): a lowering that could not be undone is not made.
    std::function<bool(int nice)> mayRaiseTo;
    // The process's I/O class: idle (true) or the normal best effort; 0, or the errno of the failure.
    std::function<int(bool idle)> setIoIdle;
    // Where a priority the system refuses, or one left alone, is said (standard error by default).
    std::function<void(const std::string& text)> notice;
    // The running program (the target of every shortcut to a ".exe").
    std::string executablePath;
    // Arguments of the platform layer (the drive mappings, "--volume C:=disk.img") that a launcher of
    // this program puts before the job line, so the job finds the same drives when it is started.
    std::vector<std::string> launcherArguments;

    // Tray messages received without a tray host (message, tip), for bindings without a tray.
    std::vector<std::pair<DWORD, std::string>> trayLog;

    // --- process, token and system -----------------------------------------------------------
    BOOL GetVersionExA(void* osVersionInfo) override;
    Handle GetCurrentProcess() override;
    DWORD GetCurrentProcessId() override;
    BOOL IsWow64Process(Handle process, BOOL* wow64) override;
    BOOL OpenProcessToken(Handle process, DWORD access, Handle* token) override;
    BOOL LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) override;
    BOOL AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState, DWORD bufferLength,
                               void* previousState, DWORD* returnLength) override;
    Handle OpenProcess(DWORD access, BOOL inherit, DWORD processId) override;
    BOOL SetPriorityClass(Handle process, DWORD priorityClass) override;
    DWORD GetPriorityClass(Handle process) override;
    BOOL ExitWindowsEx(DWORD flags, DWORD reason) override;
    DWORD ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) override;

    // --- shell ---------------------------------------------------------------------------------
    BOOL Shell_NotifyIconA(DWORD message, const void* notifyIconData) override;
    std::intptr_t ShellExecuteA(Handle owner, const std::string& operation, const std::string& file,
                                const std::string& parameters, const std::string& directory,
                                std::int32_t showCommand) override;
    std::string SpecialFolder(const std::string& item) override;
    bool SaveShortcut(const ShortcutSpec& shortcut) override;

    // --- registry ------------------------------------------------------------------------------
    LONG RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD reserved, const std::string& cls,
                         DWORD options, DWORD samDesired, const void* security, HKEY* result,
                         DWORD* disposition) override;
    LONG RegSetValueExA(HKEY key, const std::string& valueName, DWORD reserved, DWORD type,
                        const std::uint8_t* data, DWORD dataSize) override;
    LONG RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                       HKEY* result) override;
    LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                       std::uint8_t* data, DWORD* dataSize) override;
    LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) override;
    LONG RegDeleteKeyA(HKEY key, const std::string& subKey) override;
    LONG RegCloseKey(HKEY key) override;

    // --- text ----------------------------------------------------------------------------------
    std::string OemToCharA(const std::string& oem) override { return cp437ToUtf8(oem); }
    bool readDiskSmart(const std::string& blockDevice, std::uint8_t* out512) override;

    RegistryStore& registry() { return registry_; }

  private:
    // Which process a handle names and with what access (0 when it names no process of ours).
    std::optional<DWORD> processAccess(Handle h) const;
    void succeed() {
        if (setLastError) setLastError(ERROR_SUCCESS);
    }

    RegistryStore registry_;
    // Tray icons present, by (window, identifier).
    std::set<std::pair<std::uint32_t, std::uint32_t>> trayIcons_;
};

}  // namespace tw::platform::emulated
