/*
 * Checks how stop, close, change-of-drive and minimise requests act on the working window, both
 * while a pass runs and while it is idle. Each case builds its own RunFixture on a memory volume,
 * sends one request through a menu item, an unload, a window state or a direct call, then reads
 * the result from the volume state, the message boxes and the fixture's trace. The trace receives
 * window unloads and the close of the volume handle in the order they happen, so comparing it with
 * kQuitOrder checks the whole shutdown sequence.
 */
#include <gtest/gtest.h>

#include "runs/defrag_run.h"
#include "tests/runs/run_fixture.h"

namespace tw::testing {
namespace {

// Gives a defrag pass three files to join, in 2, 3 and 4 pieces. Tests interrupt the pass at b and
// then look at c: it has been moved only if the pass went on.
void addFragmentedFiles(RunFixture& f) {
    f.volume->addFile("a", {{1000, 5}, {2000, 5}});
    f.volume->addFile("b", {{3000, 3}, {3100, 3}, {3200, 3}});
    f.volume->addFile("c", {{4000, 2}, {4100, 2}, {4200, 2}, {4300, 2}});
}

// The five unloads in the middle follow the order of the fixture's unloadOnQuit. The volume is
// closed after them and before the working window itself goes.
const Trace kQuitOrder = {"cleanup_systray",   "unload Introfrm",       "unload FrmDetails", "unload FrmDBG",
                          "unload frmContext", "unload HDDTempWarning", "close volume",      "unload defrag"};

TEST(RunControl, StopQuestionYesStopsAndRefreshesNoChangesNothing) {
    struct Case {
        int answer;
        bool stops;
    };
    for (const Case c :
         {Case{.answer = platform::vbYes, .stops = true}, Case{.answer = platform::vbNo, .stops = false}}) {
        RunFixture f("FAT32");
        // No scan runs here, so the timer and the counter text are set by hand; otherwise Yes and
        // No would leave the same state.
        f.window.UpdateTimer.setEnabled(true);
        f.window.etfich.setCaption("directories: 1 / files: 2");
        f.clearTrace();
        // The answer is queued before the click because the question is asked inside it.
        f.tk.answerNext(c.answer);
        f.window.Arretdefrag.setEnabled(true);
        f.window.Arretdefrag.click();
        ASSERT_EQ(f.tk.boxes().size(), 1u);
        EXPECT_EQ(f.tk.boxes()[0].prompt, "Are you sure?");
        EXPECT_EQ(f.tk.boxes()[0].style, platform::vbYesNo + platform::vbQuestion);
        EXPECT_EQ(f.tk.boxes()[0].title, "Paused ...");
        EXPECT_EQ(f.vs.StopRequested, c.stops);
        // The scan counters freeze on Yes: their timer is off.
        EXPECT_EQ(f.window.UpdateTimer.enabled(), !c.stops);
        EXPECT_EQ(f.window.etfich.caption(), c.stops ? "" : "directories: 1 / files: 2");
        EXPECT_EQ(f.draws.size(), c.stops ? 1u : 0u);
    }
}

TEST(RunControl, CloseRequestDuringAPassNeverTakesTheWindowAway) {
    struct Case {
        int unloadMode;
        bool quits;  // a close that is not the user's close box stops the pass and ends the program
    };
    for (const Case c : {Case{.unloadMode = platform::vbFormControlMenu, .quits = false},
                         Case{.unloadMode = platform::vbAppWindows, .quits = true},
                         Case{.unloadMode = platform::vbAppTaskManager, .quits = true}}) {
        SCOPED_TRACE(c.unloadMode);
        RunFixture f("FAT32");
        addFragmentedFiles(f);
        // Both flags start at the opposite of what is expected, so the test also fails if the hook
        // at b never runs.
        bool unloaded = true;
        bool loadedAfter = false;
        f.atFile("C:\\b", [&] {
            unloaded = f.tk.Unload(f.window, c.unloadMode);
            loadedAfter = f.window.loaded();
        });
        f.window.cmdDefrag.click();

        // The unload is refused for all three modes, even the two that quit: those windows go only
        // after the pass has ended.
        EXPECT_FALSE(unloaded);
        EXPECT_TRUE(loadedAfter);
        ASSERT_EQ(f.tk.boxes().size(), 1u);
        EXPECT_EQ(f.tk.boxes()[0].prompt, "Quit current operation first!");
        EXPECT_EQ(f.tk.boxes()[0].style, platform::vbOKOnly);
        EXPECT_EQ(f.tk.boxes()[0].title, "Tidewell");
        EXPECT_EQ(f.volume->runsOf(*f.volume->find("b")).size(), 1u);  // the file in hand is finished
        EXPECT_EQ(f.moved("C:\\c"), !c.quits);
        EXPECT_EQ(f.tk.endRequested(), c.quits);
        EXPECT_EQ(f.window.loaded(), !c.quits);
        if (c.quits) {
            // The pass wound down to idle first, then the program closed as from idle.
            const auto start = std::find(f.trace.begin(), f.trace.end(), "cleanup_systray");
            EXPECT_EQ(Trace(start, f.trace.end()), kQuitOrder);
            EXPECT_EQ(f.vs.VolumeHandle, platform::INVALID_HANDLE_VALUE);
            EXPECT_EQ(f.window.caption(), "Volume C:\\");
        } else {
            EXPECT_FALSE(f.vs.StopRequested);
            // The trace was never cleared, so empty means that no window was unloaded and the
            // volume was not closed at any point.
            EXPECT_TRUE(f.trace.empty());
        }
    }
}

// The command-line job enters the run procedures directly.
TEST(RunControl, RunEnteredDirectlyStartsNothingWhileAQuitIsPending) {
    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        RunFixture f("FAT32");
        addFragmentedFiles(f);
        // Sets the pending quit by hand and calls the run without its menu item. With the quit
        // pending, c stays where it is and the program still ends.
        f.wb.quitAfterPass = pending;
        runs::defrag(f.wb);
        EXPECT_EQ(f.moved("C:\\c"), !pending);
        EXPECT_EQ(f.vs.StopRequested, pending);
        EXPECT_EQ(f.tk.endRequested(), pending);
        EXPECT_EQ(f.window.loaded(), !pending);
    }
}

TEST(RunControl, CloseWhileIdleUnloadsEveryWindowInOrder) {
    for (const bool fromMenu : {true, false}) {
        SCOPED_TRACE(fromMenu);
        RunFixture f("FAT32");
        if (fromMenu) {
            f.window.exitmnu.click();
        } else {
            // The same close box that is refused during a pass succeeds when idle, without a
            // message box.
            EXPECT_TRUE(f.tk.Unload(f.window, platform::vbFormControlMenu));
        }
        EXPECT_EQ(f.trace, kQuitOrder);
        EXPECT_TRUE(f.tk.boxes().empty());
        EXPECT_TRUE(f.vs.StopRequested);
        EXPECT_EQ(f.vs.VolumeHandle, platform::INVALID_HANDLE_VALUE);
        EXPECT_TRUE(f.tk.endRequested());
        for (platform::Form* form : f.wb.unloadOnQuit) EXPECT_FALSE(form->loaded()) << form->name();
    }
}

TEST(RunControl, DriveAfterARunReturnsToTheJobWindow) {
    RunFixture f("FAT32");
    addFragmentedFiles(f);
    f.vs.DebugEnabled = true;
    f.window.cmdDefrag.click();
    EXPECT_EQ(f.debugShown, 1);
    // Puts text in the log and, below, hides and offsets the windows, so that clearing, showing
    // and placing each leave a visible difference.
    engine::AppendDebugLine(f.log, "line\r\n");
    f.window.setLeft(2000);
    f.window.setTop(9000);
    f.tk.Hide(f.job);
    f.clearTrace();

    f.window.Quitter.click();
    EXPECT_EQ(f.log.text(), "");
    EXPECT_TRUE(f.job.visible());
    EXPECT_EQ(f.job.left(), 2000);
    // The job window sits directly on top of the working window: with its height of 3000 its top
    // is 9000 - 3000 = 6000.
    EXPECT_EQ(f.job.top(), 9000 - f.job.height());
    EXPECT_EQ(f.window.caption(), "Tidewell");
    // The volume close is the only entry: going back to the drive choice unloads no window.
    EXPECT_EQ(f.trace, Trace{"close volume"});
    EXPECT_EQ(f.vs.VolumeHandle, platform::INVALID_HANDLE_VALUE);
    analysis::defrag& w = f.window;
    for (platform::MenuItem* m : {&w.Quitter, &w.exitmnu, &w.minmnu}) EXPECT_TRUE(m->enabled()) << m->name();
    for (platform::MenuItem* m :
         {&w.cmdanalysemore, &w.cmdDefrag, &w.SmartOptimize, &w.cmdCompact, &w.Arretdefrag})
        EXPECT_FALSE(m->enabled()) << m->name();
    EXPECT_FALSE(w.Picdepartvolume.enabled());
    EXPECT_FALSE(w.tmrTemperatures.enabled());
    EXPECT_EQ(w.LblIco[2]->foreColor(), platform::kLampOn);
}

TEST(RunControl, MinimisingGoesToTheTrayAtIdlePriority) {
    struct Case {
        const char* how;
        int trays;
    };
    // Maximising is the counter-case: a change of window state that must touch neither the tray
    // nor the priority.
    for (const Case c : {Case{.how = "menu", .trays = 1}, Case{.how = "minimised", .trays = 1},
                         Case{.how = "maximised", .trays = 0}}) {
        SCOPED_TRACE(c.how);
        RunFixture f("FAT32");
        const std::string how = c.how;
        if (how == "menu") f.window.minmnu.click();
        if (how == "minimised") f.window.setWindowState(platform::vbMinimized);
        if (how == "maximised") f.window.setWindowState(platform::vbMaximized);
        EXPECT_EQ(f.job.trayMinimized, c.trays);
        EXPECT_EQ(f.priorities, c.trays ? std::vector<std::uint32_t>{platform::IDLE_PRIORITY_CLASS}
                                        : std::vector<std::uint32_t>{});
    }
}

TEST(RunControl, ScanCountersYieldOnlyForWaitingInput) {
    for (const bool input : {false, true}) {
        RunFixture f("FAT32");
        f.vs.DirectoryCount = 12;
        f.vs.FileCount = 345;
        f.tk.inputWaiting = input;
        // Set-up may already have yielded, so only the difference across the tick counts.
        const auto before = f.tk.yields();
        f.window.UpdateTimer.setEnabled(true);
        f.window.UpdateTimer.tick();
        EXPECT_EQ(f.window.etfich.caption(), "directories: 12 / files: 345");
        // The counters are written either way; only the yield depends on waiting input.
        EXPECT_EQ(f.tk.yields() - before, input ? 1 : 0);
    }
}

}  // namespace
}  // namespace tw::testing
