// Failures the built program must report as failures, and odd input it must handle in bounded
// work: a write the storage refuses in the middle of a pass (a file-size limit makes every write
// past the metadata fail with EFBIG, as a full disk would), the signals that end it, a job folder
// that is not there, a prefetch layout of thousands of repeats; each image checked byte for byte
// and by fsck.fat afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "tests/e2e/fat_tools.h"
#include "tests/support/loop_tests.h"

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

// The first sector of an image, read without the rest.
std::string bootSectorOf(const std::string& image) {
    std::string boot(512, '\0');
    std::ifstream(image, std::ios::binary).read(boot.data(), 512);
    return boot;
}

bool dirtyBitSet(const std::string& boot, int fatBits) {
    return (static_cast<std::uint8_t>(boot[fatBits == 32 ? 65 : 37]) & 1) != 0;
}

// Every file of the image read back in one mcopy and compared with what was put there.
void expectFilesIntact(const FatImage& img, const std::string& context) {
    const std::string into = img.folder() + "/readback";
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    const ToolResult out = runTool({"mcopy", "-s", "-n", "-m", "-i", img.image(), "::/", into});
    ASSERT_EQ(out.status, 0) << context << "\n" << out.output;
    for (const ImageFile& f : img.files()) {
        const std::string local = into + f.path;
        ASSERT_TRUE(std::filesystem::exists(local)) << context << ": " << f.path << " is gone";
        EXPECT_TRUE(readFile(local) == f.content) << context << ": " << f.path << " changed";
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
        const std::uint64_t limit = dataAreaOffset(bootSectorOf(img.image()));
        const std::string log = img.folder() + "/debug.log";
        const ToolResult run = runTool({"prlimit", "--fsize=" + std::to_string(limit), tidewellProgram(),
                                        "--console", "--log", log, "--volume", "C:=" + img.image(), "/drv",
                                        "C:", "/d", "/dbg"});
        EXPECT_EQ(run.status, 7) << run.output;
        EXPECT_NE(run.output.find("The pass on C:\\ stopped because the volume failed: There is not enough "
                                  "space on the disk."),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Error reading the drive information."), std::string::npos)
            << "the failure is told once, by the pass\n"
            << run.output;
        const std::string debug = readFile(log);
        EXPECT_NE(debug.find(", last dll_err:There is not enough space on the disk."), std::string::npos)
            << debug;
        EXPECT_EQ(debug.find("prolly no gap"), std::string::npos) << debug;

        // Nothing written past the failure: the first write of the pass, the journal's, failed, so
        // the volume is as it was, not even marked dirty, and the checker finds every file whole.
        EXPECT_FALSE(dirtyBitSet(bootSectorOf(img.image()), fatBits));
        EXPECT_EQ(img.check().status, 0) << "before any repair";
        expectFilesIntact(img, context);
        runTool({"fsck.fat", "-a", img.image()});
        const ToolResult fsck = img.check();
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        expectFilesIntact(img, context + " after fsck.fat -a");
    }
}

// The same through a file system that is really full: a tmpfs just the size of the image's
// allocated blocks, so every write into a hole of the sparse image fails with ENOSPC. Mounting
// changes the machine, so it runs only with TIDEWELL_LOOP_TESTS=1 (as root).
TEST(WriteFailure, AFullFileSystemUnderTheImage) {
    if (std::string why; !loopTestsWanted(&why)) GTEST_SKIP() << why;
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    const std::string mount = img.folder() + "/full";
    std::filesystem::create_directories(mount);
    ASSERT_EQ(runTool({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", mount}).status, 0);
    const std::string image = mount + "/volume.img";
    ToolResult copied = runTool({"cp", "--sparse=always", img.image(), image});
    const ToolResult used = runTool({"du", "-B1", image});
    const std::string bytes = used.output.substr(0, used.output.find_first_of(" \t"));
    const ToolResult shrunk = runTool({"mount", "-o", "remount,size=" + bytes, mount});
    const ToolResult run =
        runTool({tidewellProgram(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/d"});
    const bool dirty = dirtyBitSet(bootSectorOf(image), 16);
    runTool({"cp", image, img.image()});  // back where the tools look, before the mount goes
    runTool({"umount", mount});
    ASSERT_EQ(copied.status, 0) << copied.output;
    ASSERT_EQ(shrunk.status, 0) << shrunk.output;
    EXPECT_EQ(run.status, 7) << run.output;
    EXPECT_NE(run.output.find("There is not enough space on the disk."), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Error reading the drive information."), std::string::npos)
        << "one failure, one message: " << run.output;
    // The pass's first write, the journal's, found no room, so nothing on the volume changed: not
    // even the dirty flag, and the checker finds it clean before any repair.
    EXPECT_FALSE(dirty);
    EXPECT_EQ(img.check().status, 0) << "before any repair";
    expectFilesIntact(img, "on a full file system");
}

// A signal once the defragment run has begun: the pass stops after its current move, the volume is
// closed cleanly (no dirty flag) with every file intact, and the status is 128 + the signal. A small
// image can be done before the signal lands; such a run proves nothing and is made again.
TEST(EndingSignals, StopThePassCloseTheVolumeAndEndWithTheirStatus) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(32, 8);
    ASSERT_EQ(img.error(), "");
    const std::string pristine = readFile(img.image());
    for (const int signal : {SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        bool stoppedOnce = false;
        for (int attempt = 0; attempt < 4 && !stoppedOnce; ++attempt) {
            {
                std::ofstream(img.image(), std::ios::binary | std::ios::trunc) << pristine;
            }
            Child child = Child::start(
                {tidewellProgram(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/d"},
                img.folder() + "/out.txt", img.folder() + "/err.txt");
            ASSERT_GT(child.pid, 0);
            if (!child.signalWhenShown("Defragmenting volume", signal)) continue;
            const int status = child.wait();
            if (status == 0) continue;  // done before the signal arrived
            const std::string err = readFile(child.errPath);
            EXPECT_EQ(status, 128 + signal) << err;
            EXPECT_NE(err.find("stopping after the current move."), std::string::npos) << err;
            const std::string boot = bootSectorOf(img.image());
            EXPECT_FALSE(dirtyBitSet(boot, 32)) << "the volume was not closed cleanly";
            const ToolResult fsck = img.check();
            EXPECT_EQ(fsck.status, 0) << fsck.output;
            expectFilesIntact(img, strsignal(signal));
            stoppedOnce = true;
        }
        EXPECT_TRUE(stoppedOnce) << "no attempt was stopped in the middle of its run";
    }
}

// Standard output a closed pipe (a reader that went away): the first line written is the stop,
// and the program ends with the status of SIGPIPE, the volume closed cleanly and whole.
TEST(EndingSignals, AClosedOutputPipeStopsTheJobCleanly) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    Child child = Child::startWithClosedOutput(
        {tidewellProgram(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/d"},
        img.folder() + "/err.txt");
    ASSERT_GT(child.pid, 0);
    const int status = child.wait();
    const std::string err = readFile(child.errPath);
    EXPECT_EQ(status, 128 + SIGPIPE) << err;
    EXPECT_NE(err.find("Output closed"), std::string::npos) << err;
    EXPECT_FALSE(dirtyBitSet(bootSectorOf(img.image()), 16));
    const ToolResult fsck = img.check();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    expectFilesIntact(img, "after the closed pipe");
}

// The windowed program (offscreen; the console one where it is built without Qt) on SIGTERM or
// SIGHUP: during its job's pass or idle after it, the pass stops after its current move, the
// windows and volumes are closed cleanly and the status is 128 + the signal.
TEST(EndingSignals, TheWindowedProgramClosesCleanlyToo) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    FatImage img(32, 8);
    ASSERT_EQ(img.error(), "");
    const std::string pristine = readFile(img.image());
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        {
            std::ofstream(img.image(), std::ios::binary | std::ios::trunc) << pristine;
        }
        Child child = Child::start({tidewellProgram(), "--volume", "C:=" + img.image(), "/drv", "C:", "/d"},
                                   img.folder() + "/out.txt", img.folder() + "/err.txt");
        ASSERT_GT(child.pid, 0);
        // Once it writes (the dirty flag goes out first), or after a second.
        for (int i = 0; i < 5000 && !dirtyBitSet(bootSectorOf(img.image()), 32); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::kill(child.pid, signal);
        const int status = child.wait();
        EXPECT_EQ(status, 128 + signal) << readFile(child.errPath);
        EXPECT_FALSE(dirtyBitSet(bootSectorOf(img.image()), 32)) << "the volume was not closed cleanly";
        const ToolResult fsck = img.check();
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        expectFilesIntact(img, strsignal(signal));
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
         .message = "tidewell: The folder C:\\No such folder does not exist."},
        {.folder = "C:\\SYSTEM\\deeper", .status = 8,
         .message = "tidewell: The folder C:\\SYSTEM\\deeper does not exist."},
        {.folder = "C:\\big0.dat", .status = 8, .message = "tidewell: C:\\big0.dat is a file, not a folder."},
        {.folder = "C:\\big0.dat\\", .status = 8, .message = "tidewell: C:\\big0.dat is a file, not a folder."},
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

// A prefetch layout that names one file thousands of times: the file is listed (and moved) once.
TEST(PrefetchLayout, ThousandsOfRepeatsAreOneEntry) {
    std::string why;
    if (!e2eReady(&why)) GTEST_SKIP() << why;
    FatImage img(32);
    ASSERT_EQ(img.error(), "");
    std::string layout = "[OptimalLayoutFile]\r\n";
    for (int i = 0; i < 3000; ++i) layout += "C:\\big0.dat\r\n";
    layout += "C:\\big2.dat\r\nC:\\BIG0.DAT\r\n";
    const std::string local = img.folder() + "/layout.ini";
    std::ofstream(local, std::ios::binary) << layout;
    ASSERT_EQ(runTool({"mmd", "-i", img.image(), "::/WINDOWS", "::/WINDOWS/Prefetch"}).status, 0);
    ASSERT_EQ(runTool({"mcopy", "-i", img.image(), local, "::/WINDOWS/Prefetch/layout.ini"}).status, 0);

    const std::string log = img.folder() + "/debug.log";
    const ToolResult run = runTool({tidewellProgram(), "--console", "--log", log, "--volume",
                                    "C:=" + img.image(), "/drv", "C:", "/o", "/dbg"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string debug = readFile(log);
    EXPECT_NE(debug.find("prefetch_files: 2\n"), std::string::npos) << debug.substr(0, 4000);
    const ToolResult fsck = img.check();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    expectFilesIntact(img, "after the optimize");
}

}  // namespace
}  // namespace tw::testing
