// The job window (form Introfrm): the drive list, the job options that build the job line, the
// command-line job, the notification-area icon and the dirty-check sink. It is the first window
// of the program; the working window sits directly below it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analysis/workbench.h"
#include "engine/engine.h"
#include "frontend/command_line.h"
#include "frontend/tray.h"
#include "health/chkdsk.h"
#include "toolkit/toolkit.h"

namespace tw::frontend {

inline constexpr int kJobWindowFolded = 2505;
inline constexpr int kJobWindowUnfolded = 5985;
// The window and icon handles the job window hands to the shell; the emulated shell only needs
// them to be stable.
inline constexpr std::uint32_t kJobWindowHandle = 0x4A0B;
inline constexpr std::uint32_t kJobWindowIcon = 0x1C0;
// Text colours of the link labels: the one under the pointer, and the others.
inline constexpr platform::Color kLinkHot = 0xFF0000;   // blue
inline constexpr platform::Color kLinkCold = 0x800000;  // dark blue

// A text up to, not including, its first zero character (all of it when it has none).
std::string TrimAtNull(const std::string& text);

// How the last command-line job ended, for the exit status of a console run.
enum class JobOutcome {
    None,             // no job line was processed
    Done,             // the job ran to its end (or had no action)
    InvalidArgument,  // a word that is no option: nothing ran
    DirtyVolume,      // the dirty check reported that the volume needs repair: nothing ran
    VolumeNotOpened,  // the job's drive could not be read or opened
    Stopped,          // the user stopped the pass
    VolumeFailed,     // a write (or read) failed on the device: the pass stopped, the volume stays dirty
    FolderNotFound,   // "/dir" named a folder that is not on the drive: nothing ran
    Incomplete,       // the pass ran, but folders of the volume could not be read
    ContextSettings,  // "/setshell": the context-menu window took over
};

// Addresses behind the two link labels (a setting of the program's own).
struct LinkSettings {
    std::string homePage = "https://tidewell.example.org/";
    std::string productsPage = "https://tidewell.example.org/products/";
};

class Introfrm : public platform::Form, public analysis::JobWindowLink, public health::IChkDskSink {
  public:
    explicit Introfrm(engine::Engine& engine, LinkSettings links = {});

    // --- what the App connects -------------------------------------------------------------
    // The working window (form defrag).
    analysis::defrag* workingWindow = nullptr;
    // The three passes of the working window; each returns when its pass has ended.
    std::function<void()> defrag;
    std::function<void()> optimizequick;
    std::function<void()> compactquick;
    std::function<void()> fullquick;
    // Shows the debug window (modeless) and the context-menu settings window.
    std::function<void()> showDebugLog;
    std::function<void()> showContextSettings;
    // The dirty check of one drive ("C:"), reporting to this window as its sink.
    std::function<void(const std::string& drive)> checkDisk;
    // What this window does with the checker's reports (the working window follows the check).
    health::IChkDskSink* checkReports = nullptr;

    // --- controls ----------------------------------------------------------------------------
    platform::ImageCombo ImageCombo1;
    platform::CommandButton CmdGo;
    platform::CommandButton CmdJob;
    platform::Frame Frame4;
    platform::TextBox ExcludeTxt;
    platform::CheckBox VSS_LIVE;
    platform::Frame Frame3;
    platform::OptionButton Option1;
    platform::OptionButton Option2;
    platform::OptionButton Option3;
    platform::OptionButton OptFull;  // "Full": the pass beyond the three
    platform::OptionButton OptPrioLow;
    platform::OptionButton OptPrioMed;
    platform::OptionButton OptPrioHi;
    platform::CheckBox Chk_Minmized;
    platform::CheckBox Chk_ShutDown;
    platform::Frame FrmAfter;
    platform::OptionButton OptShutDown;
    platform::OptionButton OptClose;
    platform::Frame Frame1;
    platform::CheckBox VSS_Command;
    platform::CommandButton Command2;
    platform::Label Lblversion;
    platform::Label Label2;
    platform::Label Label3;
    platform::Label lblInfo;
    platform::Label LblSupport;
    platform::Frame Frame2;
    std::array<std::unique_ptr<platform::PictureBox>, 6> Picture;  // Picture1 .. Picture5 at 1..5

    // --- the job line --------------------------------------------------------------------------
    JobFragments fragments;
    std::string JobArgs;
    void update_job_line();

    // --- procedures --------------------------------------------------------------------------
    void Introduction();
    bool query_drive_info(const std::string& failureText);
    void process_cmd_line(const std::string& commandLine);
    void prepare_job_drive();
    // The job's folder as the user wrote it ("C:\Data\Old").
    std::string jobFolder() const;
    void runchkdsk(const std::string& drive);

    // --- handlers ------------------------------------------------------------------------------
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel, int unloadMode) override;
    void Form_MouseMove(int button, int shift, float x, float y) override;
    void ImageCombo1_Click();
    void CmdGo_Click();
    void CmdJob_Click();
    void Command2_Click();
    void lblInfo_Click();
    void LblSupport_Click();
    void lblInfo_MouseMove();
    void LblSupport_MouseMove();
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void OptFull_Click();
    void OptPrioLow_Click();
    void OptPrioMed_Click();
    void OptPrioHi_Click();
    void Chk_Minmized_Click();
    void Chk_ShutDown_Click();
    void OptClose_Click();
    void OptShutDown_Click();
    void VSS_Command_Click();
    void VSS_LIVE_Click();

    // --- the dirty-check sink -----------------------------------------------------------------
    void Done(bool bError) override;
    void Progress(std::int32_t lNewValue, bool& bCancel) override;
    void Status(const std::string& sValue, bool& bCancel) override;
    bool CheckFinished = true;

    // --- the job window as the layers below see it --------------------------------------------
    platform::Form& jobForm() override { return *this; }
    std::string exclusionText() const override { return ExcludeTxt.text(); }
    void minimize_to_tray() override;
    void cleanup_systray() override;
    const TrayIcon& trayIcon() const { return tray_; }
    bool trayIconShown() const { return trayShown_; }

    JobOutcome lastJob = JobOutcome::None;

  private:
    class JobTarget;
    std::string versionText() const;
    void setWorkingMenus(bool volumeMenus);
    // The boot sector of the drive in DriveRoot into SectorReadBuffer, after the free-space query
    // that gives BytesPerSector.
    enum class BootSector { NoSpaceInfo, ReadFailed, Read };
    BootSector readBootSector();
    // The volume information of the drive in DriveRoot: its label, and its file-system name with
    // blanks trimmed as the result.
    std::string readVolumeInformation(std::string& label);
    // Shows the working window in its idle state with a volume: statistics emptied, map cleared.
    void readyWorkingWindow(bool mapEnabled);
    void setPriority(platform::DWORD priorityClass);

    engine::Engine& e_;
    LinkSettings links_;
    TrayIcon tray_;
    bool trayShown_ = false;
};

}  // namespace tw::frontend
