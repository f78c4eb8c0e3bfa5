// A Defrag run on its own result moves nothing, on NTFS: the built program in the console on a
// nearly full image whose large file and directory lie in dozens of pieces that no free stretch
// holds whole. The first Defrag moves them in pieces; the second finds no move that would make
// them fewer and moves 0 clusters.
#include <filesystem>
#include <regex>

#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

std::string program() {
    return std::filesystem::absolute("app/tidewell").string();
}

// The clusters the pass figures say were moved; -1 when the line is missing.
long long clustersMoved(const std::string& output) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(R"(pass: [0-9.]+ s, ([0-9]+) clusters of)"))) return -1;
    return std::stoll(m[1]);
}

TEST(NtfsSecondDefrag, MovesNothing) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("full.img");
    std::map<std::string, std::string> content;
    // Nothing free beyond what the filling leaves: no piece-by-piece move of the directory's index
    // makes it fewer pieces.
    makeNearlyFullNtfs(image, 16u << 20, content);
    if (HasFatalFailure()) return;
    const auto defrag = [&] {
        return runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/d"});
    };
    const CommandResult first = defrag();
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_GT(clustersMoved(first.output), 0) << first.output;
    auto afterFirst =
        openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image)), true);
    ASSERT_TRUE(afterFirst);
    const std::size_t gapPieces = afterFirst->extents(*afterFirst->find("/gap.bin"), "")->size();
    afterFirst.reset();

    const CommandResult second = defrag();
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(clustersMoved(second.output), 0) << second.output;

    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    auto after = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image)), true);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->extents(*after->find("/gap.bin"), "")->size(), gapPieces);
    for (const auto& [path, data] : content) {
        const auto got = after->readContent(*after->find(path));
        ASSERT_TRUE(got && *got == data) << path << " changed";
    }
    EXPECT_EQ(after->damage(), "");
}

}  // namespace
}  // namespace tw::testing
