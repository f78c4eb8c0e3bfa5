// Moves on real FAT volumes: whole files, pieces, directories and the FAT32 root, checked with
// fsck.fat, mtools content and mshowfat chains; refusals that must leave every byte alone; the
// dirty flag; exclusive opening.
#include <chrono>
#include <thread>

#include "platform/records.h"
#include "tests/fat/fat_fixture.h"

namespace tw::testing {
namespace {

using platform::DWORD;
using platform::emulated::NodeId;
using platform::fat::FatType;
using platform::fat::FatVolume;

// The highest start of count free clusters, or -1.
std::int64_t freeRunNearEnd(const FatVolume& v, std::int64_t count) {
    // Scanning downward means the cluster that completes the run is also its lowest, so lcn is
    // returned as it stands. With 100 clusters, 97 in use and count 2, cluster 99 makes run 1, 98
    // makes it 2, and 98 is returned for the range 98 to 99. The count must be at least 1: with 0,
    // the first cluster in use would match.
    std::int64_t run = 0;
    for (std::int64_t lcn = v.totalClusters() - 1; lcn >= 0; --lcn) {
        run = v.clusterInUse(lcn) ? 0 : run + 1;
        if (run == count) return lcn;
    }
    return -1;
}

// Which part of a chain a case moves; rangeOf turns it into numbers once the chain's length is
// known.
enum class Piece { Whole, First, Middle, Last };

struct MoveCase {
    const char* name;
    const char* path;  // "" is the root
    Piece piece;
    // Set for the root, which is a movable cluster chain on FAT32 only; the refusal test expects
    // access denied for it on the other types.
    bool fat32Only = false;
};

const MoveCase kMoves[] = {
    {.name = "whole fragmented file", .path = "Big long name.dat", .piece = Piece::Whole},
    {.name = "first piece", .path = "Big long name.dat", .piece = Piece::First},
    {.name = "middle piece", .path = "Big long name.dat", .piece = Piece::Middle},
    {.name = "last piece", .path = "Big long name.dat", .piece = Piece::Last},
    {.name = "directory with subdirectories", .path = "Sub dir/Deeper level", .piece = Piece::Whole},
    {.name = "first cluster of a spread directory", .path = "Spread", .piece = Piece::First},
    {.name = "tail of a spread directory", .path = "Spread", .piece = Piece::Last},
    {.name = "FAT32 root", .path = "", .piece = Piece::Whole, .fat32Only = true},
};

// The range a case moves within a chain of length n: {startVcn, count}.
std::pair<std::int64_t, std::int64_t> rangeOf(Piece piece, std::int64_t n) {
    // Needs n of at least 1, which the caller asserts. For n = 7, Middle gives {3, 2} and Last
    // gives {6, 1}; for n = 1 the min cuts First and Middle down to {0, 1}, so the range stays
    // inside the chain.
    switch (piece) {
        case Piece::Whole:
            return {0, n};
        case Piece::First:
            return {0, std::min<std::int64_t>(2, n)};
        case Piece::Middle:
            return {n / 2, std::min<std::int64_t>(2, n - n / 2)};
        case Piece::Last:
            return {n - 1, 1};
    }
    return {0, 0};
}

TEST_P(FatTest, MovesKeepEveryFileAndTheVolumeClean) {
    const auto& pristine = pristineFixture(type());
    for (const MoveCase& c : kMoves) {
        if (c.fat32Only && type() != FatType::Fat32) continue;
        SCOPED_TRACE(c.name);
        // Each case starts from the pristine image, so no case depends on where an earlier one
        // left its clusters.
        copySparse(pristine.image, image);
        // Kept outside the block because it is compared again after the volume is closed, with the
        // chain mshowfat reports and with that of a second open.
        std::vector<std::uint32_t> expected;
        {
            auto v = openImage();
            ASSERT_TRUE(v);
            const NodeId node = *v->find(c.path);
            const auto before = v->chain(node);
            ASSERT_FALSE(before.empty());
            const auto [start, count] = rangeOf(c.piece, std::int64_t(before.size()));
            const std::int64_t target = freeRunNearEnd(*v, count);
            ASSERT_GE(target, 0);
            const std::int64_t freeBefore = v->freeClusters();
            ASSERT_EQ(v->moveClusters(node, "", start, count, target), platform::ERROR_SUCCESS);
            expected = before;
            // Targets count from 0 at the first data cluster, while chain() gives FAT cluster
            // numbers, which start at 2. With start 3, count 2 and target 100, expected[3] becomes
            // 102 and expected[4] becomes 103; the rest of the chain must not change.
            for (std::int64_t k = 0; k < count; ++k)
                expected[start + k] = static_cast<std::uint32_t>(target + 2 + k);
            EXPECT_EQ(v->chain(node), expected);
            EXPECT_EQ(v->freeClusters(), freeBefore);
            // The target was free and the old clusters were in use, so the two ranges cannot
            // overlap and both checks can hold at once. The old clusters must count as free as
            // soon as the move returns, before any close.
            for (std::int64_t k = 0; k < count; ++k) {
                EXPECT_TRUE(v->clusterInUse(target + k));
                EXPECT_FALSE(v->clusterInUse(before[start + k] - 2));
            }
            // An item that gives no content is skipped here; the tree read after the close is
            // still compared whole.
            auto content = v->readContent(node);
            if (content) {
                EXPECT_TRUE(*content == pristine.tree.at(c.path));
            }
            // A move can still be pending when moveClusters returns, so the close has to succeed
            // before the tools look at the image.
            ASSERT_TRUE(v->close());
        }
        std::string report;
        EXPECT_TRUE(fsckClean(image, &report)) << report;
        EXPECT_TRUE(readTree(image) == pristine.tree) << "contents changed";
        EXPECT_EQ(showFat(image, c.path), expected);
        // Read back by this backend too: the tree and every chain it reports are the tools' ones.
        auto again = openImage(true);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->chain(*again->find(c.path)), expected);
        EXPECT_EQ(walkTree(*again).size(), pristine.tree.size());
    }
}

TEST_P(FatTest, RefusedMovesWriteNothing) {
    const std::vector<std::uint8_t> before = readBytesOf(image);
    {
        auto v = openImage();
        ASSERT_TRUE(v);
        const NodeId file = *v->find("Big long name.dat");
        const NodeId other = *v->find("F3.BIN");
        const auto n = static_cast<std::int64_t>(v->chain(file).size());
        // Two free clusters, the largest count used with this target below, so those cases are
        // refused for their own fault and not for a target in use.
        const std::int64_t freeLcn = freeRunNearEnd(*v, 2);
        const std::int64_t usedLcn = std::int64_t(v->chain(other)[0]) - 2;
        struct Case {
            const char* name;
            NodeId node;
            const char* stream;
            std::int64_t start, count, target;
            DWORD error;
        };
        // The ranges are wrong by as little as possible. With 100 clusters, target 99 and count 2
        // would need cluster 100, one past the end; with a chain of 7, start 6 and count 2 would
        // need an eighth cluster.
        const Case cases[] = {
            {"target in use", file, "", 0, 1, usedLcn, platform::ERROR_ACCESS_DENIED},
            {"target run ends in use", file, "", 0, 2, usedLcn - 1, platform::ERROR_ACCESS_DENIED},
            {"target past the end", file, "", 0, 2, v->totalClusters() - 1,
             platform::ERROR_INVALID_PARAMETER},
            {"negative target", file, "", 0, 1, -1, platform::ERROR_INVALID_PARAMETER},
            {"range past the chain", file, "", n - 1, 2, freeLcn, platform::ERROR_INVALID_PARAMETER},
            {"no clusters", file, "", 0, 0, freeLcn, platform::ERROR_INVALID_PARAMETER},
            {"empty file", *v->find("empty.txt"), "", 0, 1, freeLcn, platform::ERROR_INVALID_PARAMETER},
            {"named stream", file, "alt", 0, 1, freeLcn, platform::ERROR_INVALID_PARAMETER},
            {"no such item", 999999, "", 0, 1, freeLcn, platform::ERROR_INVALID_PARAMETER},
        };
        for (const Case& c : cases)
            EXPECT_EQ(v->moveClusters(c.node, c.stream, c.start, c.count, c.target), c.error) << c.name;
        if (type() != FatType::Fat32) {
            EXPECT_EQ(v->moveClusters(v->root(), "", 0, 1, freeLcn), platform::ERROR_ACCESS_DENIED)
                << "fixed root";
        }
    }
    // Compared after the volume is destroyed, so a write made by the destructor would show up too.
    EXPECT_TRUE(readBytesOf(image) == before) << "a refused move wrote to the image";
    {
        auto v = openImage(true);
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->writable());
        // The move itself is valid, which leaves the read-only opening as the reason for the
        // refusal.
        EXPECT_EQ(v->moveClusters(*v->find("F3.BIN"), "", 0, 1, freeRunNearEnd(*v, 1)),
                  platform::ERROR_WRITE_PROTECT);
    }
    EXPECT_TRUE(readBytesOf(image) == before) << "a read-only volume wrote to the image";
}

// The flags byte lies 28 bytes further on in FAT32, whose boot sector has that many more fields
// ahead of it; bit 0 set means dirty.
bool bootDirtyBit(const std::vector<std::uint8_t>& img, FatType t) {
    return img[t == FatType::Fat32 ? 65 : 37] & 1;
}

// FAT[1] of copy `copy`, FAT16 and FAT32 only.
std::uint32_t fat1(const std::vector<std::uint8_t>& img, const platform::fat::Geometry& g, int copy) {
    // Entry 1 starts one entry width into the table: byte 4 with 32-bit entries, byte 2 with
    // 16-bit ones. FAT12 packs its entries into 12 bits, so this reading would not fit it.
    const std::uint8_t* p = img.data() + g.fatOffset + copy * g.fatBytes;
    return g.type == FatType::Fat32 ? platform::getLe32(p + 4) : platform::getLe16(p + 2);
}

TEST_P(FatTest, DirtyFlagIsSetWhileWritingAndClearedOnClose) {
    const std::vector<std::uint8_t> pristine = readBytesOf(image);
    ASSERT_FALSE(bootDirtyBit(pristine, type()));
    auto v = openImage();
    ASSERT_TRUE(v);
    const auto g = v->geometry();
    EXPECT_TRUE(readBytesOf(image) == pristine) << "opening wrote to the image";
    const NodeId file = *v->find("F3.BIN");
    const std::int64_t was = std::int64_t(v->chain(file).front()) - 2;
    ASSERT_EQ(v->moveClusters(file, "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_SUCCESS);
    // A move onto the clusters the first one freed commits the first: the flags go out with its
    // record, before its in-place writes.
    ASSERT_EQ(v->moveClusters(*v->find("F5.BIN"), "", 0, 1, was), platform::ERROR_SUCCESS);
    const std::vector<std::uint8_t> during = readBytesOf(image);
    EXPECT_TRUE(bootDirtyBit(during, type()));
    // The sense is the reverse of the boot sector's bit: here a set bit means a clean shutdown, so
    // it must read 0 while the volume is being written.
    const std::uint32_t clean = type() == FatType::Fat32 ? 0x08000000u : 0x8000u;
    if (type() != FatType::Fat12) {
        for (int copy = 0; copy < 2; ++copy) EXPECT_EQ(fat1(during, g, copy) & clean, 0u) << copy;
    }
    EXPECT_FALSE(v->dirty()) << "the program's own flag reported as a dirty volume";
    ASSERT_TRUE(v->close());
    const std::vector<std::uint8_t> after = readBytesOf(image);
    EXPECT_FALSE(bootDirtyBit(after, type()));
    if (type() != FatType::Fat12) {
        // The whole entry is compared with the original, so the close must restore the clean bit
        // without disturbing the others.
        for (int copy = 0; copy < 2; ++copy) EXPECT_EQ(fat1(after, g, copy), fat1(pristine, g, copy)) << copy;
    }
    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << report;
    EXPECT_EQ(v->moveClusters(file, "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_WRITE_PROTECT)
        << "a closed volume moved";
}

// Between passes the volume reads clean: a settle (a closed device handle, a dirty check) or a
// quiet second commits what is pending and puts the flag back; the next move sets it again.
TEST_P(FatTest, AnIdleVolumeIsCommittedAndMarkedClean) {
    auto v = openImage();
    ASSERT_TRUE(v);
    // A commit on idle time would empty the pending count before it is checked below, so the timer
    // must not act until the test sets 20 ms.
    v->setIdleCommit(std::chrono::milliseconds(0));
    const auto g = v->geometry();
    const NodeId file = *v->find("F3.BIN");
    const std::int64_t target = freeRunNearEnd(*v, 1);
    ASSERT_EQ(v->moveClusters(file, "", 0, 1, target), platform::ERROR_SUCCESS);
    EXPECT_EQ(v->pendingMoves(), 1u);
    // Nothing in place yet, the flag included: the copy lies in free clusters.
    EXPECT_FALSE(bootDirtyBit(readBytesOf(image), type()));
    ASSERT_EQ(v->settle(), platform::ERROR_SUCCESS);
    EXPECT_EQ(v->pendingMoves(), 0u);
    {
        const std::vector<std::uint8_t> settled = readBytesOf(image);
        EXPECT_FALSE(bootDirtyBit(settled, type()));
        if (type() == FatType::Fat32) {
            EXPECT_NE(fat1(settled, g, 0) & 0x08000000u, 0u);
        }
        std::string report;
        EXPECT_TRUE(fsckClean(image, &report)) << report;
        // The volume is still open, so the new chain was put on the disk by settle and not by a
        // close.
        EXPECT_EQ(showFat(image, "F3.BIN").front(), std::uint32_t(target + 2)) << "the move is on the disk";
    }
    // The quiet-time commit, without a call.
    v->setIdleCommit(std::chrono::milliseconds(20));
    ASSERT_EQ(v->moveClusters(file, "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_SUCCESS);
    // Waits for both conditions, since the flag may be cleared after the pending count drops to 0.
    // The bound of 500 sleeps of 10 ms, about 5 seconds, turns a commit that never comes into a
    // failed check instead of a hang.
    for (int i = 0; i < 500 && (v->pendingMoves() != 0 || bootDirtyBit(readBytesOf(image), type())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(v->pendingMoves(), 0u);
    EXPECT_FALSE(bootDirtyBit(readBytesOf(image), type())) << "an idle volume held marked dirty";
    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << report;
    EXPECT_TRUE(v->close());
    EXPECT_TRUE(readTree(image) == pristineFixture(type()).tree);
}

TEST_P(FatTest, AVolumeFoundDirtyStaysDirty) {
    std::vector<std::uint8_t> bytes = readBytesOf(image);
    bytes[type() == FatType::Fat32 ? 65 : 37] |= 1;
    writeBytesTo(image, bytes);
    {
        auto v = openImage();
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->dirty());
        // No close() follows: the block's end destroys the volume, and the dirty bit has to
        // survive that path, pending move included.
        ASSERT_EQ(v->moveClusters(*v->find("F3.BIN"), "", 0, 1, freeRunNearEnd(*v, 1)),
                  platform::ERROR_SUCCESS);
    }
    EXPECT_TRUE(bootDirtyBit(readBytesOf(image), type())) << "the close hid a dirty volume";
    if (type() == FatType::Fat12) return;
    // FAT[1] without its clean-shutdown bit also means dirty.
    bytes = readBytesOf(image);
    // The boot sector's bit is cleared first so that only FAT[1] can make the volume dirty; the
    // open below confirms that it reads clean before FAT[1] is touched.
    bytes[type() == FatType::Fat32 ? 65 : 37] &= 0xFE;
    writeBytesTo(image, bytes);
    {
        auto v = openImage();
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->dirty());
        const auto g = v->geometry();
        // The geometry was copied above, so the volume can be let go before the image is rewritten
        // under it.
        v.reset();
        // Little-endian entries keep their top bits in the last byte. FAT32's entry 1 fills bytes
        // 4 to 7, so bit 27 is 0x08 of byte 7; FAT16's fills bytes 2 and 3, so bit 15 is 0x80 of
        // byte 3. Only the first FAT copy is changed.
        const std::size_t at = g.fatOffset + (type() == FatType::Fat32 ? 7 : 3);
        bytes[at] &= type() == FatType::Fat32 ? 0xF7 : 0x7F;
        writeBytesTo(image, bytes);
    }
    auto v = openImage();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->dirty());
}

TEST_P(FatTest, ImageIsOpenedExclusively) {
    auto first = openImage();
    ASSERT_TRUE(first);
    for (bool readOnly : {false, true}) {
        std::string error;
        // Built anew on each pass because the call below moves from it.
        platform::fat::OpenOptions options;
        options.readOnly = readOnly;
        EXPECT_FALSE(platform::fat::openFatVolume(image, &error, std::move(options))) << readOnly;
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }
    // Destroying the volume is enough to release the image; no close() is needed before the next
    // open.
    first.reset();
    EXPECT_TRUE(openImage());
}

}  // namespace
}  // namespace tw::testing
