// Crash consistency: a device under the volume drops every write after the k-th, as a power cut
// would, for every k of each move. Afterwards every file and stream must read back unchanged
// (through this reader and, for the moved item, through ntfscat), no cluster may be claimed twice
// or lie free under a file, and ntfsfix must find nothing beyond what a cut may leave.
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;
using platform::emulated::Extent;
using platform::emulated::NodeId;

struct CrashCase {
    const char* name;
    std::string path;
    std::int64_t start;  // negative counts from the end
    std::int64_t count;  // 0: to the end
};

const CrashCase kCrashCases[] = {
    {"whole file", kSmall, 0, 0},
    {"a piece", "/Deep/L1/L2/deep.txt", 1, 2},
    {"a directory index", kIndexed, 0, 0},
    {"a file with an attribute list", kFragmented, 0, 0},
    {"$MFT", "$MFT", 4, 0},
};

std::int64_t freeRunNearEnd(const ntfs::NtfsVolume& v, std::int64_t count) {
    std::int64_t run = 0;
    for (std::int64_t lcn = v.totalClusters() - 1; lcn >= 0; --lcn) {
        run = v.clusterInUse(lcn) ? 0 : run + 1;
        if (run == count) return lcn;
    }
    return -1;
}

NodeId nodeOf(const ntfs::NtfsVolume& v, const std::string& path) {
    return path == "$MFT" ? *v.lookup(v.root(), "$MFT") : *v.find(path);
}

// Runs the case's move over a device that keeps `kept` writes (-1: all) and closes the volume;
// gives the bytes that reached the device and the number of writes offered.
std::vector<std::uint8_t> runCase(const CrashCase& c, long kept, long* offered,
                                  fat::FaultInjectingDevice::Mode mode = fat::FaultInjectingDevice::Mode::Drop) {
    auto memory = std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes);
    auto* bytes = memory.get();
    auto device = std::make_unique<fat::FaultInjectingDevice>(std::move(memory), kept, mode);
    auto* fault = device.get();
    auto v = openNtfsBytes(std::move(device), false);
    EXPECT_TRUE(v);
    if (!v) return {};
    const NodeId node = nodeOf(*v, c.path);
    const auto extents = *v->extents(node, "");
    const std::int64_t n = extents.back().nextVcn;
    const std::int64_t start = c.start < 0 ? n + c.start : c.start;
    const std::int64_t count = c.count == 0 ? n - start : c.count;
    const DWORD result = v->moveClusters(node, "", start, count, freeRunNearEnd(*v, count));
    if (mode == fat::FaultInjectingDevice::Mode::Drop) {
        // Lost writes cannot be seen; only after moving $MFT, when the volume is read afresh, does
        // what reached the disk show (its records apart from their mirror), and the move says so.
        if (c.path == "$MFT" && result == ERROR_WRITE_FAULT) {
            EXPECT_FALSE(v->writable());
        } else {
            EXPECT_EQ(result, ERROR_SUCCESS);
        }
    } else if (fault->crashed()) {
        EXPECT_NE(result, ERROR_SUCCESS);
        EXPECT_FALSE(v->writable());
        const long before = fault->writesOffered();
        EXPECT_FALSE(v->close());
        EXPECT_EQ(fault->writesOffered(), before) << "the close wrote after a failed write";
    }
    v->close();
    *offered = fault->writesOffered();
    return bytes->bytes();
}

// The first four records of $MFT have a copy in $MFTMirr, written right after them: a cut
// between the two leaves the copies apart, which the library refuses to mount and ntfsfix puts
// right from $MFT. True when ntfsfix finds nothing, or only that, and has repaired it.
bool cleanOrMirrorRepaired(const std::string& image, std::string* report) {
    if (ntfsfixClean(image, report)) return true;
    if (report->find("does not match $MFT") == std::string::npos &&
        report->find("MFTMirr") == std::string::npos)
        return false;
    const CommandResult fix = runCommand({"ntfsfix", image});
    *report += "\n--- repair ---\n" + fix.output;
    return fix.status == 0 && ntfsfixClean(image, report);
}

TEST(NtfsCrash, EveryCrashPointOfEveryMoveLosesNothing) {
    TempDir dir;
    const std::string image = dir.file("crashed.img");
    const NtfsPristine& p = ntfsPristine();
    long points = 0;
    for (const CrashCase& c : kCrashCases) {
        SCOPED_TRACE(c.name);
        long writes = 0;
        runCase(c, -1, &writes);
        ASSERT_GT(writes, 4);
        for (long k = 0; k <= writes; ++k) {
            SCOPED_TRACE("writes kept: " + std::to_string(k) + " of " + std::to_string(writes));
            long offered = 0;
            const auto bytes = runCase(c, k, &offered);
            ++points;
            writeBytesTo(image, bytes);
            std::string report;
            ASSERT_TRUE(cleanOrMirrorRepaired(image, &report)) << report;
            auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true);
            ASSERT_TRUE(v);
            // Crossed or free-lying runs would show as damage; clusters marked in use that no
            // file owns are what a cut may leave.
            ASSERT_EQ(v->damage(), "");
            for (const auto& [path, content] : p.content) {
                const auto colon = path.find(':');
                const auto node = v->find(path.substr(0, colon));
                ASSERT_TRUE(node) << path;
                const auto got = v->readStream(*node, colon == std::string::npos ? "" : path.substr(colon + 1));
                ASSERT_TRUE(got && *got == content) << path << " changed";
            }
            if (c.path != "$MFT" && c.path != kIndexed) {
                const CommandResult cat = ntfsCat(image, c.path);
                ASSERT_EQ(cat.status, 0) << cat.output;
                ASSERT_TRUE(cat.output == p.content.at(c.path))
                    << "ntfscat reads it changed: " << cat.output.substr(0, 300);
            }
        }
    }
    std::printf("[ crash    ] NTFS: %zu cases, %ld crash points\n", std::size(kCrashCases), points);
}

TEST(NtfsCrash, AFailedWriteStopsTheMoveAndLeavesTheVolumeMarkedDirty) {
    const CrashCase& c = kCrashCases[3];  // several records: every kind of write takes part
    TempDir dir;
    const std::string image = dir.file("failed.img");
    long writes = 0;
    runCase(c, -1, &writes);
    for (long k = 2; k < writes; ++k) {
        SCOPED_TRACE("write failing: " + std::to_string(k + 1) + " of " + std::to_string(writes));
        long offered = 0;
        const auto bytes = runCase(c, k, &offered, fat::FaultInjectingDevice::Mode::Fail);
        writeBytesTo(image, bytes);
        std::string report;
        ASSERT_TRUE(cleanOrMirrorRepaired(image, &report)) << report;
        auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->dirty()) << "the flag went out first and nothing may clear it";
        ASSERT_EQ(v->damage(), "");
        const auto got = v->readContent(*v->find(c.path));
        ASSERT_TRUE(got && *got == ntfsPristine().content.at(c.path));
    }
}

}  // namespace
}  // namespace tw::testing
