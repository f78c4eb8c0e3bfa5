// A Defrag run on its own result moves nothing: on a FAT32 image made by mkfs.fat and mtools
// whose free space is single clusters but for one small room, the first Defrag moves a file of
// hundreds of pieces into fewer, and the second finds no move that would make them fewer still.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"
#include "runs/defrag_run.h"
#include "tests/runs/run_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;

constexpr int kHoles = 400;

std::size_t piecesOf(const std::vector<std::uint32_t>& chain) {
    std::size_t pieces = chain.empty() ? 0 : 1;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (chain[i] != chain[i - 1] + 1) ++pieces;
    return pieces;
}

std::int64_t freeClusters(const std::string& image) {
    const CommandResult info = runCommand({"minfo", "-i", image});
    EXPECT_EQ(info.status, 0) << info.output;
    const auto at = info.output.find("free clusters=");
    if (at == std::string::npos) return 0;
    return std::stoll(info.output.substr(at + 14));
}

// 512-byte clusters: kHoles single free clusters between kept ones, a room of 40 clusters, and
// BIG.DAT of 300 clusters, which went into the last free clusters after a filler and then into
// the single holes.
void makeImage(const std::string& image) {
    makeFatImage(image, FatType::Fat32);
    // mtools goes on after the last cluster it allocated, so the room and the filler come after
    // the holes, and the large file takes the filler's last free clusters, then the holes.
    makeSingleClusterHoles(image, kHoles);
    putFile(image, "ROOM.BIN", patternContent(40 * 512, 3));
    putFile(image, "FILLER.BIN",
            std::string(static_cast<std::size_t>(freeClusters(image) - kHoles - 10) * 512, 'z'));
    putFile(image, "BIG.DAT", patternContent(300 * 512, 4));
    deleteFile(image, "ROOM.BIN");
}

struct PassResult {
    std::int64_t clustersMoved = 0;
    std::string log;
};

PassResult runDefrag(const std::string& image) {
    std::string error;
    auto device = platform::fat::FileBlockDevice::open(image, false, &error);
    EXPECT_TRUE(device) << error;
    auto volume = platform::fat::FatVolume::open(std::move(device), false, &error);
    EXPECT_TRUE(volume) << error;
    if (!volume) return {};
    RunFixture f(std::move(volume));
    f.vs.DebugEnabled = true;
    f.window.find("cmdDefrag")->click();
    EXPECT_EQ(f.api.clustersMoved, f.engine.moved.clusters);
    return {f.api.clustersMoved, f.log.text()};
}

TEST(SecondDefrag, MovesNothingOnFat) {
    TempDir dir;
    const std::string image = dir.file("vol.img");
    makeImage(image);
    const auto before = readTree(image);
    const std::size_t piecesAtStart = piecesOf(showFat(image, "BIG.DAT"));
    ASSERT_GT(piecesAtStart, 250u) << "the fixture's file is in hundreds of pieces";

    const PassResult first = runDefrag(image);
    EXPECT_GT(first.clustersMoved, 0);
    const std::size_t piecesAfterFirst = piecesOf(showFat(image, "BIG.DAT"));
    EXPECT_LT(piecesAfterFirst, piecesAtStart);

    const PassResult second = runDefrag(image);
    EXPECT_EQ(second.clustersMoved, 0) << second.log;
    EXPECT_NE(second.log.find("DFR:can't move: C:\\BIG.DAT, prolly no gap\r\n"), std::string::npos)
        << second.log;
    EXPECT_EQ(piecesOf(showFat(image, "BIG.DAT")), piecesAfterFirst);

    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << report;
    EXPECT_EQ(readTree(image), before);
}

}  // namespace
}  // namespace tw::testing
