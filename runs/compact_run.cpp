#include "runs/compact_run.h"

#include "analysis/working_window.h"
#include "engine/movers.h"
#include "runs/pass_steps.h"
#include "runs/run_control.h"
#include "runs/walk_lists.h"

namespace tw::runs {

namespace {

// Both walks test StopRequested after their element, so a stop during the directories still lets
// the compaction move its first file before it ends.
void runCompact(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    if (!startPass(wb, vs.ClassesReady, true)) return;

    enterRunState(wb);
    vs.StopRequested = false;
    beginPhase(wb, "Preparing volume ");
    w.RedrawMap();

    // The prefetch list is counted in the maximum although this run does not walk it.
    const std::int32_t dirs = walkCount(vs.DirsToMove);
    const std::int32_t optimize = walkCount(vs.OptimizeFiles);
    w.PB.setMin(0);
    w.PB.setMax(optimize + dirs + walkCount(vs.PrefetchFiles) + 1);
    w.PB.setValue(0);

    beginPhase(wb, "Optimzing volume ");
    walkTestingAfter(wb, vs.DirsToMove, dirs, engine::MoveIntoReserve, false);
    if (!vs.StopRequested) w.RedrawMap();

    beginPhase(wb, "Compacting volume ");
    walkTestingAfter(wb, vs.OptimizeFiles, optimize, engine::MoveTowardFront, true);

    endClassifyingRun(wb);
}

}  // namespace

void compactquick(analysis::Workbench& wb) {
    enterDirectly(wb, runCompact);
}

void cmdCompact_Click(analysis::Workbench& wb) {
    runFromMenu(wb, runCompact, true);
}

}  // namespace tw::runs
