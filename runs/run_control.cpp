#include "runs/run_control.h"

#include "analysis/working_window.h"
#include "engine/debug_log.h"
#include "engine/volume.h"
#include "runs/compact_run.h"
#include "runs/full_run.h"
#include "runs/defrag_run.h"
#include "runs/optimize_run.h"

namespace tw::runs {

std::string rootOf(const engine::VolumeState& vs) {
    return vs.DriveRoot.substr(0, 3);
}
std::string driveOf(const engine::VolumeState& vs) {
    return vs.DriveRoot.substr(0, 2);
}

namespace {

// Closes the volume handle and forgets it, so nothing uses the closed value again.
void closeVolume(analysis::Workbench& wb) {
    if (wb.vs().VolumeHandle == platform::INVALID_HANDLE_VALUE) return;
    engine::CloseVolume(wb.engine, wb.vs().VolumeHandle);
    wb.vs().VolumeHandle = platform::INVALID_HANDLE_VALUE;
}

}  // namespace

void enterRunState(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    w.enterRunningState();
    w.Label6.setCaption("");
    w.Affiche.setEnabled(true);
    w.Affiche.setValue(platform::vbUnchecked);
}

void enterIdleState(analysis::Workbench& wb) {
    wb.window.enterIdleState();
}

void enterNoVolumeState(analysis::Workbench& wb) {
    wb.window.enterNoVolumeState();
}

void showStopped(analysis::Workbench& wb) {
    wb.window.PB.setValue(0);
    wb.window.etfich.setCaption("");
    wb.window.setCaption("Volume " + rootOf(wb.vs()));
}

void Arretdefrag_Click(analysis::Workbench& wb) {
    // The pass waits inside the yield that delivered this click until the question closes:
    // that wait is the pause.
    const int answer =
        wb.tk().MsgBox("Are you sure?", platform::vbYesNo + platform::vbQuestion, "Paused ...");
    if (answer != platform::vbYes) return;
    wb.window.UpdateTimer.setEnabled(false);
    wb.vs().StopRequested = true;
    wb.window.etfich.setCaption("");
    wb.window.RefreshVolumeMap(driveOf(wb.vs()));
}

void Form_QueryUnload(analysis::Workbench& wb, bool& cancel, int unloadMode) {
    if (wb.window.exitmnu.enabled()) {
        // Idle: the whole program goes. The working window itself is unloaded by this request,
        // which is not cancelled.
        wb.vs().StopRequested = true;
        if (wb.job) wb.job->cleanup_systray();
        for (platform::Form* f : wb.unloadOnQuit) {
            if (f) wb.tk().Unload(*f, platform::vbFormCode);
        }
        closeVolume(wb);
        wb.quitAfterPass = false;
        wb.tk().EndProgram(0);
        return;
    }
    wb.tk().MsgBox("Quit current operation first!", platform::vbOKOnly, wb.tk().app.title);
    // Never destroy the window under a running pass. A close that the user asked for from the
    // close box is simply refused; any other (session end, task manager, program code) stops
    // the pass, which winds down after its current move, and the program then ends.
    cancel = true;
    if (unloadMode != platform::vbFormControlMenu) {
        wb.vs().StopRequested = true;
        wb.quitAfterPass = true;
    }
}

void exitmnu_Click(analysis::Workbench& wb) {
    wb.tk().Unload(wb.window, platform::vbFormCode);
}

void Quitter_Click(analysis::Workbench& wb) {
    closeVolume(wb);
    engine::ClearDebugLog(wb.log());
    if (wb.job) {
        platform::Form& job = wb.job->jobForm();
        wb.tk().Show(job);
        job.setLeft(wb.window.left());
        job.setTop(wb.window.top() - job.height());
    }
    wb.yield();
    wb.window.setCaption("Tidewell");
    enterNoVolumeState(wb);
}

void minmnu_Click(analysis::Workbench& wb) {
    if (wb.job) wb.job->minimize_to_tray();
    if (wb.setProcessPriority) wb.setProcessPriority(platform::IDLE_PRIORITY_CLASS);
}

void Form_Resize(analysis::Workbench& wb) {
    if (wb.window.windowState() != platform::vbMinimized) return;
    minmnu_Click(wb);
}

void UpdateTimer_Timer(analysis::Workbench& wb) {
    const engine::VolumeState& vs = wb.vs();
    wb.window.etfich.setCaption("directories: " + std::to_string(vs.DirectoryCount) +
                                " / files: " + std::to_string(vs.FileCount));
    // Yield only for waiting input, so the display does not slow the scan.
    if (wb.tk().GetInputState()) wb.yield();
}

void finishPendingQuit(analysis::Workbench& wb) {
    if (!wb.quitAfterPass) return;
    wb.quitAfterPass = false;
    // The pass has returned the window to idle, so this close takes the idle way: tray icon,
    // windows in order, volume, working window.
    if (!wb.window.exitmnu.enabled()) enterIdleState(wb);
    if (wb.window.loaded()) wb.tk().Unload(wb.window, platform::vbFormCode);
    closeVolume(wb);
    wb.tk().EndProgram(0);
}

void attachRunControl(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    w.Quitter.onClick = [&wb] { Quitter_Click(wb); };
    w.Arretdefrag.onClick = [&wb] { Arretdefrag_Click(wb); };
    w.cmdDefrag.onClick = [&wb] { cmdDefrag_Click(wb); };
    w.SmartOptimize.onClick = [&wb] { SmartOptimize_Click(wb); };
    w.cmdCompact.onClick = [&wb] { cmdCompact_Click(wb); };
    w.cmdFull.onClick = [&wb] { cmdFull_Click(wb); };
    w.minmnu.onClick = [&wb] { minmnu_Click(wb); };
    w.exitmnu.onClick = [&wb] { exitmnu_Click(wb); };
    w.onQueryUnload = [&wb](bool& cancel, int unloadMode) { Form_QueryUnload(wb, cancel, unloadMode); };
    w.onResize = [&wb] { Form_Resize(wb); };
    w.UpdateTimer.onTimer = [&wb] { UpdateTimer_Timer(wb); };
    // A close request during the Analyze preparation stops it; the program ends after it.
    auto analyse = w.cmdanalysemore.onClick;
    w.cmdanalysemore.onClick = [&wb, analyse] {
        if (analyse) analyse();
        finishPendingQuit(wb);
    };
}

}  // namespace tw::runs
