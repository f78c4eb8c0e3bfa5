// The passes on real FAT images made by mkfs.fat and mtools, judged by the same tools: chains read
// back with mshowfat, contents with mcopy, consistency with fsck.fat -n.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"
#include "runs/compact_run.h"
#include "runs/defrag_run.h"
#include "runs/optimize_run.h"
#include "tests/runs/run_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;

bool contiguous(const std::vector<std::uint32_t>& chain) {
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (chain[i] != chain[i - 1] + 1) return false;
    return true;
}

// The standard fixture, then a directory, a file in it and a prefetch-listed file made behind two
// fillers, which are deleted again: the far items lie behind a free stretch that begins after a
// small fence file past the front area (the only kind of gap that files are moved forward into).
void makeImage(const std::string& image, FatType type) {
    makeStandardFixture(image, type);
    const std::size_t volumeBytes = type == FatType::Fat32 ? 34u << 20 : 8u << 20;
    putFile(image, "filler1.bin", std::string(volumeBytes / 100 * 72, 'x'));
    putFile(image, "fence.bin", patternContent(2000, 899));
    putFile(image, "filler2.bin", std::string(volumeBytes / 100 * 6, 'y'));
    makeDir(image, "Far dir");
    putFile(image, "Far dir/inside.bin", patternContent(5000, 900));
    putFile(image, "late.exe", patternContent(3000, 901));
    makeDir(image, "WINDOWS");
    makeDir(image, "WINDOWS/Prefetch");
    putFile(image, "WINDOWS/Prefetch/layout.ini", "[OptimalLayoutFile]\r\nC:\\late.exe\r\n");
    deleteFile(image, "filler1.bin");
    deleteFile(image, "filler2.bin");
}

std::uint32_t firstLcn(const std::string& image, const std::string& path) {
    return showFat(image, path).front() - 2;
}

// Runs one pass through its menu item on the image mounted at C:, then closes the volume; gives
// EndReserved as the pass left it.
std::int32_t runPass(const std::string& image, const char* item) {
    std::string error;
    auto device = platform::fat::FileBlockDevice::open(image, false, &error);
    EXPECT_TRUE(device) << error;
    auto volume = platform::fat::FatVolume::open(std::move(device), false, &error);
    EXPECT_TRUE(volume) << error;
    if (!volume) return 0;
    RunFixture f(std::move(volume));
    f.window.find(item)->click();
    EXPECT_TRUE(f.window.exitmnu.enabled());
    return f.vs.EndReserved;
}

class FatRuns : public ::testing::TestWithParam<FatType> {};

TEST_P(FatRuns, EveryPassKeepsTheVolumeSoundAndDoesItsWork) {
    struct Case {
        const char* item;
        bool contiguousAfter = false;     // Defrag, Optimize: no item left in pieces (free space is ample)
        bool directoriesInFront = false;  // Optimize, Compact: directories before EndReserved
        bool prefetchInFront = false;     // Optimize: the prefetch-listed file too
        bool farFilesForward = false;     // Optimize, Compact
    };
    for (const Case c : {Case{.item = "cmdDefrag", .contiguousAfter = true},
                         Case{.item = "SmartOptimize",
                         .contiguousAfter = true,
                         .directoriesInFront = true,
                         .prefetchInFront = true,
                         .farFilesForward = true},
                         Case{.item = "cmdCompact", .directoriesInFront = true, .farFilesForward = true}}) {
        SCOPED_TRACE(c.item);
        TempDir dir;
        const std::string image = dir.file("vol.img");
        makeImage(image, GetParam());
        const auto before = readTree(image);
        ASSERT_FALSE(contiguous(showFat(image, FixtureLayout{}.fragmented)));
        const std::uint32_t farDir = firstLcn(image, "Far dir");
        const std::uint32_t late = firstLcn(image, "late.exe");
        const std::uint32_t inside = firstLcn(image, "Far dir/inside.bin");

        const auto endReserved = static_cast<std::uint32_t>(runPass(image, c.item));

        std::string report;
        EXPECT_TRUE(fsckClean(image, &report)) << report;
        EXPECT_EQ(readTree(image), before);
        // The far items really started behind the front area.
        EXPECT_GT(farDir, endReserved);
        EXPECT_GT(late, endReserved);
        EXPECT_GT(firstLcn(image, "fence.bin"), endReserved);
        for (const auto& [path, content] : before) {
            const auto chain = showFat(image, path);
            if (chain.empty()) continue;
            if (c.contiguousAfter) {
                EXPECT_TRUE(contiguous(chain)) << path;
            }
            if (c.directoriesInFront && content == "<dir>") {
                EXPECT_LT(chain.front() - 2, endReserved) << path;
            }
        }
        if (c.prefetchInFront) {
            EXPECT_LT(firstLcn(image, "late.exe"), endReserved);
        }
        if (c.farFilesForward) {
            EXPECT_LT(firstLcn(image, "Far dir/inside.bin"), inside);
        }
        if (!c.directoriesInFront) {
            EXPECT_EQ(firstLcn(image, "Far dir"), farDir);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, FatRuns, ::testing::Values(FatType::Fat16, FatType::Fat32),
                         [](const auto& info) { return std::string(fatTypeName(info.param)); });

}  // namespace
}  // namespace tw::testing
