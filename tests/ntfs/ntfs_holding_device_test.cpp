// The device a group of moves holds its record writes in: reads see held writes at once, nothing
// reaches the disk before release(), each phase goes out on its own, and writes that would undo
// or tear held ones are refused.
#include <gtest/gtest.h>

#include "platform/fat/block_device.h"
#include "platform/ntfs/ntfs_device.h"

namespace tw::testing {
namespace {

using platform::fat::MemoryBlockDevice;
using platform::ntfs::HoldingDevice;

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) {
    return std::vector<std::uint8_t>(n, v);
}

TEST(NtfsHoldingDevice, HeldWritesAreReadAtOnceAndReachTheDiskPhaseByPhase) {
    auto memory = std::make_unique<MemoryBlockDevice>(bytes(8192, 0));
    auto* disk = memory.get();
    HoldingDevice d(std::move(memory));
    const auto a = bytes(1024, 0xA1), b = bytes(1024, 0xB2), b2 = bytes(1024, 0xB3), c = bytes(512, 0xC4);
    d.hold(1);
    ASSERT_TRUE(d.write(1024, a.data(), a.size()));
    ASSERT_TRUE(d.write(4096, b.data(), b.size()));
    ASSERT_TRUE(d.write(4096, b2.data(), b2.size()));  // the same record again: replaces
    d.hold(2);
    ASSERT_TRUE(d.write(6144, c.data(), c.size()));
    d.stopHolding();
    EXPECT_TRUE(disk->bytes() == bytes(8192, 0)) << "a held write reached the disk";
    // A read across held and unheld bytes sees both.
    std::vector<std::uint8_t> got(8192);
    ASSERT_TRUE(d.read(0, got.data(), got.size()));
    EXPECT_EQ(got[1023], 0);
    EXPECT_EQ(got[1024], 0xA1);
    EXPECT_EQ(got[2047], 0xA1);
    EXPECT_EQ(got[2048], 0);
    EXPECT_EQ(got[4096], 0xB3);
    EXPECT_EQ(got[6144 + 511], 0xC4);
    EXPECT_TRUE(d.holds(1) && d.holds(2));
    // Writes straight through that meet held bytes would be undone by their release: refused.
    const auto x = bytes(16, 0xEE);
    EXPECT_FALSE(d.write(2040, x.data(), x.size()));
    EXPECT_TRUE(d.write(3000, x.data(), x.size()));  // between them: through at once
    EXPECT_EQ(disk->bytes()[3000], 0xEE);
    // A held write that tears another held one is refused.
    d.hold(1);
    EXPECT_FALSE(d.write(1536, x.data(), x.size()));
    d.stopHolding();

    ASSERT_TRUE(d.release(1));
    EXPECT_EQ(disk->bytes()[1024], 0xA1);
    EXPECT_EQ(disk->bytes()[4096], 0xB3);
    EXPECT_EQ(disk->bytes()[6144], 0) << "phase 2 waits for its own release";
    EXPECT_FALSE(d.holds(1));
    ASSERT_TRUE(d.release(2));
    EXPECT_EQ(disk->bytes()[6144], 0xC4);
    EXPECT_TRUE(d.empty());
}

}  // namespace
}  // namespace tw::testing
