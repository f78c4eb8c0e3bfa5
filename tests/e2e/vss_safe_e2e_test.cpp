// VSS safe mode on a FAT32 volume of one sector per cluster: no move keeps the shadow-copy
// alignment there, so a Defrag leaves every file where it is, the large files of many extents
// included, whether the debug log is on or off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fat_tools.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

TEST(VssSafeMode, OneSectorPerClusterMovesNothingWithOrWithoutTheLog) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    TempDir dir;
    const std::string original = dir.file("original.img");
    const std::vector<int> extents = {91, 120, 150, 204};
    makeManyExtentFixture(original, extents);
    std::vector<std::vector<std::uint32_t>> chains;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        chains.push_back(showFat(original, "MANY" + std::to_string(i) + ".DAT"));
        ASSERT_EQ(chains.back().size(), static_cast<std::size_t>(extents[i]));
        ASSERT_EQ(chains.back().back() - chains.back().front() + 1, 2u * extents[i] - 1) << "one-cluster pieces";
    }

    std::vector<std::vector<std::uint8_t>> after;
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "with /dbg" : "without /dbg");
        const std::string image = dir.file(debug ? "debug.img" : "quiet.img");
        copySparse(original, image);
        std::vector<std::string> argv = {tidewellProgram(), "--console", "--volume", "C:=" + image,
                                         "/drv",         "C:",        "/d",       "/vssafe"};
        if (debug) argv.push_back("/dbg");
        const ToolResult run = runTool(argv);
        ASSERT_EQ(run.status, 0) << run.output;
        for (std::size_t i = 0; i < extents.size(); ++i)
            EXPECT_EQ(showFat(image, "MANY" + std::to_string(i) + ".DAT"), chains[i]) << "MANY" << i;
        std::string report;
        EXPECT_TRUE(fsckClean(image, &report)) << report;
        after.push_back(readBytesOf(image));
    }
    EXPECT_TRUE(after[0] == after[1]) << "the same volume whatever the log";
    EXPECT_TRUE(after[0] == readBytesOf(original)) << "nothing was moved";
}

}  // namespace
}  // namespace tw::testing
