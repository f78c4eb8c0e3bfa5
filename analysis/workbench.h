// What the analysis, the runs and the windows above them reach: the engine (platform, toolkit,
// volume state, debug log), the working window and the fragmented-files window, and the narrow
// view of the job window that this layer owns (the job window lives in frontend/).
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analysis/volume_figures.h"
#include "engine/engine.h"
#include "toolkit/toolkit.h"

namespace tw::analysis {

class defrag;
class FrmDetails;

// The job window (form Introfrm) as the working window and the runs see it.
class JobWindowLink {
  public:
    virtual ~JobWindowLink() = default;
    virtual platform::Form& jobForm() = 0;
    // Text of the exclusion box ExcludeTxt ("*.tmp; *.vhd").
    virtual std::string exclusionText() const = 0;
    virtual void minimize_to_tray() = 0;
    virtual void cleanup_systray() = 0;
};

struct Workbench {
    engine::Engine& engine;
    defrag& window;
    FrmDetails& details;
    JobWindowLink* job = nullptr;
    // Forms unloaded, in this order, when the working window quits (job window, FrmDetails, FrmDBG,
    // frmContext, HDDTempWarning); filled by the App.
    std::vector<platform::Form*> unloadOnQuit;
    // Shows the debug window (ShowDebugLog); set by the App.
    std::function<void()> showDebugLog;
    // Sets the priority class of the program's own process (SetProcessPriority); set by the App.
    std::function<void(std::uint32_t)> setProcessPriority;
    // Pivot choice of the sort.
    std::mt19937 random{12345u};
    // A close request that was not the user's close box arrived during a pass: the pass was asked
    // to stop, and the program ends once it has wound down (runs/run_control.h).
    bool quitAfterPass = false;
    // A pass (Defrag, Optimize, Compact) is under way: a failing volume is then the pass's to
    // report, once, naming it.
    bool passRunning = false;
    // The statistics as the last analysis published them, and as the recount at the end of the
    // last pass found them (passFiguresFresh until the next pass clears it), with how many items of
    // that analysis's fragmented list the pass left in one piece.
    StatisticsFigures analysedFigures;
    StatisticsFigures passFigures;
    bool passFiguresFresh = false;
    std::int64_t madeContiguous = 0;
    // A command-line job (typed, a desktop shortcut, a context-menu entry) is running: nobody may
    // be at the window, so a notice that would wait in a box goes to the debug log and to
    // unattendedNotice instead (set by the program: standard error, say).
    bool unattended = false;
    std::function<void(const std::string&)> unattendedNotice;

    platform::Api& api() { return engine.api; }
    platform::Toolkit& tk() { return engine.tk; }
    engine::VolumeState& vs() { return engine.vs; }
    engine::DebugLog& log() { return engine.log; }
    void yield() { engine.yield(); }
};

}  // namespace tw::analysis
