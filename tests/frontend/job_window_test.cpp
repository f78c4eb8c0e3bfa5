/*
 * Drives the job window through emulated drives and a scripted toolkit, and checks what a person
 * would see next to the state the rest of the program works from. Volumes are mounted first,
 * because Main fills the drive list from them and then selects the first entry. A selection
 * refreshes the current volume in program.vs, resets most job options and rebuilds JobArgs; clicks
 * on the options then change that line and, for some of them, the running program too. The
 * free-standing tests build their own host, API and toolkit where the shared fixture's do not fit.
 */
#include <gtest/gtest.h>

#include "tests/frontend/app_fixture.h"

namespace {

using namespace tw::frontend;
using namespace tw::platform;
using tw::platform::emulated::MemoryVolume;
using tw::platform::emulated::MemoryVolumeOptions;

// Adds nothing to the fixture; it gives these tests a suite name of their own, while mount, make,
// host, tk and entryTexts come from the base.
struct JobWindowTest : tw::testing::AppFixture {};

// Seven drives are mounted and three are expected in the list. A: and the CD-ROM D: get no entry
// although no failure is set on them, and G: drops out because its first read fails.
TEST_F(JobWindowTest, DriveListTextsImagesAndStatus) {
    mount('A', {.fileSystem = "FAT",
                .totalClusters = 2000,
                .label = "FLOPPY",
                .driveType = DRIVE_REMOVABLE,
                .mftRuns = {}});
    mount('C', {.label = "SYSTEM", .mftRuns = {}});
    mount('D', {.fileSystem = "FAT32",
                .totalClusters = 70000,
                .label = "",
                .driveType = DRIVE_CDROM,
                .mftRuns = {}});
    mount('E', {.fileSystem = "FAT",
                .totalClusters = 4000,
                .label = "STICK",
                .driveType = DRIVE_REMOVABLE,
                .mftRuns = {}});
    // The dirty mark is what turns this entry's status into "Error!" and raises the single message
    // box checked further down.
    mount('F', {.fileSystem = "FAT32", .totalClusters = 70000, .label = "", .mftRuns = {}})->setDirty(true);
    // A removable drive whose boot sector cannot be read is left out.
    mount('G', {.fileSystem = "FAT", .totalClusters = 4000, .driveType = DRIVE_REMOVABLE, .mftRuns = {}})
        ->failNth(MemoryVolume::Call::ReadBytes, 1, ERROR_NOT_READY);
    App& program = make();
    program.Main("");

    // The entries follow the drive letters, not the order of usefulness. E: is labelled STICK, yet
    // its brackets are expected to stay blank, while the fixed disk C: shows its label.
    const std::vector<std::string> texts = {
        "C:\\  Fixed disk  [SYSTEM]  Status: Ok",
        "E:\\  Removable disk  []  Status: Ok",
        "F:\\  Fixed disk  []  Status: Error!",
    };
    EXPECT_EQ(entryTexts(), texts);
    const auto& entries = program.introfrm.ImageCombo1.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].image, 2);  // holds the Windows directory
    EXPECT_EQ(entries[1].image, 1);
    EXPECT_EQ(entries[2].image, 1);
    // The dirty drive was announced while the list was filled.
    EXPECT_EQ(tk.boxPrompts(),
              std::vector<std::string>{
                  "One or more volumes are 'dirty'!\r\nYou should run Chkdsk to correct errors."});
    EXPECT_EQ(tk.boxes()[0].style, vbExclamation);
    // The first entry is selected and is the current volume.
    EXPECT_EQ(program.introfrm.ImageCombo1.selectedIndex(), 0);
    // Examining drives for the list goes through the same vs fields, so the closing selection has
    // to bring them back to C:. Without it they would still describe a drive examined later.
    EXPECT_EQ(program.vs.DriveRoot, "C:\\");
    EXPECT_EQ(program.vs.FileSystemName, "NTFS");
    EXPECT_EQ(program.vs.VolumeDevicePath, "\\\\.\\C:");
    EXPECT_NE(program.vs.VolumeHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(program.vs.PrefetchDir, "C:\\WINDOWS\\Prefetch");
    EXPECT_TRUE(program.introfrm.CmdGo.enabled());
    EXPECT_EQ(program.introfrm.Command2.caption(), "Create desktop shortcut Job /drv C: /d /normal");
    EXPECT_EQ(program.introfrm.Lblversion.caption(), "v1.0.0");
    EXPECT_EQ(tk.mousePointer(), vbDefault);

    // The FAT names come from the boot sector; choosing the removable FAT drive reads its type.
    program.introfrm.ImageCombo1.choose(1);
    EXPECT_EQ(program.vs.DriveRoot, "E:\\");
    // Mounted as plain "FAT", the drive gets its exact name from its size class: 4000 clusters is
    // below 4085, where FAT16 begins, so the answer is FAT12.
    EXPECT_EQ(program.vs.FileSystemName, "FAT12");
    program.introfrm.ImageCombo1.choose(2);
    EXPECT_EQ(program.vs.FileSystemName, "FAT32");
}

// A: alone yields no entry, so no selection follows the examination and vs is left as the
// examination set it.
TEST_F(JobWindowTest, EmptyListSelectsNothing) {
    mount('A', {.fileSystem = "FAT", .totalClusters = 2000, .driveType = DRIVE_REMOVABLE, .mftRuns = {}});
    App& program = make();
    program.Main("");
    EXPECT_TRUE(program.introfrm.ImageCombo1.entries().empty());
    EXPECT_EQ(program.introfrm.ImageCombo1.selectedIndex(), -1);
    EXPECT_EQ(program.vs.DriveRoot, "A:\\");  // the last drive examined
    // With no drive to work on, "Select Drive" and "More" stay unusable.
    EXPECT_FALSE(program.introfrm.CmdGo.enabled());
    EXPECT_FALSE(program.introfrm.CmdJob.enabled());
}

TEST_F(JobWindowTest, AnUnreadableFirstDriveLeavesTheButtonsUnusable) {
    // C: still gets its entry and is selected as the first one, but no volume handle is opened for
    // it, and that keeps the buttons disabled.
    mount('C', {.fileSystem = "", .mftRuns = {}});
    mount('D', {.fileSystem = "FAT32", .totalClusters = 70000, .mftRuns = {}});
    App& program = make();
    program.Main("");
    Introfrm& w = program.introfrm;
    ASSERT_EQ(entryTexts().size(), 2u);
    EXPECT_FALSE(w.CmdGo.enabled());
    EXPECT_EQ(program.vs.VolumeHandle, INVALID_HANDLE_VALUE);
    // Choosing a readable drive is enough to recover: the handle is opened and both buttons come
    // back without a restart.
    w.ImageCombo1.choose(1);
    EXPECT_TRUE(w.CmdGo.enabled());
    EXPECT_TRUE(w.CmdJob.enabled());
    EXPECT_NE(program.vs.VolumeHandle, INVALID_HANDLE_VALUE);
}

TEST_F(JobWindowTest, LoadPlacesBothWindowsAndSelectingResetsTheJobOptions) {
    mount('C');
    mount('D', {.fileSystem = "FAT32", .totalClusters = 70000, .mftRuns = {}});
    App& program = make();
    program.Main("");
    Introfrm& w = program.introfrm;
    // Centred, bottom on the middle line; the working window docked below.
    EXPECT_EQ(w.top(), tk.screenHeight() / 2 - kJobWindowFolded);
    EXPECT_EQ(w.left(), tk.screenWidth() / 2 - w.width() / 2);
    EXPECT_EQ(program.working.top(), w.top() + w.height());
    EXPECT_EQ(program.working.left(), w.left());
    EXPECT_TRUE(w.visible());
    EXPECT_TRUE(program.working.visible());
    // The end of each drive's dirty check leaves the working window idle with a volume.
    EXPECT_TRUE(program.working.cmdDefrag.enabled());
    EXPECT_TRUE(program.working.Picdepartvolume.enabled());
    EXPECT_FALSE(program.working.Arretdefrag.enabled());

    // The clicks move every option group away from its default, so that the drive change below has
    // something to reset in each.
    w.Option3.click();
    w.OptPrioHi.click();
    w.Chk_Minmized.click();
    w.Chk_ShutDown.click();
    EXPECT_TRUE(w.FrmAfter.enabled());
    // Checking Chk_ShutDown only opens the frame; neither closing nor any switch for it is implied
    // until OptClose is clicked itself.
    EXPECT_FALSE(w.OptClose.value());
    w.OptClose.click();
    w.VSS_Command.click();
    w.VSS_LIVE.click();
    EXPECT_EQ(w.JobArgs, "/drv C: /o /high /min /close /vssafe");
    // The priority button acts on the running process at once, besides adding /high to the line
    // for a later job.
    EXPECT_EQ(host.priority, ABOVE_NORMAL_PRIORITY_CLASS);
    EXPECT_TRUE(program.vs.VssSafeMode);

    // Against the line above, /o falls back to /d and /high to /normal, /min and /close disappear,
    // and only /vssafe is carried over to the new drive.
    w.ImageCombo1.choose(1);
    EXPECT_EQ(w.JobArgs, "/drv D: /d /normal /vssafe");
    EXPECT_EQ(w.Command2.caption(), "Create desktop shortcut Job /drv D: /d /normal /vssafe");
    // The reset must reach the process as well as the text, or the program would keep running at
    // the raised priority while the line says /normal.
    EXPECT_EQ(host.priority, NORMAL_PRIORITY_CLASS);
    EXPECT_TRUE(w.Option1.value());
    EXPECT_TRUE(w.OptPrioMed.value());
    EXPECT_FALSE(w.FrmAfter.enabled());
    EXPECT_FALSE(w.OptClose.enabled());
    EXPECT_FALSE(w.OptClose.value());
    EXPECT_EQ(w.Chk_Minmized.value(), vbUnchecked);
    EXPECT_EQ(w.VSS_Command.value(), vbChecked);
    EXPECT_TRUE(program.vs.VssSafeMode);  // VSS_LIVE is not reset

    // "Shutdown" and "Close" only count while "When done:" is checked.
    w.OptShutDown.setEnabled(true);
    w.OptShutDown.click();
    EXPECT_EQ(w.JobArgs, "/drv D: /d /normal /vssafe");
}

TEST(JobWindowPlacement, HalfTwipsRoundToEvenOnAnOddScreen) {
    // 771 pixels high: the middle line is at 5782.5 twips, so the top lands on 3277.5.
    struct OddScreen : tw::testing::ScriptedToolkit {
        // Sizes are in twips, 15 to the pixel. An odd pixel count gives an odd twip count, so
        // halving it leaves the .5 this test needs.
        int screenHeight() const override { return 771 * 15; }
        int screenWidth() const override { return 1025 * 15; }
    };
    tw::testing::FakeHost h;
    emulated::EmulatedApi a(h);
    OddScreen t;
    a.mount('C', std::make_unique<MemoryVolume>());
    App program(a, t);
    program.Main("");
    // 3277.5 and 4537.5 both go to the even neighbour above; cutting off the fraction would give
    // 3277 and 4537.
    EXPECT_EQ(program.introfrm.top(), 3278);
    EXPECT_EQ(program.introfrm.left(), 4538);  // 7687.5 - 3150
    // The working window is docked to the rounded top, not to the exact 3277.5. The folded height
    // is 5782.5 - 3277.5 = 2505, so it starts at 5783.
    EXPECT_EQ(program.working.top(), 3278 + kJobWindowFolded);
}

// The Full action sits in the Action frame after the three, shapes the job line and a shortcut
// made from it like they do, and gives way to Defrag when a drive is chosen.
TEST_F(JobWindowTest, FullIsAnActionOfTheJobLine) {
    mount('C');
    mount('D', {.fileSystem = "FAT32", .totalClusters = 70000, .mftRuns = {}});
    App& program = make();
    program.Main("");
    Introfrm& w = program.introfrm;
    EXPECT_EQ(w.OptFull.caption(), "Full");
    EXPECT_EQ(w.OptFull.container(), "Frame3");
    EXPECT_GT(w.OptFull.left(), w.Option3.left() + w.Option3.width());
    // The left edge is measured inside the frame, so the right edge must not pass the frame's
    // width.
    EXPECT_LE(w.OptFull.left() + w.OptFull.width(), w.Frame3.width());
    EXPECT_EQ(w.OptFull.top(), w.Option3.top());

    w.OptFull.click();
    EXPECT_TRUE(w.OptFull.value());
    EXPECT_FALSE(w.Option1.value());
    EXPECT_EQ(w.JobArgs, "/drv C: /full /normal");
    EXPECT_EQ(w.Command2.caption(), "Create desktop shortcut Job /drv C: /full /normal");
    host.folders["Desktop"] = "/home/ann/Desktop";
    // Creating the shortcut asks for a name, so the answer is queued before the click.
    tk.answerInputNext("Full C");
    w.Command2.click();
    ASSERT_EQ(host.shortcuts.size(), 1u);
    EXPECT_EQ(host.shortcuts[0].arguments, "/drv C: /full /normal");
    w.Option2.click();
    EXPECT_EQ(w.JobArgs, "/drv C: /c /normal");
    // Full is chosen again after Compact's line was checked, so that the drive change really
    // starts from Full.
    w.OptFull.click();

    w.ImageCombo1.choose(1);
    EXPECT_EQ(w.JobArgs, "/drv D: /d /normal");
    EXPECT_TRUE(w.Option1.value());
    EXPECT_FALSE(w.OptFull.value());
}

TEST_F(JobWindowTest, SelectDriveMoreAndLinks) {
    mount('C');
    App& program = make();
    program.Main("");
    Introfrm& w = program.introfrm;
    w.CmdJob.click();
    EXPECT_EQ(w.CmdJob.caption(), "More <<");
    EXPECT_EQ(w.height(), kJobWindowUnfolded);
    // The working window is moved while the job window is unfolded. Folding then docks the job
    // window on top of it again: with a folded height of 2505 the top becomes 6000 - 2505 = 3495.
    program.working.setTop(6000);
    program.working.setLeft(700);
    w.CmdJob.click();
    EXPECT_EQ(w.CmdJob.caption(), "More >>");
    EXPECT_EQ(w.height(), kJobWindowFolded);
    EXPECT_EQ(w.top(), 6000 - kJobWindowFolded);
    EXPECT_EQ(w.left(), 700);

    // Unfolded once more, so that the folding checked after CmdGo is the work of CmdGo.
    w.CmdJob.click();
    w.CmdGo.click();
    EXPECT_EQ(program.working.caption(), "Volume C:\\");
    EXPECT_FALSE(w.visible());
    EXPECT_FALSE(w.CmdGo.enabled());
    EXPECT_FALSE(w.CmdJob.enabled());
    EXPECT_EQ(w.CmdJob.caption(), "More >>");
    EXPECT_EQ(w.height(), kJobWindowFolded);
    EXPECT_TRUE(program.working.cmdDefrag.enabled());
    EXPECT_TRUE(program.working.Picdepartvolume.enabled());
    EXPECT_FALSE(program.working.Arretdefrag.enabled());
    EXPECT_EQ(program.working.LblStats[1]->caption(), "");
    EXPECT_EQ(program.working.LblIco[0]->foreColor(), kLampOff);
    // Choosing the entry that is already current still counts as a choice and enables the button
    // again.
    w.ImageCombo1.choose(0);
    EXPECT_TRUE(w.CmdGo.enabled());

    // Colours are stored blue-green-red, so the link under the pointer turns from dark to bright
    // blue while the other one stays dark.
    w.lblInfo_MouseMove();
    EXPECT_EQ(w.lblInfo.foreColor(), 0xFF0000u);
    EXPECT_EQ(w.LblSupport.foreColor(), 0x800000u);
    EXPECT_EQ(w.mousePointer(), vbCustom);
    // Leaving a link is noticed as a move over the form itself, which puts the colour and the
    // pointer back.
    w.Form_MouseMove(0, 0, 30, 30);
    EXPECT_EQ(w.lblInfo.foreColor(), 0x800000u);
    EXPECT_EQ(w.mousePointer(), vbDefault);
    w.lblInfo.click();
    w.LblSupport.click();
    EXPECT_EQ(host.opened, (std::vector<std::string>{"open https://tidewell.example.org/ 1",
                                                     "open https://tidewell.example.org/products/ 1"}));
}

}  // namespace

namespace {

TEST_F(JobWindowTest, CloseBoxHidesAndQuittingUnloadsEveryWindow) {
    mount('C');
    App& program = make();
    // The switch loads the debug window, so that quitting has that one to unload too.
    program.Main("/dbg");
    Introfrm& w = program.introfrm;
    w.VSS_LIVE.click();
    ASSERT_TRUE(program.vs.VssSafeMode);
    // The refused unload is the point: the window is only hidden, so its options and the safe mode
    // set above survive until it is shown again.
    EXPECT_FALSE(tk.Unload(w, vbFormControlMenu));
    EXPECT_FALSE(w.visible());
    EXPECT_TRUE(w.loaded());
    program.working.Quitter.click();  // "Drive" brings the window back as it was
    EXPECT_TRUE(w.visible());
    EXPECT_TRUE(program.vs.VssSafeMode);

    ASSERT_TRUE(program.frmDBG.loaded());
    // The same close reason that merely hides the job window ends the program here, and the volume
    // handle is released along with the windows.
    tk.Unload(program.working, vbFormControlMenu);  // the working window's close box, while idle
    for (Form* f : std::vector<Form*>{&w, &program.details, &program.frmDBG, &program.frmContext,
                                      &program.HDDTempWarning, &program.working}) {
        EXPECT_FALSE(f->loaded()) << f->name();
    }
    EXPECT_EQ(program.vs.VolumeHandle, INVALID_HANDLE_VALUE);
}

}  // namespace

namespace {

TEST_F(JobWindowTest, QueryDriveInfoNamesTheFileSystem) {
    struct Case {
        const char* root;
        std::string fileSystem;
        // The expected return value. Usable does not mean readable: the row for F: is usable
        // although its medium cannot be read.
        bool usable;
    };
    mount('C', {.mftRuns = {}});
    mount('E', {.fileSystem = "FAT32", .totalClusters = 70000, .driveType = DRIVE_REMOVABLE, .mftRuns = {}});
    mount('F', {.fileSystem = "FAT", .totalClusters = 4000, .driveType = DRIVE_REMOVABLE, .mftRuns = {}})
        ->failNth(MemoryVolume::Call::ReadBytes, 1, ERROR_NOT_READY);
    mount('N', {.driveType = DRIVE_REMOVABLE, .mftRuns = {}});
    mount('H', {.fileSystem = "", .mftRuns = {}});
    mount('R', {.fileSystem = "", .driveType = DRIVE_CDROM, .mftRuns = {}});
    App& program = make();
    // Main is not run in this test, so the link to the working window is made by hand before the
    // query.
    program.introfrm.workingWindow = &program.working;
    const Case cases[] = {
        {.root = "C:\\  Fixed disk  [MEMORY]", .fileSystem = "NTFS", .usable = true},
        {.root = "E:\\", .fileSystem = "FAT32", .usable = true},
        // The medium cannot be read: the failure text stands in for the name.
        {.root = "F:\\", .fileSystem = "FS_Error", .usable = true},
        {.root = "N:\\", .fileSystem = "NTFS", .usable = true},
        {.root = "H:\\", .fileSystem = "", .usable = false},
        {.root = "R:\\", .fileSystem = "", .usable = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        program.vs.DriveRoot = c.root;
        // A leftover name shows that the query replaces it for each of these drives instead of
        // keeping the previous drive's answer.
        program.vs.FileSystemName = "stale";
        EXPECT_EQ(program.introfrm.query_drive_info("FS_Error"), c.usable);
        EXPECT_EQ(program.vs.FileSystemName, c.fileSystem);
        // The root may arrive as a whole list entry. Three characters are kept for the root,
        // "C:\", and two for the device path, "C:".
        EXPECT_EQ(program.vs.DriveRoot, std::string(c.root).substr(0, 3));
        EXPECT_EQ(program.vs.VolumeDevicePath, "\\\\.\\" + std::string(c.root).substr(0, 2));
    }
    // An unmapped letter is no kind the query knows: usable, nothing read.
    program.vs.DriveRoot = "Q:\\";
    program.vs.FileSystemName = "kept";
    EXPECT_TRUE(program.introfrm.query_drive_info("FS_Error"));
    EXPECT_EQ(program.vs.FileSystemName, "kept");
}

}  // namespace

namespace {

// The free-space query of a removable drive fails while `failFreeSpace` is set (a medium taken out).
struct NoFreeSpaceApi : emulated::EmulatedApi {
    using EmulatedApi::EmulatedApi;
    // Off at first, so that Main can still find the file system name before the medium "goes".
    bool failFreeSpace = false;
    BOOL GetDiskFreeSpaceA(const std::string& root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                           DWORD* freeClusters, DWORD* totalClusters) override {
        // Fails before any output parameter is written, so the caller gets no figures at all.
        if (failFreeSpace) return FALSE;
        return EmulatedApi::GetDiskFreeSpaceA(root, sectorsPerCluster, bytesPerSector, freeClusters,
                                              totalClusters);
    }
};

TEST(JobWindowQuery, RemovableDriveWithoutFreeSpaceKeepsAKnownName) {
    tw::testing::FakeHost h;
    NoFreeSpaceApi a(h);
    tw::testing::ScriptedToolkit t;
    a.mount('E',
            std::make_unique<MemoryVolume>(MemoryVolumeOptions{
                .fileSystem = "FAT", .totalClusters = 4000, .driveType = DRIVE_REMOVABLE, .mftRuns = {}}));
    App program(a, t);
    program.Main("");
    // The rest depends on a name learned while the drive still answered, hence the assertion.
    ASSERT_EQ(program.vs.FileSystemName, "FAT12");
    a.failFreeSpace = true;
    program.vs.DriveRoot = "E:\\";
    // Unlike a failed boot sector read, which puts the failure text in place of the old name, a
    // failed free-space query leaves a known name alone.
    EXPECT_TRUE(program.introfrm.query_drive_info("FS_Error"));
    EXPECT_EQ(program.vs.FileSystemName, "FAT12");
    // With no name to keep, the same failure now falls back to the text passed in.
    program.vs.FileSystemName.clear();
    EXPECT_TRUE(program.introfrm.query_drive_info("FS_Error"));
    EXPECT_EQ(program.vs.FileSystemName, "FS_Error");
}

}  // namespace
