// One running program: the platform, the toolkit, the shared volume state, the debug log, the
// forms, and the wiring between the layers. Nothing here is global: two Apps in one process never
// see each other.
#pragma once

#include <string>

#include "analysis/details_window.h"
#include "analysis/workbench.h"
#include "analysis/working_window.h"
#include "engine/debug_log.h"
#include "engine/engine.h"
#include "engine/volume_state.h"
#include "frontend/debug_window.h"
#include "frontend/job_window.h"
#include "health/chkdsk.h"
#include "health/cooldown_window.h"
#include "platform/api.h"
#include "toolkit/toolkit.h"
#include "shell/context_window.h"

namespace tw::frontend {

// Exit statuses of a run that ends with its job (the console front end).
inline constexpr int kExitDone = 0;             // the job ran to its end, or there was none
inline constexpr int kExitUsage = 1;            // a program option was wrong (--volume, --log, ...)
inline constexpr int kExitInvalidArgument = 2;  // the job line held a word that is no option
inline constexpr int kExitDirtyVolume = 3;      // the dirty check found the job's volume in need of repair
inline constexpr int kExitStopped = 4;          // the user stopped the pass
inline constexpr int kExitVolumeNotOpened = 5;  // the job's volume could not be read or opened
inline constexpr int kExitRefused = 6;          // no administrator rights, or a system too old
inline constexpr int kExitVolumeFailed = 7;     // a write or read failed on the job's volume during the pass
inline constexpr int kExitFolderNotFound = 8;   // "/dir" named a folder that does not exist
inline constexpr int kExitIncomplete = 9;       // the pass ran, but folders of the volume could not be read

class App {
  public:
    App(platform::Api& api, platform::Toolkit& tk);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // The start-up sequence: checks, log lines, the job window, then the job line when it is not
    // empty (a job runs to its end inside this call). Returns the exit status so far.
    int Main(const std::string& commandLine);

    // What the run has come to: see the kExit constants.
    int exitStatus() const;

    platform::Api& api;
    platform::Toolkit& tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    engine::Engine engine{api, tk, vs, log, nullptr};

    // The one-check guard of the dirty check, and the temperature watch with its cool-down window
    // (they outlive the working window that calls them).
    health::DiskChecker checker;
    health::HDDTempWarning HDDTempWarning;
    health::TemperatureWatch temperatureWatch;

    // The forms. The working window (form defrag) is the analysis layer's.
    FrmDBG frmDBG{log};
    Introfrm introfrm{engine};
    analysis::defrag working;
    analysis::FrmDetails details;
    // The context-menu settings window; on systems without the Windows program file the caller sets
    // its programFile to the running executable.
    shell::frmContext frmContext{api, tk};
    analysis::Workbench wb{.engine = engine,
                           .window = working,
                           .details = details,
                           .job = &introfrm,
                           .unloadOnQuit = {},
                           .showDebugLog = {},
                           .setProcessPriority = {}};
    // The job window's reports of the dirty check: the working window follows it, the two messages.
    health::JobWindowChkDskSink checkReports{wb, introfrm.CheckFinished};

  private:
    bool startRefused_ = false;
};

}  // namespace tw::frontend
