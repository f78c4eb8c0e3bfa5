/*
 * Wires one program instance together and turns the outcome of its last job into an exit status.
 * The constructor gives the job window callbacks that start the passes and the disk check through
 * the shared workbench; exitStatus later reads the outcome the job window holds.
 */
#include "frontend/app.h"

#include "frontend/priority.h"
#include "runs/compact_run.h"
#include "runs/defrag_run.h"
#include "runs/full_run.h"
#include "runs/optimize_run.h"
#include "runs/run_control.h"

namespace tw::frontend {

App::App(platform::Api& api_, platform::Toolkit& tk_) : api(api_), tk(tk_) {
    // The engine is built with a null window because working is declared after it, so the pointer
    // is set here.
    engine.window = &working;
    wb.unloadOnQuit = {&introfrm, &details, &frmDBG, &frmContext, &HDDTempWarning};
    wb.showDebugLog = [this] { ShowDebugLog(tk, frmDBG); };
    wb.setProcessPriority = [this](std::uint32_t priorityClass) { SetProcessPriority(api, priorityClass); };
    working.attach(wb);
    details.attach(wb);
    runs::attachRunControl(wb);
    health::attachHealth(wb, HDDTempWarning, temperatureWatch);

    introfrm.workingWindow = &working;
    // Copied from the workbench, so the workbench's callback has to be assigned first.
    introfrm.showDebugLog = wb.showDebugLog;
    introfrm.showContextSettings = [this] { tk.Show(frmContext, false); };
    introfrm.defrag = [this] { runs::defrag(wb); };
    introfrm.optimizequick = [this] { runs::optimizequick(wb); };
    introfrm.compactquick = [this] { runs::compactquick(wb); };
    introfrm.fullquick = [this] { runs::fullquick(wb); };
    introfrm.checkReports = &checkReports;
    introfrm.checkDisk = [this](const std::string& drive) {
        health::runchkdsk(checker, wb, drive, introfrm, introfrm.CheckFinished);
    };
}

// Members are destroyed in reverse order of declaration, so frmDBG goes while the log it unhooks
// itself from still exists.
App::~App() = default;

int App::exitStatus() const {
    // A refused start outranks whatever lastJob holds.
    if (startRefused_) return kExitRefused;
    switch (introfrm.lastJob) {
        case JobOutcome::InvalidArgument:
            return kExitInvalidArgument;
        case JobOutcome::DirtyVolume:
            return kExitDirtyVolume;
        case JobOutcome::Stopped:
            return kExitStopped;
        case JobOutcome::VolumeNotOpened:
            return kExitVolumeNotOpened;
        case JobOutcome::VolumeFailed:
            return kExitVolumeFailed;
        case JobOutcome::FolderNotFound:
            return kExitFolderNotFound;
        case JobOutcome::Incomplete:
            return kExitIncomplete;
        case JobOutcome::None:
        case JobOutcome::Done:
        case JobOutcome::ContextSettings:
            break;
    }
    return kExitDone;
}

}  // namespace tw::frontend
