// The dirty check on real FAT images made by mkfs.fat: the volume's dirty bit decides the answer, and
// the check changes no byte of the image.
#include <gtest/gtest.h>

#include "health/chkdsk.h"
#include "platform/fat/open_volume.h"
#include "tests/health/health_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;

TEST(FatDirtyCheck, DirtyBitOfTheImageIsWhatTheCheckReports) {
    struct Case {
        FatType type;
        bool dirty;
    } cases[] = {
        {.type = FatType::Fat12, .dirty = false}, {.type = FatType::Fat12, .dirty = true},
        {.type = FatType::Fat16, .dirty = false}, {.type = FatType::Fat16, .dirty = true},
        {.type = FatType::Fat32, .dirty = false}, {.type = FatType::Fat32, .dirty = true},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(fatTypeName(c.type)) + (c.dirty ? " dirty" : " clean");
        TempDir dir;
        const std::string image = dir.file("e.img");
        makeFatImage(image, c.type);
        std::vector<std::uint8_t> bytes = readBytesOf(image);
        // The boot sector's dirty flag, where the system's checker keeps it.
        if (c.dirty) bytes[c.type == FatType::Fat32 ? 65 : 37] |= 1;
        writeBytesTo(image, bytes);

        HealthFixture f;
        std::string error;
        auto volume = platform::fat::openFatVolume(image, &error);
        ASSERT_TRUE(volume) << what << ": " << error;
        f.api.mount('E', std::move(volume));
        bool checkFinished = false;
        health::DiskChecker checker;
        health::JobWindowChkDskSink sink(f.wb, checkFinished);
        health::runchkdsk(checker, f.wb, "E:", sink, checkFinished);
        f.api.unmountAll();

        EXPECT_EQ(f.vs.DiskCheckFailed, c.dirty) << what;
        EXPECT_EQ(f.tk.boxes().size(), c.dirty ? 1u : 0u) << what;
        ASSERT_EQ(f.api.chkdskArguments.size(), 1u) << what;
        EXPECT_EQ(f.api.chkdskArguments[0].fileSystem, c.type == FatType::Fat32 ? "FAT32" : "FAT") << what;
        EXPECT_EQ(readBytesOf(image), bytes) << what << ": the check only reads";
    }
}

}  // namespace
}  // namespace tw::testing
