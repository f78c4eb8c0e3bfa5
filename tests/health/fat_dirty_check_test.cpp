// The dirty check on real FAT images made by mkfs.fat: the volume's dirty bit or a fault the disk
// checker finds decides the answer, the checker's findings reach the sink as its text lines, and the
// check changes no byte of the image.
#include <gtest/gtest.h>

#include "health/chkdsk.h"
#include "platform/fat/open_volume.h"
#include "tests/health/health_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;

// The job window's sink, noting the checker's text lines as they arrive.
class NotingSink : public health::JobWindowChkDskSink {
  public:
    using JobWindowChkDskSink::JobWindowChkDskSink;
    void Status(const std::string& sValue, bool& bCancel) override {
        lines.push_back(sValue);
        JobWindowChkDskSink::Status(sValue, bCancel);
    }
    std::vector<std::string> lines;
};

TEST(FatDirtyCheck, DirtyBitOrDamageOfTheImageIsWhatTheCheckReports) {
    struct Case {
        FatType type;
        bool dirty;
        bool damaged = false;  // the second FAT copy differs from the first
    } cases[] = {
        {.type = FatType::Fat12, .dirty = false}, {.type = FatType::Fat12, .dirty = true},
        {.type = FatType::Fat16, .dirty = false}, {.type = FatType::Fat16, .dirty = true},
        {.type = FatType::Fat32, .dirty = false}, {.type = FatType::Fat32, .dirty = true},
        {.type = FatType::Fat12, .dirty = false, .damaged = true},
        {.type = FatType::Fat32, .dirty = false, .damaged = true},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(fatTypeName(c.type)) + (c.dirty ? " dirty" : " clean") +
                                 (c.damaged ? " damaged" : "");
        TempDir dir;
        const std::string image = dir.file("e.img");
        makeFatImage(image, c.type);
        std::vector<std::uint8_t> bytes = readBytesOf(image);
        // The boot sector's dirty flag, where the system's checker keeps it.
        if (c.dirty) bytes[c.type == FatType::Fat32 ? 65 : 37] |= 1;
        if (c.damaged) {
            // The byte after the reserved entries of the second copy (reserved sectors, FAT size).
            const std::size_t reserved = bytes[14] | (bytes[15] << 8);
            const std::size_t fatSectors = (bytes[22] | (bytes[23] << 8)) != 0
                                               ? std::size_t(bytes[22] | (bytes[23] << 8))
                                               : std::size_t(bytes[36] | (bytes[37] << 8) | (bytes[38] << 16));
            bytes[(reserved + fatSectors) * 512 + 12] ^= 0x01;
        }
        writeBytesTo(image, bytes);

        HealthFixture f;
        std::string error;
        auto volume = platform::fat::openFatVolume(image, &error);
        ASSERT_TRUE(volume) << what << ": " << error;
        f.api.mount('E', std::move(volume));
        bool checkFinished = false;
        health::DiskChecker checker;
        NotingSink sink(f.wb, checkFinished);
        health::runchkdsk(checker, f.wb, "E:", sink, checkFinished);
        f.api.unmountAll();

        const bool needsRepair = c.dirty || c.damaged;
        EXPECT_EQ(f.vs.DiskCheckFailed, needsRepair) << what;
        EXPECT_EQ(f.tk.boxes().size(), needsRepair ? 1u : 0u) << what;
        if (c.damaged) {
            ASSERT_FALSE(sink.lines.empty()) << what;
            EXPECT_EQ(sink.lines.front().rfind("E: FAT copy 2 differs from the first", 0), 0u) << sink.lines.front();
            EXPECT_EQ(sink.lines.back(),
                      "E: the volume needs repair, so nothing on it is changed: run fsck.fat -a on " + image);
        } else if (c.dirty) {
            // Sound but marked dirty: the checker's word names the disk checker too.
            ASSERT_EQ(sink.lines.size(), 1u) << what;
            EXPECT_EQ(sink.lines.front(), "E: the volume is marked dirty (it was not closed cleanly), so nothing on it "
                                          "is changed: run fsck.fat -a on " + image);
        } else {
            EXPECT_TRUE(sink.lines.empty()) << what << ": " << sink.lines.front();
        }
        ASSERT_EQ(f.api.chkdskArguments.size(), 1u) << what;
        EXPECT_EQ(f.api.chkdskArguments[0].fileSystem, c.type == FatType::Fat32 ? "FAT32" : "FAT") << what;
        EXPECT_EQ(readBytesOf(image), bytes) << what << ": the check only reads";
    }
}

}  // namespace
}  // namespace tw::testing
