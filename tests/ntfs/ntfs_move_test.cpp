// Moves on a real NTFS volume: each kind of stream moved, then judged by the independent tools
// (ntfscat contents, ntfsinfo runs, ntfsfix) and by a fresh open; the moves Windows refuses are
// refused and write nothing; the dirty flag is set while the volume is written and put back on a
// clean close.
#include "engine/device_failure.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;
using platform::emulated::Extent;
using platform::emulated::NodeId;

struct Opened {
    std::unique_ptr<ntfs::NtfsVolume> v;
    fat::MemoryBlockDevice* bytes = nullptr;  // owned by the volume
};

Opened openCopy() {
    auto device = std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes);
    Opened o;
    o.bytes = device.get();
    o.v = openNtfsBytes(std::move(device), false);
    return o;
}

// The last free run of count clusters, searched from the end of the volume.
std::int64_t freeRunNearEnd(const ntfs::NtfsVolume& v, std::int64_t count) {
    std::int64_t run = 0;
    for (std::int64_t lcn = v.totalClusters() - 1; lcn >= 0; --lcn) {
        run = v.clusterInUse(lcn) ? 0 : run + 1;
        if (run == count) return lcn;
    }
    return -1;
}

std::int64_t lengthOf(const std::vector<Extent>& e) { return e.empty() ? 0 : e.back().nextVcn; }

// The volume clusters of [from, to) of a stream, -1 for holes.
std::vector<std::int64_t> clustersOf(const std::vector<Extent>& extents, std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    std::int64_t vcn = 0;
    for (const Extent& e : extents) {
        for (std::int64_t c = vcn; c < e.nextVcn; ++c)
            if (c >= from && c < to) out.push_back(e.lcn < 0 ? -1 : e.lcn + (c - vcn));
        vcn = e.nextVcn;
    }
    return out;
}

struct MoveCase {
    const char* name;
    std::string path;
    std::string stream;
    std::int64_t start;  // negative counts from the end
    std::int64_t count;  // 0: to the end
};

const MoveCase kMoveCases[] = {
    {"whole small file", kSmall, "", 0, 0},
    {"piece of a file with an attribute list", kFragmented, "", 10, 20},
    {"last piece, in a later record of the attribute list", kFragmented, "", -25, 0},
    {"whole file over several records", kFragmented, "", 0, 0},
    {"directory index", kIndexed, "", 0, 0},
    {"named stream", kStreamFile, "meta", 0, 0},
    {"sparse file, holes and all", kSparse, "", 0, 0},
    {"$MFT past its fixed records", "$MFT", "", 4, 0},
};

TEST(NtfsMove, EachKindOfStreamMovesAndNothingChanges) {
    TempDir dir;
    const std::string image = dir.file("moved.img");
    const std::int64_t pristineFree =
        openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), true)->freeClusters();
    for (const MoveCase& c : kMoveCases) {
        SCOPED_TRACE(c.name);
        Opened o = openCopy();
        ASSERT_TRUE(o.v);
        ntfs::NtfsVolume& v = *o.v;
        const NodeId node = c.path == "$MFT" ? *v.lookup(v.root(), "$MFT") : *v.find(c.path);
        const auto before = *v.extents(node, c.stream);
        const std::int64_t n = lengthOf(before);
        const std::int64_t start = c.start < 0 ? n + c.start : c.start;
        const std::int64_t count = c.count == 0 ? n - start : c.count;
        ASSERT_GT(count, 0);
        const auto old = clustersOf(before, start, start + count);
        const std::int64_t allocated = std::count_if(old.begin(), old.end(), [](std::int64_t l) { return l >= 0; });
        const std::int64_t target = freeRunNearEnd(v, allocated);
        ASSERT_GE(target, 0);
        ASSERT_EQ(v.moveClusters(node, c.stream, start, count, target), ERROR_SUCCESS);

        // The allocated clusters of the range lie at the target in file order; holes stay holes;
        // the rest of the stream did not move.
        const auto after = *v.extents(node, c.stream);
        EXPECT_EQ(lengthOf(after), n);
        const auto now = clustersOf(after, start, start + count);
        std::int64_t next = target;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (old[i] < 0) {
                EXPECT_EQ(now[i], -1);
            } else {
                EXPECT_EQ(now[i], next++);
            }
        }
        EXPECT_EQ(clustersOf(after, 0, start), clustersOf(before, 0, start));
        EXPECT_EQ(clustersOf(after, start + count, n), clustersOf(before, start + count, n));
        for (std::int64_t l : old) {
            if (l >= 0) {
                EXPECT_FALSE(v.clusterInUse(l)) << "old cluster " << l << " still in use";
            }
        }
        for (std::int64_t l = target; l < target + allocated; ++l) EXPECT_TRUE(v.clusterInUse(l));
        ASSERT_TRUE(v.close());
        writeBytesTo(image, o.bytes->bytes());
        o.v.reset();

        EXPECT_EQ(firstChangedFile(image), "");
        std::string report;
        EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
        if (c.path != "$MFT") {
            const auto theirs = ntfsInfoRuns(image, c.path, c.path == kIndexed ? "$INDEX_ALLOCATION" : "$DATA");
            ASSERT_EQ(theirs.size(), after.size());
            for (std::size_t i = 0; i < after.size(); ++i) {
                EXPECT_EQ(theirs[i].nextVcn, after[i].nextVcn);
                EXPECT_EQ(theirs[i].lcn, after[i].lcn);
            }
        }
        // A fresh open sees the same runs, a sound volume, and a clean flag.
        auto again = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->damage(), "");
        EXPECT_FALSE(again->dirty());
        const NodeId same = c.path == "$MFT" ? *again->lookup(again->root(), "$MFT") : *again->find(c.path);
        const auto reread = *again->extents(same, c.stream);
        EXPECT_EQ(clustersOf(reread, 0, n), clustersOf(after, 0, n));
        EXPECT_EQ(again->freeClusters(), pristineFree);
    }
}

TEST(NtfsMove, WhatWindowsRefusesIsRefusedAndNothingIsWritten) {
    Opened o = openCopy();
    ASSERT_TRUE(o.v);
    ntfs::NtfsVolume& v = *o.v;
    const std::int64_t free = freeRunNearEnd(v, 4);
    const NodeId mft = *v.lookup(v.root(), "$MFT");
    const std::int64_t mftCluster = v.extents(mft, "")->front().lcn;
    struct Refusal {
        const char* name;
        NodeId node;
        std::string stream;
        std::int64_t start, count, target;
        DWORD expected;
    };
    const Refusal refusals[] = {
        {"compressed", *v.find(kCompressed), "", 0, 1, free, ERROR_ACCESS_DENIED},
        {"$LogFile", *v.lookup(v.root(), "$LogFile"), "", 0, 1, free, ERROR_ACCESS_DENIED},
        {"$Bitmap", *v.lookup(v.root(), "$Bitmap"), "", 0, 1, free, ERROR_ACCESS_DENIED},
        {"$MFT's first records", mft, "", 0, 1, free, ERROR_ACCESS_DENIED},
        {"target in use", *v.find(kSmall), "", 0, 1, mftCluster, ERROR_ACCESS_DENIED},
        {"target past the end", *v.find(kSmall), "", 0, 2, v.totalClusters() - 1, ERROR_INVALID_PARAMETER},
        {"range past the stream", *v.find(kSmall), "", 2, 5, free, ERROR_INVALID_PARAMETER},
        {"data kept in the record", *v.find("/Docs/Inner/Grüße ünï.txt"), "", 0, 1, free, ERROR_INVALID_PARAMETER},
        {"no such stream", *v.find(kSmall), "nothing", 0, 1, free, ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(v.moveClusters(r.node, r.stream, r.start, r.count, r.target), r.expected);
        EXPECT_EQ(o.bytes->writes(), 0) << "a refused move wrote";
    }
    EXPECT_TRUE(v.close());
    EXPECT_EQ(o.bytes->writes(), 0) << "a volume never written was written at its close";
}

TEST(NtfsMove, TheDirtyFlagIsSetWhileWritingAndPutBackOnACleanClose) {
    Opened o = openCopy();
    ASSERT_TRUE(o.v);
    const NodeId small = *o.v->find(kSmall);
    const std::int64_t clusters = lengthOf(*o.v->extents(small, ""));
    ASSERT_EQ(o.v->moveClusters(small, "", 0, clusters, freeRunNearEnd(*o.v, clusters)), ERROR_SUCCESS);
    auto during = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(o.bytes->bytes()), true);
    ASSERT_TRUE(during);
    EXPECT_TRUE(during->dirty()) << "the flag was not set before the writes";
    EXPECT_FALSE(o.v->dirty()) << "the volume's own flag counts as found at open";
    ASSERT_TRUE(o.v->close());
    auto after = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(o.bytes->bytes()), true);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->dirty());
    EXPECT_FALSE(o.v->writable()) << "a closed volume takes no more moves";
}

TEST(NtfsMove, AMoveWhoseRunsWouldNotFitInTheirRecordIsRefusedAndWritesNothing) {
    // Single clusters of the fragmented file's first record sent far apart: each move needs
    // longer mapping pairs, until the record has no room left for them. Such a move would have to
    // change a second record, so it is refused whole, as the mover's "can't move" case.
    Opened o = openCopy();
    ASSERT_TRUE(o.v);
    ntfs::NtfsVolume& v = *o.v;
    const NodeId node = *v.find(kFragmented);
    std::int64_t target = v.totalClusters() - 2;
    bool refused = false;
    for (std::int64_t vcn = 1; vcn < 200 && !refused; vcn += 2) {
        while (v.clusterInUse(target)) --target;
        const int writesBefore = o.bytes->writes();
        const DWORD r = v.moveClusters(node, "", vcn, 1, target);
        if (r != ERROR_SUCCESS) {
            // The mover's "can't move": the pass goes on, the volume has not failed.
            EXPECT_EQ(r, ERROR_NOT_SUPPORTED);
            EXPECT_FALSE(engine::IsDeviceFailure(r)) << "a refusal would stop the pass as a failed volume";
            refused = true;
            EXPECT_EQ(o.bytes->writes(), writesBefore) << "a refused move wrote";
            EXPECT_FALSE(v.clusterInUse(target));
            EXPECT_TRUE(v.writable()) << "a refusal is no failure";
        }
        target -= 1000;
        if (target < 100) target = v.totalClusters() - 2;
    }
    EXPECT_TRUE(refused);
    ASSERT_TRUE(v.close());
    TempDir dir;
    writeBytesTo(dir.file("full.img"), o.bytes->bytes());
    EXPECT_EQ(firstChangedFile(dir.file("full.img")), "");
    std::string report;
    EXPECT_TRUE(ntfsfixClean(dir.file("full.img"), &report)) << report;
}

}  // namespace
}  // namespace tw::testing
