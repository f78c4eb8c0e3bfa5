// Crash consistency of the Full pass: the whole pass runs on a small fragmented FAT image whose
// device drops every write after the k-th, as a power cut would, for every k of the pass. After
// the next open (which replays the journal) the volume needs no repair, has no lost cluster,
// fsck.fat -n finds nothing and every file and directory reads back unchanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"
#include "platform/fat/open_volume.h"
#include "runs/full_run.h"
#include "tests/runs/run_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;
using platform::fat::FaultInjectingDevice;

bool contiguous(const std::vector<std::uint32_t>& chain) {
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (chain[i] != chain[i - 1] + 1) return false;
    return true;
}

constexpr const char* kPieces = "Pieces of a long name.dat";

// A few files, one of them in pieces, and a directory behind them: a plan of a handful of moves.
void makeSmallImage(const std::string& image, FatType type) {
    makeFatImage(image, type);
    for (int i = 0; i < 6; ++i) putFile(image, "f" + std::to_string(i) + ".bin", patternContent(1500 + 700 * i, 40 + i));
    for (int i = 0; i < 6; i += 2) deleteFile(image, "f" + std::to_string(i) + ".bin");
    if (type == FatType::Fat32) forgetNextFreeHint(image);
    putFile(image, kPieces, patternContent(type == FatType::Fat12 ? 9000 : 4500, 77));
    makeDir(image, "Late dir");
    putFile(image, "Late dir/inner.txt", patternContent(1200, 78));
}

// Writes the clean close makes at most (the clean mark, FSInfo): the sweep cuts those too.
constexpr long kCloseWrites = 8;

// Runs the Full pass on image over a device that keeps `kept` writes (-1: all), then closes the
// volume; the writes the pass offered before the close.
long runFull(const std::string& image, long kept) {
    std::string error;
    auto file = platform::fat::FileBlockDevice::open(image, false, &error);
    EXPECT_TRUE(file) << error;
    if (!file) return 0;
    auto device = std::make_unique<FaultInjectingDevice>(std::move(file), kept, FaultInjectingDevice::Mode::Drop);
    FaultInjectingDevice* fault = device.get();
    auto volume = platform::fat::FatVolume::open(std::move(device), false, &error);
    EXPECT_TRUE(volume) << error;
    if (!volume) return 0;
    long offered = 0;
    {
        RunFixture f(std::move(volume));
        f.window.cmdFull.click();
        EXPECT_TRUE(f.window.exitmnu.enabled());
        offered = fault->writesOffered();
        f.api.unmountAll();  // the clean close, which the crash may cut short as well
    }
    return offered;
}

class FullCrash : public ::testing::TestWithParam<FatType> {};

TEST_P(FullCrash, EveryCrashPointOfTheWholePassLosesNothing) {
    TempDir dir;
    const std::string pristine = dir.file("pristine.img"), image = dir.file("vol.img");
    makeSmallImage(pristine, GetParam());
    const auto tree = readTree(pristine);
    ASSERT_FALSE(contiguous(showFat(pristine, kPieces)));
    copySparse(pristine, image);
    const long writes = runFull(image, -1);
    ASSERT_GT(writes, 0);
    std::string report;
    ASSERT_TRUE(fsckClean(image, &report)) << report;
    ASSERT_EQ(readTree(image), tree);
    ASSERT_TRUE(contiguous(showFat(image, kPieces))) << "the uncut pass did its work";

    for (long k = 0; k < writes + kCloseWrites; ++k) {
        SCOPED_TRACE("writes kept: " + std::to_string(k) + " of " + std::to_string(writes));
        copySparse(pristine, image);
        runFull(image, k);
        // The next open recovers what the cut left (it replays a committed group and frees what
        // an unfinished one took); then the checker finds nothing and every file is as it was.
        {
            std::string error;
            auto v = platform::fat::openFatVolume(image, &error);
            ASSERT_TRUE(v) << error;
            ASSERT_FALSE(v->dirty()) << "still in need of repair after the next open: " << v->damage();
            ASSERT_EQ(v->check().lostClusters, 0u) << "lost clusters after the next open";
            ASSERT_TRUE(v->close());
        }
        ASSERT_TRUE(fsckClean(image, &report)) << report;
        ASSERT_TRUE(readTree(image) == tree) << "a file or directory was lost or changed";
    }
    std::printf("[ crash    ] %s: Full pass, %ld crash points\n", fatTypeName(GetParam()), writes);
}

INSTANTIATE_TEST_SUITE_P(Fat, FullCrash, ::testing::Values(FatType::Fat12, FatType::Fat32),
                         [](const ::testing::TestParamInfo<FatType>& info) {
                             return std::string(fatTypeName(info.param));
                         });

}  // namespace
}  // namespace tw::testing
