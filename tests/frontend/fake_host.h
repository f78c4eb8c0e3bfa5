// A host for the front end's tests: it answers the version, token, priority, shell and
// environment calls from plain fields and records what the program asked of it.
#pragma once

#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/emulated/host.h"
#include "platform/records.h"

namespace tw::testing {

// Set the answer fields before the call under test. The token, privilege and process calls are
// recorded even when they are told to fail, whereas a failed version query or shortcut save leaves
// no record.
class FakeHost : public platform::emulated::NullHostServices {
  public:
    using BOOL = platform::BOOL;
    using DWORD = platform::DWORD;
    using Handle = platform::Handle;

    // --- answers -------------------------------------------------------------------------------
    DWORD major = 6, minor = 1;
    // When false, the query fails and the caller's buffer stays untouched.
    bool versionOk = true;
    BOOL wow64 = platform::FALSE;
    bool tokenOk = true;
    bool lookupOk = true;
    bool adjustOk = true;
    bool processCanSet = true;  // OpenProcess with set rights succeeds
    DWORD priority = platform::NORMAL_PRIORITY_CLASS;
    std::map<std::string, std::string> folders;  // SpecialFolder items
    bool saveOk = true;
    std::map<std::string, std::string> env;

    // --- records ---------------------------------------------------------------------------------
    std::vector<std::string> calls;  // the token, process, shutdown and tray calls, in order
    // Lookups are kept here only and leave no entry in calls.
    std::vector<std::string> privilegesLookedUp;
    // The full history; the priority field holds just the latest class.
    std::vector<DWORD> prioritySets;
    std::vector<std::pair<DWORD, DWORD>> exits;
    std::vector<std::pair<DWORD, std::vector<std::uint8_t>>> tray;
    std::vector<std::string> opened;
    std::vector<platform::ShortcutSpec> shortcuts;

    // Only the two version numbers are written; the rest of the caller's record keeps its
    // contents.
    BOOL GetVersionExA(void* info) override {
        if (!versionOk) return platform::FALSE;
        auto* b = static_cast<std::uint8_t*>(info);
        platform::putLe32(b + platform::kOsMajorOffset, major);
        platform::putLe32(b + platform::kOsMinorOffset, minor);
        return platform::TRUE;
    }
    // A fixed id keeps the text of the OpenProcess entries in calls predictable.
    DWORD GetCurrentProcessId() override { return 4242; }
    BOOL IsWow64Process(Handle, BOOL* w) override {
        *w = wow64;
        return platform::TRUE;
    }
    BOOL OpenProcessToken(Handle, DWORD access, Handle* token) override {
        // Access masks are recorded in decimal, so expected texts must use decimal too.
        calls.push_back("OpenProcessToken " + std::to_string(access));
        *token = 77;
        return tokenOk ? platform::TRUE : platform::FALSE;
    }
    BOOL LookupPrivilegeValueA(const char*, const std::string& name, platform::Luid* luid) override {
        privilegesLookedUp.push_back(name);
        // Only the low half is set; the high half stays as the caller left it.
        luid->lowPart = 20;
        return lookupOk ? platform::TRUE : platform::FALSE;
    }
    BOOL AdjustTokenPrivileges(Handle, BOOL, const void* state, DWORD size, void*, DWORD*) override {
        const auto* b = static_cast<const std::uint8_t*>(state);
        // The state starts with a 4-byte count and an 8-byte LUID, so the first privilege's
        // attributes are at byte 12. The caller must pass at least 16 bytes.
        calls.push_back("AdjustTokenPrivileges " + std::to_string(size) + " attr " +
                        std::to_string(platform::getLe32(b + 12)));
        return adjustOk ? platform::TRUE : platform::FALSE;
    }
    Handle OpenProcess(DWORD access, BOOL, DWORD pid) override {
        calls.push_back("OpenProcess " + std::to_string(access) + " " + std::to_string(pid));
        // With processCanSet off, only an open that asks for set rights fails; one that merely
        // queries still gets 901. The two handle values tell the kinds apart.
        if (access & platform::PROCESS_SET_INFORMATION) return processCanSet ? 900 : 0;
        return 901;
    }
    BOOL SetPriorityClass(Handle, DWORD cls) override {
        prioritySets.push_back(cls);
        // Stored whatever the handle, so that GetPriorityClass then reports the new class.
        priority = cls;
        return platform::TRUE;
    }
    DWORD GetPriorityClass(Handle) override { return priority; }
    BOOL ExitWindowsEx(DWORD flags, DWORD reason) override {
        // Noted in calls as well as in exits, so a test can compare its place with that of the
        // tray calls.
        calls.push_back("ExitWindowsEx");
        exits.emplace_back(flags, reason);
        return platform::TRUE;
    }
    // %NAME% from env, unknown names kept; the size needed with its NUL; nothing written when small.
    DWORD ExpandEnvironmentStringsA(const std::string& source, char* out, DWORD size) override {
        std::string r;
        for (std::size_t i = 0; i < source.size(); ++i) {
            // A percent sign with no partner gives npos and is copied like an ordinary character.
            const auto end = source[i] == '%' ? source.find('%', i + 1) : std::string::npos;
            const auto it =
                end == std::string::npos ? env.end() : env.find(source.substr(i + 1, end - i - 1));
            if (it == env.end()) {
                // For an unknown name only the opening percent sign is copied and the scan goes on
                // behind it, so the closing one may open the next name: in "%X%A%" with only A
                // known, A is still replaced.
                r += source[i];
                continue;
            }
            r += it->second;
            // Stops on the closing percent sign, which the loop's own step then passes.
            i = end;
        }
        // The NUL counts: three characters fit a size of 4 but not of 3.
        if (r.size() + 1 > size) return static_cast<DWORD>(r.size() + 1);
        std::memcpy(out, r.c_str(), r.size() + 1);
        return static_cast<DWORD>(r.size() + 1);
    }
    // A binding's tray, when a test wires one: the message and the icon's tip.
    std::function<void(DWORD, const std::string&)> trayHook;
    BOOL Shell_NotifyIconA(DWORD message, const void* data) override {
        const auto* b = static_cast<const std::uint8_t*>(data);
        calls.push_back("Shell_NotifyIconA " + std::to_string(message));
        // The bytes are copied because the caller may change its record after the call. Data must
        // therefore span the full record size.
        tray.emplace_back(message, std::vector<std::uint8_t>(b, b + platform::kNotifyIconDataSize));
        if (trayHook) trayHook(message, reinterpret_cast<const char*>(b + platform::kNidTipOffset));
        return platform::TRUE;
    }
    std::intptr_t ShellExecuteA(Handle, const std::string& op, const std::string& file, const std::string&,
                                const std::string&, std::int32_t show) override {
        opened.push_back(op + " " + file + " " + std::to_string(show));
        // ShellExecute reports success with values above 32.
        return 42;
    }
    std::string SpecialFolder(const std::string& item) override {
        const auto it = folders.find(item);
        return it == folders.end() ? std::string() : it->second;
    }
    bool SaveShortcut(const platform::ShortcutSpec& s) override {
        // A refused save is not recorded, so shortcuts holds saved ones only.
        if (!saveOk) return false;
        shortcuts.push_back(s);
        return true;
    }
};

}  // namespace tw::testing
