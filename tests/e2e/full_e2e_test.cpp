// The built program's Full pass on fresh fragmented FAT12, FAT16 and FAT32 images, held against
// the images' own tools: fsck.fat -n passes, every file reads back byte for byte, and the extents
// that mshowfat gives show every file and directory in one piece, the directories first, all of
// them packed into one stretch from the front, so the free space is one run after them. A second
// Full moves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/e2e/fat_tools.h"

namespace tw::testing {
namespace {

struct Extent {
    long first = 0, last = 0;  // clusters, inclusive
};

// The chain of a file or directory as mshowfat prints it: "<3-9> <12>".
std::vector<Extent> chainOf(const std::string& image, const std::string& path) {
    const ToolResult r = runTool({"mshowfat", "-i", image, "::" + path});
    std::vector<Extent> out;
    static const std::regex piece("<([0-9]+)(-([0-9]+))?>");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), piece), end; it != end; ++it) {
        const long a = std::stol((*it)[1]);
        out.push_back({a, (*it)[3].matched ? std::stol((*it)[3]) : a});
    }
    return out;
}

// Every path on the image, directories marked (mdir -/ ends their names with "/").
std::vector<std::pair<std::string, bool>> everyPath(const std::string& image) {
    std::vector<std::pair<std::string, bool>> out;
    const ToolResult r = runTool({"mdir", "-i", image, "-/", "-a", "-b", "::/"});
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("::/", 0) != 0) continue;
        std::string path = line.substr(2);
        const bool directory = path.back() == '/';
        if (directory) path.pop_back();
        out.push_back({path, directory});
    }
    return out;
}

// The used clusters as fsck.fat counts them: "N files, U/T clusters".
long usedClusters(const ToolResult& fsck) {
    std::smatch m;
    static const std::regex counts("([0-9]+)/([0-9]+) clusters");
    return std::regex_search(fsck.output, m, counts) ? std::stol(m[1]) : -1;
}

std::string moveLine(const std::string& output) {
    const auto at = output.find("pass: ");
    return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
}

class FullOnFat : public ::testing::TestWithParam<int> {};

TEST_P(FullOnFat, EveryItemInOnePieceInOrderAndTheFreeSpaceInOneRun) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    const int bits = GetParam();
    FatImage img(bits);
    ASSERT_EQ(img.error(), "");

    const ToolResult run = runTool({tidewellProgram(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/full"});
    ASSERT_EQ(run.status, 0) << run.output;

    const ToolResult fsck = img.check();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    for (const ImageFile& f : img.files()) {
        std::string got;
        ASSERT_TRUE(img.read(f.path, &got)) << f.path << " is gone";
        EXPECT_TRUE(got == f.content) << f.path << " changed";
    }

    long lowest = -1, highest = -1, clusters = 0, lastDirectory = -1, firstFile = -1;
    const auto paths = everyPath(img.image());
    ASSERT_GE(paths.size(), img.files().size());
    for (const auto& [path, directory] : paths) {
        const std::vector<Extent> chain = chainOf(img.image(), path);
        if (chain.empty()) continue;  // an empty file
        EXPECT_EQ(chain.size(), 1u) << path << " in one piece";
        const Extent& e = chain.front();
        clusters += e.last - e.first + 1;
        lowest = lowest < 0 ? e.first : std::min(lowest, e.first);
        highest = std::max(highest, e.last);
        if (directory) lastDirectory = std::max(lastDirectory, e.last);
        if (!directory) firstFile = firstFile < 0 ? e.first : std::min(firstFile, e.first);
    }
    EXPECT_LT(lastDirectory, firstFile) << "the directories come first";
    // Packed: the items fill one stretch without a gap, and nothing else is used but the FAT32 root
    // directory in front of them, so the free space is the one run after them.
    EXPECT_EQ(highest - lowest + 1, clusters) << "no gap between the items";
    const long used = usedClusters(fsck);
    EXPECT_EQ(lowest, 2 + (used - clusters)) << "from the front";
    if (bits != 32) {
        EXPECT_EQ(used, clusters);
    }

    const ToolResult again = runTool({tidewellProgram(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/FULL"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(moveLine(again.output).find(", 0 clusters of 0 items moved"), std::string::npos) << again.output;
}

INSTANTIATE_TEST_SUITE_P(Images, FullOnFat, ::testing::Values(12, 16, 32),
                         [](const ::testing::TestParamInfo<int>& info) { return "FAT" + std::to_string(info.param); });

}  // namespace
}  // namespace tw::testing
