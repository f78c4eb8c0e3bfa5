// Crash consistency of the Full pass: the whole pass runs on a small fragmented FAT image whose
// device drops every write after the k-th, as a power cut would, for every k of the pass. After
// fsck.fat -a repairs the image, every file and directory must be there with its content unchanged
// and a second check must find nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"
#include "runs/full_run.h"
#include "tests/runs/run_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;
using platform::fat::FaultInjectingDevice;

// Lost clusters the checker keeps as files at the root: nothing lost, so allowed beside the tree.
bool sameTreeBesidesRecovered(std::map<std::string, std::string> tree, const std::map<std::string, std::string>& expected) {
    static const std::regex recovered(R"(FSCK\d{4}\.REC)");
    for (auto it = tree.begin(); it != tree.end();)
        it = std::regex_match(it->first, recovered) && !expected.count(it->first) ? tree.erase(it) : std::next(it);
    return tree == expected;
}

bool contiguous(const std::vector<std::uint32_t>& chain) {
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (chain[i] != chain[i - 1] + 1) return false;
    return true;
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
    makeStandardFixture(pristine, GetParam());
    const auto tree = readTree(pristine);
    const std::string pieces = FixtureLayout{}.fragmented;
    ASSERT_FALSE(contiguous(showFat(pristine, pieces)));
    copySparse(pristine, image);
    const long writes = runFull(image, -1);
    ASSERT_GT(writes, 0);
    std::string report;
    ASSERT_TRUE(fsckClean(image, &report)) << report;
    ASSERT_EQ(readTree(image), tree);
    ASSERT_TRUE(contiguous(showFat(image, pieces))) << "the uncut pass did its work";

    for (long k = 0; k < writes + kCloseWrites; ++k) {
        SCOPED_TRACE("writes kept: " + std::to_string(k) + " of " + std::to_string(writes));
        copySparse(pristine, image);
        runFull(image, k);
        const int status = fsckRepair(image, &report);
        ASSERT_LE(status, 1) << report;  // 1: errors found and corrected
        ASSERT_TRUE(fsckClean(image, &report)) << report;
        ASSERT_TRUE(sameTreeBesidesRecovered(readTree(image), tree)) << "a file or directory was lost or changed";
    }
    std::printf("[ crash    ] %s: Full pass, %ld crash points\n", fatTypeName(GetParam()), writes);
}

INSTANTIATE_TEST_SUITE_P(Fat, FullCrash, ::testing::Values(FatType::Fat12, FatType::Fat32),
                         [](const ::testing::TestParamInfo<FatType>& info) {
                             return std::string(fatTypeName(info.param));
                         });

}  // namespace
}  // namespace tw::testing
