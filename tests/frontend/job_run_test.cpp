#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/frontend/app_fixture.h"

namespace {

using namespace tw::frontend;
using namespace tw::platform;
using tw::platform::emulated::MemoryVolume;
using tw::platform::emulated::Run;

struct JobRunTest : tw::testing::AppFixture {
    // A fragmented file on C: (three extents with room to join them).
    MemoryVolume* fragmentedC() {
        MemoryVolume* c = mount('C', {.totalClusters = 20000, .mftRuns = {}});
        c->addFile("big.dat", {{100, 4}, {300, 4}, {500, 4}}, 12 * 4096);
        return c;
    }
    std::size_t runsOfBig(MemoryVolume* c) { return c->runsOf(*c->find("big.dat")).size(); }
    std::vector<DWORD> trayMessages() const {
        std::vector<DWORD> out;
        for (const auto& t : host.tray) out.push_back(t.first);
        return out;
    }
};

TEST_F(JobRunTest, ThePassAndWhatComesAfterIt) {
    struct Case {
        const char* line;
        bool dirty = false;
        bool stop = false;  // answer Stop with Yes during the pass
        bool defragmented = false;
        std::vector<std::string> boxes = {};
        bool anyBoxes = false;  // the pass reports its own failures
        std::vector<std::pair<DWORD, DWORD>> exits = {};
        bool ended = false;
        std::vector<DWORD> tray = {};
        int status = kExitDone;
    };
    const std::string dirtyText =
        "One or more volumes are 'dirty'!\r\nYou should run Chkdsk to correct errors.";
    const Case cases[] = {
        {.line = "/drv C: /d", .defragmented = true},
        {.line = "/drv C: /c", .defragmented = false},
        {.line = "/drv C: /FULL", .defragmented = true},
        {.line = "/drv C: -full /down /close", .defragmented = true, .exits = {{12, 0xFFFFFFFF}}, .ended = true,
         .tray = {NIM_DELETE}},
        {.line = "/drv C: /full /close", .stop = true, .boxes = {"Are you sure?"}, .status = kExitStopped},
        {.line = "/drv C: /d /close", .defragmented = true, .ended = true, .tray = {NIM_DELETE}},
        {.line = "/drv C: /down", .exits = {{12, 0xFFFFFFFF}}},
        // No action: the disk is checked, the drive prepared, and the program ends.
        {.line = "/drv C: /close", .ended = true, .tray = {NIM_DELETE}},
        {.line = "/drv C: /down /close /d",
         .defragmented = true,
         .exits = {{12, 0xFFFFFFFF}},
         .ended = true,
         .tray = {NIM_DELETE}},
        // A dirty volume: the check's message at the listing and again for the job; nothing else.
        {.line = "/drv C: /d /down /close",
         .dirty = true,
         .boxes = {dirtyText, dirtyText},
         .status = kExitDirtyVolume},
        {.line = "/drv C: /d /down /close", .stop = true, .boxes = {"Are you sure?"}, .status = kExitStopped},
        {.line = "/drv C: /d /bogus /down",
         .boxes = {"Invalid argument: /bogus"},
         .status = kExitInvalidArgument},
        // A drive the system does not have: said before anything runs, nothing after it either.
        {.line = "/drv Q: /d", .boxes = {"There is no drive Q:, so the job was not run."}, .status = kExitVolumeNotOpened},
        {.line = "/drv q: /o /down /close",
         .boxes = {"There is no drive q:, so the job was not run."},
         .status = kExitVolumeNotOpened},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        tw::testing::FakeHost h;
        emulated::EmulatedApi a(h);
        tw::testing::ScriptedToolkit t;
        auto v = std::make_unique<MemoryVolume>(
            emulated::MemoryVolumeOptions{.totalClusters = 20000, .mftRuns = {}});
        v->addFile("big.dat", {{100, 4}, {300, 4}, {500, 4}}, 12 * 4096);
        v->setDirty(c.dirty);
        MemoryVolume* c_ = v.get();
        a.mount('C', std::move(v));
        App program(a, t);
        std::function<void()> pressStop;
        if (c.stop) {
            t.onMsgBox = [](const tw::testing::ScriptedToolkit::Box& b) {
                return b.prompt == "Are you sure?" ? vbYes : vbOK;
            };
            // Press Stop at the first yield of the running pass.
            pressStop = [&] {
                if (program.working.Arretdefrag.enabled()) {
                    program.working.Arretdefrag.click();
                } else {
                    t.afterYields(1, pressStop);
                }
            };
            t.afterYields(1, pressStop);
        }
        EXPECT_EQ(program.Main(c.line), c.status);
        EXPECT_EQ(c_->runsOf(*c_->find("big.dat")).size() == 1, c.defragmented);
        if (!c.anyBoxes) {
            EXPECT_EQ(t.boxPrompts(), c.boxes);
        }
        EXPECT_EQ(h.exits, c.exits);
        EXPECT_EQ(t.endRequested(), c.ended);
        std::vector<DWORD> tray;
        for (const auto& m : h.tray) tray.push_back(m.first);
        EXPECT_EQ(tray, c.tray);
        if (!c.exits.empty() && c.ended) {
            // The power-off is asked for before the icon goes and the program ends.
            const auto exit = std::find(h.calls.begin(), h.calls.end(), "ExitWindowsEx");
            const auto icon = std::find(h.calls.begin(), h.calls.end(), "Shell_NotifyIconA 2");
            EXPECT_LT(exit - h.calls.begin(), icon - h.calls.begin());
        }
    }
}

// A job whose analysis could not read every folder runs, but does not end as done: it says how
// many folders it left out and ends with its own status. A job without a pass reads nothing. The
// job waits for nobody: the text goes to the log and the program's notices, never into a box; a
// pass started from the window afterwards shows the box to the person who started it.
TEST_F(JobRunTest, AFolderThatCannotBeReadMakesTheJobIncomplete) {
    const std::string text = "1 folder on C:\\ could not be read: the analysis leaves out what it holds.";
    struct Case {
        const char* line;
        int status;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {.line = "/drv C: /d", .status = kExitIncomplete, .notices = {text}},
        {.line = "/drv C: /o /min /close", .status = kExitIncomplete, .notices = {text}},
        {.line = "/drv C:", .status = kExitDone, .notices = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        tw::testing::FakeHost h;
        emulated::EmulatedApi a(h);
        tw::testing::ScriptedToolkit t;
        auto v = std::make_unique<MemoryVolume>(emulated::MemoryVolumeOptions{.totalClusters = 20000, .mftRuns = {}});
        v->addFile("big.dat", {{100, 4}, {300, 4}, {500, 4}}, 12 * 4096);
        v->addFile("locked\\inside.dat", {{700, 4}, {900, 4}}, 8 * 4096);
        v->setRefusal(*v->find("locked"), emulated::OpenRefusal::AccessDenied);
        MemoryVolume* volume = v.get();
        a.mount('C', std::move(v));
        App program(a, t);
        std::vector<std::string> notices;
        program.wb.unattendedNotice = [&](const std::string& n) { notices.push_back(n); };
        EXPECT_EQ(program.Main(c.line), c.status);
        EXPECT_EQ(t.boxPrompts(), std::vector<std::string>{});
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(program.log.text().find(text) != std::string::npos, !c.notices.empty()) << program.log.text();
        EXPECT_EQ(volume->runsOf(*volume->find("big.dat")).size() == 1, c.status == kExitIncomplete)
            << "the folders that were read are worked on";
        if (t.endRequested()) continue;
        program.working.cmdDefrag.click();
        EXPECT_EQ(t.boxPrompts(), std::vector<std::string>{text}) << "a pass from the window shows the box";
        EXPECT_EQ(notices.size(), c.notices.size());
    }
}

// The count after a pass walks the whole volume; a Stop during it ends it there, the figures say
// they were not counted, and the job ends as stopped (no close, no power-off waits for the walk).
TEST_F(JobRunTest, StopDuringTheCountAfterThePassEndsTheCount) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped during the count" : "counted to the end");
        tw::testing::FakeHost h;
        emulated::EmulatedApi a(h);
        tw::testing::ScriptedToolkit t;
        auto v = std::make_unique<MemoryVolume>(emulated::MemoryVolumeOptions{.totalClusters = 20000, .mftRuns = {}});
        v->addFile("big.dat", {{100, 4}, {300, 4}, {500, 4}}, 12 * 4096);
        for (int i = 0; i < 40; ++i) v->addFile("d" + std::to_string(i) + "\\f.dat", {{2000 + 10 * i, 2}}, 2 * 4096);
        MemoryVolume* volume = v.get();
        a.mount('C', std::move(v));
        App program(a, t);
        t.onMsgBox = [](const tw::testing::ScriptedToolkit::Box& b) { return b.prompt == "Are you sure?" ? vbYes : vbOK; };
        // The moves are done and the count has begun once the map option is off while Stop is
        // still offered.
        std::int64_t stopAt = -1;
        int layoutsAtStop = 0;  // the item layouts read by then
        std::function<void()> watch = [&] {
            if (program.working.Arretdefrag.enabled() && !program.working.Affiche.enabled() &&
                program.engine.moved.items > 0) {
                stopAt = t.yields();
                layoutsAtStop = volume->callCount(MemoryVolume::Call::Extents);
                if (stop) program.working.Arretdefrag.click();
                return;
            }
            t.afterYields(1, watch);
        };
        t.afterYields(1, watch);
        const int status = program.Main("/drv C: /d /close");
        ASSERT_GE(stopAt, 0) << "the count after the pass was reached";
        EXPECT_EQ(volume->runsOf(*volume->find("big.dat")).size(), 1u) << "every move was made";
        EXPECT_EQ(program.wb.passFigures.countStopped, stop);
        if (stop) {
            EXPECT_EQ(status, kExitStopped);
            EXPECT_FALSE(t.endRequested()) << "a stopped job does not close";
            EXPECT_LT(volume->callCount(MemoryVolume::Call::Extents) - layoutsAtStop, 3) << "the count ended at the Stop";
            EXPECT_EQ(program.working.LblStats[1]->caption(), "files: stopped");
            EXPECT_EQ(program.working.LblStats[2]->caption(), "dirs: stopped");
            EXPECT_EQ(program.working.LblStats[3]->caption().rfind("free: ", 0), 0u)
                << program.working.LblStats[3]->caption();
        } else {
            EXPECT_EQ(status, kExitDone);
            EXPECT_GE(volume->callCount(MemoryVolume::Call::Extents) - layoutsAtStop, 70) << "the count reads every item";
            EXPECT_EQ(program.working.LblStats[1]->caption(), "files: 41");
            EXPECT_EQ(program.working.LblStats[2]->caption(), "dirs: 40");
        }
    }
}

TEST_F(JobRunTest, MinimisedJobAtHighPriorityAndTheIconClick) {
    fragmentedC();
    App& program = make();
    program.Main("/drv C: /high /min /d");
    ASSERT_EQ(trayMessages(), std::vector<DWORD>{NIM_ADD});
    const NotifyIconRecord added = [&] {
        NotifyIconRecord r{};
        std::copy(host.tray[0].second.begin(), host.tray[0].second.end(), r.begin());
        return r;
    }();
    // The tip is the working window's caption when the program hid itself.
    EXPECT_EQ(notifyIconTip(added), "Tidewell");
    EXPECT_EQ(host.priority, ABOVE_NORMAL_PRIORITY_CLASS);
    EXPECT_FALSE(program.introfrm.visible());
    EXPECT_FALSE(program.working.visible());
    // Not the icon's message: nothing happens.
    program.introfrm.Form_MouseMove(0, 0, 0x200 * 15.0f, 0);
    EXPECT_EQ(trayMessages().size(), 1u);
    // Minimising again adds the same icon again, at idle priority.
    program.working.setWindowState(vbMinimized);
    EXPECT_EQ(trayMessages(), (std::vector<DWORD>{NIM_ADD, NIM_ADD}));
    EXPECT_EQ(host.priority, IDLE_PRIORITY_CLASS);
    // The tip keeps the caption of the moment the program hid itself.
    const std::string tipWhenHidden = notifyIconTip(program.introfrm.trayIcon().record());
    program.working.setCaption("Volume C:\\ (later)");
    // A left button press on the icon brings back the working window at normal priority.
    program.introfrm.Form_MouseMove(0, 0, 0x201 * 15.0f, 0);
    EXPECT_TRUE(program.working.visible());
    EXPECT_EQ(program.working.windowState(), vbNormal);
    EXPECT_FALSE(program.introfrm.visible());
    EXPECT_EQ(trayMessages(), (std::vector<DWORD>{NIM_ADD, NIM_ADD, NIM_DELETE}));
    NotifyIconRecord deleted{};
    std::copy(host.tray[2].second.begin(), host.tray[2].second.end(), deleted.begin());
    EXPECT_EQ(notifyIconTip(deleted), tipWhenHidden);
    EXPECT_EQ(host.priority, NORMAL_PRIORITY_CLASS);
    // The second press of a double click finds no icon.
    program.introfrm.Form_MouseMove(0, 0, 0x201 * 15.0f, 0);
    EXPECT_EQ(trayMessages().size(), 3u);
}

TEST_F(JobRunTest, PreparingTheJobDriveLeavesTheWorkingWindowReady) {
    fragmentedC();
    App& program = make();
    program.Main("");
    tw::analysis::defrag& w = program.working;
    // What an earlier pass on another drive may have left behind.
    w.LblStats[3]->setCaption("12");
    w.Picdepartvolume.setEnabled(true);
    w.Picdepartvolume.SelectObject(w.Picdepartvolume.CreatePen(0, 1, kLampOn));
    w.Picdepartvolume.MoveToEx(1, 0);
    w.Picdepartvolume.LineTo(1, 29);
    ASSERT_EQ(w.Picdepartvolume.linesDrawn(), 1u);
    program.vs.VolumePrepared = true;
    program.vs.ClassesReady = true;
    program.vs.FileCount = 7;
    tk.Hide(w);
    const bool jobWindowShown = program.introfrm.visible();
    program.introfrm.process_cmd_line("/drv C:");
    EXPECT_TRUE(w.visible());
    EXPECT_EQ(w.LblStats[3]->caption(), "");
    EXPECT_FALSE(w.Picdepartvolume.enabled());
    EXPECT_EQ(w.Picdepartvolume.linesDrawn(), 0u);
    EXPECT_NE(w.Picdepartvolume.columns()[1], kLampOn);
    for (MenuItem* m : {&w.Quitter, &w.cmdanalysemore, &w.cmdDefrag, &w.SmartOptimize, &w.cmdCompact}) {
        EXPECT_TRUE(m->enabled()) << m->name();
    }
    EXPECT_FALSE(w.Arretdefrag.enabled());
    EXPECT_FALSE(program.vs.VolumePrepared);
    EXPECT_FALSE(program.vs.ClassesReady);
    EXPECT_EQ(program.vs.FileCount, 0);
    EXPECT_NE(program.vs.VolumeHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(program.introfrm.visible(), jobWindowShown);
    EXPECT_EQ(program.exitStatus(), kExitDone);
}

TEST_F(JobRunTest, SetShellStopsParsingAndDebugShowsTheLog) {
    mount('C');
    App& program = make();
    program.Main("/high -setshell /d");
    EXPECT_EQ(host.priority, ABOVE_NORMAL_PRIORITY_CLASS);
    EXPECT_FALSE(program.introfrm.visible());
    EXPECT_FALSE(program.working.visible());
    EXPECT_TRUE(program.frmContext.visible());
    EXPECT_EQ(program.exitStatus(), kExitDone);

    tw::testing::FakeHost h;
    emulated::EmulatedApi a(h);
    tw::testing::ScriptedToolkit t;
    a.mount('C', std::make_unique<MemoryVolume>());
    App other(a, t);
    other.Main("/dbg /drv C:");
    EXPECT_TRUE(other.frmDBG.visible());
    EXPECT_NE(other.log.text().find("CDM_line arguments: /dbg /drv C:\r\n"), std::string::npos);
    // Two Apps in one process see nothing of each other.
    EXPECT_FALSE(program.frmDBG.visible());
    EXPECT_EQ(program.log.text().find("CDM_line"), std::string::npos);
}

}  // namespace

namespace {

// A volume whose map cannot be read ("Error reading the drive information." and a blank map) is
// a volume the job could not read: the job ends with that status, never as a success.
TEST(JobRunMap, AFailedMapReadEndsTheJobAsAVolumeThatCouldNotBeRead) {
    for (const char* line : {"/drv C: /d", "/drv C: /o", "/drv C: /c"}) {
        SCOPED_TRACE(line);
        tw::testing::FakeHost h;
        emulated::EmulatedApi a(h);
        tw::testing::ScriptedToolkit t;
        auto v = std::make_unique<MemoryVolume>(emulated::MemoryVolumeOptions{.totalClusters = 20000, .mftRuns = {}});
        v->addFile("big.dat", {{100, 4}, {300, 4}, {500, 4}}, 12 * 4096);
        v->failNth(MemoryVolume::Call::ReadBitmap, 1, ERROR_INVALID_PARAMETER);
        a.mount('C', std::move(v));
        App program(a, t);
        EXPECT_EQ(program.Main(line), kExitVolumeNotOpened);
        const auto boxes = t.boxPrompts();
        EXPECT_NE(std::find(boxes.begin(), boxes.end(), "Error reading the drive information."), boxes.end());
    }
    // The next job on a volume that reads again is told apart: the mark goes with its drive.
    tw::testing::FakeHost h;
    emulated::EmulatedApi a(h);
    tw::testing::ScriptedToolkit t;
    auto v = std::make_unique<MemoryVolume>(emulated::MemoryVolumeOptions{.totalClusters = 20000, .mftRuns = {}});
    v->addFile("big.dat", {{100, 4}, {300, 4}, {500, 4}}, 12 * 4096);
    a.mount('C', std::move(v));
    App program(a, t);
    program.vs.MapReadFailed = true;
    EXPECT_EQ(program.Main("/drv C: /d"), kExitDone);
}

}  // namespace
