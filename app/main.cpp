// The program: the platform options come off the command line first (drives to map, the Windows
// directory, the front end), then the App runs the start-up sequence on the rest, exactly as the
// job line reaches the program on Windows.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "frontend/app.h"
#include "frontend/program_options.h"
#include "toolkit/console/console_toolkit.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host_services.h"
#include "platform/fat/open_volume.h"
#include "platform/ntfs/open_any_volume.h"
#ifdef TIDEWELL_HAVE_QT
#include "toolkit/qt/qt_toolkit.h"
#endif

namespace {

using namespace tw;

constexpr const char* kProgram = "tidewell";

void describeProgram(platform::Toolkit& tk, const platform::emulated::PosixHostServices& host) {
    tk.app.title = "Tidewell";
    tk.app.major = TIDEWELL_VERSION_MAJOR;
    tk.app.minor = TIDEWELL_VERSION_MINOR;
    tk.app.revision = TIDEWELL_VERSION_PATCH;
    // The folder and name the job window writes into shortcuts; the host maps the ".exe" target
    // back to the running executable.
    const std::string& exe = host.executablePath;
    const auto slash = exe.find_last_of('/');
    tk.app.path = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    tk.app.exeName = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (tk.app.exeName.empty()) tk.app.exeName = kProgram;
}

// Runs the start-up sequence and, when the program is still alive, its event loop. The console
// front end has nothing to wait for once the job is over: it ends with the job.
int runConsole(platform::emulated::EmulatedApi& api, platform::emulated::PosixHostServices& host,
               const frontend::ProgramOptions& options) {
    platform::console::ConsoleToolkit tk;
    tk.installInterruptHandler();
    if (!options.logFile.empty() && !tk.openLogFile(options.logFile)) {
        std::cerr << kProgram << ": cannot write the log file " << options.logFile << "\n";
        return frontend::kExitUsage;
    }
    describeProgram(tk, host);
    frontend::App app(api, tk);
    app.frmContext.programFile = host.executablePath;
    app.Main(options.jobLine);
    if (!tk.endRequested() && options.jobLine.empty()) tk.run();
    tk.finish();
    int status = app.exitStatus();
    // Ctrl-C that ended the program, rather than stopping a pass, has its own code.
    if (status == frontend::kExitDone && tk.endRequested()) status = tk.exitCode();
    return status;
}

#ifdef TIDEWELL_HAVE_QT
int runWindows(int& argc, char** argv, platform::emulated::EmulatedApi& api,
               platform::emulated::PosixHostServices& host, const frontend::ProgramOptions& options) {
    platform::qt::QtToolkit tk(argc, argv);
    host.trayHost = [&tk](platform::DWORD message, const std::string& tip) {
        if (message == platform::NIM_ADD) tk.trayAdd(tip);
        if (message == platform::NIM_DELETE) tk.trayDelete();
        return true;
    };
    describeProgram(tk, host);
    int status = frontend::kExitDone;
    {
        frontend::App app(api, tk);
        app.frmContext.programFile = host.executablePath;
        app.Main(options.jobLine);
        // Refused at start ("no admin", an old system) no window was loaded: nothing to wait for.
        const bool alive = !tk.endRequested() && !tk.loadedForms().empty();
        const int code = alive ? tk.run() : tk.exitCode();
        status = app.exitStatus() != frontend::kExitDone ? app.exitStatus() : code;
    }
    host.trayHost = nullptr;
    return status;
}
#endif

bool haveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

}  // namespace

int main(int argc, char** argv) {
    // A write past a file-size limit fails with its own error, which the pass reports, rather
    // than killing the program in the middle of a move.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const frontend::ProgramOptions options = frontend::parseProgramOptions(args);
    if (!options.error.empty()) {
        std::cerr << kProgram << ": " << options.error << "\nTry '" << kProgram << " --help'.\n";
        return frontend::kExitUsage;
    }
    if (options.help) {
        std::cout << frontend::helpText(kProgram);
        return frontend::kExitDone;
    }
    if (options.version) {
        std::cout << "Tidewell " << TIDEWELL_VERSION_MAJOR << "." << TIDEWELL_VERSION_MINOR << "."
                  << TIDEWELL_VERSION_PATCH << "\n";
        return frontend::kExitDone;
    }

    platform::emulated::PosixHostServices host;
    platform::emulated::EmulatedApi api(host);
    if (!options.windowsDir.empty()) api.setWindowsDirectory(options.windowsDir);
    for (const frontend::VolumeMapping& v : options.volumes) {
        std::string error;
        std::string notice;
        auto volume = platform::ntfs::openVolume(v.source, &error, {}, &notice);
        if (volume && !notice.empty())
            std::cerr << kProgram << ": drive " << v.letter << " (" << v.source << ") is read-only: " << notice << "\n";
        if (!volume) {
            std::cerr << kProgram << ": cannot open " << v.source << " as drive " << v.letter << ": " << error
                      << "\n";
            api.unmountAll();
            return frontend::kExitVolumeNotOpened;
        }
        api.mount(v.letter, std::move(volume));
        // A desktop launcher starts the job from another folder, so it names the image absolutely.
        std::string source = v.source;
        if (!source.empty() && source.front() != '/') source = (std::filesystem::current_path() / source).string();
        host.launcherArguments.push_back("--volume");
        host.launcherArguments.push_back(std::string(1, v.letter) + ":=" + source);
    }
    if (!options.windowsDir.empty()) {
        host.launcherArguments.push_back("--windows-dir");
        host.launcherArguments.push_back(options.windowsDir);
    }
    if (options.volumes.empty()) {
        std::cerr << kProgram << ": no drive is mapped; give one with --volume X:=IMAGE (see --help)\n";
    }

    bool console = options.console || !haveDisplay();
#ifndef TIDEWELL_HAVE_QT
    console = true;
#endif
    int status = frontend::kExitDone;
    if (console) {
        status = runConsole(api, host, options);
    } else {
#ifdef TIDEWELL_HAVE_QT
        status = runWindows(argc, argv, api, host, options);
#endif
    }
    // Every volume is closed cleanly, so its dirty bit is cleared again.
    api.unmountAll();
    return status;
}
