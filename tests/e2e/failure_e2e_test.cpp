// Failures the built program must report as failures: a write the storage refuses in the middle of
// a pass (a file-size limit makes every write past the metadata fail with EFBIG, as a full disk
// would), with the image checked byte for byte and by fsck.fat afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/fat_tools.h"

namespace tw::testing {
namespace {

std::uint32_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
std::uint32_t le32(const std::string& b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}

// The byte offset of the first data cluster: below it lie the boot sector, the FATs and the
// FAT12/16 root directory.
std::uint64_t dataAreaOffset(const std::string& boot) {
    const std::uint32_t bytesPerSector = le16(boot, 11);
    const std::uint32_t reserved = le16(boot, 14);
    const std::uint32_t fats = static_cast<std::uint8_t>(boot[16]);
    const std::uint32_t rootEntries = le16(boot, 17);
    const std::uint32_t fatSectors = le16(boot, 22) != 0 ? le16(boot, 22) : le32(boot, 36);
    return std::uint64_t(reserved + fats * fatSectors) * bytesPerSector + rootEntries * 32u;
}

bool dirtyBitSet(const std::string& boot, int fatBits) {
    return (static_cast<std::uint8_t>(boot[fatBits == 32 ? 65 : 37]) & 1) != 0;
}

void expectFilesIntact(const FatImage& img, const std::string& context) {
    for (const ImageFile& f : img.files()) {
        std::string got;
        ASSERT_TRUE(img.read(f.path, &got)) << context << ": " << f.path << " is gone";
        EXPECT_TRUE(got == f.content) << context << ": " << f.path << " changed";
    }
}

TEST(WriteFailure, AFullDiskStopsThePassWithItsOwnStatusAndTheRealError) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    if (!haveTools({"prlimit"})) GTEST_SKIP() << "prlimit (util-linux) is needed";
    for (const int fatBits : {16, 32}) {
        const std::string context = "FAT" + std::to_string(fatBits);
        SCOPED_TRACE(context);
        FatImage img(fatBits);
        ASSERT_EQ(img.error(), "");
        const std::uint64_t limit = dataAreaOffset(readFile(img.image()).substr(0, 512));
        const std::string log = img.folder() + "/debug.log";
        const ToolResult run = runTool({"prlimit", "--fsize=" + std::to_string(limit), tidewellProgram(),
                                        "--console", "--log", log, "--volume", "C:=" + img.image(), "/drv",
                                        "C:", "/d", "/dbg"});
        EXPECT_EQ(run.status, 7) << run.output;
        EXPECT_NE(run.output.find("The pass on C:\\ stopped because the volume failed: There is not enough "
                                  "space on the disk."),
                  std::string::npos)
            << run.output;
        const std::string debug = readFile(log);
        EXPECT_NE(debug.find(", last dll_err:There is not enough space on the disk."), std::string::npos)
            << debug;
        EXPECT_EQ(debug.find("prolly no gap"), std::string::npos) << debug;

        // Nothing written past the failure: the volume is left marked for the checker, which
        // finds every file whole.
        EXPECT_TRUE(dirtyBitSet(readFile(img.image()).substr(0, 512), fatBits));
        expectFilesIntact(img, context);
        runTool({"fsck.fat", "-a", img.image()});
        const ToolResult fsck = img.check();
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        expectFilesIntact(img, context + " after fsck.fat -a");
    }
}

// "/dir" on a folder that is not there says so and ends with its own status, the image untouched;
// a folder that is there (and a folder named with a trailing backslash) runs the job.
TEST(JobFolder, AMissingFolderIsSaidSoAndEndsWithItsOwnStatus) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    struct Case {
        const char* folder;
        int status;
        const char* message;  // nullptr: the job runs
    };
    const Case cases[] = {
        {.folder = "C:\\No such folder", .status = 8,
         .message = "Tidewell: The folder C:\\No such folder does not exist."},
        {.folder = "C:\\SYSTEM\\deeper", .status = 8,
         .message = "Tidewell: The folder C:\\SYSTEM\\deeper does not exist."},
        {.folder = "C:\\big0.dat", .status = 8, .message = "Tidewell: The folder C:\\big0.dat does not exist."},
        {.folder = "C:\\Long directory name for testing\\", .status = 0, .message = nullptr},
        {.folder = "C:\\SYSTEM", .status = 0, .message = nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string before = readFile(img.image());
        const ToolResult run = runTool(
            {tidewellProgram(), "--console", "--volume", "C:=" + img.image(), "/dir", c.folder, "/d"});
        EXPECT_EQ(run.status, c.status) << run.output;
        if (c.message == nullptr) continue;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Defragmenting"), std::string::npos) << run.output;
        EXPECT_TRUE(readFile(img.image()) == before) << "the image was written";
    }
    expectFilesIntact(img, "after the folder jobs");
    EXPECT_EQ(img.check().status, 0);
}

}  // namespace
}  // namespace tw::testing
