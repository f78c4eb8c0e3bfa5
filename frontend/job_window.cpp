#include "frontend/job_window.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "analysis/working_window.h"
#include "engine/rounding.h"
#include "engine/volume.h"
#include "frontend/priority.h"
#include "frontend/shortcut.h"
#include "frontend/text.h"

namespace tw::frontend {

using namespace tw::platform;

namespace {

// The arrays filled with this size are one byte longer and start zeroed, so their last byte stays
// NUL.
constexpr DWORD kInfoBufferSize = 255;

// Characters of a character buffer up to its first NUL, within its size.
std::string bufferText(const char* buffer, std::size_t size) {
    // Without a NUL, find returns the end and the whole buffer is taken, so nothing past size is
    // read.
    return std::string(buffer, std::find(buffer, buffer + size, '\0'));
}

}  // namespace

// Text without a NUL comes back whole, because find then gives npos as the length.
std::string TrimAtNull(const std::string& text) {
    return text.substr(0, text.find('\0'));
}

Introfrm::Introfrm(engine::Engine& engine, LinkSettings links)
    : Form("Introfrm"),
      ImageCombo1(*this, "ImageCombo1"),
      CmdGo(*this, "CmdGo"),
      CmdJob(*this, "CmdJob"),
      Frame4(*this, "Frame4"),
      ExcludeTxt(*this, "ExcludeTxt"),
      VSS_LIVE(*this, "VSS_LIVE"),
      Frame3(*this, "Frame3"),
      Option1(*this, "Option1", "Action"),
      Option2(*this, "Option2", "Action"),
      Option3(*this, "Option3", "Action"),
      OptFull(*this, "OptFull", "Action"),
      OptPrioLow(*this, "OptPrioLow", "Priority"),
      OptPrioMed(*this, "OptPrioMed", "Priority"),
      OptPrioHi(*this, "OptPrioHi", "Priority"),
      Chk_Minmized(*this, "Chk_Minmized"),
      Chk_ShutDown(*this, "Chk_ShutDown"),
      FrmAfter(*this, "FrmAfter"),
      OptShutDown(*this, "OptShutDown", "After"),
      OptClose(*this, "OptClose", "After"),
      Frame1(*this, "Frame1"),
      VSS_Command(*this, "VSS_Command"),
      Command2(*this, "Command2"),
      Lblversion(*this, "Lblversion"),
      Label2(*this, "Label2"),
      Label3(*this, "Label3"),
      lblInfo(*this, "lblInfo"),
      LblSupport(*this, "LblSupport"),
      Frame2(*this, "Frame2"),
      e_(engine),
      links_(std::move(links)) {
    setCaption("Tidewell - Hard disk defragmenter and optimizer");
    setWidth(6300);
    setHeight(kJobWindowFolded);
    clientWidth = 6180;
    clientHeight = 5580;
    for (int i = 1; i <= 5; ++i) {
        Picture[static_cast<std::size_t>(i)] =
            std::make_unique<PictureBox>(*this, "Picture" + std::to_string(i));
        Picture[static_cast<std::size_t>(i)]->setVisible(false);  // decoration only
    }

    // Layout (twips): the drive list and its buttons on top, the options below the fold.
    ImageCombo1.setGeometry(120, 480, 3900, 330);
    CmdGo.setCaption("Select Drive");
    CmdGo.setGeometry(4140, 480, 1900, 375);
    CmdJob.setCaption("More >>");
    CmdJob.setGeometry(4140, 960, 1900, 375);
    Lblversion.setGeometry(120, 120, 1200, 255);
    Label2.setCaption("Web:");
    Label2.setGeometry(120, 1020, 900, 255);
    lblInfo.setCaption(links_.homePage);
    lblInfo.setToolTip("Home page");
    lblInfo.setForeColor(kLinkCold);
    lblInfo.setGeometry(1080, 1020, 3000, 255);
    // Room for the captions in wider fonts than the system's own, before the links beside them.
    Label3.setCaption("products:");
    Label3.setGeometry(120, 1320, 900, 255);
    LblSupport.setCaption(links_.productsPage);
    LblSupport.setToolTip("Products page");
    LblSupport.setForeColor(kLinkCold);
    LblSupport.setGeometry(1080, 1320, 3000, 255);
    Frame2.setGeometry(0, 2040, 6180, 30);

    Frame4.setCaption(" Skip these extensions: (example: *.tmp; *.vhd) - defrag only!");
    Frame4.setGeometry(120, 2160, 5940, 615);
    ExcludeTxt.setContainer("Frame4");
    ExcludeTxt.setGeometry(120, 240, 4200, 285);
    VSS_LIVE.setCaption("VSS safe-mode");
    VSS_LIVE.setContainer("Frame4");
    VSS_LIVE.setGeometry(4440, 240, 1400, 255);

    Frame3.setCaption(" Action ");
    Frame3.setGeometry(120, 2880, 5940, 1215);
    const std::pair<OptionButton*, const char*> actions[] = {
        {&Option1, "Defrag"}, {&Option2, "Compact"}, {&Option3, "Optimize"}, {&OptFull, "Full"}};
    int left = 120;
    for (auto [button, caption] : actions) {
        button->setCaption(caption);
        button->setContainer("Frame3");
        button->setGeometry(left, 240, 1200, 255);
        left += 1320;
    }
    const std::pair<OptionButton*, const char*> priorities[] = {
        {&OptPrioLow, "Low"}, {&OptPrioMed, "Normal"}, {&OptPrioHi, "High"}};
    left = 120;
    for (auto [button, caption] : priorities) {
        button->setCaption(caption);
        button->setContainer("Frame3");
        button->setGeometry(left, 540, 1200, 255);
        left += 1320;
    }
    Chk_Minmized.setCaption("Run minimized");
    Chk_Minmized.setContainer("Frame3");
    Chk_Minmized.setGeometry(120, 840, 1500, 255);
    Chk_ShutDown.setCaption("When done:");
    Chk_ShutDown.setContainer("Frame3");
    Chk_ShutDown.setGeometry(1800, 840, 1300, 255);
    FrmAfter.setContainer("Frame3");
    FrmAfter.setGeometry(3120, 780, 2700, 375);
    OptShutDown.setCaption("Shutdown");
    OptShutDown.setContainer("FrmAfter");
    OptShutDown.setGeometry(60, 90, 1200, 255);
    OptClose.setCaption("Close");
    OptClose.setContainer("FrmAfter");
    OptClose.setGeometry(1380, 90, 1200, 255);
    // The buttons wait for a drive whose file system can be read: the selection enables them. Left
    // enabled, an empty list or an unreadable first drive would open the working window on a drive
    // the list never offered.
    CmdGo.setEnabled(false);
    CmdJob.setEnabled(false);
    // "When done:" starts unchecked, so the after-run options start disabled.
    FrmAfter.setEnabled(false);
    OptShutDown.setEnabled(false);
    OptClose.setEnabled(false);

    Frame1.setCaption(" Create task shortcut (saved on desktop) ");
    Frame1.setGeometry(120, 4200, 5940, 1215);
    VSS_Command.setCaption("VSS safe-mode");
    VSS_Command.setContainer("Frame1");
    VSS_Command.setGeometry(120, 300, 1500, 255);
    Command2.setCaption("Create desktop shortcut Job");
    Command2.setContainer("Frame1");
    Command2.setGeometry(120, 660, 5700, 420);

    // The design-time choices; set before the handlers are wired, so they change nothing else.
    Option1.setValue(true);
    OptPrioMed.setValue(true);

    ImageCombo1.onSelect = [this] { ImageCombo1_Click(); };
    CmdGo.onClick = [this] { CmdGo_Click(); };
    CmdJob.onClick = [this] { CmdJob_Click(); };
    Command2.onClick = [this] { Command2_Click(); };
    lblInfo.onClick = [this] { lblInfo_Click(); };
    LblSupport.onClick = [this] { LblSupport_Click(); };
    lblInfo.onMouseMove = [this](int, int, float, float) { lblInfo_MouseMove(); };
    LblSupport.onMouseMove = [this](int, int, float, float) { LblSupport_MouseMove(); };
    Option1.onClick = [this] { Option1_Click(); };
    Option2.onClick = [this] { Option2_Click(); };
    Option3.onClick = [this] { Option3_Click(); };
    OptFull.onClick = [this] { OptFull_Click(); };
    OptPrioLow.onClick = [this] { OptPrioLow_Click(); };
    OptPrioMed.onClick = [this] { OptPrioMed_Click(); };
    OptPrioHi.onClick = [this] { OptPrioHi_Click(); };
    Chk_Minmized.onClick = [this] { Chk_Minmized_Click(); };
    Chk_ShutDown.onClick = [this] { Chk_ShutDown_Click(); };
    OptClose.onClick = [this] { OptClose_Click(); };
    OptShutDown.onClick = [this] { OptShutDown_Click(); };
    VSS_Command.onClick = [this] { VSS_Command_Click(); };
    VSS_LIVE.onClick = [this] { VSS_LIVE_Click(); };
}

// Major 1, minor 2 and revision 3 give "v1.2.3".
std::string Introfrm::versionText() const {
    const AppInfo& a = e_.tk.app;
    return "v" + std::to_string(a.major) + "." + std::to_string(a.minor) + "." + std::to_string(a.revision);
}

void Introfrm::setPriority(DWORD priorityClass) {
    SetProcessPriority(e_.api, priorityClass);
}

void Introfrm::setWorkingMenus(bool volumeMenus) {
    workingWindow->Quitter.setEnabled(true);
    analysis::defrag& w = *workingWindow;
    for (MenuItem* item : {&w.cmdanalysemore, &w.cmdDefrag, &w.SmartOptimize, &w.cmdCompact, &w.cmdFull}) {
        item->setEnabled(volumeMenus);
    }
    workingWindow->Arretdefrag.setEnabled(false);
    workingWindow->tmrTemperatures.setEnabled(false);
    workingWindow->LblIco[0]->setForeColor(kLampOff);
    workingWindow->LblIco[2]->setForeColor(kLampOff);
    workingWindow->Label6.setForeColor(kLampOff);
}

// Clears what an earlier volume left in the statistics and on the map, then enables the volume
// commands. CmdGo_Click passes true to leave the map enabled, while a command-line job passes
// false. Without a working window there is nothing to do.
void Introfrm::readyWorkingWindow(bool mapEnabled) {
    if (workingWindow == nullptr) return;
    e_.tk.Show(*workingWindow, false);
    for (int i = 1; i <= 6; ++i) workingWindow->LblStats[static_cast<std::size_t>(i)]->setCaption("");
    auto& map = workingWindow->Picdepartvolume;
    map.Cls();
    map.setEnabled(mapEnabled);
    setWorkingMenus(true);
}

// --- load and the drive list --------------------------------------------------------------------

void Introfrm::Form_Load() {
    Lblversion.setCaption(versionText());
    std::vector<char> windows(200, '\0');
    // The buffer holds NULs after the path, hence the trim below. If the call returns 0 the folder
    // stays empty and PrefetchDir becomes "\Prefetch", whose first two characters match no drive
    // when Introduction looks for the Windows drive.
    const DWORD n = e_.api.GetWindowsDirectoryA(windows.data(), static_cast<DWORD>(windows.size()));
    const std::string dir = n == 0 ? std::string() : TrimAtNull(std::string(windows.data(), windows.size()));
    e_.vs.PrefetchDir = dir + "\\Prefetch";
    // Centred, bottom edge on the screen's middle line: the working window docks below.
    setTop(static_cast<int>(roundHalfEven(e_.tk.screenHeight() / 2.0 - height())));
    // On a screen 15360 twips wide, a window of 6300 gets 7680 - 3150 = 4530 as its left edge.
    setLeft(static_cast<int>(roundHalfEven(e_.tk.screenWidth() / 2.0 - width() / 2.0)));
    if (workingWindow != nullptr) {
        e_.tk.Show(*workingWindow, false);
        // No drive has been chosen at this point, so the volume commands start disabled.
        setWorkingMenus(false);
        workingWindow->Picdepartvolume.setEnabled(false);
    }
    // Loading clears the flag, so a "/vssafe" on the job line lasts only if the line is parsed
    // after this handler has run.
    e_.vs.VssSafeMode = false;
}

// Reads the first sector of the drive in DriveRoot into SectorReadBuffer. The sector size must
// come first, because it is the length of the read. NoSpaceInfo means that no read was tried, so
// the buffer may still hold bytes of another drive; callers take fields from it only after Read.
Introfrm::BootSector Introfrm::readBootSector() {
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (e_.api.GetDiskFreeSpaceA(e_.vs.DriveRoot, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                                 &totalClusters) == FALSE) {
        return BootSector::NoSpaceInfo;
    }
    e_.vs.BytesPerSector = static_cast<std::int32_t>(bytesPerSector);
    engine::ReadVolumeSectors(e_, 0, e_.vs.BytesPerSector);
    // The type fields end at offset 90; a shorter read has no type to take.
    const bool read = !e_.vs.SectorIoFailed && e_.vs.SectorReadBuffer.size() >= 90;
    return read ? BootSector::Read : BootSector::ReadFailed;
}

// The result of the call is not tested. The arrays start zeroed, so a call that writes nothing
// gives an empty label and an empty name.
std::string Introfrm::readVolumeInformation(std::string& label) {
    char name[kInfoBufferSize + 1] = {};
    char fs[kInfoBufferSize + 1] = {};
    DWORD serial = 0, maxComponent = 0, flags = 0;
    e_.api.GetVolumeInformationA(e_.vs.DriveRoot, name, kInfoBufferSize, &serial, &maxComponent, &flags, fs,
                                 kInfoBufferSize);
    label = bufferText(name, kInfoBufferSize);
    return TrimBlanks(bufferText(fs, kInfoBufferSize));
}

namespace {
// Takes exactly eight bytes, padding blanks included, with no bounds check. The highest offset in
// use is 82, which needs the 90 bytes that readBootSector insists on.
std::string sectorText(const std::vector<std::uint8_t>& sector, std::size_t offset) {
    return std::string(sector.begin() + static_cast<std::ptrdiff_t>(offset),
                       sector.begin() + static_cast<std::ptrdiff_t>(offset + 8));
}
}  // namespace

// Goes through the system's drive strings, adds an entry for each usable fixed or removable drive
// with the result of its dirty check, and selects the first entry. PrefetchDir, which Form_Load
// sets, is needed below to mark the Windows drive, so the form is loaded first.
void Introfrm::Introduction() {
    e_.tk.Load(*this);
    ImageCombo1.Clear();
    std::vector<char> buffer(255, ' ');
    const DWORD n = e_.api.GetLogicalDriveStringsA(static_cast<DWORD>(buffer.size()), buffer.data());
    // The count includes the NUL after each root, and the last one is cut off. Two drives, "C:\"
    // and "D:\", give 8 characters, of which 7 are kept. The minimum keeps the length inside the
    // buffer when the system reports that it needs more room.
    const std::size_t keep = n == 0 ? 0 : std::min<std::size_t>(n - 1, buffer.size());
    const std::string roots(buffer.data(), keep);
    engine::VolumeState& vs = e_.vs;

    // Each root takes three characters and a NUL, so the roots start at 0, 4, 8 and so on.
    for (std::size_t i = 0; i < roots.size(); i += 4) {
        e_.yield();
        const std::string root = upperCase(roots.substr(i, 3));
        const DWORD kind = e_.api.GetDriveTypeA(root);
        // The helpers and the dirty check work on the shared state, so the root is stored before
        // they run. After the loop it names the last drive looked at, until ImageCombo1_Click
        // replaces it with the selected one.
        vs.DriveRoot = root;
        // A: is passed over before any of its sectors are read.
        if (root.rfind("A:", 0) == 0) continue;
        vs.VolumeDevicePath = "\\\\.\\" + upperCase(vs.DriveRoot.substr(0, 2));
        if (kind != DRIVE_REMOVABLE && kind != DRIVE_FIXED) continue;

        std::string label;
        std::string kindName;
        if (kind == DRIVE_REMOVABLE) {
            kindName = "Removable disk";
            // A removable drive whose boot sector cannot be read, for instance with no medium in
            // it, is left out of the list. A fixed FAT drive in the same state is still listed,
            // with an empty file system name.
            if (readBootSector() != BootSector::Read) continue;
            vs.FileSystemName = sectorText(vs.SectorReadBuffer, 54);
        } else {
            kindName = "Fixed disk";
            vs.FileSystemName = readVolumeInformation(label);
            if (vs.FileSystemName.rfind("FAT", 0) == 0) {
                if (readBootSector() != BootSector::Read) {
                    vs.FileSystemName.clear();
                } else {
                    const bool fat32 = vs.FileSystemName == "FAT32";
                    // The name reported by the system picks the field: "FAT32" reads offset 82,
                    // and another name starting with "FAT" reads offset 54. The field is more
                    // exact than a plain "FAT", as it can say "FAT12" or "FAT16".
                    vs.FileSystemName = sectorText(vs.SectorReadBuffer, fat32 ? 82 : 54);
                }
            }
        }
        vs.FileSystemName = trimTrailingBlanks(vs.FileSystemName);
        // The entry must begin with the three characters of the root, because ImageCombo1_Click
        // takes the drive from this text.
        std::string text = root + "  " + kindName + "  [" + label + "]";
        // The check has to be over when this call returns, since the next line reads its result
        // from DiskCheckFailed.
        runchkdsk(root.substr(0, 2));
        text += vs.DiskCheckFailed ? "  Status: Error!" : "  Status: Ok";
        // The drive that holds the Windows folder gets an image of its own.
        const int image = root.substr(0, 2) == vs.PrefetchDir.substr(0, 2) ? 2 : 1;
        ImageCombo1.Add(text, image);
    }
    e_.tk.setMousePointer(vbDefault);
    // With an empty list nothing is selected, and CmdGo and CmdJob stay disabled as the
    // constructor left them.
    if (!ImageCombo1.entries().empty()) {
        ImageCombo1.select(0);
        ImageCombo1_Click();
    }
}

// Brings VolumeDevicePath and FileSystemName up to date for the drive in DriveRoot. Removable
// drives are read from their boot sector, fixed and CD-ROM drives through the system call. The
// result is false when the name ends up empty on a drive that is not a CD-ROM.
bool Introfrm::query_drive_info(const std::string& failureText) {
    engine::VolumeState& vs = e_.vs;
    vs.DriveRoot = vs.DriveRoot.substr(0, 3);
    const DWORD kind = e_.api.GetDriveTypeA(vs.DriveRoot);
    vs.VolumeDevicePath = "\\\\.\\" + upperCase(vs.DriveRoot.substr(0, 2));
    if (kind != DRIVE_REMOVABLE && kind != DRIVE_FIXED && kind != DRIVE_CDROM) return true;
    if (kind == DRIVE_REMOVABLE) {
        // A reference, so it shows the bytes that readBootSector puts into the buffer when the
        // switch below calls it.
        const std::vector<std::uint8_t>& s = vs.SectorReadBuffer;
        switch (readBootSector()) {
            case BootSector::NoSpaceInfo:
                if (vs.FileSystemName.empty()) vs.FileSystemName = failureText;
                break;
            case BootSector::ReadFailed:
                vs.FileSystemName = failureText;
                break;
            case BootSector::Read:
                if (sectorText(s, 3) == "NTFS    ") {
                    // An NTFS boot sector has no type field; its OEM name says what it is.
                    vs.FileSystemName = "NTFS";
                } else {
                    // A FAT32 boot sector keeps its type at 82, FAT12 and FAT16 at 54.
                    vs.FileSystemName = sectorText(s, sectorText(s, 82).rfind("FAT32", 0) == 0 ? 82 : 54);
                }
                break;
        }
    } else {
        std::string label;
        vs.FileSystemName = readVolumeInformation(label);
    }
    // The field is padded to eight characters, so "FAT16   " becomes "FAT16", and a field of
    // blanks becomes empty.
    vs.FileSystemName = trimTrailingBlanks(vs.FileSystemName);
    // A CD-ROM drive is accepted without a name, as it has none while no disc is in it.
    return !(vs.FileSystemName.empty() && kind != DRIVE_CDROM);
}

// Moves the shared state from the previous drive to the selected one and puts the job options back
// to their defaults.
void Introfrm::ImageCombo1_Click() {
    engine::VolumeState& vs = e_.vs;
    engine::CloseVolume(e_, vs.VolumeHandle);
    // Set before the query, which can end the handler early; otherwise the state would keep a
    // handle that is already closed.
    vs.VolumeHandle = INVALID_HANDLE_VALUE;
    vs.DriveRoot = ImageCombo1.text();
    if (!query_drive_info("Ins\xC3\xA9rez un support")) return;
    CmdJob.setEnabled(true);
    CmdGo.setEnabled(true);
    // Setting a control that changes runs its own handler, as a click would: the priority drops
    // to normal and unchecking "When done:" clears the after-run options.
    Option1.setValue(true);
    OptPrioMed.setValue(true);
    Chk_ShutDown.setValue(vbUnchecked);
    Chk_Minmized.setValue(vbUnchecked);
    // A control that already has its default value does not change and may run no handler, so the
    // fragments are reset here as well. VssArg is left alone, in step with VSS_Command, whose tick
    // is not reset either.
    fragments.ActionArg = " /d";
    fragments.PriorityArg = " /normal";
    fragments.WhenDoneArg.clear();
    fragments.MinimizedArg.clear();
    update_job_line();
    vs.VolumeHandle = engine::OpenVolume(e_, vs.DriveRoot.substr(0, 2));
    engine::ReadMftZone(e_, vs.DriveRoot.substr(0, 2));
    // These values described the previous volume, and the new one has not been walked yet.
    vs.VolumePrepared = false;
    vs.FileCount = 0;
    vs.DirectoryCount = 0;
}

// Hands the chosen drive over to the working window and hides this one. Both buttons go off here,
// and a successful drive selection in ImageCombo1_Click turns them on again.
void Introfrm::CmdGo_Click() {
    engine::VolumeState& vs = e_.vs;
    Toolkit& tk = e_.tk;
    if (workingWindow != nullptr) {
        workingWindow->setCaption("Volume " + vs.DriveRoot);
        workingWindow->Label6.setCaption("");
    }
    CmdGo.setEnabled(false);
    CmdJob.setEnabled(false);
    readyWorkingWindow(true);
    // Cleared so that no result of an earlier preparation or classification passes for one of this
    // volume.
    vs.VolumePrepared = false;
    vs.ClassesReady = false;
    // Caption and height change together, because CmdJob_Click reads the caption to learn whether
    // the window is folded.
    CmdJob.setCaption("More >>");
    setHeight(kJobWindowFolded);
    tk.Hide(*this);
    engine::ReadMftZone(e_, vs.DriveRoot.substr(0, 2));
}

// The button's caption is the only record of the fold state, so its text here must match the text
// set in the constructor and in CmdGo_Click.
void Introfrm::CmdJob_Click() {
    if (CmdJob.caption() == "More >>") {
        CmdJob.setCaption("More <<");
        setHeight(kJobWindowUnfolded);
        return;
    }
    CmdJob.setCaption("More >>");
    setHeight(kJobWindowFolded);
    if (workingWindow != nullptr) {
        // Uses the height just set, so the bottom edge meets the top of the working window: with
        // that top at 5760 and a height of 2400, this window moves to 3360.
        setTop(workingWindow->top() - height());
        setLeft(workingWindow->left());
    }
}

void Introfrm::Command2_Click() {
    // JobArgs is the text last built by update_job_line, the same text the button's caption shows.
    CreateJobShortcut(e_.api, e_.tk, JobArgs);
}

// --- links ---------------------------------------------------------------------------------------

void Introfrm::lblInfo_Click() {
    // The label's caption is also the target that gets opened, so changing the shown text changes
    // where the click leads.
    e_.api.ShellExecuteA(kJobWindowHandle, "open", lblInfo.caption(), "", "", 1);
}

void Introfrm::LblSupport_Click() {
    e_.api.ShellExecuteA(kJobWindowHandle, "open", LblSupport.caption(), "", "", 1);
}

// The other link is cooled here too, because the pointer can jump the narrow gap between the two
// labels without a move over the form, whose own handler cools both.
void Introfrm::lblInfo_MouseMove() {
    lblInfo.setForeColor(kLinkHot);
    LblSupport.setForeColor(kLinkCold);
    setMousePointer(vbCustom);
}

void Introfrm::LblSupport_MouseMove() {
    LblSupport.setForeColor(kLinkHot);
    lblInfo.setForeColor(kLinkCold);
    setMousePointer(vbCustom);
}

void Introfrm::Form_QueryUnload(bool& cancel, int unloadMode) {
    // The window hides; the program lives on in the working window. The user's close box only
    // hides it: unloaded, it would load afresh when "Drive" shows it again, and its load handler
    // would clear VssSafeMode while "VSS safe-mode" stays ticked. Closes by program code (the quit
    // order of the working window) go on.
    e_.tk.Hide(*this);
    if (unloadMode == vbFormControlMenu) cancel = true;
}

// --- the job options -------------------------------------------------------------------------------

void Introfrm::update_job_line() {
    JobArgs = BuildJobArgs(e_.vs.DriveRoot, fragments);
    Command2.setCaption("Create desktop shortcut Job " + JobArgs);
}

void Introfrm::Option1_Click() {
    fragments.ActionArg = " /d";
    update_job_line();
}
void Introfrm::Option2_Click() {
    fragments.ActionArg = " /c";
    update_job_line();
}
void Introfrm::Option3_Click() {
    fragments.ActionArg = " /o";
    update_job_line();
}
void Introfrm::OptFull_Click() {
    fragments.ActionArg = " /full";
    update_job_line();
}
void Introfrm::OptPrioLow_Click() {
    setPriority(IDLE_PRIORITY_CLASS);
    fragments.PriorityArg = " /low";
    update_job_line();
}
void Introfrm::OptPrioMed_Click() {
    setPriority(NORMAL_PRIORITY_CLASS);
    fragments.PriorityArg = " /normal";
    update_job_line();
}
void Introfrm::OptPrioHi_Click() {
    setPriority(ABOVE_NORMAL_PRIORITY_CLASS);
    fragments.PriorityArg = " /high";
    update_job_line();
}
void Introfrm::Chk_Minmized_Click() {
    fragments.MinimizedArg = Chk_Minmized.value() == vbChecked ? " /min" : "";
    update_job_line();
}
void Introfrm::Chk_ShutDown_Click() {
    const bool on = Chk_ShutDown.value() == vbChecked;
    FrmAfter.setEnabled(on);
    OptClose.setEnabled(on);
    OptShutDown.setEnabled(on);
    if (!on) {
        fragments.WhenDoneArg.clear();
        OptClose.setValue(false);
        OptShutDown.setValue(false);
    }
    update_job_line();
}
void Introfrm::OptClose_Click() {
    if (Chk_ShutDown.value() == vbChecked) fragments.WhenDoneArg = " /close";
    update_job_line();
}
void Introfrm::OptShutDown_Click() {
    if (Chk_ShutDown.value() == vbChecked) fragments.WhenDoneArg = " /down";
    update_job_line();
}
void Introfrm::VSS_Command_Click() {
    fragments.VssArg = VSS_Command.value() == vbChecked ? " /vssafe" : "";
    update_job_line();
}
void Introfrm::VSS_LIVE_Click() {
    e_.vs.VssSafeMode = VSS_LIVE.value() == vbChecked;
}

}  // namespace tw::frontend
