// Clusters marked in use that no record owns (what a cut between a move's writes leaves) are given
// back at the next open for writing, and only when every record in use could be judged.
#include <cstring>
#include <functional>

#include "platform/records.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;

// A record slot of bytes not in use (its flag clear) in $MFT's first run, past the system
// files' (0 when there is none), and where $MFT starts.
std::uint64_t freeRecordSlot(const std::vector<std::uint8_t>& bytes, std::size_t* mftAt) {
    auto probe = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(bytes), true);
    if (!probe) return 0;
    emulated::NtfsFigures figures;
    if (!probe->ntfsFigures(&figures)) return 0;
    *mftAt = static_cast<std::size_t>(probe->mftStartLcn()) * 4096;
    const auto mftExtents = *probe->extents(*probe->lookup(probe->root(), "$MFT"), "");
    std::uint64_t slot = std::min<std::uint64_t>(figures.mftValidBytes, mftExtents.front().nextVcn * 4096) / 1024;
    while (slot-- > 16) {
        const std::uint8_t* r = bytes.data() + *mftAt + slot * 1024;
        if (std::memcmp(r, "FILE", 4) == 0 && (getLe16(r + 0x16) & 1) == 0) return slot;
    }
    return 0;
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
        // What the report asks before it reads: an open for writing would give them back.
        EXPECT_TRUE(v->needsRecovery());
        EXPECT_TRUE(held->bytes() == l.bytes);
    }
    EXPECT_FALSE(openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), true)->needsRecovery());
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
    EXPECT_FALSE(openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(after), true)->needsRecovery());
    TempDir dir;
    const std::string image = dir.file("reclaimed.img");
    writeBytesTo(image, after);
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    EXPECT_EQ(firstChangedFile(image), "");
}

TEST(NtfsReclaim, NothingIsFreedWhereARecordCannotBeJudgedOrTheVolumeIsMarkedDirty) {
    const Leaked l = leak(5);
    std::size_t mftAt = 0;
    const std::uint64_t last = freeRecordSlot(l.bytes, &mftAt);
    ASSERT_GT(last, 16u) << "the fixture's $MFT has a free record slot";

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
        // Nothing an open for writing would reclaim: the report does not open it so.
        auto seen = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(bytes), true);
        ASSERT_TRUE(seen);
        EXPECT_FALSE(seen->needsRecovery());
        seen.reset();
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

// A record $MFT's bitmap calls free whose write a cut tore (the journal's own record, freed or
// being made, torn between its sectors) owns nothing: it is written anew as an empty free record,
// which the library can give out again, and the clusters no record owns are freed beside it.
TEST(NtfsReclaim, AFreeRecordACutToreIsWrittenAnewAndTheClustersAreStillFreed) {
    const Leaked l = leak(5);
    std::size_t mftAt = 0;
    const std::uint64_t slot = freeRecordSlot(l.bytes, &mftAt);
    ASSERT_GT(slot, 16u) << "the fixture's $MFT has a free record slot";
    // Its second sector from the write before: the tail there holds the older update sequence number.
    std::vector<std::uint8_t> bytes = l.bytes;
    std::uint8_t* r = bytes.data() + mftAt + slot * 1024;
    const std::uint16_t usn = getLe16(r + getLe16(r + 4));
    const std::uint16_t sequence = getLe16(r + 0x10);
    putLe16(r + 1022, static_cast<std::uint16_t>(usn - 1));
    // Torn alone, with no cluster leaked, it is still what an open for writing mends.
    {
        std::vector<std::uint8_t> tornOnly = ntfsPristine().bytes;
        std::memcpy(tornOnly.data() + mftAt + slot * 1024, r, 1024);
        auto seen = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(tornOnly), true);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(seen->needsRecovery());
    }

    auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
    auto* held = memory.get();
    auto v = openNtfsBytes(std::move(memory), false);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->writable()) << v->damage();
    EXPECT_EQ(v->freeClusters(), l.freeBefore);
    EXPECT_NE(v->recovered().find("1 free record of $MFT torn by a write cut short was written anew"),
              std::string::npos)
        << v->recovered();
    EXPECT_NE(v->recovered().find("6 clusters marked in use that no file owns were freed"), std::string::npos)
        << v->recovered();
    EXPECT_TRUE(v->close());
    const std::vector<std::uint8_t> after = held->bytes();
    v.reset();
    // Whole again, free, under the next update sequence number and the same sequence number.
    const std::uint8_t* mended = after.data() + mftAt + slot * 1024;
    const std::uint16_t now = getLe16(mended + getLe16(mended + 4));
    EXPECT_EQ(std::memcmp(mended, "FILE", 4), 0);
    EXPECT_EQ(getLe16(mended + 510), now);
    EXPECT_EQ(getLe16(mended + 1022), now);
    EXPECT_EQ(now, static_cast<std::uint16_t>(usn + 1));
    EXPECT_EQ(getLe16(mended + 0x10), sequence);
    EXPECT_EQ(getLe16(mended + 0x16) & 1, 0);
    TempDir dir;
    const std::string image = dir.file("mended.img");
    writeBytesTo(image, after);
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    EXPECT_EQ(firstChangedFile(image), "");
    // Nothing is left for the open after.
    auto again = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(after), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->recovered(), "");
}

}  // namespace
}  // namespace tw::testing
