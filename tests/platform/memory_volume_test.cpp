/*
 * Exercises a disk volume emulated in memory: building a tree of files on clusters, reading the
 * cluster bitmap, moving parts of files and injecting failures. The tests lean on one shared rule,
 * that the runs of the files, the bitmap and the free count describe the same clusters, so several
 * of them compare these after a step. Each test builds its own volumes, and the table-driven ones
 * build a fresh volume for each row, so nothing carries over. Volumes from testing::plainVolume
 * start with every cluster free, while a default one already holds a $MFT.
 */
#include "platform/memory/memory_volume.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tests/support/memory_fixture.h"

namespace tw::platform::emulated {
namespace {

// Keeps the order in which list() gives the entries, because the callers compare order as well as
// content. dir must be a directory that list() accepts, since the result is used unchecked.
std::vector<std::string> names(const MemoryVolume& v, NodeId dir) {
    std::vector<std::string> out;
    const auto entries = v.list(dir);
    for (const DirEntry& e : entries.value()) out.push_back(e.name);
    return out;
}

TEST(MemoryVolumeBuilder, RejectsAllocationsThatOverlapOrLeaveTheVolume) {
    // build makes one bad request on a volume where file a holds clusters 100 to 104, clusters 500
    // to 509 are marked used and directory d exists.
    struct Case {
        const char* what;
        std::function<void(MemoryVolume&)> build;
    };
    const Case cases[] = {
        {.what = "overlaps a file",
         .build =
             [](MemoryVolume& v) {
                 // Clusters 104 and 105: only the first collides, with the last cluster of a, so a
                 // single shared cluster is enough for a refusal.
                 v.addFile("b", {{104, 2}});
             }},
        {.what = "overlaps clusters marked used",
         .build =
             [](MemoryVolume& v) {
                 v.addFile("b", {{500, 1}});
             }},
        {.what = "overlaps itself",
         .build =
             [](MemoryVolume& v) {
                 // Both runs are free on the volume, but 200..203 and 202..205 share 202 and 203.
                 // The check therefore has to compare the runs of one request with each other, not
                 // just with the bitmap.
                 v.addFile("b", {{200, 4}, {202, 4}});
             }},
        {.what = "past the end",
         .build =
             [](MemoryVolume& v) {
                 // Clusters 998 to 1000, while the last one on a volume of 1000 is 999.
                 v.addFile("b", {{998, 3}});
             }},
        {.what = "stream overlaps",
         .build =
             [](MemoryVolume& v) {
                 v.addStream(*v.find("a"), "s", {{100, 1}});
             }},
        {.what = "file over a directory",
         .build =
             [](MemoryVolume& v) {
                 v.addFile("d", {{700, 3}});
             }},
        {.what = "a name with a colon", .build = [](MemoryVolume& v) { v.addFile("x:y", {}); }},
        {.what = "an empty component", .build = [](MemoryVolume& v) { v.addFile("d\\\\x", {}); }},
    };
    for (const Case& c : cases) {
        MemoryVolume v(testing::plainVolume(1000));
        v.addFile("a", {{100, 5}});
        v.addDirectory("d");
        v.markUsed(500, 10);
        // Taken after the setup, so the comparison below sees only what the rejected request did.
        // In the self-overlapping case it would show a first run left marked after the second was
        // refused.
        const std::int64_t freeBefore = v.freeClusters();
        EXPECT_THROW(c.build(v), std::invalid_argument) << c.what;
        EXPECT_EQ(v.freeClusters(), freeBefore) << c.what << ": a rejected allocation leaves no trace";
        EXPECT_FALSE(v.find("b").has_value()) << c.what;
    }
}

TEST(MemoryVolumeBuilder, KeepsTheTreeAsTheFileSystemWould) {
    MemoryVolume ntfs(testing::plainVolume(1000));
    MemoryVolume fat(testing::plainVolume(1000, "FAT32"));
    for (MemoryVolume* v : {&ntfs, &fat}) {
        // The parent directories are created on the way. b.pf comes before A.pf so that creation
        // order and name order differ.
        v->addFile("Windows\\Prefetch\\b.pf", {{10, 1}});
        v->addFile("Windows\\Prefetch\\A.pf", {{11, 1}});
        // find() takes a whole path and lookup() a single name within a directory; both ignore
        // case and must reach the same node.
        EXPECT_EQ(v->find("windows\\PREFETCH"), v->lookup(*v->find("Windows"), "prefetch"));
    }
    const NodeId ntfsDir = *ntfs.find("Windows\\Prefetch");
    const NodeId fatDir = *fat.find("Windows\\Prefetch");
    // NTFS keeps its index sorted by name; FAT keeps the order of creation. Both list the dot
    // entries in every directory but the root.
    EXPECT_EQ(names(ntfs, ntfsDir), (std::vector<std::string>{".", "..", "A.pf", "b.pf"}));
    EXPECT_EQ(names(fat, fatDir), (std::vector<std::string>{".", "..", "b.pf", "A.pf"}));
    EXPECT_EQ(names(ntfs, ntfs.root()), (std::vector<std::string>{"Windows"}));
    const auto dots = *ntfs.list(ntfsDir);
    // The dot entries carry real nodes: "." is the directory itself and ".." its parent.
    EXPECT_EQ(dots[0].node, ntfsDir);
    EXPECT_EQ(dots[1].node, *ntfs.find("Windows"));
    // FAT has no named streams, so the call is refused even with an empty run list that would take
    // no clusters.
    EXPECT_THROW(fat.addStream(*fat.find("Windows\\Prefetch\\A.pf"), "s", {}), std::invalid_argument);
}

TEST(MemoryVolumeBuilder, NtfsHasAnUnlistedMftAndAZone) {
    MemoryVolume ntfs;  // 100000 clusters
    // The metafile can be reached by name although a listing of the root leaves it out.
    const auto mft = ntfs.lookup(ntfs.root(), "$MFT");
    ASSERT_TRUE(mft.has_value());
    EXPECT_EQ(names(ntfs, ntfs.root()), std::vector<std::string>{}) << "metafiles are not listed";
    const auto runs = ntfs.runsOf(*mft);
    // An ASSERT, because runs[0] is read below.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(ntfs.clusterInUse(runs[0].lcn));
    std::int64_t start = 0, end = 0;
    ASSERT_TRUE(ntfs.ntfsMftZone(&start, &end));
    // The zone starts at the cluster directly after the table's only run.
    EXPECT_EQ(start, runs[0].lcn + runs[0].length);
    EXPECT_GT(end, start);

    MemoryVolumeOptions fatOptions;
    fatOptions.fileSystem = "FAT";
    MemoryVolume fat(fatOptions);
    EXPECT_FALSE(fat.lookup(fat.root(), "$MFT").has_value());
    EXPECT_FALSE(fat.ntfsMftZone(&start, &end));
    // An empty FAT volume has no metafile occupying clusters, so all of them are free.
    EXPECT_EQ(fat.freeClusters(), fat.totalClusters());
}

TEST(MemoryVolumeBitmap, ReadsWholeBytesAndZerosPastTheEnd) {
    MemoryVolume v(testing::plainVolume(21));
    v.addFile("a", {{1, 7}});  // clusters 1..7: first byte 0xFE
    v.markUsed(16, 5);         // the last five clusters
    // A filler that differs from every expected byte, so a byte left unwritten can be told from
    // one written as zero.
    std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    // 21 clusters need three bytes. The lowest bit stands for the lowest cluster: 1..7 set bits 1
    // to 7 of the first byte, and 16..20 set bits 0 to 4 of the third, giving 0x1F.
    v.readBitmap(0, 21, out);
    EXPECT_EQ(out[0], 0xFE);
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x1F) << "bits past the volume read as zero";
    EXPECT_EQ(out[3], 0xAA) << "nothing is written past the bytes asked for";
    // Bit 0 of the output belongs to the first cluster asked for, so cluster 16 now lands in
    // out[0].
    v.readBitmap(16, 5, out);
    EXPECT_EQ(out[0], 0x1F);
    // Seven clusters of the file and five marked ones make twelve in use.
    EXPECT_EQ(v.freeClusters(), 21 - 12);
}

TEST(MemoryVolumeBitmap, MarkingRangesAgreesWithClusterByCluster) {
    // Ranges that start and end inside words, span several words and overlap each other.
    const std::int64_t total = 1000;
    MemoryVolume v(testing::plainVolume(total));
    std::vector<bool> expected(total, false);
    // A fixed seed gives the same 200 ranges on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 200; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
        seed = seed * 1103515245u + 12345u;
        const std::int64_t lcn = (seed >> 8) % total;
        // Lengths run from 0 to 149 and are cut at the end of the volume: from cluster 990 at most
        // 10 remain. The low bits of such a generator repeat quickly, hence the shifts.
        const std::int64_t count = std::min<std::int64_t>((seed >> 20) % 150, total - lcn);
        v.markUsed(lcn, count);
        for (std::int64_t k = lcn; k < lcn + count; ++k) expected[k] = true;
    }
    std::int64_t used = 0;
    for (std::int64_t c = 0; c < total; ++c) {
        // Stops at the first cluster that differs instead of reporting up to 1000 of them.
        ASSERT_EQ(v.clusterInUse(c), expected[c]) << c;
        // Counted from the reference and not by adding up the range lengths, since overlapping
        // ranges mark a cluster more than once but use it once.
        used += expected[c];
    }
    EXPECT_EQ(v.freeClusters(), total - used);
}

// One request to move count clusters, starting at position vcn within the file, to volume cluster
// target. An lcn of -1 in a run is a hole: it takes up positions in the file but no clusters on
// the volume.
struct MoveCase {
    const char* what;
    std::vector<Run> file;
    std::int64_t vcn, count, target;
    DWORD error;
    std::vector<Run> after;  // the file's runs afterwards
};

TEST(MemoryVolumeMove, MovesOnlyOntoFreeClustersInsideTheVolume) {
    // In the split case positions 3 and 4 are clusters 103 and 104, which leaves 100..102 before
    // them and 105..109 behind. In the hole case the 13 positions cover only 10 real clusters, so
    // the last extent lands at 605, not 608. Of the refused targets, 495..504 meets the used block
    // at 500, 96..105 meets the file's own 100..104, and 997..1001 leaves the volume. The last row
    // asks for positions 3 to 7 of a file that has five.
    const MoveCase cases[] = {
        {.what = "whole file to free clusters",
         .file = {{100, 5}, {300, 5}},
         .vcn = 0,
         .count = 10,
         .target = 600,
         .error = ERROR_SUCCESS,
         .after = {{600, 10}}},
        {.what = "second extent next to the first merges",
         .file = {{100, 5}, {300, 5}},
         .vcn = 5,
         .count = 5,
         .target = 105,
         .error = ERROR_SUCCESS,
         .after = {{100, 10}}},
        {.what = "middle of an extent splits it",
         .file = {{100, 10}},
         .vcn = 3,
         .count = 2,
         .target = 700,
         .error = ERROR_SUCCESS,
         .after = {{100, 3}, {700, 2}, {105, 5}}},
        {.what = "holes keep their place",
         .file = {{100, 5}, {-1, 3}, {300, 5}},
         .vcn = 0,
         .count = 13,
         .target = 600,
         .error = ERROR_SUCCESS,
         .after = {{600, 5}, {-1, 3}, {605, 5}}},
        {.what = "target in use",
         .file = {{100, 5}, {300, 5}},
         .vcn = 0,
         .count = 10,
         .target = 495,
         .error = ERROR_ACCESS_DENIED,
         .after = {{100, 5}, {300, 5}}},
        {.what = "target overlaps the file itself",
         .file = {{100, 5}, {300, 5}},
         .vcn = 0,
         .count = 10,
         .target = 96,
         .error = ERROR_ACCESS_DENIED,
         .after = {{100, 5}, {300, 5}}},
        {.what = "target past the volume",
         .file = {{100, 5}},
         .vcn = 0,
         .count = 5,
         .target = 997,
         .error = ERROR_INVALID_PARAMETER,
         .after = {{100, 5}}},
        {.what = "range past the file",
         .file = {{100, 5}},
         .vcn = 3,
         .count = 5,
         .target = 600,
         .error = ERROR_INVALID_PARAMETER,
         .after = {{100, 5}}},
    };
    for (const MoveCase& c : cases) {
        MemoryVolume v(testing::plainVolume(1000));
        // The block that the "target in use" row runs into.
        v.markUsed(500, 10);
        const NodeId f = v.addFile("f", c.file);
        const std::int64_t freeBefore = v.freeClusters();
        EXPECT_EQ(v.moveClusters(f, "", c.vcn, c.count, c.target), c.error) << c.what;
        const auto runs = v.runsOf(f);
        // Must hold before the loop, which indexes c.after with the positions of runs.
        ASSERT_EQ(runs.size(), c.after.size()) << c.what;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].lcn, c.after[i].lcn) << c.what << " run " << i;
            EXPECT_EQ(runs[i].length, c.after[i].length) << c.what << " run " << i;
        }
        EXPECT_EQ(v.freeClusters(), freeBefore) << c.what << ": a move neither gains nor loses clusters";
        // The bitmap agrees with the runs: every cluster of the file is in use.
        for (const emulated::Run& r : runs)
            for (std::int64_t k = 0; r.lcn >= 0 && k < r.length; ++k)
                EXPECT_TRUE(v.clusterInUse(r.lcn + k)) << c.what;
        // After a successful move an old cluster stays in use only if the new runs still cover it.
        // In the merging case 100..104 remain owned while 300..304 must be free again. Holes are
        // skipped on both sides, since they own nothing.
        if (c.error == ERROR_SUCCESS)
            for (const emulated::Run& r : c.file)
                for (std::int64_t k = 0; r.lcn >= 0 && k < r.length; ++k) {
                    const std::int64_t lcn = r.lcn + k;
                    bool stillOwned = false;
                    for (const emulated::Run& a : runs)
                        stillOwned |= a.lcn >= 0 && lcn >= a.lcn && lcn < a.lcn + a.length;
                    EXPECT_EQ(v.clusterInUse(lcn), stillOwned) << c.what << ": old cluster " << lcn;
                }
    }
}

TEST(MemoryVolumeMove, LockedItemsAndNamedStreams) {
    MemoryVolume v(testing::plainVolume(1000));
    const NodeId f = v.addFile("f", {{100, 5}});
    v.addStream(f, "extra", {{200, 2}});
    // Stream names ignore case, and the positions count within the stream: 0 is its own first
    // cluster, 200.
    EXPECT_EQ(v.moveClusters(f, "EXTRA", 0, 2, 300), ERROR_SUCCESS);
    EXPECT_EQ(v.runsOf(f, "extra")[0].lcn, 300);
    EXPECT_EQ(v.runsOf(f)[0].lcn, 100) << "the main stream stays";
    // A stream that does not exist is reported as a bad parameter.
    EXPECT_EQ(v.moveClusters(f, "missing", 0, 1, 400), ERROR_INVALID_PARAMETER);
    // The refusal set on the item also makes its moves fail, and the runs stay where they were.
    v.setRefusal(f, OpenRefusal::SharingViolation);
    EXPECT_EQ(v.moveClusters(f, "", 0, 5, 400), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(v.runsOf(f)[0].lcn, 100);
}

TEST(MemoryVolumeFaults, TheNthCallFailsAndTheOthersDoNot) {
    MemoryVolume v(testing::plainVolume(1000));
    const NodeId f = v.addFile("f", {{100, 1}});
    // The second move is to fail. It fails once only: the same move to 300 succeeds when repeated
    // below.
    v.failNth(MemoryVolume::Call::MoveClusters, 2, ERROR_WRITE_FAULT);
    EXPECT_EQ(v.moveClusters(f, "", 0, 1, 200), ERROR_SUCCESS);
    EXPECT_EQ(v.moveClusters(f, "", 0, 1, 300), ERROR_WRITE_FAULT);
    EXPECT_EQ(v.runsOf(f)[0].lcn, 200) << "the failed move changed nothing";
    EXPECT_EQ(v.moveClusters(f, "", 0, 1, 300), ERROR_SUCCESS);

    // A count of 1 fails the very next call. extents() returns no value then instead of an error
    // code.
    v.failNth(MemoryVolume::Call::Extents, 1, ERROR_CRC);
    EXPECT_FALSE(v.extents(f, "").has_value());
    EXPECT_TRUE(v.extents(f, "").has_value());

    std::uint8_t byte = 0;
    v.failNth(MemoryVolume::Call::ReadBitmap, 3, ERROR_READ_FAULT);
    EXPECT_EQ(v.readBitmapChecked(0, 8, &byte), ERROR_SUCCESS);
    EXPECT_EQ(v.readBitmapChecked(0, 8, &byte), ERROR_SUCCESS);
    EXPECT_EQ(v.readBitmapChecked(0, 8, &byte), ERROR_READ_FAULT);
    EXPECT_EQ(v.readBitmapChecked(0, 8, &byte), ERROR_SUCCESS);
}

TEST(MemoryVolumeFaults, AZeroLengthVolumeAnswersWithoutClusters) {
    MemoryVolume v(testing::plainVolume(0));
    // Default options apart from the size, so this volume has a $MFT entry, but one without runs
    // because there is no cluster to hold it.
    MemoryVolume ntfs([] {
        MemoryVolumeOptions o;
        o.totalClusters = 0;
        return o;
    }());
    EXPECT_EQ(v.freeClusters(), 0);
    EXPECT_EQ(ntfs.runsOf(*ntfs.lookup(ntfs.root(), "$MFT")).size(), 0u);
    std::uint8_t byte = 0x5A;
    // No clusters asked for means no byte written, so the filler survives.
    v.readBitmap(0, 0, &byte);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_FALSE(v.readBytes(0, 512, &byte));
    // Even cluster 0 lies past the end here.
    EXPECT_THROW(v.addFile("a", {{0, 1}}), std::invalid_argument);
}

}  // namespace
}  // namespace tw::platform::emulated
