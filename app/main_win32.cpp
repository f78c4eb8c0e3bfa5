// The program on Windows. The words of the command line arrive in UTF-16 and become UTF-8; the
// platform options come off first, as on Linux, and the job line is the raw text after them.
// Without --volume the drives are the system's own, reached through the Win32 personality; with
// --volume the mapped FAT images are the drives (the emulated personality over the FAT backend),
// while the registry, the shortcuts, the tray, the priority and power-off stay the system's.
//
// Built twice from this file: tidewell.exe, a windowed program that opens no console when started
// from Explorer, a shortcut or a context menu (with --console, --report or --help it prints to the
// console of the prompt that started it, if any), and tidewell.com for the console, which a prompt
// runs for "tidewell", waits for, hands Ctrl-C and takes the exit status from.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/program_start.h"
#include "frontend/app.h"
#include "frontend/pass_figures.h"
#include "frontend/program_options.h"
#include "platform/emulated/emulated_api.h"
#include "platform/fat/open_volume.h"
#include "platform/win32/calls.h"
#include "platform/win32/command_line.h"
#include "platform/win32/mapped_image.h"
#include "frontend/volume_report.h"
#include "platform/win32/system_host.h"
#include "platform/win32/win32_api.h"
#include "frontend/tray.h"
#include "toolkit/console/console_toolkit.h"
#include "toolkit/win32/win32_toolkit.h"

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>
#include <shellapi.h>

namespace {

using namespace tw;

constexpr const char* kProgram = "tidewell";

std::string utf8(const wchar_t* text) {
    return platform::win32::narrow(reinterpret_cast<const char16_t*>(text), std::wcslen(text));
}

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; words != nullptr && i < count; ++i) out.push_back(utf8(words[i]));
    if (words != nullptr) ::LocalFree(words);
    return out;
}

std::string executablePath() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n < path.size() ? n : 0);
    return utf8(path.c_str());
}

// The console the program's text goes to. The console build has its own. The windowed build
// takes the console of the prompt that started it; with allocate, one of its own when there is
// none (--console from a shortcut). Streams the parent redirected stay as they are. False when
// there is nowhere to print.
bool attachConsole(bool allocate) {
    bool have = true;
#ifndef TIDEWELL_CONSOLE_PROGRAM
    auto valid = [](DWORD which) {
        const HANDLE h = ::GetStdHandle(which);
        return h != nullptr && h != INVALID_HANDLE_VALUE;
    };
    const bool redirected = valid(STD_OUTPUT_HANDLE) || valid(STD_ERROR_HANDLE);
    if (::GetConsoleWindow() == nullptr && !redirected) {
        have = ::AttachConsole(ATTACH_PARENT_PROCESS) || (allocate && ::AllocConsole());
        if (have) {
            std::freopen("CONOUT$", "w", stdout);
            std::freopen("CONOUT$", "w", stderr);
            std::freopen("CONIN$", "r", stdin);
            std::ios::sync_with_stdio(true);
        }
    }
#else
    (void)allocate;
#endif
    // Texts are UTF-8 throughout.
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    return have;
}

// A refusal before any window: to the console when there is one, else in a message box, so a
// start from Explorer with a wrong option is not silent.
void tellProblem(const std::string& text) {
    if (attachConsole(false)) {
        std::cerr << kProgram << ": " << text << "\n";
        return;
    }
    const std::wstring wide = platform::win32ui::widen(text);
    ::MessageBoxW(nullptr, wide.c_str(), L"Tidewell", MB_OK | MB_ICONERROR);
}

void describeProgram(platform::Toolkit& tk, const std::string& exe) {
    tk.app.title = "Tidewell";
    tk.app.major = TIDEWELL_VERSION_MAJOR;
    tk.app.minor = TIDEWELL_VERSION_MINOR;
    tk.app.revision = TIDEWELL_VERSION_PATCH;
    // The folder and the name without ".exe": the job window writes both into shortcuts.
    const auto slash = exe.find_last_of("\\/");
    tk.app.path = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (name.size() > 4 && (name.substr(name.size() - 4) == ".exe" || name.substr(name.size() - 4) == ".EXE"))
        name.erase(name.size() - 4);
    tk.app.exeName = name.empty() ? kProgram : name;
}

int runConsole(platform::Api& api, const frontend::ProgramOptions& options, const std::string& exe) {
    attachConsole(true);
    platform::console::ConsoleToolkit tk;
    tk.installInterruptHandler();
    if (!options.logFile.empty() && !tk.openLogFile(options.logFile)) {
        std::cerr << kProgram << ": cannot write the log file " << options.logFile << "\n";
        return frontend::kExitUsage;
    }
    describeProgram(tk, exe);
    frontend::App app(api, tk);
    app.frmContext.programFile = exe;
    frontend::attachPassFigures(app, [&tk](const std::string& text) { tk.printAfterPass(text); });
    return app::runConsoleJob(app, tk, options.jobLine, kProgram);
}

// With windows the notification-area icon is the renderer's own: its hidden window takes the
// icon's messages and hands them to the job window. Without windows the record goes to the system
// as it stands.
class WindowsApi : public platform::win32::Win32Api {
  public:
    using Win32Api::Win32Api;
    platform::win32ui::Win32Toolkit* tray = nullptr;
    platform::BOOL Shell_NotifyIconA(platform::DWORD message, const void* record) override {
        if (tray == nullptr || record == nullptr) return Win32Api::Shell_NotifyIconA(message, record);
        frontend::NotifyIconRecord r{};
        std::memcpy(r.data(), record, r.size());
        return tray->trayMessage(message, frontend::notifyIconTip(r)) ? 1 : 0;
    }
};

// The program with its windows: the start-up sequence, then the message loop while a window is up.
int runWindows(platform::Api& api, WindowsApi& system, const frontend::ProgramOptions& options,
               const std::string& exe) {
    platform::win32ui::enableDpiAwareness();
    platform::win32ui::Win32Toolkit tk;
    system.tray = &tk;
    describeProgram(tk, exe);
    int status = frontend::kExitDone;
    {
        frontend::App app(api, tk);
        app.frmContext.programFile = exe;
        app.Main(options.jobLine);
        // Refused at start ("no admin", an old system) no window was loaded: nothing to wait for.
        const bool alive = !tk.endRequested() && !tk.loadedForms().empty();
        const int code = alive ? tk.run() : tk.exitCode();
        status = app.exitStatus() != frontend::kExitDone ? app.exitStatus() : code;
    }
    system.tray = nullptr;
    return status;
}

// The program options come from the words; the job line is the raw command line after them, as
// the system gives it: its blanks and quotes are the job options' to read.
frontend::ProgramOptions readCommandLine() {
    frontend::ProgramOptions options = frontend::parseProgramOptions(arguments());
    if (options.error.empty()) {
        const auto* raw = reinterpret_cast<const char16_t*>(::GetCommandLineW());
        options.jobLine =
            platform::win32::narrow(platform::win32::commandLineTail(raw != nullptr ? raw : u"", options.programWords));
    }
    return options;
}

// The contiguity report: the volumes read only, printed to the console; no window.
int runReport(platform::Api& api, const frontend::ProgramOptions& options) {
    attachConsole(true);
    platform::console::ConsoleToolkit tk;
    const frontend::ReportRequest request{.json = options.report == frontend::ProgramOptions::Report::Json,
                                          .maxFragments = options.maxFragments,
                                          .jobLine = options.jobLine};
    const int status = frontend::RunContiguityReport(api, tk, request, std::cout, std::cerr);
    std::cout.flush();
    return status;
}

}  // namespace

int main() {
    const frontend::ProgramOptions options = readCommandLine();
    if (!options.error.empty()) {
        tellProblem(options.error + "\nTry '" + kProgram + " --help'.");
        return frontend::kExitUsage;
    }
    // Asked for from a shortcut or the Run box there is no prompt to print to: the text is shown
    // in a box instead of a console that would close with the program.
    if ((options.help || options.version) && !attachConsole(false)) {
        const std::string text = options.help ? frontend::helpText(kProgram) : app::versionText();
        ::MessageBoxW(nullptr, platform::win32ui::widen(text).c_str(), L"Tidewell", MB_OK | MB_ICONINFORMATION);
        return frontend::kExitDone;
    }
    if (const auto answered = app::answerWithoutJob(options, kProgram)) return *answered;
    if (const std::string problem = app::logFileProblem(options); !problem.empty()) {
        tellProblem(problem);
        return frontend::kExitUsage;
    }

    const bool report = options.report != frontend::ProgramOptions::Report::None;
    const std::string exe = executablePath();
    WindowsApi system(*platform::win32::systemCalls());
    auto run = [&](platform::Api& api) {
        if (report) return runReport(api, options);
        return options.console ? runConsole(api, options, exe) : runWindows(api, system, options, exe);
    };
    if (options.volumes.empty()) return run(system);

    // Mapped images: the emulated drives over the system's host services. The report opens them
    // read only, once a journal a crash left on one it may write is recovered.
    platform::win32::SystemHost host(system);
    platform::emulated::EmulatedApi api(host);
    if (!options.windowsDir.empty()) api.setWindowsDirectory(options.windowsDir);
    const app::OpenMapping openImage = [](const std::string& source, std::string* error,
                                          platform::fat::OpenOptions open, std::string*) {
        return platform::win32::openMappedImage(source, error, std::move(open));
    };
    // What the open did with a journal a crash left on the volume (in one line), and what the disk
    // checker finds and how to repair it, go to the console the report or the console job prints to.
    auto say = [&options, report](const std::string& line) {
        attachConsole(report || options.console);
        std::cerr << kProgram << ": " << line << "\n";
    };
    api.checkerOutput = say;
    for (const frontend::VolumeMapping& v : options.volumes) {
        std::string error, notice;
        auto volume = app::openMapping(openImage, v.source, std::string(1, v.letter) + ":", report, &error, &notice, say);
        if (!volume) {
            tellProblem(app::openFailureText(v.source, v.letter, error));
            api.unmountAll();
            return frontend::kExitVolumeNotOpened;
        }
        // An image the system lets this program read only says so before a pass is refused.
        if (!notice.empty()) say(app::readOnlyText(v.letter, v.source, notice));
        api.mount(v.letter, std::move(volume));
    }
    int status = run(api);
    return app::closeVolumes(api, status, kProgram);
}
