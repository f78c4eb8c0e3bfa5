// What both entry points (Linux and Windows) do the same way before and after the job: answer
// --help, --version and a wrong command line, refuse a log file that would overwrite a mapped
// volume, open a mapped volume (recovering a journal a crash left before a report), run a console
// job to its exit status, and close every volume at the end without taking a failed close for
// success.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frontend/app.h"
#include "frontend/program_options.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/log_target.h"
#include "platform/fat/open_volume.h"
#include "platform/volume/volume_model.h"
#include "toolkit/console/console_toolkit.h"

namespace tw::app {

// "Tidewell MAJOR.MINOR.PATCH", as --version says it.
inline std::string versionText() {
    return "Tidewell " + std::to_string(TIDEWELL_VERSION_MAJOR) + "." + std::to_string(TIDEWELL_VERSION_MINOR) + "." +
           std::to_string(TIDEWELL_VERSION_PATCH);
}

// The exit status when the command line is answered without a job; nullopt when the job goes on.
inline std::optional<int> answerWithoutJob(const frontend::ProgramOptions& options, const char* program) {
    if (!options.error.empty()) {
        std::cerr << program << ": " << options.error << "\nTry '" << program << " --help'.\n";
        return frontend::kExitUsage;
    }
    if (options.help) {
        std::cout << frontend::helpText(program);
        return frontend::kExitDone;
    }
    if (options.version) {
        std::cout << versionText() << "\n";
        return frontend::kExitDone;
    }
    return std::nullopt;
}

// Why the log file may not be written (it is, or reaches, a mapped volume, or cannot take a log);
// empty when it may. Asked before any volume is opened, so a log named like one never reaches it.
inline std::string logFileProblem(const frontend::ProgramOptions& options) {
    if (options.logFile.empty()) return {};
    std::vector<std::pair<std::string, std::string>> drives;
    for (const frontend::VolumeMapping& v : options.volumes)
        drives.emplace_back(std::string(1, v.letter) + ":", v.source);
    return platform::emulated::logTargetProblem(options.logFile, drives);
}

// How an entry opens a drive mapping's PATH or PATH@N with the backends it carries (FAT and NTFS
// on Linux, FAT on Windows): nullptr and error when it cannot; notice says why a volume that could
// have been written opened read-only.
using OpenMapping = std::function<std::unique_ptr<platform::emulated::VolumeModel>(
    const std::string& source, std::string* error, platform::fat::OpenOptions options, std::string* notice)>;

// SOURCE opened as DRIVE ("C:") for the job, read-only for the report. The report only reads, but
// what a crash left on an image it may write (a journal; on NTFS also a $MFTMirr one write behind,
// or clusters marked in use that nothing owns) is recovered first, as any open for writing would
// recover it, so the report reads the volume as it now stands and leaves nothing for a repair
// tool; where it may not write, the read-only volume stays, read as recovery will leave it, and
// says that recovery is pending. What the open put right goes to say, in one line. A volume the job may not write (a
// write-protected card, a read-only loop device, a file it may not write) has the reason in notice,
// to be said before a pass is refused.
std::unique_ptr<platform::emulated::VolumeModel> openMapping(const OpenMapping& open, const std::string& source,
                                                             const std::string& drive, bool report,
                                                             std::string* error, std::string* notice,
                                                             const std::function<void(const std::string&)>& say);

// The line that says why drive LETTER: (SOURCE) is read-only.
inline std::string readOnlyText(char letter, const std::string& source, const std::string& notice) {
    return "drive " + std::string(1, letter) + " (" + source + ") is read-only: " + notice;
}

// The line that says SOURCE could not be opened as drive LETTER:. A refusal that names the drive
// already needs no second "as drive X:".
inline std::string openFailureText(const std::string& source, char letter, const std::string& error) {
    return error.rfind("drive " + std::string(1, letter) + ":", 0) == 0
               ? "cannot open " + source + ": " + error
               : "cannot open " + source + " as drive " + std::string(1, letter) + ": " + error;
}

// The device failure that stopped the console job's pass (ERROR_SUCCESS when none did), for the
// line that closing the volumes may add: the job's App is gone by then.
inline platform::DWORD& consolePassFailure() {
    static platform::DWORD code = platform::ERROR_SUCCESS;
    return code;
}

// What failed on a volume that could not be closed cleanly, from the failure that stopped the
// pass: a read, the device itself, or (with none, or a write's code) the last writes.
inline std::string whatFailed(platform::DWORD passFailure) {
    switch (passFailure) {
        case platform::ERROR_READ_FAULT:
        case platform::ERROR_CRC:
            return "a read from it failed";
        case platform::ERROR_IO_DEVICE:
            return "the device failed (an I/O error)";
        case platform::ERROR_DEVICE_NOT_CONNECTED:
        case platform::ERROR_NOT_READY:
            return "the device went away";
        default:
            return "the last writes failed";
    }
}

// Runs the job line in the console (then, without one, the console until it is ended) and gives
// the exit status: the job's own, or what ended the program.
inline int runConsoleJob(frontend::App& app, platform::console::ConsoleToolkit& tk, const std::string& jobLine,
                         const char* program) {
    app.Main(jobLine);
    consolePassFailure() = app.vs.VolumeFailure;
    // The console draws no windows, so the context-menu settings cannot be offered there.
    if (app.introfrm.lastJob == frontend::JobOutcome::ContextSettings) {
        tk.finish();
        std::cerr << program << ": the context-menu settings window (/setshell) needs a display\n";
        return frontend::kExitInvalidArgument;
    }
    if (!tk.endRequested() && jobLine.empty()) tk.run();
    tk.finish();
    int status = app.exitStatus();
    // Ctrl-C that ended the program, rather than stopping a pass, has its own code.
    if (status == frontend::kExitDone && tk.endRequested()) status = tk.exitCode();
    // So does a signal that stopped the pass (SIGTERM, SIGHUP, SIGPIPE, the console closing); a
    // failure of the job stays told.
    if (tk.endingSignal() != 0 && (status == frontend::kExitDone || status == frontend::kExitStopped))
        status = 128 + tk.endingSignal();
    return status;
}

// Every volume is closed cleanly, so its dirty bit is cleared again; a close that fails is a
// volume failure like one during the pass, never an exit status of success.
inline int closeVolumes(platform::emulated::EmulatedApi& api, int status, const char* program) {
    std::string failed;
    if (!api.unmountAll(&failed)) {
        std::cerr << program << ": " << failed << " could not be closed cleanly: " << whatFailed(consolePassFailure())
                  << ", so the volume stays marked for a disk check\n";
        if (status == frontend::kExitDone) status = frontend::kExitVolumeFailed;
    }
    return status;
}

}  // namespace tw::app
