/*
 * Shared steps that the passes are assembled from, driven by flags in the volume state. An entry
 * function clears the last failure, runs the pass it is given, reports a device failure and only
 * then honours a pending close, because that close can end the program. Within a pass, startPass
 * comes first, then each phase sets its captions and walks its list. StopRequested links the
 * steps: handlers that run during a yield can set it, and the walks look at it between elements.
 */
#include "runs/pass_steps.h"

#include "analysis/analysis_pass.h"
#include "analysis/working_window.h"
#include "runs/run_control.h"
#include "runs/walk_lists.h"

namespace tw::runs {

bool startPass(analysis::Workbench& wb, bool& ready, bool classify) {
    engine::VolumeState& vs = wb.vs();
    if (wb.job) wb.tk().Hide(wb.job->jobForm());
    vs.StopRequested = false;
    if (ready) return true;
    vs.ClassifyFiles = classify;
    wb.window.Analyze_This();
    // StopRequested was cleared above, so a true value here means the stop came during this
    // preparation.
    if (!vs.StopRequested) return true;
    ready = false;
    return false;
}

void beginPhase(analysis::Workbench& wb, const std::string& caption) {
    wb.window.etfich.setCaption("");
    wb.window.setCaption(caption + rootOf(wb.vs()));
}

void visitElement(analysis::Workbench& wb, const std::vector<std::string>& list, std::int32_t i, Mover mover,
                  bool yieldAfterTaking) {
    wb.yield();
    // A copy, so the text stays valid if a handler in the next yield changes the list. An index
    // past the end of a shortened list gives an empty text, which moves nothing.
    const std::string text = elementAt(list, i);
    if (yieldAfterTaking) wb.yield();
    wb.window.etfich.setCaption(text);
    if (!text.empty()) mover(wb.engine, text);
    wb.yield();
}

void walkTestingAfter(analysis::Workbench& wb, const std::vector<std::string>& list, std::int32_t count,
                      Mover mover, bool yieldAfterTaking) {
    analysis::defrag& w = wb.window;
    for (std::int32_t i = 0; i < count; ++i) {
        visitElement(wb, list, i, mover, yieldAfterTaking);
        // The element's move has already returned here, so a stop never cuts it short. With three
        // elements and a stop during the second, two are visited and the third is not.
        if (wb.vs().StopRequested) {
            showStopped(wb);
            return;
        }
        if (w.Affiche.value() == platform::vbChecked) w.RefreshVolumeMap(driveOf(wb.vs()));
        w.PB.setValue(w.PB.value() + 1);
    }
}

void endClassifyingRun(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    w.Affiche.setEnabled(false);
    w.Affiche.setValue(platform::vbUnchecked);
    w.RefreshVolumeMap(driveOf(vs));
    analysis::RecountStatistics(wb);
    // With both flags down, the next startPass analyses the volume again instead of relying on
    // lists made before these moves.
    vs.VolumePrepared = false;
    vs.ClassesReady = false;
    enterIdleState(wb);
    w.etfich.setCaption("");
    w.PB.setValue(0);
}

void reportVolumeFailure(analysis::Workbench& wb) {
    const engine::VolumeState& vs = wb.vs();
    if (vs.VolumeFailure == platform::ERROR_SUCCESS) return;
    // A volume that took no write at all (a write-protected card) was not marked either.
    const bool untouched = vs.VolumeFailure == platform::ERROR_WRITE_PROTECT && wb.engine.moved.items == 0;
    wb.tk().MsgBox("The pass on " + rootOf(vs) + " stopped because the volume failed: " +
                       wb.engine.errorText(vs.VolumeFailure) +
                       (untouched ? " Nothing on it was changed." : " The volume stays marked for a disk check."),
                   platform::vbOKOnly + platform::vbCritical, wb.tk().app.title);
}

void enterDirectly(analysis::Workbench& wb, Pass pass) {
    wb.vs().VolumeFailure = platform::ERROR_SUCCESS;
    if (wb.quitAfterPass) {
        // The pass is skipped, and with VolumeFailure just cleared the report below stays silent.
        wb.vs().StopRequested = true;
    } else {
        wb.passRunning = true;
        pass(wb);
        wb.passRunning = false;
    }
    reportVolumeFailure(wb);
    finishPendingQuit(wb);
}

void runFromMenu(analysis::Workbench& wb, Pass pass, bool againWhenStopped) {
    engine::VolumeState& vs = wb.vs();
    vs.StopRequested = false;
    vs.VolumeFailure = platform::ERROR_SUCCESS;
    wb.passRunning = true;
    pass(wb);
    wb.passRunning = false;
    reportVolumeFailure(wb);
    vs.VolumePrepared = false;
    wb.window.setCaption("Volume " + rootOf(vs));
    if (vs.DebugEnabled && wb.showDebugLog) wb.showDebugLog();
    if (againWhenStopped && vs.StopRequested) {
        wb.window.setCaption("Volume " + rootOf(vs));
        vs.VolumePrepared = false;
    }
    finishPendingQuit(wb);
}

}  // namespace tw::runs
