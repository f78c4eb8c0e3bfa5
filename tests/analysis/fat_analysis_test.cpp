// The Analyze sequence on real FAT images made by mkfs.fat and mtools: the counts, the fragmented
// list and the statistics agree with the chains that mshowfat reports.
#include <gtest/gtest.h>

#include <map>

#include "analysis/analysis_pass.h"
#include "platform/fat/open_volume.h"
#include "tests/analysis/analysis_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;

// Pieces of a chain: clusters that do not follow the one before start a new extent.
std::int32_t extentsOf(const std::vector<std::uint32_t>& chain) {
    std::int32_t n = chain.empty() ? 0 : 1;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (chain[i] != chain[i - 1] + 1) ++n;
    return n;
}

std::string windowsPath(const std::string& path) {
    std::string p = "C:\\" + path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

class FatAnalysis : public ::testing::TestWithParam<FatType> {};

TEST_P(FatAnalysis, AnalyzeAgreesWithTheChains) {
    TempDir dir;
    const std::string image = dir.file("volume.img");
    makeStandardFixture(image, GetParam());
    const auto tree = readTree(image);

    // Expected figures, from the tools.
    std::int32_t files = 0;
    std::map<std::string, std::string> fragmented;  // path -> count text
    std::int32_t fragments = 0, largest = 0;
    for (const auto& [path, content] : tree) {
        if (content != "<dir>") ++files;
        const std::int32_t n = extentsOf(showFat(image, path));
        if (n > 1) {
            fragmented[windowsPath(path)] = " " + std::to_string(n);
            fragments += n;
            largest = std::max(largest, n);
        }
    }
    ASSERT_FALSE(fragmented.empty()) << "the fixture has fragmented files";

    AnalysisBench b;
    std::string error;
    auto volume = platform::fat::openFatVolume(image, &error, {.readOnly = true, .device = nullptr});
    ASSERT_TRUE(volume) << error;
    b.drive.api.mount('E', std::move(volume));
    b.vs.DriveRoot = "E:\\";
    b.vs.FileSystemName = "FAT";
    b.vs.MftZoneStart = 1;
    b.vs.MftZoneEnd = 0;
    std::map<std::string, std::string> want;
    for (const auto& [path, count] : fragmented) want["E" + path.substr(1)] = count;

    b.window.cmdanalysemore.click();
    EXPECT_TRUE(b.tk.boxes().empty());
    EXPECT_EQ(b.vs.FileCount, files);
    std::map<std::string, std::string> listed;
    for (std::size_t i = 0; i < b.vs.FragmentedList.size(); ++i)
        if (!b.vs.FragmentedList.path[i].empty())
            listed[b.vs.FragmentedList.path[i]] = b.vs.FragmentedList.count[i];
    EXPECT_EQ(listed, want);
    EXPECT_TRUE(std::is_sorted(b.vs.FragmentedList.count.begin(), b.vs.FragmentedList.count.end()));
    EXPECT_EQ(b.window.LblStats[1]->caption(), "files: " + std::to_string(files));
    EXPECT_EQ(b.window.LblStats[4]->caption(), "fragmented: " + std::to_string(want.size()));
    EXPECT_EQ(b.window.LblStats[5]->caption(), "fragments: " + std::to_string(fragments));
    EXPECT_EQ(b.window.LblStats[6]->caption(), "max/file: " + std::to_string(largest));
    EXPECT_EQ(b.window.caption(), "Volume E:\\");
    const auto& columns = b.window.Picdepartvolume.columns();
    EXPECT_EQ(std::count(columns.begin(), columns.end(), analysis::kMapMft), 0);
    EXPECT_GT(std::count(columns.begin(), columns.end(), analysis::kMapDefrag), 0);
    b.drive.api.unmountAll();
    EXPECT_TRUE(fsckClean(image));
}

INSTANTIATE_TEST_SUITE_P(Fat, FatAnalysis, ::testing::Values(FatType::Fat12, FatType::Fat16, FatType::Fat32),
                         [](const auto& info) { return std::string(fatTypeName(info.param)); });

}  // namespace
}  // namespace tw::testing
