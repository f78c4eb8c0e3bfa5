#include "runs/optimize_run.h"

#include <string>
#include <vector>

#include "analysis/working_window.h"
#include "engine/movers.h"
#include "runs/pass_steps.h"
#include "runs/run_control.h"
#include "runs/walk_lists.h"

namespace tw::runs {

namespace {

// One phase's walk over elements 0 .. count - 1 of list. The stop test comes first, so a stop
// seen here ends this walk before its element and every later walk before its first.
void walkPhase(analysis::Workbench& wb, const std::vector<std::string>& list, std::int32_t count, Mover mover,
               bool yieldAfterTaking) {
    for (std::int32_t i = 0; i < count; ++i) {
        if (wb.vs().StopRequested) {
            showStopped(wb);
            return;
        }
        visitElement(wb, list, i, mover, yieldAfterTaking);
        wb.window.PB.setValue(wb.window.PB.value() + 1);
    }
}

void redrawUnlessStopped(analysis::Workbench& wb) {
    if (!wb.vs().StopRequested) wb.window.RedrawMap();
}

void runOptimize(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    if (!startPass(wb, vs.ClassesReady, true)) return;

    enterRunState(wb);
    vs.StopRequested = false;
    beginPhase(wb, "Preparing volume ");
    w.RedrawMap();

    // Walk lengths are fixed here, as the bar's maximum is: every candidate list ends with an
    // empty element that is not walked, the FragmentedList is walked whole.
    const std::int32_t moveOut = walkCount(vs.MoveOutFiles);
    const std::int32_t prefetch = walkCount(vs.PrefetchFiles);
    const std::int32_t dirs = walkCount(vs.DirsToMove);
    const std::int32_t optimize = walkCount(vs.OptimizeFiles);
    const auto rows = static_cast<std::int32_t>(vs.FragmentedList.path.size());
    w.PB.setMin(0);
    w.PB.setMax(dirs + moveOut + optimize + prefetch + rows);
    w.PB.setValue(0);

    walkPhase(wb, vs.MoveOutFiles, moveOut, engine::MoveBeyondReserve, true);
    redrawUnlessStopped(wb);

    // The master file table is defragmented even after a stop: it has no stop test before it.
    if (vs.FileSystemName == "NTFS") {
        const std::string mft = driveOf(vs) + "\\$MFT";
        w.etfich.setCaption(mft);
        engine::DefragmentMft(wb.engine, mft, true);
        redrawUnlessStopped(wb);
    }

    beginPhase(wb, "Optimzing volume ");
    walkPhase(wb, vs.PrefetchFiles, prefetch, engine::MoveIntoReserve, true);

    beginPhase(wb, "Optimzing volume ");
    walkPhase(wb, vs.DirsToMove, dirs, engine::MoveIntoReserve, false);
    redrawUnlessStopped(wb);

    beginPhase(wb, "Compacting volume ");
    walkPhase(wb, vs.OptimizeFiles, optimize, engine::MoveTowardFront, true);
    redrawUnlessStopped(wb);

    beginPhase(wb, "Defragging volume ");
    walkPhase(wb, vs.FragmentedList.path, rows, engine::DefragmentFile, true);

    endClassifyingRun(wb);
}

}  // namespace

void optimizequick(analysis::Workbench& wb) {
    enterDirectly(wb, runOptimize);
}

void SmartOptimize_Click(analysis::Workbench& wb) {
    runFromMenu(wb, runOptimize, true);
}

}  // namespace tw::runs
