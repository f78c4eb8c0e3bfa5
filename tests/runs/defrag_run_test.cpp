/*
 * Drives the window's defragment, optimise and compact menu items against an in-memory volume and
 * checks what the user sees and where the clusters end up. A click runs the whole pass before it
 * returns, so whatever must happen mid-run (a tick, a stop, a check of the running state) is
 * registered on the fixture first and fires when a given caption or file comes up. The fixture
 * records captions, file names, progress values and map draws; the tests compare those traces,
 * then the volume's runs and the shared run state. Most expectations come from one set of three
 * fragmented files, so changing that set changes many numbers below.
 */
#include "runs/defrag_run.h"

#include "analysis/analysis_pass.h"

#include <gtest/gtest.h>

#include "tests/runs/run_fixture.h"

namespace tw::testing {
namespace {

// Three fragmented files whose extent counts sort them a, b, c; the front of the volume is free.
void addFragmentedFiles(RunFixture& f) {
    // Clusters per file are 2 x 5 = 10, 3 x 3 = 9 and 4 x 2 = 8; the statistics test relies on
    // these totals and on 2 + 3 + 4 = 9 pieces.
    f.volume->addFile("a", {{1000, 5}, {2000, 5}});
    f.volume->addFile("b", {{3000, 3}, {3100, 3}, {3200, 3}});
    f.volume->addFile("d\\c", {{4000, 2}, {4100, 2}, {4200, 2}, {4300, 2}});
}

// Takes a path without the drive, "d\\c" and not "C:\\d\\c" as the traces have it. The path must
// exist, because the result of find is dereferenced unchecked.
std::size_t runsOf(RunFixture& f, const std::string& path) {
    return f.volume->runsOf(*f.volume->find(path)).size();
}

// The state that a pass must leave behind whether it finished, was stopped or met a device
// failure. The map box has to end disabled and unticked even when it was ticked during the run.
void expectIdle(RunFixture& f) {
    analysis::defrag& w = f.window;
    for (platform::MenuItem* m :
         {&w.Quitter, &w.cmdanalysemore, &w.cmdDefrag, &w.SmartOptimize, &w.cmdCompact, &w.exitmnu})
        EXPECT_TRUE(m->enabled()) << m->name();
    EXPECT_FALSE(w.Arretdefrag.enabled());
    EXPECT_TRUE(w.Picdepartvolume.enabled());
    EXPECT_FALSE(w.tmrTemperatures.enabled());
    EXPECT_EQ(w.LblIco[0]->foreColor(), platform::kLampOff);
    EXPECT_EQ(w.LblIco[2]->foreColor(), platform::kLampOn);
    EXPECT_EQ(w.Label6.foreColor(), platform::kLampOff);
    EXPECT_FALSE(w.Affiche.enabled());
    EXPECT_EQ(w.Affiche.value(), platform::vbUnchecked);
    EXPECT_EQ(w.etfich.caption(), "");
    EXPECT_EQ(w.PB.value(), 0);
    EXPECT_EQ(w.caption(), "Volume C:\\");
    // A pass changes the layout, so the preparation it worked from no longer counts and the next
    // run has to prepare again.
    EXPECT_FALSE(f.vs.VolumePrepared);
}

TEST(DefragRun, WalksTheSortedListAndMakesEveryFileContiguous) {
    struct Case {
        const char* fileSystem;
        bool affiche;
    };
    // File system and map box vary independently: the first decides whether the master file table
    // step appears, the second only how often the map is drawn.
    for (const Case c :
         {Case{.fileSystem = "NTFS", .affiche = false}, Case{.fileSystem = "NTFS", .affiche = true},
          Case{.fileSystem = "FAT32", .affiche = false}, Case{.fileSystem = "FAT32", .affiche = true}}) {
        SCOPED_TRACE(std::string(c.fileSystem) + (c.affiche ? " ticked" : " unticked"));
        RunFixture f(c.fileSystem);
        addFragmentedFiles(f);
        // The tick has to be planned for the moment the run's caption appears, since the box is
        // disabled while idle and starts each run unticked.
        if (c.affiche) f.tickAfficheAt("Defragmenting volume C:\\");
        f.window.cmdDefrag.click();

        const std::string running = "Defragmenting volume C:\\";
        // Guards the size() - 2 below, which would wrap round on a shorter list.
        ASSERT_GE(f.captions.size(), 2u);
        EXPECT_EQ(f.captions[f.captions.size() - 2], running);
        EXPECT_EQ(f.captions.back(), "Volume C:\\");
        // The run prepared the volume itself first.
        EXPECT_NE(std::find(f.captions.begin(), f.captions.end(), "Enumerating files on volume C:\\"),
                  f.captions.end());

        std::vector<std::string> expectedFiles = {"C:\\a", "C:\\b", "C:\\d\\c"};
        // The std::string makes this a comparison of text; two const char pointers would be
        // compared by address. NTFS expects five entries: the table, the empty row, then the three
        // files. For FAT32 the empty row is visited too, but no empty entry is expected.
        if (c.fileSystem == std::string("NTFS"))
            expectedFiles.insert(expectedFiles.begin(), {"C:\\$MFT", ""});
        EXPECT_EQ(f.filesDuring(running), expectedFiles);
        // One row more than there are files: the empty row, visited first.
        EXPECT_EQ(f.window.PB.max(), 4);
        EXPECT_EQ(f.progressDuring(running), (std::vector<std::int32_t>{1, 2, 3, 4}));
        // With the box ticked the map follows every row, the empty one included; the end refreshes once.
        EXPECT_EQ(std::count(f.draws.begin(), f.draws.end(), running), c.affiche ? 5 : 1);

        for (const char* p : {"a", "b", "d\\c"}) EXPECT_EQ(runsOf(f, p), 1u) << p;
        EXPECT_FALSE(f.vs.StopRequested);
        expectIdle(f);
        EXPECT_EQ(f.debugShown, 0);
    }
}

// The statistics after a pass are those of the volume as it now is, by the analysis's own rules;
// the lists of the analysis stay as they were.
TEST(DefragRun, StatisticsShowTheVolumeAsItIsOnceThePassHasEnded) {
    for (const char* fileSystem : {"NTFS", "FAT32"}) {
        SCOPED_TRACE(fileSystem);
        RunFixture f(fileSystem);
        addFragmentedFiles(f);
        f.window.cmdDefrag.click();
        ASSERT_TRUE(f.wb.passFiguresFresh);
        // The figures of the analysis are kept beside the new ones: they still say 3 files in 9
        // pieces while the labels below say 0.
        EXPECT_EQ(f.wb.analysedFigures.fragmented, 3);
        EXPECT_EQ(f.wb.analysedFigures.fragments, 2 + 3 + 4);
        EXPECT_EQ(f.window.LblStats[1]->caption(), "files: 3");
        EXPECT_EQ(f.window.LblStats[2]->caption(), "dirs: 1");
        EXPECT_EQ(f.window.LblStats[3]->caption(), analysis::FreeStatsText(f.vs.FreeClusters, f.vs.TotalClusters));
        EXPECT_EQ(f.window.LblStats[4]->caption(), "fragmented: 0");
        EXPECT_EQ(f.window.LblStats[5]->caption(), "fragments: 0");
        EXPECT_EQ(f.window.LblStats[6]->caption(), "max/file: 0");
        EXPECT_EQ(f.wb.madeContiguous, 3);
        EXPECT_EQ(f.engine.moved.items, 3);
        // Each file is counted with its full length, 27 clusters in all, so none was joined by
        // moving only some of its pieces.
        EXPECT_EQ(f.engine.moved.clusters, 10 + 9 + 8);
        // Three files and the empty row remain listed although nothing is fragmented any more.
        EXPECT_EQ(f.vs.FragmentedList.size(), 4u) << "the analysis's list is kept";
    }
}

TEST(DefragRun, StopQuestionAnsweredYesEndsAfterTheFileInHandNoGoesOn) {
    struct Case {
        int answer;
        bool stopped;
    };
    for (const Case c : {Case{.answer = platform::vbYes, .stopped = true},
                         Case{.answer = platform::vbNo, .stopped = false}}) {
        SCOPED_TRACE(c.answer);
        RunFixture f("FAT32");
        addFragmentedFiles(f);
        // Must be set before the click; the question then comes up while b is the file in hand.
        f.stopAtFile("C:\\b", c.answer);
        f.window.cmdDefrag.click();

        ASSERT_EQ(f.tk.boxes().size(), 1u);
        EXPECT_EQ(f.tk.boxes()[0].prompt, "Are you sure?");
        EXPECT_EQ(f.tk.boxes()[0].style, platform::vbYesNo + platform::vbQuestion);
        EXPECT_EQ(f.tk.boxes()[0].title, "Paused ...");

        const std::string running = "Defragmenting volume C:\\";
        EXPECT_EQ(f.vs.StopRequested, c.stopped);
        EXPECT_EQ(runsOf(f, "b"), 1u);  // the file in hand is finished either way
        EXPECT_EQ(runsOf(f, "d\\c"), c.stopped ? 4u : 1u);
        EXPECT_EQ(f.moved("C:\\d\\c"), !c.stopped);
        if (c.stopped) {
            // The empty row gives 1 and a gives 2. The 3 for b never shows, although b is
            // finished: the stop puts the bar back to 0 first.
            EXPECT_EQ(f.progressDuring(running), (std::vector<std::int32_t>{1, 2, 0}));
            // Once by the stop handler, once at the end.
            const auto from = std::find(f.draws.begin(), f.draws.end(), running);
            EXPECT_EQ(std::vector<std::string>(from, f.draws.end()),
                      (std::vector<std::string>{running, "Volume C:\\"}));
        } else {
            EXPECT_EQ(f.progressDuring(running), (std::vector<std::int32_t>{1, 2, 3, 4}));
            EXPECT_EQ(std::count(f.draws.begin(), f.draws.end(), running), 1);
        }
        EXPECT_EQ(f.captions.back(), "Volume C:\\");
        expectIdle(f);
    }
}

// A device that fails under a move ends the pass as a stop does, and the window says why: the
// volume and the system's text of the error, in a box of its own.
TEST(DefragRun, ADeviceFailureEndsThePassWithAMessage) {
    RunFixture f("FAT32");
    addFragmentedFiles(f);
    // Move 1 belongs to a and move 2 to b, which is why a ends whole, b keeps its 3 pieces and
    // d\\c is never reached.
    f.volume->failNth(platform::emulated::MemoryVolume::Call::MoveClusters, 2, platform::ERROR_DISK_FULL);
    // The storage under the volume filled up: the volume says it takes no more writes (the model
    // still makes the first move, as the storage took its writes).
    f.volume->setWritable(false);
    f.window.cmdDefrag.click();
    // Made writable again so that the second pass below can do its moves.
    f.volume->setWritable(true);

    ASSERT_EQ(f.tk.boxes().size(), 1u);
    EXPECT_EQ(f.tk.boxes()[0].prompt,
              "The pass on C:\\ stopped because the volume failed: There is not enough space on the disk. "
              "The volume stays marked for a disk check.");
    EXPECT_EQ(f.tk.boxes()[0].style, platform::vbOKOnly + platform::vbCritical);
    EXPECT_EQ(runsOf(f, "a"), 1u);
    EXPECT_EQ(runsOf(f, "b"), 3u) << "the failed move changed nothing";
    EXPECT_EQ(runsOf(f, "d\\c"), 4u) << "no file after the failure was tried";
    // A failure raises the same flag as a stop answered with yes, but without asking: the only box
    // is the error message.
    EXPECT_TRUE(f.vs.StopRequested);
    expectIdle(f);

    // The next pass starts afresh: without a failure it says nothing.
    f.window.cmdDefrag.click();
    // Boxes accumulate over the fixture's life, so a count of 1 means the second pass added none.
    EXPECT_EQ(f.tk.boxes().size(), 1u);
    EXPECT_EQ(f.vs.VolumeFailure, platform::ERROR_SUCCESS);
    EXPECT_EQ(runsOf(f, "d\\c"), 1u);
}

TEST(DefragRun, NothingFragmentedVisitsTheEmptyRowOnly) {
    RunFixture f("FAT32");
    f.volume->addFile("whole", {{500, 8}});
    f.window.cmdDefrag.click();
    const std::string running = "Defragmenting volume C:\\";
    // With no fragmented file the list still holds its empty row, so the bar runs from 0 to 1 and
    // never has a maximum of 0.
    EXPECT_EQ(f.window.PB.max(), 1);
    EXPECT_EQ(f.progressDuring(running), (std::vector<std::int32_t>{1}));
    EXPECT_TRUE(f.api.moved.empty());
    expectIdle(f);
}

// The list is sorted on the text of the extent counts, so "10" comes before "9".
TEST(DefragRun, VisitsTenExtentsBeforeNine) {
    RunFixture f("FAT32");
    std::vector<platform::emulated::Run> nine, ten;
    // Runs of 2 clusters start 100 apart, which leaves gaps between them, so they stay separate
    // and the counts are truly 9 and 10.
    for (std::int64_t i = 0; i < 9; ++i) nine.push_back({1000 + 100 * i, 2});
    for (std::int64_t i = 0; i < 10; ++i) ten.push_back({5000 + 100 * i, 2});
    f.volume->addFile("nine", nine);
    f.volume->addFile("ten", ten);
    f.window.cmdDefrag.click();
    // Compared as text, '1' sorts before '9'; a numeric ascending sort would visit nine first.
    EXPECT_EQ(f.filesDuring("Defragmenting volume C:\\"), (std::vector<std::string>{"C:\\ten", "C:\\nine"}));
    EXPECT_EQ(runsOf(f, "nine"), 1u);
    EXPECT_EQ(runsOf(f, "ten"), 1u);
}

// The master file table step is taken only for a file system named exactly "NTFS".
TEST(Runs, MasterFileTableStepOnlyForExactlyNtfs) {
    struct Case {
        const char* item;
        const char* name;
        bool mft;
    };
    for (const Case c : {Case{.item = "cmdDefrag", .name = "NTFS", .mft = true},
                         Case{.item = "cmdDefrag", .name = "ntfs", .mft = false},
                         Case{.item = "cmdDefrag", .name = "NTFS ", .mft = false},
                         Case{.item = "SmartOptimize", .name = "NTFS", .mft = true},
                         Case{.item = "SmartOptimize", .name = "Ntfs", .mft = false},
                         Case{.item = "cmdCompact", .name = "NTFS", .mft = false}}) {
        SCOPED_TRACE(std::string(c.item) + " " + c.name);
        // The volume is the same NTFS one in each case and only the name in the run state is
        // replaced, so a difference in outcome can come from the name alone. Letter case and a
        // trailing space both count.
        RunFixture f("NTFS");
        addFragmentedFiles(f);
        f.vs.FileSystemName = c.name;
        f.window.find(c.item)->click();
        const bool shown =
            std::any_of(f.files.begin(), f.files.end(), [](const auto& p) { return p.second == "C:\\$MFT"; });
        EXPECT_EQ(shown, c.mft);
        // Compacting does not join pieces: b keeps its 3, while the other two passes make it one
        // run.
        EXPECT_EQ(runsOf(f, "b"), c.item == std::string("cmdCompact") ? 3u : 1u);
    }
}

TEST(DefragRun, PreparedVolumeIsNotPreparedAgainAndTheNextRunPreparesAfresh) {
    RunFixture f("FAT32");
    addFragmentedFiles(f);
    f.window.cmdanalysemore.click();
    ASSERT_TRUE(f.vs.VolumePrepared);
    // Drops the captions of the analysis just made; its own enumeration would otherwise be taken
    // for one by the pass.
    f.clearTrace();
    f.window.cmdDefrag.click();
    EXPECT_EQ(std::find(f.captions.begin(), f.captions.end(), "Enumerating files on volume C:\\"),
              f.captions.end());
    EXPECT_EQ(runsOf(f, "b"), 1u);

    // Added after the first pass, so only a fresh enumeration can find it. Its ending in one run
    // shows that the second pass did not reuse the old list.
    f.volume->addFile("e", {{9000, 2}, {9100, 2}});
    f.clearTrace();
    f.window.cmdDefrag.click();
    EXPECT_NE(std::find(f.captions.begin(), f.captions.end(), "Enumerating files on volume C:\\"),
              f.captions.end());
    EXPECT_EQ(runsOf(f, "e"), 1u);
}

// The volume holds no added files here, so the window's appearing depends on the flag and not on
// work done.
TEST(DefragRun, DebugWindowIsShownAfterTheRunOnlyWhenDebugging) {
    for (const bool debug : {false, true}) {
        RunFixture f("FAT32");
        f.vs.DebugEnabled = debug;
        f.window.cmdDefrag.click();
        EXPECT_EQ(f.debugShown, debug ? 1 : 0);
    }
}

// What the window shows while a run's walk yields.
TEST(Runs, RunningState) {
    for (const char* item : {"cmdDefrag", "SmartOptimize", "cmdCompact"}) {
        SCOPED_TRACE(item);
        RunFixture f("FAT32");
        addFragmentedFiles(f);
        // Given a text beforehand so that the empty caption checked during the run proves it was
        // cleared.
        f.window.Label6.setCaption("C: temp 40 \u00b0C");
        // Without this flag the test would pass unnoticed if the caption never came up and the
        // checks inside never ran.
        bool seen = false;
        // Defragmenting is looked at under its own caption, the other two under the preparing
        // caption that their runs show. The callback runs inside the click, so the locals it
        // captures by reference are still alive.
        f.atCaption(item == std::string("cmdDefrag") ? "Defragmenting volume C:\\" : "Preparing volume C:\\",
                    [&] {
                        seen = true;
                        analysis::defrag& w = f.window;
                        // The same six items that expectIdle wants enabled again afterwards.
                        for (platform::MenuItem* m : {&w.Quitter, &w.cmdanalysemore, &w.cmdDefrag,
                                                      &w.SmartOptimize, &w.cmdCompact, &w.exitmnu})
                            EXPECT_FALSE(m->enabled()) << m->name();
                        EXPECT_TRUE(w.Arretdefrag.enabled());
                        EXPECT_TRUE(w.minmnu.enabled());
                        EXPECT_TRUE(w.Picdepartvolume.enabled());
                        EXPECT_TRUE(w.tmrTemperatures.enabled());
                        EXPECT_EQ(w.LblIco[0]->foreColor(), platform::kLampOn);
                        EXPECT_EQ(w.LblIco[2]->foreColor(), platform::kLampOff);
                        EXPECT_EQ(w.Label6.foreColor(), platform::kLampOn);
                        EXPECT_EQ(w.Label6.caption(), "");
                        EXPECT_TRUE(w.Affiche.enabled());
                        EXPECT_EQ(w.Affiche.value(), platform::vbUnchecked);
                    });
        f.window.find(item)->click();
        EXPECT_TRUE(seen);
    }
}

// Every run started by its menu item returns at once when its preparation is stopped: the window
// is left as the preparation left it and nothing is moved.
TEST(Runs, StopDuringThePreparationTouchesNothing) {
    struct Case {
        const char* item;
        const char* runCaption;
    };
    for (const Case c : {Case{.item = "cmdDefrag", .runCaption = "Defragmenting volume C:\\"},
                         Case{.item = "SmartOptimize", .runCaption = "Preparing volume C:\\"},
                         Case{.item = "cmdCompact", .runCaption = "Preparing volume C:\\"}}) {
        SCOPED_TRACE(c.item);
        RunFixture f("FAT32");
        addFragmentedFiles(f);
        f.volume->addFile("far", {{90000, 4}});
        // The answer is queued before the stop item is clicked, because that click asks its
        // question at once.
        f.atCaption("Enumerating files on volume C:\\", [&f] {
            f.tk.answerNext(platform::vbYes);
            f.window.Arretdefrag.click();
        });
        f.window.find(c.item)->click();
        ASSERT_EQ(f.tk.boxes().size(), 1u);
        EXPECT_TRUE(f.vs.StopRequested);
        // The run's own caption never appears, which shows that it returned before its first step
        // and not merely that it found nothing to move.
        EXPECT_EQ(std::find(f.captions.begin(), f.captions.end(), c.runCaption), f.captions.end());
        EXPECT_TRUE(f.api.moved.empty());
        // A preparation cut short must not count as done, or the next run would work from an
        // incomplete list.
        EXPECT_FALSE(f.vs.VolumePrepared);
        EXPECT_FALSE(f.vs.ClassesReady);
        EXPECT_TRUE(f.window.exitmnu.enabled());
        EXPECT_EQ(runsOf(f, "b"), 3u);
    }
}

}  // namespace
}  // namespace tw::testing
