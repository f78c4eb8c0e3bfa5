/*
 * Checks the conversions between in-memory values and the byte layouts and UTF-16 text that
 * Windows uses, comparing exact bytes so that a change of layout or byte order shows up.
 */
#include "platform/records.h"

#include <gtest/gtest.h>

namespace tw::platform {
namespace {

TEST(Records, MoveFileDataIsByteExact) {
    // Little-endian, in four slots of eight bytes: the first value and the count are widened with
    // zeros, and -1 becomes eight 0xFF bytes.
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
    // The third name starts with a character that takes a surrogate pair in UTF-16, and the last
    // is empty.
    const std::string names[] = {"a.txt", "Ärger über Öl", "\xF0\x9F\x98\x80 smile", ""};
    for (const std::string& n : names) {
        const std::string w = utf8ToUtf16le(n);
        // The size is in bytes, while the decoder expects 16-bit units.
        EXPECT_EQ(utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(w.data()), w.size() / 2), n);
    }
}

// ASCII at the start is converted apart from the rest: what follows it decodes as it would alone.
TEST(Records, Utf16ConversionsCarryOnPastAnAsciiStart) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded zero bytes, which a plain C string would end at.
    EXPECT_EQ(utf8ToUtf16le("ab\xC3\x96"), "a\0b\0\xD6\0"s);
    // An invalid byte becomes U+FFFD. The literal is split because c is a hex digit and would
    // extend the escape.
    EXPECT_EQ(utf8ToUtf16le("ab\xFF" "c"), "a\0b\0\xFD\xFF" "c\0"s);
    // A sequence cut short gives one U+FFFD for each of its two bytes.
    EXPECT_EQ(utf8ToUtf16le("ab\xE2\x82"), "a\0b\0\xFD\xFF\xFD\xFF"s);
    const std::uint8_t unpaired[] = {'a', 0, 'b', 0, 0x00, 0xD8, 'c', 0};
    EXPECT_EQ(utf16leToUtf8(unpaired, 4), "ab\xEF\xBF\xBD" "c");
    // The low byte of U+0141 is 0x41, an ASCII letter, so the high byte has to be looked at too.
    const std::uint8_t high[] = {'a', 0, 0x41, 0x01, 0xE9, 0x00};  // U+0141, U+00E9
    EXPECT_EQ(utf16leToUtf8(high, 3), "a\xC5\x81\xC3\xA9");
}

TEST(Records, FindDataNameStopsAtFirstNul) {
    FindDataBuffer fd{};
    // The size has a one in each 32-bit half, so losing either half would show.
    fillFindData(fd, "Long File Name.txt", FILE_ATTRIBUTE_ARCHIVE, 0x100000001ull);
    EXPECT_EQ(findDataName(fd), "Long File Name.txt");
    EXPECT_EQ(getLe32(fd.data()), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(getLe32(fd.data() + kFindSizeHighOffset), 1u);
    EXPECT_EQ(getLe32(fd.data() + kFindSizeLowOffset), 1u);
}

}  // namespace
}  // namespace tw::platform
