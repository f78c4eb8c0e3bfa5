/*
 * Hands one pass to the shared entry wrappers, which clear the old volume failure, run the pass,
 * then report and quit if asked. The pass prepares the volume if needed, walks the fragmented
 * list, and redraws the map and recounts once the moves are over.
 */
#include "runs/defrag_run.h"

#include "analysis/analysis_pass.h"
#include "analysis/working_window.h"
#include "engine/movers.h"
#include "runs/pass_steps.h"
#include "runs/run_control.h"

namespace tw::runs {

namespace {

void runDefrag(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    if (!startPass(wb, vs.VolumePrepared, false)) return;

    enterRunState(wb);
    const auto& paths = vs.FragmentedList.path;
    // Fixed once, as the bar's maximum is.
    const auto rows = static_cast<std::int32_t>(paths.size());
    w.PB.setMin(0);
    w.PB.setMax(rows);
    w.PB.setValue(0);

    vs.StopRequested = false;
    beginPhase(wb, "Defragmenting volume ");

    if (vs.FileSystemName == "NTFS") {
        const std::string mft = driveOf(vs) + "\\$MFT";
        w.etfich.setCaption(mft);
        engine::DefragmentMft(wb.engine, mft, false);
    }

    // The walk tests for a stop after an element, so a stop raised during the master file table
    // step still lets the first file through.
    walkTestingAfter(wb, paths, rows, engine::DefragmentFile, false);

    w.Affiche.setEnabled(false);
    w.Affiche.setValue(platform::vbUnchecked);
    w.RefreshVolumeMap(driveOf(vs));
    analysis::RecountStatistics(wb);
    // The moves outdate the analysis, so startPass analyses again next time.
    vs.VolumePrepared = false;
    enterIdleState(wb);
    w.setCaption("Volume " + rootOf(vs));
    w.etfich.setCaption("");
    w.PB.setValue(0);
}

}  // namespace

void defrag(analysis::Workbench& wb) {
    enterDirectly(wb, runDefrag);
}

void cmdDefrag_Click(analysis::Workbench& wb) {
    runFromMenu(wb, runDefrag, false);
}

}  // namespace tw::runs
