// The Full pass on memory volumes: the window and the progress as the other passes keep them,
// the layout it leaves (directories first, the prefetch-listed file next, the rest in the walk's
// order, each in one piece, the free space in one run), and the plan going on around a move the
// volume refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "runs/full_run.h"
#include "tests/runs/run_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::MemoryVolumeOptions;
using platform::emulated::Run;

MemoryVolumeOptions smallVolume(const char* fs) {
    MemoryVolumeOptions o;
    o.fileSystem = fs;
    o.totalClusters = 2000;
    o.withMft = std::string(fs) == "NTFS";
    return o;
}

// A front file that is in use, a directory far behind, fragmented files, a prefetch-listed one.
void addLayout(RunFixture& f) {
    const auto locked = f.volume->addFile("locked", {{0, 3}});
    f.volume->setRefusal(locked, platform::emulated::OpenRefusal::SharingViolation);
    f.volume->addFile("a", {{40, 10}, {1200, 10}});
    f.volume->addDirectory("d", {{1500, 2}});
    f.volume->addFile("d\\b", {{20, 5}, {900, 30}, {60, 5}});
    f.volume->addFile("c", {{3, 12}});
    f.volume->addFile("pf.exe", {{1700, 6}});
    const auto layout = f.volume->addFile("WINDOWS\\Prefetch\\layout.ini", {{1800, 1}});
    f.volume->setContent(layout, "[OptimalLayoutFile]\r\nC:\\pf.exe\r\n");
}

std::vector<Run> runsOf(RunFixture& f, const std::string& path) {
    return f.volume->runsOf(*f.volume->find(path));
}

// Free runs of the volume, with the MFT and its zone [zoneStart, zoneEnd) left out
// as if it were not there: free space on both sides of it is one run.
std::vector<std::pair<std::int64_t, std::int64_t>> freeRuns(RunFixture& f, std::int64_t zoneStart, std::int64_t zoneEnd) {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    bool open = false;
    for (std::int64_t c = 0; c < f.volume->totalClusters(); ++c) {
        if (zoneStart <= c && c < zoneEnd) continue;
        if (f.volume->clusterInUse(c)) {
            open = false;
            continue;
        }
        if (open)
            ++runs.back().second;
        else
            runs.push_back({c, 1});
        open = true;
    }
    return runs;
}

void expectPacked(RunFixture& f, bool ntfs) {
    std::int64_t zoneStart = 0, zoneEnd = 0;
    if (ntfs) {
        // The MFT stands just before its zone.
        f.volume->ntfsMftZone(&zoneStart, &zoneEnd);
        zoneStart = runsOf(f, "$MFT").front().lcn;
    }
    // The order of the layout, each in one piece: the walk meets c before d\b where the directory
    // lists its names sorted (NTFS), after it where it lists them as they were made (FAT).
    const std::vector<const char*> order =
        ntfs ? std::vector<const char*>{"d", "pf.exe", "a", "c", "d\\b", "WINDOWS\\Prefetch\\layout.ini"}
             : std::vector<const char*>{"d", "pf.exe", "a", "d\\b", "c", "WINDOWS\\Prefetch\\layout.ini"};
    std::int64_t last = -1;
    for (const char* path : order) {
        SCOPED_TRACE(path);
        const std::vector<Run> runs = runsOf(f, path);
        if (runs.empty()) continue;  // a directory without clusters of its own
        EXPECT_EQ(runs.size(), 1u);
        EXPECT_GT(runs[0].lcn, last);
        EXPECT_FALSE(zoneStart <= runs[0].lcn && runs[0].lcn < zoneEnd) << "not in the MFT zone";
        last = runs[0].lcn;
    }
    EXPECT_EQ(runsOf(f, "locked").front().lcn, 0) << "the file in use stays";
    EXPECT_EQ(runsOf(f, "d").front().lcn, 3) << "packed from the front, after what cannot move";
    // Nothing left between the items but what the MFT sits on: the free space in one run after them.
    const auto free = freeRuns(f, zoneStart, zoneEnd);
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0].first, 84);
}

TEST(FullRun, PacksEveryItemInOrderAndKeepsTheWindowAsTheOtherPassesDo) {
    for (const char* fs : {"FAT32", "NTFS"}) {
        SCOPED_TRACE(fs);
        RunFixture f(smallVolume(fs));
        addLayout(f);
        const bool ntfs = std::string(fs) == "NTFS";
        bool menusLockedDuringPass = false;
        f.onChange = [&](platform::Control* c) {
            if (c == &f.window.etfich && f.window.etfich.caption() == "C:\\a")
                menusLockedDuringPass = !f.window.cmdFull.enabled() && !f.window.cmdDefrag.enabled() &&
                                        f.window.Arretdefrag.enabled() && f.window.tmrTemperatures.enabled();
        };
        f.window.cmdFull.click();
        EXPECT_TRUE(menusLockedDuringPass);
        expectPacked(f, ntfs);

        // The bar followed the clusters: its maximum is what the plan moves, and it climbed to it.
        std::int32_t most = 0;
        for (const auto& [caption, value] : f.progress) most = std::max(most, value);
        EXPECT_EQ(most, f.api.clustersMoved);
        EXPECT_EQ(f.window.PB.max(), f.api.clustersMoved);
        EXPECT_EQ(f.window.PB.value(), 0);
        EXPECT_TRUE(f.window.cmdFull.enabled());
        EXPECT_FALSE(f.window.Arretdefrag.enabled());
        EXPECT_EQ(f.window.caption(), "Volume C:\\");
        EXPECT_FALSE(f.vs.ClassesReady);
        EXPECT_FALSE(f.vs.VolumePrepared);
        EXPECT_TRUE(f.tk.boxes().empty());
        EXPECT_NE(std::find(f.captions.begin(), f.captions.end(), "Full optimizing volume C:\\"), f.captions.end());

        // A second Full finds everything in place.
        const std::int64_t moved = f.api.clustersMoved;
        f.window.cmdFull.click();
        EXPECT_EQ(f.api.clustersMoved, moved);
        expectPacked(f, ntfs);
    }
}

TEST(FullRun, StopEndsThePassAfterTheMoveInHand) {
    RunFixture f(smallVolume("FAT32"));
    addLayout(f);
    f.stopAtFile("C:\\pf.exe", platform::vbYes);
    f.window.cmdFull.click();
    EXPECT_TRUE(f.vs.StopRequested);
    EXPECT_EQ(f.window.PB.value(), 0);
    EXPECT_EQ(f.window.caption(), "Volume C:\\");
    EXPECT_TRUE(f.window.cmdFull.enabled());
    // The move in hand was made, and was the last: a (whose moves come after it, a wave later)
    // was not moved. (layout.ini, last in the plan, went to its place in the first wave.)
    ASSERT_FALSE(f.api.moved.empty());
    EXPECT_EQ(f.api.moved.back(), "C:\\pf.exe");
    EXPECT_EQ(runsOf(f, "pf.exe").front().lcn, 5);
    EXPECT_FALSE(f.moved("C:\\a"));
    const auto a = runsOf(f, "a");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].lcn, 40);
    EXPECT_EQ(a[1].lcn, 1200);
}

// A move refused once (the file busy for a moment) and a cluster taken by another program while
// the pass runs: the pass reads the volume again and plans the rest around it.
TEST(FullRun, ARefusedMoveMakesThePlanGoOnAroundIt) {
    struct Case {
        const char* name;
        bool refuseFirstMove;
        bool takeACluster;
    };
    for (const Case c : {Case{"refused", true, false}, Case{"taken", false, true}}) {
        SCOPED_TRACE(c.name);
        RunFixture f(smallVolume("FAT32"));
        addLayout(f);
        if (c.refuseFirstMove)
            f.volume->failNth(platform::emulated::FaultCall::MoveClusters, 1, platform::ERROR_ACCESS_DENIED);
        if (c.takeACluster)
            f.atFile("C:\\d", [&] { f.volume->markUsed(30, 1); });
        f.vs.DebugEnabled = true;
        f.window.cmdFull.click();
        EXPECT_NE(f.log.text().find("FUL:can't move: C:\\"), std::string::npos) << "a move was refused";
        for (const char* path : {"a", "d", "d\\b", "c", "pf.exe"}) EXPECT_EQ(runsOf(f, path).size(), 1u) << path;
        EXPECT_EQ(f.window.PB.value(), 0);
        if (c.takeACluster) {
            EXPECT_TRUE(f.volume->clusterInUse(30));
            for (const char* path : {"a", "d", "d\\b", "c", "pf.exe"}) {
                const platform::emulated::Run r = runsOf(f, path).front();
                EXPECT_FALSE(r.lcn <= 30 && 30 < r.lcn + r.length) << path << " over the taken cluster";
            }
        }
    }
}

// A system that moves no directory (Windows on FAT): after the first refusal every directory
// stays where it is, the files are packed around them, and the pass does not meet each refusal in
// turn.
TEST(FullRun, DirectoriesStayWhenTheSystemWillNotMoveOne) {
    RunFixture f(smallVolume("FAT32"));
    addLayout(f);
    f.volume->addDirectory("e", {{1600, 1}});
    f.volume->addDirectory("g", {{1650, 1}});
    int refusals = 0;
    f.api.refuseMove = [&](const std::string& path) -> platform::DWORD {
        if (path != "C:\\d" && path != "C:\\e" && path != "C:\\g") return 0;
        ++refusals;
        return platform::ERROR_ACCESS_DENIED;
    };
    f.window.cmdFull.click();
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(runsOf(f, "d").front().lcn, 1500);
    EXPECT_EQ(runsOf(f, "e").front().lcn, 1600);
    for (const char* path : {"a", "d\\b", "c", "pf.exe"}) {
        EXPECT_EQ(runsOf(f, path).size(), 1u) << path;
        EXPECT_LT(runsOf(f, path).front().lcn, 100) << path << " packed at the front";
    }
    EXPECT_TRUE(f.tk.boxes().empty()) << "the directories are in one piece: nothing to report";
}

// A directory that is only in use when its turn comes says nothing of the others: they still go to
// the front, and it stays where it is.
TEST(FullRun, ADirectoryInUseKeepsOnlyItselfWhereItIs) {
    RunFixture f(smallVolume("FAT32"));
    addLayout(f);
    const auto e = f.volume->addDirectory("e", {{1600, 1}});
    f.volume->addDirectory("g", {{1650, 1}});
    f.atFile("C:\\d", [&] { f.volume->setRefusal(e, platform::emulated::OpenRefusal::SharingViolation); });
    f.window.cmdFull.click();
    EXPECT_EQ(runsOf(f, "e").front().lcn, 1600);
    for (const char* path : {"d", "g"}) EXPECT_LT(runsOf(f, path).front().lcn, 100) << path << " packed at the front";
}

// A volume that cannot be opened again between plans (the card pulled out after a refused move)
// ends the pass as a failing device does, said in the pass's failure box, not as if it were done.
TEST(FullRun, AVolumeThatCannotBeOpenedAgainStopsThePassAsAFailure) {
    RunFixture f(smallVolume("FAT32"));
    addLayout(f);
    bool refused = false;
    f.api.refuseMove = [&](const std::string& path) -> platform::DWORD {
        if (path != "C:\\a" || refused) return 0;
        refused = true;
        return platform::ERROR_ACCESS_DENIED;
    };
    f.api.deviceOpenError = [&]() -> platform::DWORD { return refused ? platform::ERROR_NOT_READY : 0; };
    f.window.cmdFull.click();
    ASSERT_TRUE(refused);
    bool said = false;
    for (const auto& box : f.tk.boxes()) said = said || box.prompt.find("stopped because the volume failed") != std::string::npos;
    EXPECT_TRUE(said) << "the failure is said";
}

TEST(FullRun, TooLittleRoomNamesTheItemsInPiecesAndPacksTheRest) {
    MemoryVolumeOptions o = smallVolume("FAT32");
    o.totalClusters = 100;
    RunFixture f(o);
    // 90 clusters used, 10 free: big (40, in four pieces) cannot get one piece.
    f.volume->addFile("small", {{95, 5}});
    f.volume->addFile("big", {{0, 10}, {20, 10}, {40, 10}, {60, 10}});
    f.volume->addFile("x", {{10, 10}});
    f.volume->addFile("y", {{30, 10}});
    f.volume->addFile("z", {{50, 10}});
    f.volume->addFile("w", {{70, 15}});
    f.window.cmdFull.click();
    ASSERT_EQ(f.tk.boxes().size(), 1u);
    EXPECT_EQ(f.tk.boxes()[0].prompt,
              "These items stay in pieces:\r\nC:\\big: needs 40 contiguous clusters, the largest free run is 10");
    EXPECT_EQ(f.tk.boxes()[0].style, platform::vbOKOnly + platform::vbExclamation);
    EXPECT_EQ(runsOf(f, "small").size(), 1u);
    EXPECT_GT(runsOf(f, "big").size(), 1u);
}

}  // namespace
}  // namespace tw::testing
