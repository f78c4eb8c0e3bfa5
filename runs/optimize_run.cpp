#include "runs/optimize_run.h"

#include <string>
#include <vector>

#include "analysis/working_window.h"
#include "engine/movers.h"
#include "runs/run_control.h"
#include "runs/walk_lists.h"

namespace tw::runs {

namespace {

using Mover = void (*)(engine::Engine&, const std::string&);

// One phase's walk over elements 0 .. count - 1 of list. The stop test comes first, so a stop
// seen here ends this walk before its element and every later walk before its first.
void walkPhase(analysis::Workbench& wb, const std::vector<std::string>& list, std::int32_t count, Mover mover,
               bool yieldAfterTaking) {
    analysis::defrag& w = wb.window;
    for (std::int32_t i = 0; i < count; ++i) {
        if (wb.vs().StopRequested) {
            showStopped(wb);
            return;
        }
        wb.yield();
        const std::string text = elementAt(list, i);
        if (yieldAfterTaking) wb.yield();
        w.etfich.setCaption(text);
        if (!text.empty()) mover(wb.engine, text);
        wb.yield();
        w.PB.setValue(w.PB.value() + 1);
    }
}

void beginPhase(analysis::Workbench& wb, const std::string& caption) {
    wb.window.etfich.setCaption("");
    wb.window.setCaption(caption + rootOf(wb.vs()));
}

void redrawUnlessStopped(analysis::Workbench& wb) {
    if (!wb.vs().StopRequested) wb.window.RedrawMap();
}

void runOptimize(analysis::Workbench& wb) {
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

void optimizequick(analysis::Workbench& wb) {
    // A program that is ending starts no new pass.
    if (wb.quitAfterPass) {
        wb.vs().StopRequested = true;
    } else {
        runOptimize(wb);
    }
    finishPendingQuit(wb);
}

void SmartOptimize_Click(analysis::Workbench& wb) {
    engine::VolumeState& vs = wb.vs();
    vs.StopRequested = false;
    runOptimize(wb);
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
