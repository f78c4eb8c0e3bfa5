// Directory slots crafted byte by byte: long names are taken only when their sequence and
// checksum match the short entry and their characters are allowed; what is not a file is not
// listed.
#include <cstring>

#include "platform/fat/directory.h"
#include "platform/records.h"
#include "tests/fat/fat_fixture.h"

namespace tw::testing {
namespace {

using namespace platform::fat;

// Builds a directory as one flat run of 32-byte slots. Each helper appends at the end, so the
// order of calls is the order on disk: a name's long slots go in before its short entry, highest
// sequence number first.
struct Slots {
    std::vector<std::uint8_t> bytes;

    void shortEntry(const char* name11, std::uint8_t attr, std::uint32_t cluster,
                    std::uint8_t caseFlags = 0) {
        // name11 must supply at least 11 bytes, padded with spaces and without a dot, since
        // exactly 11 are copied.
        std::uint8_t e[32] = {};
        std::memcpy(e, name11, 11);
        e[11] = attr;
        e[12] = caseFlags;
        setEntryFirstCluster(e, cluster, true);
        platform::putLe32(e + 28, 100);
        bytes.insert(bytes.end(), e, e + 32);
    }
    // One long-name slot holding up to 13 ASCII characters of a name.
    void longSlot(int seq, bool last, const std::string& part, const char* forName11, int checksumDelta = 0) {
        std::uint8_t e[32];
        // The 0xFF fill doubles as the padding for name positions after the terminator.
        std::memset(e, 0xFF, sizeof e);
        e[0] = static_cast<std::uint8_t>(seq | (last ? 0x40 : 0));
        e[11] = kAttrLongName;
        e[12] = 0;
        // The checksum ties the slot to its short entry; a nonzero delta breaks that tie and
        // nothing else.
        e[13] = static_cast<std::uint8_t>(
            shortNameChecksum(reinterpret_cast<const std::uint8_t*>(forName11)) + checksumDelta);
        e[26] = e[27] = 0;
        // Offsets of the low byte of each UTF-16 unit; the gaps skip bytes 11 to 13 and 26 to 27,
        // which hold other fields.
        static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        // "ame.txt" fills units 0 to 6, puts the zero in unit 7 and leaves 8 to 12 as 0xFFFF. A
        // part of exactly 13 characters, such as "A very long n", gets no terminator.
        for (int i = 0; i < 13; ++i) {
            if (i < int(part.size())) {
                e[kAt[i]] = static_cast<std::uint8_t>(part[i]), e[kAt[i] + 1] = 0;
            } else if (i == int(part.size())) {
                e[kAt[i]] = 0, e[kAt[i] + 1] = 0;
            }
        }
        bytes.insert(bytes.end(), e, e + 32);
    }
    void raw(std::uint8_t first) {
        // A well-formed entry with just its first byte changed, so that byte alone decides how the
        // parser treats it.
        shortEntry("DELETED TXT", 0x20, 9);
        bytes[bytes.size() - 32] = first;
    }
};

TEST(FatDirectory, LongNamesAreCheckedAndOnlyItemsAreListed) {
    Slots d;
    d.shortEntry("TWLABEL    ", kAttrVolumeLabel, 0);
    d.longSlot(2, true, "ame.txt", "AVERYL~1TXT");
    d.longSlot(1, false, "A very long n", "AVERYL~1TXT");
    d.shortEntry("AVERYL~1TXT", 0x20, 5);
    d.longSlot(1, true, "Wrong sum", "WRONGS~1   ", 1);
    d.shortEntry("WRONGS~1   ", 0x20, 6);
    // Sequence and checksum are right here, so only the characters can cause the name to be
    // dropped.
    d.longSlot(1, true, "..\\evil", "EVIL~1     ");
    d.shortEntry("EVIL~1     ", 0x20, 7);
    d.longSlot(2, true, "orphan", "ORPHAN~1   ");  // slot 1 missing
    d.shortEntry("ORPHAN~1   ", 0x20, 8);
    d.raw(0xE5);  // deleted
    // The two case flags lower the base and the extension for display; shortName keeps its
    // capitals.
    d.shortEntry("README  TXT", 0x21, 10, 0x08 | 0x10);
    d.shortEntry("\x05SCAPE  A/B", 0x20, 11);  // 0x05 stands for 0xE5; '/' is never part of a name
    d.shortEntry("SUB        ", kAttrDirectory, 12);
    d.raw(0x00);  // end of the directory: nothing after it counts
    d.shortEntry("AFTER   END", 0x20, 13);

    const ParsedDirectory parsed = parseDirectory(d.bytes.data(), d.bytes.size(), true);
    EXPECT_EQ(parsed.label, "TWLABEL");
    struct Expect {
        const char* longName;
        const char* shortName;
        const char* display;
        std::uint32_t cluster;
    };
    const Expect expected[] = {
        {.longName = "A very long name.txt",
         .shortName = "AVERYL~1.TXT",
         .display = "AVERYL~1.TXT",
         .cluster = 5},
        {.longName = "", .shortName = "WRONGS~1", .display = "WRONGS~1", .cluster = 6},
        {.longName = "", .shortName = "EVIL~1", .display = "EVIL~1", .cluster = 7},
        {.longName = "", .shortName = "ORPHAN~1", .display = "ORPHAN~1", .cluster = 8},
        {.longName = "", .shortName = "README.TXT", .display = "readme.txt", .cluster = 10},
        {.longName = "", .shortName = "\xCF\x83SCAPE.A_B", .display = "\xCF\x83SCAPE.A_B", .cluster = 11},
        {.longName = "", .shortName = "SUB", .display = "SUB", .cluster = 12},
    };
    // Must stop the test on a mismatch, because the loop indexes parsed.entries by the expected
    // count.
    ASSERT_EQ(parsed.entries.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const ParsedEntry& e = parsed.entries[i];
        EXPECT_EQ(e.longName, expected[i].longName) << i;
        EXPECT_EQ(e.shortName, expected[i].shortName) << i;
        EXPECT_EQ(e.displayShortName, expected[i].display) << i;
        EXPECT_EQ(e.firstCluster, expected[i].cluster) << i;
    }
    EXPECT_EQ(parsed.entries[4].attributes, 0x21);
}

}  // namespace
}  // namespace tw::testing
