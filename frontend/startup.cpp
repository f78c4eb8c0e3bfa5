#include "frontend/startup.h"

#include <array>
#include <cctype>

#include "engine/debug_log.h"
#include "frontend/app.h"
#include "frontend/priority.h"
#include "platform/records.h"

namespace tw::frontend {

using namespace tw::platform;

void GetOSVersion(Api& api, OsVersion& version) {
    std::array<std::uint8_t, kOsVersionInfoSize> record{};
    // The record's size has to be in its first field before the call, since GetVersionExA uses it
    // to tell which layout it was given.
    putLe32(record.data(), static_cast<std::uint32_t>(kOsVersionInfoSize));
    // Cleared first so that a failed query leaves the text "0.0", which Main reads as 0 and
    // refuses as too old.
    version.major = 0;
    version.minor = 0;
    if (api.GetVersionExA(record.data()) != FALSE) {
        version.major = getLe32(record.data() + kOsMajorOffset);
        version.minor = getLe32(record.data() + kOsMinorOffset);
    }
    version.text = std::to_string(version.major) + "." + std::to_string(version.minor);
}

// Reads digits, then an optional fraction, and stops at the first other character. "5.1" becomes 5
// + 1 * 0.1 and passes the 5.1 minimum, while "5.0" does not. Comparing numbers matters: as text,
// "10.0" would sort before "5.1".
double leadingNumber(const std::string& text) {
    double value = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = value * 10 + (text[i] - '0');
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, scale /= 10) {
            value += (text[i] - '0') * scale;
        }
    }
    return value;
}

void InitCommonControlClasses() {}

int App::Main(const std::string& commandLine) {
    if (api.IsUserAnAdmin() != 1) {
        tk.MsgBox("no admin", vbOKOnly, tk.app.title);
        startRefused_ = true;
        return exitStatus();
    }
    const AppInfo& a = tk.app;
    engine::AppendDebugLine(log, "v" + std::to_string(a.major) + "." + std::to_string(a.minor) + "." +
                                     std::to_string(a.revision) + "\r\n");
    OsVersion version;
    GetOSVersion(api, version);
    if (leadingNumber(version.text) < 5.1) {
        tk.MsgBox(kOldWindowsMessage, vbOKOnly | vbCritical, tk.app.title);
        startRefused_ = true;
        tk.EndProgram(exitStatus());
        return exitStatus();
    }
    engine::AppendDebugLine(log, "OS= Win" + version.text + "\r\n");
    BOOL wow64 = FALSE;
    api.IsWow64Process(api.GetCurrentProcess(), &wow64);
    engine::AppendDebugLine(
        log, std::string(wow64 != FALSE ? "IsWow64Process=True " : "IsWow64Process=False ") + "\r\n");
    const bool backup = EnablePrivilege(api, "SeBackupPrivilege");
    engine::AppendDebugLine(log,
                            std::string("Backup privilege granted=") + (backup ? "True" : "False") + "\r\n");
    const bool restore = EnablePrivilege(api, "SeRestorePrivilege");
    engine::AppendDebugLine(
        log, std::string("Restore privilege granted=") + (restore ? "True" : "False") + "\r\n");
    InitCommonControlClasses();
    introfrm.Introduction();
    if (!commandLine.empty()) {
        // A job from the command line runs with nobody bound to be at the window.
        wb.unattended = true;
        introfrm.process_cmd_line(commandLine);
        wb.unattended = false;
    }
    return exitStatus();
}

}  // namespace tw::frontend
