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

// A directory whose chain is broken cannot be listed: the analysis says how many folders it could
// not read instead of passing off the rest as the whole volume.
TEST_P(FatAnalysis, AFolderThatCannotBeReadIsCountedAndSaid) {
    TempDir dir;
    const std::string image = dir.file("volume.img");
    makeStandardFixture(image, GetParam());
    const FixtureLayout layout;
    const std::uint32_t first = showFat(image, layout.nested).at(0);
    // The directory's first FAT entry freed in every copy: its chain leads nowhere.
    std::vector<std::uint8_t> bytes = readBytesOf(image);
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | bytes[at + static_cast<std::size_t>(i)];
        return v;
    };
    const std::uint32_t bytesPerSector = le(11, 2), reserved = le(14, 2), fats = bytes[16];
    const std::uint32_t fatSectors = le(22, 2) != 0 ? le(22, 2) : le(36, 4);
    for (std::uint32_t copy = 0; copy < fats; ++copy) {
        const std::size_t fat = (reserved + copy * fatSectors) * std::size_t{bytesPerSector};
        if (GetParam() == FatType::Fat12) {
            // Two entries share three bytes: an even one the low 12 bits, an odd one the high.
            const std::size_t at = fat + first * 3 / 2;
            bytes[at] = first % 2 == 0 ? 0 : bytes[at] & 0x0F;
            bytes[at + 1] = first % 2 == 0 ? bytes[at + 1] & 0xF0 : 0;
            continue;
        }
        const std::size_t width = GetParam() == FatType::Fat32 ? 4 : 2;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(fat + first * width), width, 0);
    }
    writeBytesTo(image, bytes);

    AnalysisBench b;
    std::string error;
    auto volume = platform::fat::openFatVolume(image, &error, {.readOnly = true, .device = nullptr});
    ASSERT_TRUE(volume) << error;
    b.drive.api.mount('E', std::move(volume));
    b.vs.DriveRoot = "E:\\";
    b.vs.FileSystemName = "FAT";
    b.vs.DebugEnabled = true;
    b.window.cmdanalysemore.click();

    EXPECT_EQ(b.vs.UnreadItemCount, 1);
    ASSERT_EQ(b.tk.boxes().size(), 1u);
    EXPECT_EQ(b.tk.boxes()[0].prompt,
              "1 folder on E:\\ could not be read: the analysis leaves out what it holds.");
    const std::string& log = b.log.text();
    EXPECT_NE(log.find("DIR:can't read: E:\\Sub dir\\Deeper level\\, last dll_err:The file or directory is "
                       "corrupted and unreadable.\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("unreadable    : 1\r\n" + std::string(46, '*')), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Fat, FatAnalysis, ::testing::Values(FatType::Fat12, FatType::Fat16, FatType::Fat32),
                         [](const auto& info) { return std::string(fatTypeName(info.param)); });

}  // namespace
}  // namespace tw::testing
