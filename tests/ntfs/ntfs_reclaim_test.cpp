// Clusters marked in use that no record owns (what a cut between a move's writes leaves) are given
// back at the next open for writing, and only when every record in use could be judged.
#include <cstring>
#include <functional>

#include "platform/records.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;

struct Leaked {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> clusters;  // marked in use in bytes, owned by nothing
    std::int64_t freeBefore = 0;         // the pristine volume's free clusters
};

// The pristine image with `count` free clusters near its end (and one far from them) marked in use.
Leaked leak(std::int64_t count) {
    Leaked out;
    out.bytes = ntfsPristine().bytes;
    auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(out.bytes), true);
    EXPECT_TRUE(v);
    if (!v) return out;
    out.freeBefore = v->freeClusters();
    for (std::int64_t lcn = v->totalClusters() - 1; lcn >= 0 && std::ssize(out.clusters) < count; --lcn)
        if (!v->clusterInUse(lcn)) out.clusters.push_back(lcn);
    for (std::int64_t lcn = v->totalClusters() / 2; lcn < v->totalClusters(); ++lcn)
        if (!v->clusterInUse(lcn)) {
            out.clusters.push_back(lcn);
            break;
        }
    const auto bitmap = *v->extents(*v->lookup(v->root(), "$Bitmap"), "");
    EXPECT_EQ(bitmap.size(), 1u) << "the fixture's $Bitmap is in one piece";
    for (const std::int64_t c : out.clusters)
        out.bytes[static_cast<std::size_t>(bitmap.front().lcn * 4096 + c / 8)] |= static_cast<std::uint8_t>(1u << (c % 8));
    return out;
}

TEST(NtfsReclaim, ClustersNoRecordOwnsAreFreedAtTheNextOpenForWriting) {
    const Leaked l = leak(20);
    ASSERT_EQ(l.clusters.size(), 21u);
    {
        // A read-only open shows them as they are and writes nothing.
        auto memory = std::make_unique<fat::MemoryBlockDevice>(l.bytes);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), true);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->freeClusters(), l.freeBefore - 21);
        EXPECT_EQ(v->recovered(), "");
        EXPECT_TRUE(held->bytes() == l.bytes);
    }
    auto memory = std::make_unique<fat::MemoryBlockDevice>(l.bytes);
    auto* held = memory.get();
    auto v = openNtfsBytes(std::move(memory), false);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->freeClusters(), l.freeBefore);
    for (const std::int64_t c : l.clusters) EXPECT_FALSE(v->clusterInUse(c)) << c;
    EXPECT_NE(v->recovered().find("21 clusters marked in use that no file owns were freed"), std::string::npos)
        << v->recovered();
    EXPECT_EQ(v->journalNote("E:"), "on E: 21 clusters marked in use that no file owns were freed");
    EXPECT_TRUE(v->close());
    const std::vector<std::uint8_t> after = held->bytes();
    v.reset();
    EXPECT_TRUE(after == ntfsPristine().bytes) << "only the leaked bits changed, back to the pristine bytes";
    TempDir dir;
    const std::string image = dir.file("reclaimed.img");
    writeBytesTo(image, after);
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    EXPECT_EQ(firstChangedFile(image), "");
}

TEST(NtfsReclaim, NothingIsFreedWhereARecordCannotBeJudgedOrTheVolumeIsMarkedDirty) {
    const Leaked l = leak(5);
    auto probe = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(l.bytes), true);
    ASSERT_TRUE(probe);
    emulated::NtfsFigures figures;
    ASSERT_TRUE(probe->ntfsFigures(&figures));
    const std::size_t mftAt = static_cast<std::size_t>(probe->mftStartLcn()) * 4096;
    const auto mftExtents = *probe->extents(*probe->lookup(probe->root(), "$MFT"), "");
    // A record slot not in use (its flag clear) in $MFT's first run.
    std::uint64_t last = std::min<std::uint64_t>(figures.mftValidBytes, mftExtents.front().nextVcn * 4096) / 1024;
    while (last-- > 16) {
        const std::uint8_t* r = l.bytes.data() + mftAt + last * 1024;
        if (std::memcmp(r, "FILE", 4) == 0 && (getLe16(r + 0x16) & 1) == 0) break;
    }
    ASSERT_GT(last, 16u) << "the fixture's $MFT has a free record slot";
    probe.reset();

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>*)> change;
    };
    const Case cases[] = {
        {"a record of no known kind in $MFT",
         [&](std::vector<std::uint8_t>* b) {
             std::memset(b->data() + mftAt + last * 1024, 0xA5, 1024);
         }},
        {"a record torn (its fixups do not match)",
         [&](std::vector<std::uint8_t>* b) {
             // The record of $Boot, which no directory walk reads: a stride's tail changed.
             (*b)[mftAt + 7 * 1024 + 510] ^= 0x55;
         }},
        {"the volume marked dirty",
         [&](std::vector<std::uint8_t>* b) {
             TempDir dir;
             const std::string image = dir.file("dirty.img");
             writeBytesTo(image, *b);
             auto marked = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(*b), true);
             ASSERT_TRUE(marked);
             marked.reset();
             // The flag as the volume's own system sets it, through the library.
             ASSERT_EQ(runCommand({"ntfsfix", image}).status, 0);
             *b = readBytesOf(image);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = l.bytes;
        c.change(&bytes);
        if (::testing::Test::HasFatalFailure()) return;
        auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), false);
        ASSERT_TRUE(v);
        for (const std::int64_t lcn : l.clusters) EXPECT_TRUE(v->clusterInUse(lcn)) << lcn;
        EXPECT_EQ(v->recovered(), "");
        // A record in a slot no item uses is not damage to the tree: the volume stays writable.
        if (std::string(c.name).find("no known kind") != std::string::npos) {
            EXPECT_TRUE(v->writable()) << v->damage();
        }
        EXPECT_TRUE(v->close());
        EXPECT_TRUE(held->bytes() == bytes) << "a volume that could not be judged was written";
    }
}

}  // namespace
}  // namespace tw::testing
