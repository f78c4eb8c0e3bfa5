// The program: the platform options come off the command line first (drives to map, the Windows
// directory, the front end), then the App runs the start-up sequence on the rest, exactly as the
// job line reaches the program on Windows.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/program_start.h"
#include "frontend/app.h"
#include "frontend/pass_figures.h"
#include "frontend/program_options.h"
#include "frontend/volume_report.h"
#include "toolkit/console/console_toolkit.h"
#include "platform/emulated/device_discovery.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host_services.h"
#include "platform/fat/open_volume.h"
#include "platform/ntfs/open_any_volume.h"
#ifdef TIDEWELL_HAVE_QT
#include "toolkit/qt/display_probe.h"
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
    app.wb.unattendedNotice = [&tk](const std::string& text) { tk.say(text); };
    frontend::attachPassFigures(app, [&tk](const std::string& text) { tk.printAfterPass(text); });
    return app::runConsoleJob(app, tk, options.jobLine, kProgram);
}

#ifdef TIDEWELL_HAVE_QT
int runWindows(platform::qt::QtToolkit& tk, platform::emulated::EmulatedApi& api,
               platform::emulated::PosixHostServices& host, const frontend::ProgramOptions& options) {
    host.trayHost = [&tk](platform::DWORD message, const std::string& tip) {
        if (message == platform::NIM_ADD) tk.trayAdd(tip);
        if (message == platform::NIM_DELETE) tk.trayDelete();
        return true;
    };
    describeProgram(tk, host);
    int status = frontend::kExitDone;
    int endingSignal = 0;
    {
        frontend::App app(api, tk);
        app.frmContext.programFile = host.executablePath;
        // What an unattended job would have shown in a box goes to standard error.
        app.wb.unattendedNotice = [](const std::string& text) { std::cerr << kProgram << ": " << text << "\n"; };
        bool inMain = true;
        // SIGTERM, SIGHUP, Ctrl-C: a running pass stops after its current move and no new one
        // starts; the program then closes its windows and volumes as when it is closed while idle.
        tk.onEndingSignal = [&](int signal) {
            endingSignal = signal;
            app.vs.StopRequested = true;
            app.wb.quitAfterPass = true;
            if (!inMain && app.working.exitmnu.enabled()) tk.Unload(app.working, platform::vbAppTaskManager);
        };
        tk.installEndingSignalHandler();
        app.Main(options.jobLine);
        inMain = false;
        if (endingSignal != 0 && !tk.endRequested() && app.working.loaded())
            tk.Unload(app.working, platform::vbAppTaskManager);
        // Refused at start ("no admin", an old system) no window was loaded: nothing to wait for.
        const bool alive = !tk.endRequested() && !tk.loadedForms().empty();
        const int code = alive ? tk.run() : tk.exitCode();
        status = app.exitStatus() != frontend::kExitDone ? app.exitStatus() : code;
        tk.onEndingSignal = nullptr;
    }
    if (endingSignal != 0 && (status == frontend::kExitDone || status == frontend::kExitStopped))
        status = 128 + endingSignal;
    host.trayHost = nullptr;
    return status;
}
#endif

// A display that is named but cannot be reached sends the program to the console with a note,
// where Qt would end it.
bool haveDisplay() {
#ifdef TIDEWELL_HAVE_QT
    const auto env = platform::qt::DisplayEnvironment::fromProcess();
    std::string why;
    if (platform::qt::displayReachable(env, &why)) return true;
    if (!env.x11Display.empty() || !env.waylandDisplay.empty()) {
        std::cerr << kProgram << ": " << why << "; running in the console\n";
    }
    return false;
#else
    return false;
#endif
}

// A desktop launcher starts the job from another folder, so it names the volume absolutely; a card
// or disk by its volume serial, which stays when the kernel names the device anew at its next
// plug-in.
void rememberForLaunchers(platform::emulated::PosixHostServices& host, char letter, std::string source) {
    if (!source.empty() && source.front() != '/' && source.rfind("UUID=", 0) != 0)
        source = (std::filesystem::current_path() / source).string();
    source = platform::emulated::stableVolumeName(source);
    host.launcherArguments.push_back("--volume");
    host.launcherArguments.push_back(std::string(1, letter) + ":=" + source);
}

// With no --volume: every unmounted volume found on the block devices gets the next free letter
// from C: on, opened only while it is worked on. Returns how many were mapped (`devices` names
// their devices); `skipped` says which devices were left out and why, and
// `readOnlyNotes` which of the mapped ones are read-only and why.
int mapDiscoveredVolumes(platform::emulated::EmulatedApi& api, platform::emulated::PosixHostServices& host,
                         std::string* skipped, std::vector<std::string>* readOnlyNotes,
                         std::map<char, std::string>* devices, const std::string& logFile, bool readOnly) {
    platform::emulated::Discovery found = platform::emulated::discoverVolumes();
    char letter = 'C';
    for (const platform::emulated::DiscoveredVolume& v : found.volumes) {
        if (letter > 'Z') break;
        std::string error;
        const std::string drive = std::string(1, letter) + ":";
        // A volume the log file would overwrite is left out, before it is opened.
        error = logFile.empty() ? "" : platform::emulated::logTargetProblem(logFile, {{drive, v.device}});
        if (!error.empty()) {
            found.skipped.push_back({v.device, error});
            continue;
        }
        platform::fat::OpenOptions open;
        open.drive = drive;
        open.readOnly = readOnly || v.readOnly;
        std::string notice;
        auto volume = platform::ntfs::openVolume(v.device, &error, std::move(open), &notice);
        if (!volume) {
            found.skipped.push_back({v.device, error});
            continue;
        }
        // A write-protected card is listed for what can be done with it (analysis, the report);
        // its passes stop at their first move, and the user is told why before.
        if (v.readOnly && notice.empty()) notice = "the device is write-protected or read-only: it can be analysed, not changed";
        if (!notice.empty()) {
            const std::string text = app::readOnlyText(letter, v.device, notice);
            std::cerr << kProgram << ": " << text << "\n";
            readOnlyNotes->push_back(text);
        }
        // Found and checked, the device goes back to the system: it is opened again (exclusively)
        // only while it is the drive worked on, so other tools can use the others meanwhile.
        const bool writable = volume->writable();
        if (!volume->close()) {
            found.skipped.push_back({v.device, "it could not be closed cleanly after it was read"});
            continue;
        }
        volume.reset();
        const bool openReadOnly = readOnly || v.readOnly;
        auto opener = [device = v.device, drive, openReadOnly](std::string* openError) {
            platform::fat::OpenOptions again;
            again.drive = drive;
            again.readOnly = openReadOnly;
            return platform::ntfs::openVolume(device, openError, std::move(again));
        };
        api.mountOnDemand(letter, std::make_unique<platform::emulated::OnDemandVolume>(opener, writable));
        (*devices)[letter] = v.device;
        if (v.readOnly) api.markReadOnlyByChoice(letter);
        rememberForLaunchers(host, letter, v.device);
        std::cerr << kProgram << ": drive " << letter << ": is " << v.device << " (" << v.fileSystem << ")\n";
        ++letter;
    }
    *skipped = platform::emulated::describeSkipped(found.skipped);
    return letter - 'C';
}

// What a user whom the system refuses a device can do about it.
constexpr const char* kPermissionAdvice = "run as root, or as a member of group disk";

// Why SOURCE could not be opened as drive LETTER:.
bool refusedForPermission(const std::string& text) {
    return text.find("no permission") != std::string::npos || text.find("Permission denied") != std::string::npos;
}

// The installed polkit action lets the program ask for the right to open devices, keeping its
// display: only for the installed program, which the action names.
constexpr const char* kInstalledProgram = "/usr/bin/tidewell";
constexpr const char* kPolkitAction = "/usr/share/polkit-1/actions/org.tidewell.policy";

std::string pkexecProgram(const platform::emulated::PosixHostServices& host) {
    if (::geteuid() == 0 || host.executablePath != kInstalledProgram || ::access(kPolkitAction, R_OK) != 0) return {};
    for (const char* dir : {"/usr/bin", "/bin"}) {
        const std::string p = std::string(dir) + "/pkexec";
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

#ifdef TIDEWELL_HAVE_QT
// Devices were refused for want of the right: where polkit can grant it, the window asks whether
// to start again with it (the program is replaced; nothing was written yet). Returns only when the
// user declines or the start fails.
void offerAdministratorRights(platform::qt::QtToolkit& gui, platform::emulated::EmulatedApi& api,
                              const platform::emulated::PosixHostServices& host, const std::string& refused,
                              char** argv) {
    const std::string pkexec = pkexecProgram(host);
    if (pkexec.empty()) return;
    const std::string question = "These devices need administrator rights to be opened: " + refused +
                                 ".\n\nAsk for them and start Tidewell again with them?";
    if (gui.MsgBox(question, platform::vbYesNo + platform::vbQuestion, "Tidewell") != platform::vbYes) return;
    api.unmountAll();
    std::vector<char*> args{const_cast<char*>(pkexec.c_str()), const_cast<char*>(kInstalledProgram)};
    for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execv(pkexec.c_str(), args.data());
    gui.MsgBox("pkexec could not be started: " + std::string(std::strerror(errno)), platform::vbExclamation,
               "Tidewell");
}

// Nothing was found: the window says why and offers to open a disk image, which becomes drive C:.
void offerImage(platform::qt::QtToolkit& gui, platform::emulated::EmulatedApi& api,
                platform::emulated::PosixHostServices& host, const std::string& skipped) {
    std::string question = "No volume to work on was found.";
    if (!skipped.empty()) question += "\n\nSkipped: " + skipped + ".";
    if (refusedForPermission(skipped)) question += std::string("\nFor the devices: ") + kPermissionAdvice + ".";
    question += "\n\nOpen a disk image file?";
    if (gui.MsgBox(question, platform::vbYesNo + platform::vbExclamation, "Tidewell") != platform::vbYes) return;
    const std::string image =
        gui.askForFile("Open a disk image", "Disk images (*.img *.ima *.bin *.raw *.dd);;All files (*)");
    if (image.empty()) return;
    std::string error, notice;
    platform::fat::OpenOptions open;
    open.drive = "C:";
    auto volume = platform::ntfs::openVolume(image, &error, std::move(open), &notice);
    if (volume && !notice.empty())
        gui.MsgBox(image + " is read-only: " + notice, platform::vbExclamation, "Tidewell");
    if (!volume) {
        gui.MsgBox("cannot open " + image + ": " + error, platform::vbCritical, "Tidewell");
        return;
    }
    api.mount('C', std::move(volume));
    rememberForLaunchers(host, 'C', image);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // A write past a file-size limit fails with its own error, which the pass reports, rather
    // than killing the program in the middle of a move.
    std::signal(SIGXFSZ, SIG_IGN);
    // A closed pipe or terminal makes writes fail with EPIPE, never ends the program in the
    // middle of a move; the console front end turns it into a stop of its own.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const frontend::ProgramOptions options = frontend::parseProgramOptions(args);
    if (const auto answered = app::answerWithoutJob(options, kProgram)) return *answered;
    if (const std::string problem = app::logFileProblem(options); !problem.empty()) {
        std::cerr << kProgram << ": " << problem << "\n";
        return frontend::kExitUsage;
    }
    // The contiguity report reads its volumes only, and prints; it has no window.
    const bool report = options.report != frontend::ProgramOptions::Report::None;
    bool console = options.console || report || !haveDisplay();
#ifndef TIDEWELL_HAVE_QT
    console = true;
#else
    // The window's toolkit comes first, so that a volume it cannot open is said in a window too.
    std::unique_ptr<platform::qt::QtToolkit> gui;
    if (!console) gui = std::make_unique<platform::qt::QtToolkit>(argc, argv);
#endif
    // In the console a start without a job has nothing to do: say what would, and touch no device.
    const bool noJob = console && !report && options.jobLine.empty();
    if (noJob && options.volumes.empty()) {
        std::cerr << kProgram << ": nothing to do: give a volume and a job, for example '" << kProgram
                  << " --volume C:=card.img /drv C: /o', or see " << kProgram << " --help\n";
        return frontend::kExitDone;
    }
    platform::emulated::PosixHostServices host;
    platform::emulated::EmulatedApi api(host);
    if (!options.windowsDir.empty()) api.setWindowsDirectory(options.windowsDir);
    // What the disk checker finds (and how to repair it) goes to standard error.
    api.checkerOutput = [](const std::string& line) { std::cerr << kProgram << ": " << line << "\n"; };
    for (const frontend::VolumeMapping& given : options.volumes) {
        std::string error;
        // A volume named by its serial ("UUID=1A2B-3C4D", as a launcher names a card) is the device
        // that carries it now; a card that is not there stops the program before anything is opened.
        frontend::VolumeMapping v = given;
        v.source = platform::emulated::resolveVolumeName(given.source, &error);
        if (v.source.empty()) {
            const std::string text =
                "cannot open drive " + std::string(1, v.letter) + ": (" + given.source + "): " + error;
            std::cerr << kProgram << ": " << text << "\n";
#ifdef TIDEWELL_HAVE_QT
            if (gui) gui->MsgBox(text, platform::vbCritical, "Tidewell");
#endif
            api.unmountAll();
            return frontend::kExitVolumeNotOpened;
        }
        std::string notice;
        auto volume = app::openMapping(platform::ntfs::openVolume, v.source, std::string(1, v.letter) + ":", report,
                                       &error, &notice, [](const std::string& line) {
                                           std::cerr << kProgram << ": " << line << "\n";
                                       });
        // A device or image the system lets this program read only says so before a pass is refused.
        if (volume && !notice.empty()) {
            const std::string text = app::readOnlyText(v.letter, v.source, notice);
            std::cerr << kProgram << ": " << text << "\n";
#ifdef TIDEWELL_HAVE_QT
            // In the window the reason is said there too, before the passes refuse to write.
            if (gui) gui->MsgBox(text, platform::vbExclamation, "Tidewell");
#endif
        }
        if (!volume) {
            const std::string text = app::openFailureText(v.source, v.letter, error);
            const std::string advice = refusedForPermission(error) ? std::string(" (") + kPermissionAdvice + ")" : "";
            std::cerr << kProgram << ": " << text << advice << "\n";
#ifdef TIDEWELL_HAVE_QT
            if (gui && !advice.empty()) offerAdministratorRights(*gui, api, host, v.source, argv);
            if (gui) gui->MsgBox(text + advice, platform::vbCritical, "Tidewell");
#endif
            api.unmountAll();
            return frontend::kExitVolumeNotOpened;
        }
        api.mount(v.letter, std::move(volume));
        rememberForLaunchers(host, v.letter, given.source);
    }
    if (!options.windowsDir.empty()) {
        host.launcherArguments.push_back("--windows-dir");
        host.launcherArguments.push_back(options.windowsDir);
    }
    if (options.volumes.empty()) {
        std::string skipped;
        std::vector<std::string> readOnlyNotes;
        std::map<char, std::string> devices;
        const int mapped =
            mapDiscoveredVolumes(api, host, &skipped, &readOnlyNotes, &devices, options.logFile, report);
        // A device taken by another program while it was not worked on is said when it is chosen.
        api.onOpenFailed = [&, devices](char letter, const std::string& error) {
            const auto it = devices.find(letter);
            const std::string device = it == devices.end() ? std::string() : it->second;
            std::string text = app::openFailureText(device, letter, error);
            if (refusedForPermission(error)) text += std::string(" (") + kPermissionAdvice + ")";
            std::cerr << kProgram << ": " << text << "\n";
#ifdef TIDEWELL_HAVE_QT
            if (gui) gui->MsgBox(text, platform::vbCritical, "Tidewell");
#endif
        };
        if (!skipped.empty()) {
            std::cerr << kProgram << ": skipped " << skipped << "\n";
            if (refusedForPermission(skipped)) std::cerr << kProgram << ": for the devices, " << kPermissionAdvice << "\n";
        }
#ifdef TIDEWELL_HAVE_QT
        if (gui && refusedForPermission(skipped)) offerAdministratorRights(*gui, api, host, skipped, argv);
        // Devices were left out while others were listed: the window says which, and why.
        if (gui && !skipped.empty() && mapped > 0) {
            std::string text = "Not listed: " + skipped + ".";
            if (refusedForPermission(skipped)) text += std::string("\nFor the devices: ") + kPermissionAdvice + ".";
            gui->MsgBox(text, platform::vbExclamation, "Tidewell");
        }
        // Read-only drives are listed, and the window says why they cannot be changed.
        if (gui && !readOnlyNotes.empty() && !report) {
            std::string text;
            for (const std::string& n : readOnlyNotes) text += (text.empty() ? "" : "\n") + n + ".";
            gui->MsgBox(text, platform::vbExclamation, "Tidewell");
        }
#endif
        if (mapped == 0) {
            std::cerr << kProgram << ": no volume to work on was found; give a disk image or an unmounted device "
                                     "with --volume X:=PATH (see --help)\n";
#ifdef TIDEWELL_HAVE_QT
            // In the window the user learns it too, and may pick an image instead.
            if (gui) offerImage(*gui, api, host, skipped);
#endif
        }
    }

    int status = frontend::kExitDone;
    if (noJob) {
        const std::string drive(1, options.volumes.front().letter);
        std::cerr << kProgram << ": no job given: add one after the volumes, for example /drv " << drive
                  << ": /o, or see " << kProgram << " --help\n";
    } else if (report) {
        platform::console::ConsoleToolkit tk;
        const frontend::ReportRequest request{.json = options.report == frontend::ProgramOptions::Report::Json,
                                              .maxFragments = options.maxFragments,
                                              .jobLine = options.jobLine};
        status = frontend::RunContiguityReport(api, tk, request, std::cout, std::cerr);
    } else if (console) {
        status = runConsole(api, host, options);
    } else {
#ifdef TIDEWELL_HAVE_QT
        status = runWindows(*gui, api, host, options);
#endif
    }
    return app::closeVolumes(api, status, kProgram);
}
