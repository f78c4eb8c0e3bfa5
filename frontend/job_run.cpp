// The job window's side of a command-line job, the notification-area icon and the dirty check.
#include "analysis/working_window.h"
#include "engine/rounding.h"
#include "engine/volume.h"
#include "frontend/job_folder.h"
#include "frontend/job_window.h"
#include "frontend/priority.h"

namespace tw::frontend {

using namespace tw::platform;

// What the parser reaches while it reads the job line.
class Introfrm::JobTarget : public JobLineTarget {
  public:
    explicit JobTarget(Introfrm& w) : w_(w) {}
    void showMessage(const std::string& text) override {
        w_.e_.tk.MsgBox(text, vbOKOnly, w_.e_.tk.app.title);
    }
    void showDebugWindow() override {
        if (w_.showDebugLog) w_.showDebugLog();
    }
    void setPriority(DWORD priorityClass) override { w_.setPriority(priorityClass); }
    void showContextSettings() override {
        w_.e_.tk.Hide(w_);
        if (w_.workingWindow != nullptr) w_.e_.tk.Hide(*w_.workingWindow);
        if (w_.showContextSettings) w_.showContextSettings();
    }

  private:
    Introfrm& w_;
};

void Introfrm::process_cmd_line(const std::string& commandLine) {
    engine::VolumeState& vs = e_.vs;
    JobTarget target(*this);
    const JobRequest job = ParseJobLine(commandLine, vs, e_.log, target);
    if (job.contextSettings) {
        lastJob = JobOutcome::ContextSettings;
        return;
    }
    if (job.invalidArgument) {
        lastJob = JobOutcome::InvalidArgument;
        return;
    }

    // A drive the system does not have at all would give a pass over nothing, called done: the
    // job stops before the dirty check and before any pass.
    if (e_.api.GetDriveTypeA(vs.DriveRoot.substr(0, 3)) == DRIVE_NO_ROOT_DIR) {
        e_.tk.MsgBox(MissingDriveText(vs.DriveRoot), vbOKOnly, e_.tk.app.title);
        lastJob = JobOutcome::VolumeNotOpened;
        return;
    }
    runchkdsk(vs.DriveRoot.substr(0, 2));
    if (vs.DiskCheckFailed) {
        lastJob = JobOutcome::DirtyVolume;
        return;
    }
    lastJob = JobOutcome::Done;
    prepare_job_drive();
    const FolderKind folder =
        e_.vs.JobDirectory.empty() ? FolderKind::Folder : KindOfFolder(e_.api, jobFolder());
    if (lastJob != JobOutcome::VolumeNotOpened && folder != FolderKind::Folder) {
        // A walk of a folder that is not there would find nothing and call that a success.
        e_.tk.MsgBox(FolderProblem(jobFolder(), folder), vbOKOnly, e_.tk.app.title);
        lastJob = JobOutcome::FolderNotFound;
        return;
    }
    if (job.Minimized) minimize_to_tray();
    if (job.Action == "d" && defrag) defrag();
    if (job.Action == "o" && optimizequick) optimizequick();
    if (job.Action == "c" && compactquick) compactquick();
    if (job.Action == "full" && fullquick) fullquick();
    if (vs.VolumeFailure != ERROR_SUCCESS) {
        lastJob = JobOutcome::VolumeFailed;
        return;
    }
    // A map that could not be read leaves nothing the job could be sure of (a blank map, a pass
    // with no figures): the volume could not be read.
    if (vs.MapReadFailed) {
        lastJob = JobOutcome::VolumeNotOpened;
        return;
    }
    if (vs.StopRequested) {
        lastJob = JobOutcome::Stopped;
        return;
    }
    // The pass ran, but over part of the volume only.
    if (vs.UnreadItemCount > 0 && !job.Action.empty() && lastJob == JobOutcome::Done)
        lastJob = JobOutcome::Incomplete;
    if (vs.ShutdownWhenDone) clsExitWindows(e_.api).ExitWindows(8);
    if (vs.CloseWhenDone) {
        cleanup_systray();
        e_.tk.EndProgram(0);
    }
}

std::string Introfrm::jobFolder() const {
    std::string folder = e_.vs.DriveRoot.substr(0, 3) + e_.vs.JobDirectory;
    while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    return folder;
}

void Introfrm::prepare_job_drive() {
    engine::VolumeState& vs = e_.vs;
    engine::CloseVolume(e_, vs.VolumeHandle);
    vs.VolumeHandle = INVALID_HANDLE_VALUE;
    vs.MapReadFailed = false;
    if (!query_drive_info("FS_Error")) {
        lastJob = JobOutcome::VolumeNotOpened;
        return;
    }
    vs.VolumeHandle = engine::OpenVolume(e_, vs.DriveRoot.substr(0, 2));
    if (vs.VolumeHandle == INVALID_HANDLE_VALUE) lastJob = JobOutcome::VolumeNotOpened;
    engine::ReadMftZone(e_, vs.DriveRoot.substr(0, 2));
    vs.VolumePrepared = false;
    vs.ClassesReady = false;
    vs.FileCount = 0;
    vs.DirectoryCount = 0;
    readyWorkingWindow(false);
}

// --- the notification-area icon -----------------------------------------------------------------

void Introfrm::minimize_to_tray() {
    e_.tk.Hide(*this);
    if (workingWindow != nullptr) e_.tk.Hide(*workingWindow);
    const std::string tip = workingWindow != nullptr ? TrimAtNull(workingWindow->caption()) : std::string();
    tray_.add(e_.api, kJobWindowHandle, kJobWindowIcon, tip);
    trayShown_ = true;
}

void Introfrm::cleanup_systray() {
    tray_.remove(e_.api);
    trayShown_ = false;
}

void Introfrm::Form_MouseMove(int button, int shift, float x, float y) {
    lblInfo.setForeColor(kLinkCold);
    LblSupport.setForeColor(kLinkCold);
    setMousePointer(vbDefault);
    // The icon's messages arrive in place of the horizontal position. They are taken only while
    // the icon is in the tray: then both windows are hidden, so a real pointer over the window at
    // pixel 513 cannot pass for a click on the icon.
    const auto message = roundHalfEven(x / e_.tk.twipsPerPixelX());
    if (message != kTrayLeftButtonDown || !trayShown_) return;
    if (workingWindow != nullptr) {
        workingWindow->setWindowState(vbNormal);
        e_.tk.Show(*workingWindow, false);
    }
    cleanup_systray();
    setPriority(NORMAL_PRIORITY_CLASS);
}

// --- the dirty check ---------------------------------------------------------------------------------

void Introfrm::runchkdsk(const std::string& drive) {
    if (checkDisk) checkDisk(drive);
}

void Introfrm::Progress(std::int32_t lNewValue, bool& bCancel) {
    bCancel = CheckFinished;
    if (checkReports != nullptr) checkReports->Progress(lNewValue, bCancel);
}

void Introfrm::Status(const std::string& sValue, bool& bCancel) {
    bCancel = CheckFinished;
    if (checkReports != nullptr) checkReports->Status(sValue, bCancel);
}

void Introfrm::Done(bool bError) {
    if (checkReports != nullptr) checkReports->Done(bError);
}

}  // namespace tw::frontend
