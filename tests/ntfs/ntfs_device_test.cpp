// An NTFS volume that the system has mounted (through ntfs-3g's FUSE driver, straight from the
// image or from a loop device over it) is refused by the built program under every name it goes
// by, and not a byte of it changes; once unmounted, the same device is found without options and
// defragmented cleanly.
// Mounting changes the machine's state, so this runs only with TIDEWELL_LOOP_TESTS=1, as root.
#include <cstdlib>
#include <filesystem>

#include "tests/ntfs/ntfs_fixture.h"
#include "tests/support/loop_tests.h"

namespace tw::testing {
namespace {

std::string program() {
    return std::filesystem::absolute("app/tidewell").string();
}

// The loop-device tests' common gate: asked for, as root, and one such test at a time on the
// machine (losetup holds a device exclusively while it sets it up).
bool ready(std::string* why) {
    if (!loopTestsWanted(why)) return false;
    if (!std::filesystem::exists("/dev/fuse") || runCommand({"ntfs-3g", "--version"}).status == 127) {
        *why = "no FUSE device or no ntfs-3g";
        return false;
    }
    if (!std::filesystem::exists(program())) {
        *why = "the program is not built at " + program();
        return false;
    }
    return true;
}

// A loop device over a file for the test's lifetime.
struct Loop {
    explicit Loop(const std::string& file) {
        const CommandResult r = runCommand({"losetup", "-f", "--show", file});
        if (r.status == 0) path = r.output.substr(0, r.output.find('\n'));
    }
    ~Loop() {
        if (!path.empty()) runCommand({"losetup", "-d", path});
    }
    std::string path;
};

// A FUSE mount of source on a fresh directory, unmounted whatever the outcome.
struct Mount {
    Mount(const std::string& source, const std::string& where) : where(where) {
        std::filesystem::create_directories(where);
        up = runCommand({"ntfs-3g", source, where}).status == 0;
    }
    ~Mount() {
        // A FUSE mount just made may still be busy for a moment; it goes lazily at the last.
        for (int i = 0; up && i < 20; ++i) {
            if (runCommand({"umount", where}).status == 0) return;
            ::usleep(100000);
        }
        if (up) runCommand({"umount", "-l", where});
    }
    std::string where;
    bool up = false;
};

CommandResult defrag(const std::string& volume) {
    return runCommand({program(), "--console", "--volume", "C:=" + volume, "/drv", "C:", "/d"});
}

TEST(NtfsDevice, AMountedVolumeIsRefusedUnderEveryNameAndAnUnmountedOneIsFound) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    TempDir dir;
    const std::string image = dir.file("n.img");
    writeBytesTo(image, ntfsPristine().bytes);
    Loop loop(image);
    if (loop.path.empty()) GTEST_SKIP() << "no loop device";
    struct Case {
        const char* name;
        std::string mountSource;
        std::vector<std::string> refused;  // what the program is pointed at
    };
    const Case cases[] = {
        {"the image mounted straight", image, {image, loop.path}},
        {"the loop device mounted", loop.path, {loop.path, image}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mount mount(c.mountSource, dir.file("mnt"));
        if (!mount.up) GTEST_SKIP() << "ntfs-3g cannot mount here";
        const std::vector<std::uint8_t> before = readBytesOf(image);
        for (const std::string& target : c.refused) {
            SCOPED_TRACE(target);
            const CommandResult run = defrag(target);
            EXPECT_EQ(run.status, 5) << run.output;
            EXPECT_NE(run.output.find(target + " is mounted on " + mount.where), std::string::npos) << run.output;
        }
        EXPECT_TRUE(readBytesOf(image) == before) << "the mounted image changed";
    }
    // Unmounted, the loop device is found without being named, as an NTFS volume...
    const std::vector<std::uint8_t> unmounted = readBytesOf(image);
    const CommandResult found = runCommand({program(), "--report"});
    EXPECT_NE(found.output.find(" is " + loop.path + " (NTFS)"), std::string::npos) << found.output;
    EXPECT_TRUE(readBytesOf(image) == unmounted) << "the report wrote to the volume";
    // ...and is a volume like any other.
    const CommandResult run = defrag(loop.path);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(firstChangedFile(image), "");
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
}

}  // namespace
}  // namespace tw::testing
