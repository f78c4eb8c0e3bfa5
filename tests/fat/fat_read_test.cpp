// Reading real FAT volumes made by mkfs.fat and mtools: identity, the tree, contents, chains and
// the allocation bitmap, each held against what the independent tools report.
#include <algorithm>
#include <regex>
#include <sstream>

#include "tests/fat/fat_fixture.h"

namespace tw::testing {
namespace {

using platform::DWORD;
using platform::emulated::Extent;
using platform::fat::FatType;

TEST_P(FatTest, IdentityMatchesTheImage) {
    auto v = openImage();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fatType(), type());
    // FAT12 and FAT16 share the name "FAT"; only FAT32 is told apart.
    EXPECT_EQ(v->fileSystemName(), type() == FatType::Fat32 ? "FAT32" : "FAT");
    EXPECT_EQ(v->label(), std::string("TW") + fatTypeName(type()));
    EXPECT_EQ(v->bytesPerSector(), 512u);
    EXPECT_EQ(v->sectorsPerCluster(), type() == FatType::Fat12 ? 2u : 1u);
    EXPECT_EQ(v->driveType(), platform::DRIVE_FIXED);
    EXPECT_FALSE(v->dirty());
    EXPECT_TRUE(v->writable());
    EXPECT_TRUE(v->damage().empty()) << v->damage();
    // Alternate streams and the MFT zone are NTFS notions, so on FAT the stream list must be empty
    // and the zone query must report false.
    EXPECT_TRUE(v->streams(v->root()).empty());
    std::int64_t zoneStart = 0, zoneEnd = 0;
    EXPECT_FALSE(v->ntfsMftZone(&zoneStart, &zoneEnd));

    // fsck.fat: "img: 40 files, 123/16223 clusters" — used and total data clusters.
    std::string report;
    // The report is needed on success too, since the cluster counts below are taken from it.
    ASSERT_TRUE(fsckClean(image, &report)) << report;
    std::smatch m;
    // The first group is the used count, the second the total. For "123/16223 clusters" the volume
    // must report 16223 in total and 16100 free.
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"((\d+)/(\d+) clusters)"))) << report;
    EXPECT_EQ(v->totalClusters(), std::stoll(m[2]));
    EXPECT_EQ(v->totalClusters() - v->freeClusters(), std::stoll(m[1]));

    // The serial as mdir prints it, and the real type texts at bytes 54 and 82.
    const CommandResult dirOut = runCommand({"mdir", "-i", image, "::/"});
    char serial[16];
    // The 32-bit serial is printed as two 16-bit halves, so 0x1234ABCD becomes "1234-ABCD": nine
    // characters and a terminator, which fit the buffer.
    std::snprintf(serial, sizeof serial, "%04X-%04X", v->serialNumber() >> 16, v->serialNumber() & 0xFFFF);
    EXPECT_NE(dirOut.output.find(serial), std::string::npos) << dirOut.output;
    std::uint8_t boot[512];
    ASSERT_TRUE(v->readBytes(0, 512, boot));
    // The type texts are eight bytes padded with spaces and have no terminator, so the length must
    // be given.
    const std::string at54(reinterpret_cast<char*>(boot) + 54, 8),
        at82(reinterpret_cast<char*>(boot) + 82, 8);
    if (type() == FatType::Fat32)
        EXPECT_EQ(at82, "FAT32   ");
    else
        EXPECT_EQ(at54, type() == FatType::Fat12 ? "FAT12   " : "FAT16   ");
    // The read starts 256 bytes before the end and asks for 512. It must fail as a whole rather
    // than return the half that exists.
    EXPECT_FALSE(v->readBytes(v->geometry().volumeBytes() - 256, 512, boot))
        << "a read past the end succeeded";
}

TEST_P(FatTest, TreeAndContentsMatchMtools) {
    auto v = openImage();
    ASSERT_TRUE(v);
    const auto& expected = pristineFixture(type()).tree;
    const auto nodes = walkTree(*v);
    std::vector<std::string> ours, theirs;
    for (const auto& [path, node] : nodes) ours.push_back(path);
    for (const auto& [path, content] : expected) theirs.push_back(path);
    // The vectors are compared position by position, so both trees have to come in the same path
    // order. The mdir names are sorted for the same reason.
    EXPECT_EQ(ours, theirs);
    // mdir's recursive bare listing names the same items ("::/Sub dir/", "::/F1.BIN").
    const CommandResult listing = runCommand({"mdir", "-/", "-b", "-i", image, "::/"});
    ASSERT_EQ(listing.status, 0) << listing.output;
    std::vector<std::string> mdirPaths;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        // Only lines that begin with "::/" name items. "::/Sub dir/" loses the prefix and then the
        // slash that marks a directory, leaving "Sub dir" as walkTree spells it.
        if (line.rfind("::/", 0) != 0) continue;
        line = line.substr(3);
        if (!line.empty() && line.back() == '/') line.pop_back();
        mdirPaths.push_back(line);
    }
    std::sort(mdirPaths.begin(), mdirPaths.end());
    EXPECT_EQ(ours, mdirPaths);
    for (const auto& [path, node] : nodes) {
        const bool isDir = (v->attributes(node) & platform::FILE_ATTRIBUTE_DIRECTORY) != 0;
        // Checked first because at() throws for a path the expected tree lacks.
        ASSERT_TRUE(expected.count(path)) << path;
        if (isDir) {
            EXPECT_EQ(expected.at(path), "<dir>") << path;
            EXPECT_FALSE(v->readContent(node)) << path;
            continue;
        }
        auto content = v->readContent(node);
        ASSERT_TRUE(content) << path;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole content of both
        // files.
        EXPECT_TRUE(*content == expected.at(path)) << path << " differs";
    }
}

TEST_P(FatTest, ListingFollowsWindowsConventions) {
    auto v = openImage();
    ASSERT_TRUE(v);
    const auto rootList = v->list(v->root());
    ASSERT_TRUE(rootList);
    ASSERT_FALSE(rootList->empty());
    for (const auto& e : *rootList) {
        EXPECT_NE(e.name, ".");
        EXPECT_NE(e.name, "..");
        EXPECT_NE(e.name, std::string("TW") + fatTypeName(type())) << "the volume label is listed";
    }
    // On-disk order: mtools reuses the slot of the first deleted file for the next new entry.
    EXPECT_EQ((*rootList)[1].name, "F1.BIN");

    // The nested directory lies directly in "Sub dir", so its ".." entry must lead to the same
    // node that this lookup finds.
    const auto sub = v->find("Sub dir");
    const auto nested = v->find(FixtureLayout{}.nested);
    ASSERT_TRUE(sub && nested);
    const auto list = v->list(*nested);
    ASSERT_TRUE(list && list->size() >= 2);
    // Unlike the root, a subdirectory does list "." and "..", and in the first two places. They
    // must resolve to the nodes of the directory itself and its parent.
    EXPECT_EQ((*list)[0].name, ".");
    EXPECT_EQ((*list)[0].node, *nested);
    EXPECT_EQ((*list)[1].name, "..");
    EXPECT_EQ((*list)[1].node, *sub);
    EXPECT_EQ((*list)[1].attributes, platform::FILE_ATTRIBUTE_DIRECTORY);

    struct Case {
        const char* path;
        const char* name;
        const char* shortName;
        DWORD attributes;
    };
    // Lookup ignores case and accepts either the long or the short name, yet the listing gives the
    // stored spelling. The short name is empty where the name already fits 8.3, as with "F3.BIN".
    const Case cases[] = {
        {.path = "Sub dir", .name = "Sub dir", .shortName = "SUBDIR~1", .attributes = 0x10},
        {.path = "SUB DIR", .name = "Sub dir", .shortName = "SUBDIR~1", .attributes = 0x10},
        {.path = "subdir~1", .name = "Sub dir", .shortName = "SUBDIR~1", .attributes = 0x10},
        {.path = "big long name.DAT",
         .name = "Big long name.dat",
         .shortName = "BIGLON~1.DAT",
         .attributes = 0x20},
        {.path = "f3.bin", .name = "F3.BIN", .shortName = "", .attributes = 0x20},
        // A lower-case 8.3 name is stored with case flags and no long name.
        {.path = "EMPTY.TXT", .name = "empty.txt", .shortName = "", .attributes = 0x20},
    };
    for (const Case& c : cases) {
        const auto node = v->find(c.path);
        ASSERT_TRUE(node) << c.path;
        const auto parentList = v->list(v->root());
        bool seen = false;
        for (const auto& e : *parentList) {
            // The entry is matched by node, not by name, so a wrong name in the listing shows up
            // as a mismatch and not as a missing item.
            if (e.node != *node) continue;
            seen = true;
            EXPECT_EQ(e.name, c.name) << c.path;
            EXPECT_EQ(e.shortName, c.shortName) << c.path;
            EXPECT_EQ(e.attributes, c.attributes) << c.path;
        }
        EXPECT_TRUE(seen) << c.path;
    }
    EXPECT_FALSE(v->find("no such file"));
    EXPECT_FALSE(v->list(*v->find("F3.BIN"))) << "a file listed as a directory";
}

TEST_P(FatTest, ChainsAndExtentsMatchMshowfat) {
    auto v = openImage();
    ASSERT_TRUE(v);
    const auto nodes = walkTree(*v);
    int fragmentedItems = 0;
    for (const auto& [path, node] : nodes) {
        const auto chain = v->chain(node);
        EXPECT_EQ(chain, showFat(image, path)) << path;
        const auto ext = v->extents(node, "");
        ASSERT_TRUE(ext) << path;
        // The runs of the chain, LCN = cluster - 2.
        std::int64_t start = 0;
        // An extent holds its first LCN and the VCN after its last cluster, so its start is the
        // previous extent's end. Extents (next 3, LCN 10) and (next 5, LCN 40) rebuild clusters
        // 12, 13, 14, 42, 43.
        std::vector<std::uint32_t> rebuilt;
        for (const Extent& e : *ext) {
            for (std::int64_t k = start; k < e.nextVcn; ++k)
                rebuilt.push_back(static_cast<std::uint32_t>(e.lcn + 2 + (k - start)));
            start = e.nextVcn;
        }
        EXPECT_EQ(rebuilt, chain) << path;
        if (ext->size() > 1) ++fragmentedItems;
    }
    // These two checks guard the fixture: if nothing were fragmented, the comparison above would
    // pass without having tried a chain of several runs.
    EXPECT_GT(v->extents(*v->find(FixtureLayout{}.fragmented), "")->size(), 1u) << "fixture not fragmented";
    EXPECT_GT(v->extents(*v->find(FixtureLayout{}.spread), "")->size(), 1u) << "directory not spread";
    // An empty file has an extent list with nothing in it, whereas an unknown stream has no list
    // at all.
    EXPECT_TRUE(v->extents(*v->find("empty.txt"), "")->empty());
    EXPECT_FALSE(v->extents(*v->find("empty.txt"), "alt")) << "FAT has no named streams";
    // The FAT32 root is an ordinary cluster chain. On FAT12 and FAT16 it sits in a fixed area
    // outside the data clusters, so it has no extents.
    if (type() == FatType::Fat32)
        EXPECT_EQ(v->chain(v->root()), showFat(image, ""));
    else
        EXPECT_TRUE(v->extents(v->root(), "")->empty());
}

TEST_P(FatTest, BitmapMatchesTheFat) {
    auto v = openImage();
    ASSERT_TRUE(v);
    const std::int64_t total = v->totalClusters();
    // The size is rounded up to whole bytes, plus 8 bytes for the 64 clusters asked for past the
    // end. The 0xAA fill makes bits that readBitmap fails to write stand out.
    std::vector<std::uint8_t> bits((total + 7) / 8 + 8, 0xAA);
    v->readBitmap(0, total + 64, bits.data());
    std::int64_t used = 0;
    for (std::int64_t lcn = 0; lcn < total + 64; ++lcn) {
        // Bits run from the lowest upward: LCN 10 is bit 2 of byte 1.
        const bool set = (bits[lcn / 8] >> (lcn % 8)) & 1;
        if (lcn >= total) {
            EXPECT_FALSE(set) << "cluster past the end reads as used: " << lcn;
            continue;
        }
        EXPECT_EQ(set, v->clusterInUse(lcn)) << lcn;
        used += set;
    }
    EXPECT_EQ(used, total - v->freeClusters());
    // Every chain the tools report is in use.
    for (const auto& [path, node] : walkTree(*v))
        for (std::uint32_t c : showFat(image, path)) EXPECT_TRUE(v->clusterInUse(c - 2)) << path << " " << c;
    // A window that starts inside the volume and a count that ends inside a byte.
    std::uint8_t window[2] = {0xFF, 0xFF};
    // Clusters 8 to 18 land in bits 0 to 10, starting at the buffer's first bit. The last three
    // fall in the second byte, whose other five bits began as ones and must be cleared.
    v->readBitmap(8, 11, window);
    for (int k = 0; k < 11; ++k) EXPECT_EQ((window[k / 8] >> (k % 8)) & 1, v->clusterInUse(8 + k) ? 1 : 0);
    EXPECT_EQ(window[1] >> 3, 0) << "bits past the count are set";
}

// Each test above runs once per FAT type, with type() giving the current one.
INSTANTIATE_TEST_SUITE_P(Fat, FatTest, ::testing::Values(FatType::Fat12, FatType::Fat16, FatType::Fat32),
                         fatParamName);

}  // namespace
}  // namespace tw::testing
