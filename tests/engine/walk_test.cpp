// The directory walk and the scan on a memory volume with NTFS semantics.
#include "engine/walk.h"

#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::OpenRefusal;
using Strings = std::vector<std::string>;

// A volume with one item for each rule of the walk; the volume lists a directory sorted by name. EndReserved
// 10000, OptimizeArea 60000, MFT zone 2000..8000.
struct WalkFixture : EngineFixture {
    // Runs are {first cluster, length}. The expectations in the tests follow from these start
    // numbers, so changing one can move an item to another list or out of all of them.
    WalkFixture() {
        auto& v = *volume;
        v.addDirectory("lowdir", {{500, 1}});
        v.addFile("lowdir\\inner.txt", {{520, 2}, {530, 2}});
        // Only the file is added; its parent directory comes into being with it, which is why
        // find() can be dereferenced next. A walk that entered the hidden directory would count h.
        v.addFile(".hidden\\h", {{550, 1}});
        v.setAttributes(*v.find(".hidden"),
                        platform::FILE_ATTRIBUTE_DIRECTORY | platform::FILE_ATTRIBUTE_HIDDEN);
        v.addFile("j\\t", {{570, 1}});
        // If the walk followed j, the file t inside it would show up as an eighth file.
        v.setReparsePoint(*v.find("j"));
        v.addDirectory("empty");
        v.addDirectory("WINDOWS");
        v.addDirectory("WINDOWS\\Prefetch", {{600, 1}});
        v.addFile("WINDOWS\\Prefetch\\p.pf", {{70000, 4}});
        // A start of -1 marks a hole with no place on the disk, so the first real cluster decides:
        // 5000 is below EndReserved and also inside the MFT zone.
        v.addFile("hole5000", {{-1, 10}, {5000, 5}});
        v.addFile("far", {{70100, 3}});
        const auto s = v.addFile("s", {{80000, 2}});
        v.addStream(s, "x", {{700, 1}});
        // Stream y begins with a hole too, but its first real cluster, 90000, is outside both
        // areas, so unlike x at 700 it is not moved out.
        v.addStream(s, "y", {{-1, 2}, {90000, 1}});
        // At 81000 this file would qualify for OptimizeFiles as far and s do. Since it cannot be
        // opened, it only raises FileCount and LockedFileCount.
        v.setRefusal(v.addFile("locked", {{81000, 1}}), OpenRefusal::SharingViolation);
        v.addFile("nil", {});
        v.setMftZone(2000, 8000);
        // The engine's own copy of the zone given to the volume above; keep the two equal when
        // changing either.
        vs.MftZoneStart = 2000;
        vs.MftZoneEnd = 8000;
        vs.EndReserved = 10000;
        vs.OptimizeArea = 60000;
        vs.PrefetchDir = "C:\\WINDOWS\\Prefetch";
    }
};

TEST(Walk, ClassifyModeSortsEveryItemByItsStart) {
    WalkFixture f;
    f.vs.ClassifyFiles = true;
    Strings list;
    engine::WalkDirectory(f.e, "C:\\", list, true);
    // An empty string stands at each end. Both paths have two runs, where a hole counts as one.
    // Stream y has two runs as well, but streams are not collected here.
    EXPECT_EQ(list, (Strings{"", "C:\\hole5000", "C:\\lowdir\\inner.txt", ""}));
    EXPECT_EQ(f.vs.ScanCounters[2], 2);
    // The seven are far, hole5000, locked, nil, s, inner.txt and p.pf: a file counts even if it
    // has no clusters or cannot be opened.
    EXPECT_EQ(f.vs.FileCount, 7) << "streams, hidden and junction contents are not files";
    EXPECT_EQ(f.vs.DirectoryCount, 4);
    EXPECT_EQ(f.vs.LockedFileCount, 1);
    // lowdir at 500 and Prefetch at 600 both lie below 10000; empty and WINDOWS have no clusters
    // to move. The two empty strings at the end are not part of the count.
    EXPECT_EQ(f.vs.DirsToMove, (Strings{"C:\\lowdir", "C:\\WINDOWS\\Prefetch", "", ""}));
    EXPECT_EQ(f.vs.DirsToMoveCount, 2);
    // hole5000 is listed twice, once for each area it lies in, as duplicates are not removed.
    // Prefetch is absent although lowdir, which also starts low, is here and in DirsToMove.
    EXPECT_EQ(f.vs.MoveOutFiles, (Strings{"C:\\hole5000", "C:\\hole5000", "C:\\lowdir",
                                          "C:\\lowdir\\inner.txt", "C:\\s:x", "", ""}));
    EXPECT_EQ(f.vs.MoveOutFilesCount, 5);
    // far at 70100 and s at 80000 start beyond 60000. So does p.pf at 70000, yet it is in neither
    // this list nor PrefetchFiles.
    EXPECT_EQ(f.vs.OptimizeFiles, (Strings{"C:\\far", "C:\\s", "", ""}));
    EXPECT_EQ(f.vs.OptimizeFilesCount, 2);
    EXPECT_EQ(f.vs.PrefetchFiles, (Strings{"", ""}));
    EXPECT_EQ(f.vs.PrefetchFilesCount, 0);
    EXPECT_TRUE(f.vs.ClassesReady);
    EXPECT_EQ(f.leaked(), 0u);

    // A second top-level walk without preparation starts the lists and counts again from 0;
    // the walk's counters go on adding up.
    engine::WalkDirectory(f.e, "C:\\", list, true);
    EXPECT_EQ(f.vs.MoveOutFilesCount, 5);
    EXPECT_EQ(f.vs.MoveOutFiles.size(), 7u);
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(f.vs.FileCount, 14);
}

TEST(Walk, OutsideClassifyModeOnlyCountsAndCollects) {
    WalkFixture f;
    // Marker entries that a classifying walk would overwrite. The count is reset to 0 even in this
    // mode, so afterwards it no longer matches the list.
    f.vs.DirsToMove = {"kept", "", ""};
    f.vs.DirsToMoveCount = 1;
    f.vs.StreamPaths = {"untouched"};
    Strings list;
    engine::WalkDirectory(f.e, "C:\\", list, true);
    EXPECT_EQ(list, (Strings{"", "C:\\hole5000", "C:\\lowdir\\inner.txt", ""}));
    EXPECT_EQ(f.vs.DirsToMove, (Strings{"kept", "", ""}));
    EXPECT_EQ(f.vs.DirsToMoveCount, 0);
    EXPECT_EQ(f.vs.StreamPaths, (Strings{"untouched"}));
    EXPECT_FALSE(f.vs.ClassesReady);
    // One retrieval query per item met (the locked one's query fails on the invalid handle).
    EXPECT_EQ(f.api.retrievalQueries, 11);
}

TEST(Walk, StopRules) {
    struct Case {
        const char* name;
        bool stopBefore;
        int stopAtYield;       // 0: none
        bool stopInFirstFile;  // set while the first file's layout is read
        Strings optimizeBefore;
        Strings list;  // after the walk: the fragmented list
        Strings optimize;
        Strings others;  // DirsToMove, MoveOutFiles and PrefetchFiles
    };
    const Case cases[] = {
        {.name = "stopped before the walk: every list emptied",
         .stopBefore = true,
         .stopAtYield = 0,
         .stopInFirstFile = false,
         .optimizeBefore = {"a", "b"},
         .list = {},
         .optimize = {},
         .others = {}},
        // The first yield follows the first directory ("empty"); the recursive call then begins stopped.
        {.name = "stopped inside the walk",
         .stopBefore = false,
         .stopAtYield = 1,
         .stopInFirstFile = false,
         .optimizeBefore = {"a", "b"},
         .list = {},
         .optimize = {},
         .others = {}},
        // The stop is met when the next entry has been fetched: the walk returns with what it found.
        {.name = "stopped between two entries",
         .stopBefore = false,
         .stopAtYield = 0,
         .stopInFirstFile = true,
         .optimizeBefore = {},
         .list = {"", ""},
         .optimize = {"C:\\far", ""},
         .others = {"", ""}},
    };
    for (const Case& c : cases) {
        auto arrange = [&](WalkFixture& f) {
            f.vs.ClassifyFiles = true;
            // Old entries are put in so that an empty list after the walk proves it was cleared.
            f.vs.OptimizeFiles = c.optimizeBefore;
            f.vs.OptimizeFilesCount = static_cast<std::int32_t>(c.optimizeBefore.size());
            f.vs.StopRequested = c.stopBefore;
            if (c.stopAtYield) f.tk.atYield(c.stopAtYield, [&f] { f.vs.StopRequested = true; });
            if (c.stopInFirstFile)
                f.api.afterControl = [&f](platform::DWORD code, platform::BOOL&, void*, platform::DWORD) {
                    // A file is counted before its layout is read, so the count is 1 during the
                    // query for far and still 0 during the earlier one for the directory empty.
                    // The stop does not undo the current item: far still reaches OptimizeFiles.
                    if (code == platform::FSCTL_GET_RETRIEVAL_POINTERS && f.vs.FileCount == 1)
                        f.vs.StopRequested = true;
                };
        };
        {
            WalkFixture f;
            arrange(f);
            Strings list;
            engine::WalkDirectory(f.e, "C:\\", list, true);
            EXPECT_EQ(list, c.list) << c.name;
            EXPECT_EQ(f.vs.OptimizeFiles, c.optimize) << c.name;
            EXPECT_EQ(f.vs.DirsToMove, c.others) << c.name;
            EXPECT_EQ(f.vs.MoveOutFiles, c.others) << c.name;
            EXPECT_EQ(f.vs.PrefetchFiles, c.others) << c.name;
            EXPECT_EQ(f.leaked(), 0u) << c.name << ": every level closes its search";
        }
        // ScanVolume does its own walk, so it needs a fresh fixture with the stop armed again. A
        // stopped scan returns nothing at all, even in the third case, where the walk alone leaves
        // two empty ends.
        WalkFixture f;
        arrange(f);
        EXPECT_TRUE(engine::ScanVolume(f.e, "C:\\", true).empty()) << c.name;
        EXPECT_EQ(f.window.timer, (std::vector<bool>{true, false})) << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
}

TEST(Scan, ReadsTheWholeLayoutOfEveryFragmentedItem) {
    WalkFixture f;
    auto& v = *f.volume;
    v.addFile("big", [] {
        std::vector<platform::emulated::Run> runs;
        // The starts 30000, 30002 up to 32048 leave a gap of one cluster after each run, so no two
        // runs join and 1025 extents remain.
        for (int i = 0; i < 1025; ++i) runs.push_back({30000 + 2 * i, 1});
        return runs;
    }());
    const std::vector<engine::FileLayout> result = engine::ScanVolume(f.e, "C:\\", true);
    ASSERT_EQ(result.size(), 5u);
    EXPECT_EQ(result[0].Path, "");
    EXPECT_FALSE(result[0].Opened);
    EXPECT_EQ(result[4].Path, "");
    EXPECT_EQ(result[4].ExtentCount, 0);
    // Entries come in the volume's order (sorted by name, as NTFS keeps them).
    EXPECT_EQ(result[1].Path, "C:\\big");
    EXPECT_EQ(result[1].ExtentCount, 1025) << "the walk's first batch is not the scan result";
    EXPECT_EQ(result[3].Path, "C:\\lowdir\\inner.txt");
    EXPECT_EQ(result[3].ExtentCount, 2);
    EXPECT_EQ(f.vs.LockedFileCount, 1) << "the full reads count nothing";
    EXPECT_EQ(f.window.min, 0);
    // The range includes the two empty layouts: 3 fragmented files + 2 = 5.
    EXPECT_EQ(f.window.max, 5);
    EXPECT_EQ(f.window.value, 5);
    EXPECT_EQ(f.window.captions, (Strings{""}));
    EXPECT_EQ(f.window.timer, (std::vector<bool>{true, false}));
}

TEST(Scan, AVolumeWithoutFragmentsGivesTwoEmptyLayouts) {
    EngineFixture f;
    f.volume->addFile("a", {{100, 5}});
    f.volume->addFile("b", {});
    f.volume->addDirectory("d");
    const std::vector<engine::FileLayout> result = engine::ScanVolume(f.e, "C:\\", false);
    // Neither a, with a single run, nor b, with none, is fragmented, so only the two ends remain.
    ASSERT_EQ(result.size(), 2u);
    EXPECT_FALSE(result[0].Opened);
    EXPECT_FALSE(result[1].Opened);
    EXPECT_EQ(f.vs.FileCount, 2);
    EXPECT_EQ(f.vs.DirectoryCount, 1);
    EXPECT_EQ(f.window.max, -1) << "no progress argument, no progress bar";
}

TEST(Scan, StopBetweenLayoutsGivesAnEmptyResult) {
    WalkFixture f;
    f.tk.inputWaiting = true;
    bool walked = false;
    f.window.timer.clear();
    // Stop once the walk is over, at the first yield of the layout loop.
    f.api.afterControl = [&](platform::DWORD, platform::BOOL&, void*, platform::DWORD) {
        // The timer goes on and off around the walk, so two recorded switches mean that the walk
        // has ended. The flag keeps later control calls from arming the stop again.
        if (!walked && f.window.timer.size() == 2) {
            walked = true;
            f.tk.afterYields(1, [&] { f.vs.StopRequested = true; });
        }
    };
    EXPECT_TRUE(engine::ScanVolume(f.e, "C:\\", true).empty());
    // Without this check the test would also pass if the result were empty for another reason and
    // the stop had never been armed.
    EXPECT_TRUE(walked);
}

}  // namespace
}  // namespace tw::testing
