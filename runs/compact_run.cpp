#include "runs/compact_run.h"

#include <string>
#include <vector>

#include "analysis/working_window.h"
#include "engine/movers.h"
#include "runs/run_control.h"
#include "runs/walk_lists.h"

namespace tw::runs {

namespace {

using Mover = void (*)(engine::Engine&, const std::string&);

// One phase's walk over elements 0 .. count - 1 of list. The stop test follows the element, so
// the element in hand is always finished, and a phase that starts after a stop still handles its
// first element before it ends.
void walkPhase(analysis::Workbench& wb, const std::vector<std::string>& list, std::int32_t count, Mover mover,
               bool yieldAfterTaking) {
    analysis::defrag& w = wb.window;
    for (std::int32_t i = 0; i < count; ++i) {
        wb.yield();
        const std::string text = elementAt(list, i);
        if (yieldAfterTaking) wb.yield();
        w.etfich.setCaption(text);
        if (!text.empty()) mover(wb.engine, text);
        wb.yield();
        if (wb.vs().StopRequested) {
            showStopped(wb);
            return;
        }
        if (w.Affiche.value() == platform::vbChecked) w.RefreshVolumeMap(driveOf(wb.vs()));
        w.PB.setValue(w.PB.value() + 1);
    }
}

void runCompact(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    if (wb.job) wb.tk().Hide(wb.job->jobForm());
    vs.StopRequested = false;
    if (!vs.ClassesReady) {
        vs.ClassifyFiles = true;
        w.Analyze_This();
        if (vs.StopRequested) {
            vs.ClassesReady = false;
            return;
        }
    }

    enterRunState(wb);
    vs.StopRequested = false;
    w.etfich.setCaption("");
    w.setCaption("Preparing volume " + rootOf(vs));
    w.RedrawMap();

    // The prefetch list is counted in the maximum although this run does not walk it.
    const std::int32_t dirs = walkCount(vs.DirsToMove);
    const std::int32_t optimize = walkCount(vs.OptimizeFiles);
    w.PB.setMin(0);
    w.PB.setMax(optimize + dirs + walkCount(vs.PrefetchFiles) + 1);
    w.PB.setValue(0);

    w.etfich.setCaption("");
    w.setCaption("Optimzing volume " + rootOf(vs));
    walkPhase(wb, vs.DirsToMove, dirs, engine::MoveIntoReserve, false);
    if (!vs.StopRequested) w.RedrawMap();

    w.etfich.setCaption("");
    w.setCaption("Compacting volume " + rootOf(vs));
    walkPhase(wb, vs.OptimizeFiles, optimize, engine::MoveTowardFront, true);

    w.Affiche.setEnabled(false);
    w.Affiche.setValue(platform::vbUnchecked);
    w.RefreshVolumeMap(driveOf(vs));
    vs.VolumePrepared = false;
    vs.ClassesReady = false;
    enterIdleState(wb);
    w.etfich.setCaption("");
    w.PB.setValue(0);
}

}  // namespace

void compactquick(analysis::Workbench& wb) {
    // A program that is ending starts no new pass.
    if (wb.quitAfterPass) {
        wb.vs().StopRequested = true;
    } else {
        runCompact(wb);
    }
    finishPendingQuit(wb);
}

void cmdCompact_Click(analysis::Workbench& wb) {
    engine::VolumeState& vs = wb.vs();
    vs.StopRequested = false;
    runCompact(wb);
    vs.VolumePrepared = false;
    wb.window.setCaption("Volume " + rootOf(vs));
    if (vs.DebugEnabled && wb.showDebugLog) wb.showDebugLog();
    if (vs.StopRequested) {
        wb.window.setCaption("Volume " + rootOf(vs));
        vs.VolumePrepared = false;
    }
    finishPendingQuit(wb);
}

}  // namespace tw::runs
