#include "platform/records.h"

#include <gtest/gtest.h>

namespace tw::platform {
namespace {

TEST(Records, MoveFileDataIsByteExact) {
    const auto b = encodeMoveFileData({0x11223344u, 0x0102030405060708, -1, 40});
    const std::uint8_t expected[32] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0,  8, 7, 6, 5, 4, 3, 2, 1,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 40, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(b.data(), expected, 32));
    const MoveFileData back = decodeMoveFileData(b.data());
    EXPECT_EQ(back.startingVcn, 0x0102030405060708);
    EXPECT_EQ(back.startingLcn, -1);
    EXPECT_EQ(back.clusterCount, 40u);
}

TEST(Records, Utf16RoundTripsNamesOutsideTheBasicPlane) {
    const std::string names[] = {"a.txt", "Ärger über Öl", "\xF0\x9F\x98\x80 smile", ""};
    for (const std::string& n : names) {
        const std::string w = utf8ToUtf16le(n);
        EXPECT_EQ(utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(w.data()), w.size() / 2), n);
    }
}

TEST(Records, FindDataNameStopsAtFirstNul) {
    FindDataBuffer fd{};
    fillFindData(fd, "Long File Name.txt", FILE_ATTRIBUTE_ARCHIVE, 0x100000001ull);
    EXPECT_EQ(findDataName(fd), "Long File Name.txt");
    EXPECT_EQ(getLe32(fd.data()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(getLe32(fd.data() + kFindSizeHighOffset), 1u);
    EXPECT_EQ(getLe32(fd.data() + kFindSizeLowOffset), 1u);
}

}  // namespace
}  // namespace tw::platform
