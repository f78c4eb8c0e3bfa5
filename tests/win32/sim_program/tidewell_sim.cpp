// The program's console job on a Windows machine whose drives are volume images: the same start-up,
// job line, passes and contiguity report as tidewell.exe, through the Win32 personality
// (platform/win32) over a call table that answers the file and volume calls from the images
// beneath it, and everything else from the running system. Wine implements none of the volume
// calls a pass needs, so this is how the Windows build's volume path runs whole under Wine.
//
//   tidewell_sim [--answer-pairs=N] [program options] --volume C:=IMAGE [job options]
//
// Every --volume image becomes a drive of the machine (no other drive exists on it);
// --answer-pairs caps the retrieval pairs of one answer, so that every layout read takes several.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iostream>
#include <string>
#include <vector>

#include "app/program_start.h"
#include "frontend/app.h"
#include "frontend/pass_figures.h"
#include "frontend/program_options.h"
#include "frontend/volume_report.h"
#include "platform/emulated/emulated_api.h"
#include "platform/fat/open_volume.h"
#include "platform/win32/calls.h"
#include "platform/win32/win32_api.h"
#include "tests/win32/sim/sim_calls.h"
#include "toolkit/console/console_toolkit.h"

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace {

using namespace tw;

constexpr const char* kProgram = "tidewell_sim";
constexpr const char* kAnswerPairs = "--answer-pairs=";

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; words != nullptr && i < count; ++i)
        out.push_back(platform::win32::narrow(reinterpret_cast<const char16_t*>(words[i]), std::wcslen(words[i])));
    if (words != nullptr) ::LocalFree(words);
    return out;
}

int runJob(platform::Api& api, const frontend::ProgramOptions& options) {
    platform::console::ConsoleToolkit tk;
    if (options.report != frontend::ProgramOptions::Report::None) {
        const frontend::ReportRequest request{.json = options.report == frontend::ProgramOptions::Report::Json,
                                              .maxFragments = options.maxFragments,
                                              .jobLine = options.jobLine};
        return frontend::RunContiguityReport(api, tk, request, std::cout, std::cerr);
    }
    tk.installInterruptHandler();
    if (!options.logFile.empty() && !tk.openLogFile(options.logFile)) {
        std::cerr << kProgram << ": cannot write the log file " << options.logFile << "\n";
        return frontend::kExitUsage;
    }
    tk.app.title = "Tidewell";
    tk.app.major = TIDEWELL_VERSION_MAJOR;
    tk.app.minor = TIDEWELL_VERSION_MINOR;
    tk.app.revision = TIDEWELL_VERSION_PATCH;
    tk.app.path = ".";
    tk.app.exeName = kProgram;
    frontend::App app(api, tk);
    frontend::attachPassFigures(app, [&tk](const std::string& text) { tk.printAfterPass(text); });
    return app::runConsoleJob(app, tk, options.jobLine, kProgram);
}

}  // namespace

int main() {
    ::SetConsoleOutputCP(CP_UTF8);
    // Lines end as on Linux, so that the checks made there read this program's output as they
    // read the Linux program's.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args = arguments();
    std::size_t pairs = 0;
    std::erase_if(args, [&pairs](const std::string& a) {
        if (a.rfind(kAnswerPairs, 0) != 0) return false;
        pairs = std::strtoul(a.c_str() + std::char_traits<char>::length(kAnswerPairs), nullptr, 10);
        return true;
    });
    const frontend::ProgramOptions options = frontend::parseProgramOptions(args);
    if (const auto answered = app::answerWithoutJob(options, kProgram)) return *answered;
    if (const std::string problem = app::logFileProblem(options); !problem.empty()) {
        std::cerr << kProgram << ": " << problem << "\n";
        return frontend::kExitUsage;
    }
    if (options.volumes.empty()) {
        std::cerr << kProgram << ": give the machine's drives with --volume X:=IMAGE\n";
        return frontend::kExitUsage;
    }

    platform::emulated::NullHostServices host;
    platform::emulated::EmulatedApi volumes(host);
    if (!options.windowsDir.empty()) volumes.setWindowsDirectory(options.windowsDir);
    // What the disk checker finds (and how to repair it) goes to standard error, as on Linux.
    volumes.checkerOutput = [](const std::string& line) { std::cerr << kProgram << ": " << line << "\n"; };
    const bool report = options.report != frontend::ProgramOptions::Report::None;
    for (const frontend::VolumeMapping& v : options.volumes) {
        std::string error;
        platform::fat::OpenOptions open;
        open.drive = std::string(1, v.letter) + ":";
        open.readOnly = report;
        auto volume = platform::fat::openFatVolume(v.source, &error, std::move(open));
        if (!volume) {
            std::cerr << kProgram << ": cannot open " << v.source << " as drive " << v.letter << ": " << error << "\n";
            volumes.unmountAll();
            return frontend::kExitVolumeNotOpened;
        }
        volumes.mount(v.letter, std::move(volume));
    }
    int status = frontend::kExitDone;
    {
        testing::SimCalls calls(volumes, *platform::win32::systemCalls());
        calls.pairsPerAnswer = pairs;
        platform::win32::Win32Api api(calls);
        status = runJob(api, options);
    }
    return app::closeVolumes(volumes, status, kProgram);
}
