// The program's console job on a Windows machine whose drives are volume images: the same start-up,
// job line, passes and contiguity report as tidewell.exe, through the Win32 personality
// (platform/win32) over a call table that answers the file and volume calls from the images
// beneath it, and everything else from the running system. Wine implements none of the volume
// calls a pass needs, so this is how the Windows build's volume path runs whole under Wine.
//
//   tidewell_sim [--answer-pairs=N] [--refuse-move=N:CODE]... [--move-log=FILE]
//                [program options] --volume C:=IMAGE [job options]
//
// Every --volume image becomes a drive of the machine (no other drive exists on it);
// --answer-pairs caps the retrieval pairs of one answer, so that every layout read takes several;
// --refuse-move answers the N-th move that reaches the file system (from 1) with error CODE;
// --move-log writes every move record that reached the volumes, one a line: error, starting VCN,
// starting LCN, cluster count, path.
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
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
constexpr const char* kRefuseMove = "--refuse-move=";
constexpr const char* kMoveLog = "--move-log=";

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
    std::map<std::size_t, platform::DWORD> refusals;
    std::string moveLog;
    bool badOption = false;
    // The machine's own options come off first; the rest is the program's command line.
    std::erase_if(args, [&](const std::string& a) {
        auto value = [&a](const char* option) -> const char* {
            return a.rfind(option, 0) == 0 ? a.c_str() + std::char_traits<char>::length(option) : nullptr;
        };
        if (const char* v = value(kAnswerPairs)) {
            pairs = std::strtoul(v, nullptr, 10);
        } else if (const char* v = value(kRefuseMove)) {
            char* end = nullptr;
            const std::size_t ordinal = std::strtoul(v, &end, 10);
            if (ordinal == 0 || end == nullptr || *end != ':') badOption = true;
            else refusals[ordinal] = static_cast<platform::DWORD>(std::strtoul(end + 1, nullptr, 10));
        } else if (const char* v = value(kMoveLog)) {
            moveLog = v;
        } else {
            return false;
        }
        return true;
    });
    if (badOption) {
        std::cerr << kProgram << ": --refuse-move takes N:CODE\n";
        return frontend::kExitUsage;
    }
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
    // The images open as tidewell.exe opens them: for the report read-only, once a journal a crash
    // left on one it may write is recovered.
    const app::OpenMapping openImage = [](const std::string& source, std::string* error,
                                          platform::fat::OpenOptions open,
                                          std::string*) -> std::unique_ptr<platform::emulated::VolumeModel> {
        return platform::fat::openFatVolume(source, error, std::move(open));
    };
    for (const frontend::VolumeMapping& v : options.volumes) {
        std::string error, notice;
        auto volume = app::openMapping(openImage, v.source, std::string(1, v.letter) + ":", report, &error, &notice,
                                       [](const std::string& line) { std::cerr << kProgram << ": " << line << "\n"; });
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
        calls.refusals = refusals;
        {
            platform::win32::Win32Api api(calls);
            status = runJob(api, options);
        }
        if (!moveLog.empty()) {
            std::ofstream log(moveLog, std::ios::binary);
            for (const testing::SimCalls::Move& m : calls.moves)
                log << m.error << " " << m.startingVcn << " " << m.startingLcn << " " << m.clusterCount << " "
                    << platform::win32::narrow(m.path) << "\n";
        }
    }
    return app::closeVolumes(volumes, status, kProgram);
}
