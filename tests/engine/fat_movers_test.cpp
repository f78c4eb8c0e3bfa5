// The movers on real FAT images made by mkfs.fat and mtools: after each mover the file's chain
// (read back with mshowfat) lies where the mover's rule puts it, fsck.fat -n finds nothing and
// every file reads back unchanged.
#include <gtest/gtest.h>

#include <functional>

#include "engine/layout.h"
#include "engine/movers.h"
#include "platform/fat/open_volume.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;

class FatMovers : public ::testing::TestWithParam<FatType> {
  protected:
    void SetUp() override {
        image = dir.file("volume.img");
        makeStandardFixture(image, GetParam());
        tree = readTree(image);
    }

    // Mounts the image at C:, runs body with an engine on it, and closes the volume again.
    void session(const std::function<void(engine::Engine&, engine::VolumeState&)>& body) {
        platform::emulated::NullHostServices host;
        CountingApi api(host);
        std::string error;
        auto volume = platform::fat::openFatVolume(image, &error);
        ASSERT_TRUE(volume) << error;
        const std::int32_t spc = static_cast<std::int32_t>(volume->sectorsPerCluster());
        api.mount('C', std::move(volume));
        ScriptedToolkit tk;
        engine::VolumeState vs;
        engine::DebugLog log;
        engine::Engine e{api, tk, vs, log, nullptr};
        vs.DriveRoot = "C:\\";
        vs.SectorsPerCluster = spc;
        vs.DebugEnabled = true;
        vs.VolumeHandle = engine::OpenVolume(e, "C:");
        ASSERT_NE(vs.VolumeHandle, platform::INVALID_HANDLE_VALUE);
        body(e, vs);
        EXPECT_EQ(log.text(), "") << "no mover gave up";
        engine::CloseVolume(e, vs.VolumeHandle);
        api.unmountAll();
    }

    // The first free run that passes the rule and holds n clusters, read before the move.
    static std::int64_t firstFit(engine::Engine& e, std::int32_t n,
                                 const std::function<bool(std::int64_t)>& rule) {
        std::int32_t total = 0;
        for (const engine::FreeRun& r : engine::ReadFreeRuns(e, "C:", total))
            if (rule(r.Start) && r.Length >= n) return r.Start;
        return -1;
    }

    // Runs mover on path (a path below the root with '\') with EndReserved at the given cluster
    // (-1: at the file's present first cluster), and checks that the chain is then one piece
    // from the expected run.
    void expectMove(const std::string& path, std::int32_t endReserved,
                    const std::function<void(engine::Engine&, const std::string&)>& mover,
                    const std::function<bool(std::int64_t start, std::int64_t current)>& rule) {
        std::int64_t target = -1;
        std::int32_t clusters = 0;
        session([&](engine::Engine& e, engine::VolumeState& vs) {
            const engine::FileLayout before = engine::ReadFileLayout(e, "C:\\" + path, false, false);
            ASSERT_TRUE(before.Opened) << path;
            clusters = static_cast<std::int32_t>(before.Extents.back().NextVcn);
            const std::int64_t current = before.Extents.front().Lcn;
            vs.EndReserved = endReserved < 0 ? static_cast<std::int32_t>(current) : endReserved;
            target = firstFit(e, clusters, [&](std::int64_t start) { return rule(start, current); });
            ASSERT_GE(target, 0) << path << ": the fixture leaves a run for the mover";
            mover(e, "C:\\" + path);
        });
        std::string slashed = path;
        for (char& c : slashed)
            if (c == '\\') c = '/';
        std::vector<std::uint32_t> expected;
        for (std::int32_t i = 0; i < clusters; ++i)
            expected.push_back(static_cast<std::uint32_t>(target + 2 + i));
        EXPECT_EQ(showFat(image, slashed), expected) << path;
        std::string report;
        EXPECT_TRUE(fsckClean(image, &report)) << report;
        EXPECT_EQ(readTree(image), tree) << "contents unchanged";
    }

    TempDir dir;
    std::string image;
    std::map<std::string, std::string> tree;
};

TEST_P(FatMovers, EachMoverPlacesTheFileByItsRule) {
    const FixtureLayout layout;
    std::vector<std::uint32_t> fragmented = showFat(image, layout.fragmented);
    ASSERT_GT(fragmented.back() - fragmented.front() + 1, fragmented.size())
        << "the fixture file is in pieces";

    // DFR: the first run anywhere that holds the whole file.
    expectMove(layout.fragmented, 0, engine::DefragmentFile, [](std::int64_t, std::int64_t) { return true; });
    // PRF with the whole volume reserved: the lowest run that holds it (the holes just left).
    expectMove("Sub dir\\Deeper level\\A file with a rather long name.bin", 1 << 30, engine::MoveIntoReserve,
               [](std::int64_t start, std::int64_t) { return start < (1 << 30); });
    // MVE: a directory whose clusters lie apart goes behind a reserve that ends where it starts.
    expectMove(layout.spread, -1, engine::MoveBeyondReserve,
               [](std::int64_t start, std::int64_t current) { return start > current; });
    // OPT: the last file written comes forward into a run before it.
    expectMove("between11.bin", 0, engine::MoveTowardFront,
               [](std::int64_t start, std::int64_t current) { return start > 0 && start < current; });
}

INSTANTIATE_TEST_SUITE_P(Types, FatMovers, ::testing::Values(FatType::Fat12, FatType::Fat16, FatType::Fat32),
                         [](const ::testing::TestParamInfo<FatType>& info) {
                             return fatTypeName(info.param);
                         });

}  // namespace
}  // namespace tw::testing
