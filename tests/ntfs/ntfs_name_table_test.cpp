// The tables the NTFS volume finds names in: items of equal hashes, of equal names, and of hashes
// whose runs wrap past the end of a directory's table are all told apart.
#include "platform/ntfs/name_table.h"

#include <gtest/gtest.h>

#include <map>

namespace tw::testing {
namespace {

using platform::ntfs::NameTable;

TEST(NtfsNameTable, EqualHashesAreToldApartByTheCallersTest) {
    NameTable t;
    // Two directories side by side: items 10..17 and 20..22.
    const NameTable::Region a = t.addRegion(10, 8);
    const NameTable::Region b = t.addRegion(20, 3);
    const NameTable::Region empty = t.addRegion(30, 0);
    // What each item "is called": items 10..15 share one hash, 16 and 17 share another whose
    // lower bits pick the region's last slot (its run wraps to the first), 20..22 take a's hash.
    const std::uint64_t same = 0x1234567800000003ull, wraps = 0x00000001000000FFull;
    std::map<std::uint64_t, int> name;
    for (std::uint64_t i = 10; i <= 15; ++i) t.add(a, same, i), name[i] = static_cast<int>(i);
    t.add(a, wraps, 16), name[16] = 16;
    t.add(a, wraps, 17), name[17] = 17;
    for (std::uint64_t i = 20; i <= 22; ++i) t.add(b, same, i), name[i] = static_cast<int>(i);
    auto called = [&](int wanted) { return [&name, wanted](std::uint64_t item) { return name[item] == wanted; }; };

    for (int i = 10; i <= 15; ++i) EXPECT_EQ(t.find(a, same, called(i)), static_cast<std::uint64_t>(i));
    EXPECT_EQ(t.find(a, wraps, called(16)), 16u);
    EXPECT_EQ(t.find(a, wraps, called(17)), 17u);
    // Each directory sees its own items only, and an item under another hash is not found.
    for (int i = 20; i <= 22; ++i) {
        EXPECT_EQ(t.find(b, same, called(i)), static_cast<std::uint64_t>(i));
        EXPECT_EQ(t.find(a, same, called(i)), 0u);
    }
    EXPECT_EQ(t.find(b, same, called(12)), 0u);
    EXPECT_EQ(t.find(a, wraps, called(12)), 0u);
    EXPECT_EQ(t.find(a, same ^ (1ull << 40), called(12)), 0u) << "same slot, other upper half";
    EXPECT_EQ(t.find(a, 0x5, called(12)), 0u);
    EXPECT_EQ(t.find(empty, same, called(12)), 0u);
}

TEST(NtfsNameTable, ANameListedTwiceFindsTheFirstItem) {
    NameTable t;
    const NameTable::Region r = t.addRegion(100, 5);
    // "x" is listed four times (added out of order, with "y" of a neighbouring slot among them).
    std::map<std::uint64_t, char> name{{100, 'x'}, {101, 'x'}, {102, 'x'}, {103, 'y'}, {104, 'x'}};
    const std::uint64_t x = 7, y = 9;
    t.add(r, x, 104);
    t.add(r, x, 101);
    t.add(r, x, 102);
    t.add(r, y, 103);
    t.add(r, x, 100);
    EXPECT_EQ(t.find(r, x, [&](std::uint64_t item) { return name[item] == 'x'; }), 100u);
    EXPECT_EQ(t.find(r, y, [&](std::uint64_t item) { return name[item] == 'y'; }), 103u);
    EXPECT_EQ(t.find(r, x, [&](std::uint64_t item) { return name[item] == 'x' && item > 101; }), 102u);
}

}  // namespace
}  // namespace tw::testing
