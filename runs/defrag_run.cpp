#include "runs/defrag_run.h"

#include "analysis/working_window.h"
#include "engine/movers.h"
#include "runs/run_control.h"
#include "runs/walk_lists.h"

namespace tw::runs {

namespace {

void runDefrag(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    if (wb.job) wb.tk().Hide(wb.job->jobForm());
    vs.StopRequested = false;
    if (!vs.VolumePrepared) {
        vs.ClassifyFiles = false;
        w.Analyze_This();
        if (vs.StopRequested) {
            vs.VolumePrepared = false;
            return;
        }
    }

    enterRunState(wb);
    const auto& paths = vs.FragmentedList.path;
    // Fixed once, as the bar's maximum is.
    const auto rows = static_cast<std::int32_t>(paths.size());
    w.PB.setMin(0);
    w.PB.setMax(rows);
    w.PB.setValue(0);

    vs.StopRequested = false;
    w.etfich.setCaption("");
    w.setCaption("Defragmenting volume " + rootOf(vs));

    if (vs.FileSystemName == "NTFS") {
        const std::string mft = driveOf(vs) + "\\$MFT";
        w.etfich.setCaption(mft);
        engine::DefragmentMft(wb.engine, mft, false);
    }

    for (std::int32_t i = 0; i < rows; ++i) {
        wb.yield();
        const std::string path = elementAt(paths, i);
        w.etfich.setCaption(path);
        if (!path.empty()) engine::DefragmentFile(wb.engine, path);
        wb.yield();
        if (vs.StopRequested) {
            showStopped(wb);
            break;
        }
        if (w.Affiche.value() == platform::vbChecked) w.RefreshVolumeMap(driveOf(vs));
        w.PB.setValue(w.PB.value() + 1);
    }

    w.Affiche.setEnabled(false);
    w.Affiche.setValue(platform::vbUnchecked);
    w.RefreshVolumeMap(driveOf(vs));
    vs.VolumePrepared = false;
    enterIdleState(wb);
    w.setCaption("Volume " + rootOf(vs));
    w.etfich.setCaption("");
    w.PB.setValue(0);
}

}  // namespace

void defrag(analysis::Workbench& wb) {
    // A program that is ending starts no new pass.
    if (wb.quitAfterPass) {
        wb.vs().StopRequested = true;
    } else {
        runDefrag(wb);
    }
    finishPendingQuit(wb);
}

void cmdDefrag_Click(analysis::Workbench& wb) {
    engine::VolumeState& vs = wb.vs();
    vs.StopRequested = false;
    runDefrag(wb);
    vs.VolumePrepared = false;
    wb.window.setCaption("Volume " + rootOf(vs));
    if (vs.DebugEnabled && wb.showDebugLog) wb.showDebugLog();
    finishPendingQuit(wb);
}

}  // namespace tw::runs
