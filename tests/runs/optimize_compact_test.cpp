#include <gtest/gtest.h>

#include <map>

#include "runs/compact_run.h"
#include "runs/optimize_run.h"
#include "tests/runs/run_fixture.h"

namespace tw::testing {
namespace {

// A volume with something for every phase: a file in the front area, a directory and files far
// behind it, a fragmented file and a prefetch-listed file. The walk meets d, d\far, d\far2 first.
void addLayout(RunFixture& f) {
    f.volume->addDirectory("d", {{80000, 1}});
    f.volume->addFile("d\\far", {{90000, 4}});
    f.volume->addFile("d\\far2", {{92000, 4}});
    f.volume->addFile("front", {{500, 4}});
    f.volume->addFile("frag", {{85000, 2}, {86000, 2}});
    f.volume->addFile("pf.exe", {{95000, 3}});
    const auto layout = f.volume->addFile("WINDOWS\\Prefetch\\layout.ini", {{97000, 1}});
    f.volume->setContent(layout, "[OptimalLayoutFile]\r\nC:\\pf.exe\r\n");
}

std::int32_t walked(const std::vector<std::string>& list) {
    return list.empty() ? 0 : static_cast<std::int32_t>(list.size()) - 1;
}

std::vector<std::string> captionsFrom(const RunFixture& f, const std::string& first) {
    auto it = std::find(f.captions.begin(), f.captions.end(), first);
    return {it, f.captions.end()};
}

std::int64_t firstLcn(RunFixture& f, const std::string& path) {
    return f.volume->runsOf(*f.volume->find(path)).front().lcn;
}

void expectIdleAfterClassifyingRun(RunFixture& f) {
    EXPECT_FALSE(f.vs.ClassesReady);
    EXPECT_FALSE(f.vs.VolumePrepared);
    EXPECT_TRUE(f.window.cmdCompact.enabled());
    EXPECT_FALSE(f.window.Arretdefrag.enabled());
    EXPECT_FALSE(f.window.tmrTemperatures.enabled());
    EXPECT_FALSE(f.window.Affiche.enabled());
    EXPECT_EQ(f.window.PB.value(), 0);
    EXPECT_EQ(f.window.etfich.caption(), "");
    EXPECT_EQ(f.window.caption(), "Volume C:\\");
}

TEST(OptimizeRun, PhasesCaptionsRedrawsAndProgress) {
    struct Case {
        const char* fs;
        bool affiche;  // this run does not read the box: ticking it changes nothing
    };
    for (const Case c : {Case{.fs = "FAT32", .affiche = false}, Case{.fs = "NTFS", .affiche = false},
                         Case{.fs = "FAT32", .affiche = true}}) {
        SCOPED_TRACE(std::string(c.fs) + (c.affiche ? " ticked" : ""));
        const bool ntfs = c.fs == std::string("NTFS");
        RunFixture f(c.fs);
        addLayout(f);
        if (c.affiche) f.tickAfficheAt("Preparing volume C:\\");
        f.window.SmartOptimize.click();

        EXPECT_EQ(
            captionsFrom(f, "Preparing volume C:\\"),
            (std::vector<std::string>{"Preparing volume C:\\", "Optimzing volume C:\\",
                                      "Compacting volume C:\\", "Defragging volume C:\\", "Volume C:\\"}));
        // Redrawn at the start, after phase 1, after the MFT step (NTFS), after phases 3 and 4;
        // refreshed once at the end.
        const auto draws = [&](const char* caption) {
            return std::count(f.draws.begin(), f.draws.end(), caption);
        };
        EXPECT_EQ(draws("Preparing volume C:\\"), ntfs ? 3 : 2);
        EXPECT_EQ(draws("Optimzing volume C:\\"), 1);
        EXPECT_EQ(draws("Compacting volume C:\\"), 1);
        EXPECT_EQ(draws("Defragging volume C:\\"), 1);

        const engine::VolumeState& vs = f.vs;
        ASSERT_GE(vs.PrefetchFilesCount, 1);
        ASSERT_GE(vs.DirsToMoveCount, 1);
        const std::int32_t max = walked(vs.DirsToMove) + walked(vs.MoveOutFiles) + walked(vs.OptimizeFiles) +
                                 walked(vs.PrefetchFiles) +
                                 static_cast<std::int32_t>(vs.FragmentedList.size());
        EXPECT_EQ(f.window.PB.max(), max);
        // Every element is visited, the empty ones included: the bar reaches its maximum.
        ASSERT_GE(f.progress.size(), 2u);
        EXPECT_EQ(f.progress[f.progress.size() - 2].second, max);
        EXPECT_EQ(f.progress.back().second, 0);

        const bool mftShown =
            std::any_of(f.files.begin(), f.files.end(), [](const auto& p) { return p.second == "C:\\$MFT"; });
        EXPECT_EQ(mftShown, ntfs);

        EXPECT_LT(firstLcn(f, "d"), vs.EndReserved);       // directories into the front area
        EXPECT_LT(firstLcn(f, "pf.exe"), vs.EndReserved);  // prefetch files too
        EXPECT_EQ(f.volume->runsOf(*f.volume->find("frag")).size(), 1u);
        EXPECT_LT(firstLcn(f, "d\\far"), 90000);  // far files forward
        expectIdleAfterClassifyingRun(f);
    }
}

TEST(OptimizeRun, StopDuringPrefetchPhaseEndsEveryLaterPhaseAtOnce) {
    RunFixture f("NTFS");
    addLayout(f);
    f.stopAtFile("C:\\pf.exe", platform::vbYes);
    f.window.SmartOptimize.click();

    EXPECT_LT(firstLcn(f, "pf.exe"), f.vs.EndReserved);  // the file in hand is finished
    EXPECT_EQ(firstLcn(f, "d"), 80000);
    EXPECT_EQ(firstLcn(f, "d\\far"), 90000);
    EXPECT_EQ(f.volume->runsOf(*f.volume->find("frag")).size(), 2u);
    // Phase 3 sets the caption phase 2 left, then ends before its first element like 4 and 5.
    EXPECT_EQ(captionsFrom(f, "Optimzing volume C:\\"),
              (std::vector<std::string>{"Optimzing volume C:\\", "Volume C:\\", "Compacting volume C:\\",
                                        "Volume C:\\", "Defragging volume C:\\", "Volume C:\\"}));
    // After the stop: the stop handler's refresh and the final one; no redraw after phases 3, 4.
    const auto from = std::find(f.draws.begin(), f.draws.end(), "Optimzing volume C:\\");
    EXPECT_EQ(std::vector<std::string>(from, f.draws.end()),
              (std::vector<std::string>{"Optimzing volume C:\\", "Volume C:\\"}));
    EXPECT_TRUE(f.vs.StopRequested);
    expectIdleAfterClassifyingRun(f);
}

TEST(OptimizeRun, StopBeforeTheMasterFileTableStepStillRunsIt) {
    RunFixture f("NTFS");
    addLayout(f);
    f.stopAtFile("C:\\front", platform::vbYes);
    f.window.SmartOptimize.click();
    ASSERT_TRUE(f.vs.StopRequested);
    const auto stop =
        std::find_if(f.files.begin(), f.files.end(), [](const auto& p) { return p.second == "C:\\front"; });
    const auto mft =
        std::find_if(f.files.begin(), f.files.end(), [](const auto& p) { return p.second == "C:\\$MFT"; });
    EXPECT_LT(stop, mft);
    EXPECT_NE(mft, f.files.end());
    EXPECT_EQ(firstLcn(f, "d"), 80000);
}

TEST(CompactRun, PhasesCaptionsRefreshesAndProgress) {
    for (const bool affiche : {false, true}) {
        SCOPED_TRACE(affiche);
        RunFixture f("NTFS");
        addLayout(f);
        if (affiche) f.tickAfficheAt("Preparing volume C:\\");
        f.window.cmdCompact.click();

        EXPECT_EQ(captionsFrom(f, "Preparing volume C:\\"),
                  (std::vector<std::string>{"Preparing volume C:\\", "Optimzing volume C:\\",
                                            "Compacting volume C:\\", "Volume C:\\"}));
        const engine::VolumeState& vs = f.vs;
        const std::int32_t dirs = walked(vs.DirsToMove);
        const std::int32_t files = walked(vs.OptimizeFiles);
        const auto draws = [&](const char* caption) {
            return std::count(f.draws.begin(), f.draws.end(), caption);
        };
        EXPECT_EQ(draws("Preparing volume C:\\"), 1);
        EXPECT_EQ(draws("Optimzing volume C:\\"), 1 + (affiche ? dirs : 0));
        EXPECT_EQ(draws("Compacting volume C:\\"), 1 + (affiche ? files : 0));

        // The prefetch list is counted but not walked: the bar ends short by its length.
        EXPECT_EQ(f.window.PB.max(), files + dirs + walked(vs.PrefetchFiles) + 1);
        ASSERT_GE(f.progress.size(), 2u);
        EXPECT_EQ(f.progress[f.progress.size() - 2].second, files + dirs);
        EXPECT_FALSE(std::any_of(f.files.begin(), f.files.end(),
                                 [](const auto& p) { return p.second == "C:\\$MFT"; }));

        EXPECT_LT(firstLcn(f, "d"), vs.EndReserved);
        EXPECT_LT(firstLcn(f, "d\\far"), 90000);
        EXPECT_LT(firstLcn(f, "pf.exe"), 95000);
        EXPECT_EQ(f.volume->runsOf(*f.volume->find("frag")).size(), 2u);  // fragmentation is left alone
        expectIdleAfterClassifyingRun(f);
    }
}

TEST(CompactRun, StopDuringADirectoryStillMovesTheFirstFarFile) {
    RunFixture f("FAT32");
    addLayout(f);
    f.stopAtFile("C:\\d", platform::vbYes);
    f.window.cmdCompact.click();

    ASSERT_GE(f.vs.OptimizeFilesCount, 2);
    ASSERT_EQ(f.vs.OptimizeFiles[0], "C:\\d\\far");
    EXPECT_LT(firstLcn(f, "d"), f.vs.EndReserved);
    EXPECT_LT(firstLcn(f, "d\\far"), 90000);
    EXPECT_EQ(firstLcn(f, "d\\far2"), 92000);
    EXPECT_EQ(captionsFrom(f, "Optimzing volume C:\\"),
              (std::vector<std::string>{"Optimzing volume C:\\", "Volume C:\\", "Compacting volume C:\\",
                                        "Volume C:\\"}));
    const auto from = std::find(f.draws.begin(), f.draws.end(), "Preparing volume C:\\");
    EXPECT_EQ(std::vector<std::string>(from, f.draws.end()),
              (std::vector<std::string>{"Preparing volume C:\\", "Optimzing volume C:\\", "Volume C:\\"}));
    expectIdleAfterClassifyingRun(f);
}

// A classifying run leaves neither classes nor a prepared volume behind: every run after it
// analyses the volume again before acting.
TEST(Runs, AfterOptimizeOrCompactEveryRunAnalysesAgain) {
    for (const char* first : {"SmartOptimize", "cmdCompact"}) {
        RunFixture f("FAT32");
        addLayout(f);
        f.window.find(first)->click();
        for (const char* item : {"cmdDefrag", "SmartOptimize", "cmdCompact"}) {
            f.clearTrace();
            f.window.find(item)->click();
            EXPECT_NE(std::find(f.captions.begin(), f.captions.end(), "Enumerating files on volume C:\\"),
                      f.captions.end())
                << first << " then " << item;
        }
    }
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// The yields of one list element, read from the yields done between two steps of the bar within
// one phase (steps after a map drawing are left out). Lists hold only empty elements, so no
// mover yields in between.
TEST(Runs, YieldsPerElement) {
    struct Case {
        const char* item;
        std::map<std::string, std::int64_t> perElement;  // by the caption of the phase
    };
    const Case cases[] = {
        {.item = "cmdDefrag", .perElement = {{"Defragmenting volume C:\\", 2}}},
        {.item = "SmartOptimize",
         .perElement = {{"Preparing volume C:\\", 3},
                        {"Optimzing volume C:\\", 2},  // phase 3 (directories); phase 2 starts after a redraw
                        {"Compacting volume C:\\", 3},
                        {"Defragging volume C:\\", 3}}},
        {.item = "cmdCompact", .perElement = {{"Optimzing volume C:\\", 2}, {"Compacting volume C:\\", 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        RunFixture f("FAT32");
        f.vs.VolumePrepared = true;
        f.vs.ClassesReady = true;
        f.vs.MoveOutFiles.assign(4, "");
        f.vs.PrefetchFiles.assign(2, "");
        f.vs.DirsToMove.assign(4, "");
        f.vs.OptimizeFiles.assign(4, "");
        f.vs.FragmentedList.path.assign(3, "");
        f.vs.FragmentedList.count.assign(3, "");
        f.clearTrace();
        f.window.find(c.item)->click();

        std::map<std::string, int> checked;
        for (std::size_t i = 1; i < f.progress.size(); ++i) {
            const auto& [caption, value] = f.progress[i];
            if (value != f.progress[i - 1].second + 1 || caption != f.progress[i - 1].first) continue;
            const bool drawn = std::any_of(f.drawYields.begin(), f.drawYields.end(), [&](std::int64_t y) {
                return y > f.progressYields[i - 1] && y <= f.progressYields[i];
            });
            if (drawn) continue;
            const auto expected = c.perElement.find(caption);
            ASSERT_NE(expected, c.perElement.end()) << caption;
            EXPECT_EQ(f.progressYields[i] - f.progressYields[i - 1], expected->second)
                << caption << " at " << value;
            ++checked[caption];
        }
        for (const auto& [caption, yields] : c.perElement) EXPECT_GE(checked[caption], 1) << caption;
    }
}

}  // namespace
}  // namespace tw::testing
