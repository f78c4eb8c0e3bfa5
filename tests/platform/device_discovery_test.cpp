// Device discovery over a fake sysfs tree whose "devices" are image files made by mkfs.fat, and,
// with TIDEWELL_LOOP_TESTS=1, over the machine's real sysfs with a loop device set up for the test.
#include "platform/emulated/device_discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/fat_image.h"
#include "tests/support/loop_tests.h"

namespace tw::testing {
namespace {

namespace fs = std::filesystem;
using platform::emulated::discoverVolumes;
using platform::emulated::DiscoveryEnvironment;
using platform::fat::FatType;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

struct FakeBlock {
    fs::path sys, dev;
    std::string mountInfo;
    // A disk or a partition under sys/block: its dev numbers, size in sectors, flags.
    void node(const std::string& rel, const std::string& devNumbers, bool partition, bool removable = false,
              bool readOnly = false, std::uint64_t sectors = 131072) {
        const fs::path d = sys / rel;
        write(d / "dev", devNumbers);
        write(d / "size", std::to_string(sectors));
        write(d / "ro", readOnly ? "1" : "0");
        if (partition) write(d / "partition", "1");
        if (!partition) write(d / "removable", removable ? "1" : "0");
        fs::create_directories(d / "holders");
    }
};

TEST(DeviceDiscovery, FindsUnmountedFatVolumesRemovableFirstAndSaysWhatItSkipped) {
    TempDir t;
    FakeBlock b{fs::path(t.path()) / "sys/block", fs::path(t.path()) / "dev"};
    fs::create_directories(b.dev);
    const auto dev = [&](const std::string& name) { return (b.dev / name).string(); };
    // sda: a fixed disk with a FAT partition and a mounted one; sdb: a removable card with two
    // FAT partitions (1 and 10, named in natural order) and one of zeros; sdc: a card without a
    // partition table; sdd: a FAT partition this user may not read; sde: read-only; sdf: held by
    // the device mapper; loop0: a loop device over an image; loop1: an unused loop device.
    b.node("sda", "8:0", false);
    b.node("sda/sda1", "8:1", true);
    b.node("sda/sda2", "8:2", true);
    b.node("sdb", "8:16", false, true);
    b.node("sdb/sdb10", "8:26", true);
    b.node("sdb/sdb1", "8:17", true);
    b.node("sdb/sdb2", "8:18", true);
    b.node("sdc", "8:32", false, true);
    b.node("sdd", "8:48", false);
    b.node("sdd/sdd1", "8:49", true);
    b.node("sde", "8:64", false);
    b.node("sde/sde1", "8:65", true, false, true);
    b.node("sdf", "8:80", false);
    b.node("sdf/sdf1", "8:81", true);
    write(b.sys / "sdf/sdf1/holders/dm-0", "");
    b.node("loop0", "7:0", false);
    write(b.sys / "loop0/loop/backing_file", "/srv/card.img");
    b.node("loop1", "7:1", false, false, false, 0);
    makeFatImage(dev("sda1"), FatType::Fat16);
    makeFatImage(dev("sda2"), FatType::Fat32);
    makeFatImage(dev("sdb1"), FatType::Fat32);
    makeFatImage(dev("sdb10"), FatType::Fat12);
    writeBytesTo(dev("sdb2"), std::vector<std::uint8_t>(4096, 0));
    makeFatImage(dev("sdc"), FatType::Fat12);
    makeFatImage(dev("sdd1"), FatType::Fat12);
    makeFatImage(dev("sde1"), FatType::Fat12);
    makeFatImage(dev("sdf1"), FatType::Fat12);
    makeFatImage(dev("loop0"), FatType::Fat16);
    b.mountInfo = t.file("mountinfo");
    // sda2 is mounted as vfat; sdb2 (zeros here) holds the running system's ext4, which is no volume
    // of ours and not worth a word.
    write(b.mountInfo,
          "22 1 8:2 / /media/usb rw,relatime shared:5 - vfat /dev/sda2 rw\n"
          "23 1 8:18 / / rw,relatime - ext4 /dev/sdb2 rw");

    DiscoveryEnvironment env;
    env.sysBlock = b.sys.string();
    env.devDir = b.dev.string();
    env.mountInfo = b.mountInfo;
    env.openForReading = [&](const std::string& path) {
        if (path == dev("sdd1")) {
            errno = EACCES;
            return -1;
        }
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    };
    const auto found = discoverVolumes(env);

    std::vector<std::string> names, kinds;
    for (const auto& v : found.volumes) {
        names.push_back(v.device);
        kinds.push_back(v.fileSystem);
    }
    EXPECT_EQ(names, (std::vector<std::string>{dev("sdb1"), dev("sdb10"), dev("sdc"), dev("loop0"), dev("sda1"),
                                               dev("sde1")}));
    EXPECT_EQ(kinds, (std::vector<std::string>{"FAT32", "FAT12", "FAT12", "FAT16", "FAT16", "FAT12"}));
    EXPECT_TRUE(found.volumes[0].removable);
    EXPECT_FALSE(found.volumes[4].removable);
    // A read-only device is listed, as read-only.
    for (const auto& v : found.volumes) EXPECT_EQ(v.readOnly, v.device == dev("sde1")) << v.device;
    EXPECT_EQ(platform::emulated::describeSkipped(found.skipped),
              dev("sda2") + " (mounted), " + dev("sdd1") + " (no permission), " + dev("sdf1") + " (in use by dm-0)");

    // The same tree gives the same order again.
    const auto again = discoverVolumes(env);
    ASSERT_EQ(again.volumes.size(), found.volumes.size());
    for (std::size_t i = 0; i < again.volumes.size(); ++i) EXPECT_EQ(again.volumes[i].device, names[i]);
}

// A launcher names a card by its volume serial, which stays when the kernel names the card anew
// at its next plug-in; the name is resolved at start, through /dev/disk/by-uuid where the system
// has it, and a card that is not there is said so.
TEST(DeviceDiscovery, AVolumeIsNamedByItsSerialAndFoundUnderItsNextName) {
    using platform::emulated::resolveVolumeName;
    using platform::emulated::stableVolumeName;
    using platform::emulated::volumeSerial;
    TempDir t;
    FakeBlock b{fs::path(t.path()) / "sys/block", fs::path(t.path()) / "dev"};
    fs::create_directories(b.dev);
    const auto dev = [&](const std::string& name) { return (b.dev / name).string(); };
    b.node("sdb", "8:16", false, true);
    b.node("sdb/sdb1", "8:17", true);
    b.node("sdc", "8:32", false, true);
    ASSERT_EQ(runCommand({"mkfs.fat", "-F", "16", "-s", "1", "-i", "1A2B3C4D", "-C", dev("sdb1"), "8192"}).status, 0);
    ASSERT_EQ(runCommand({"mkfs.fat", "-F", "32", "-s", "1", "-i", "CAFEF00D", "-C", dev("sdc"), "34816"}).status, 0);
    const std::string image = t.file("card.img");
    fs::copy_file(dev("sdb1"), image);
    DiscoveryEnvironment env;
    env.sysBlock = b.sys.string();
    env.devDir = b.dev.string();
    env.mountInfo = t.file("mountinfo");
    env.isBlockDevice = [&](const std::string& path) { return path.rfind(b.dev.string(), 0) == 0; };

    EXPECT_EQ(stableVolumeName(dev("sdb1"), env), "UUID=1A2B-3C4D");
    EXPECT_EQ(stableVolumeName(dev("sdc"), env), "UUID=CAFE-F00D");
    EXPECT_EQ(stableVolumeName(dev("sdc") + "@1", env), dev("sdc") + "@1") << "a partition picked by number";
    EXPECT_EQ(stableVolumeName(image, env), image) << "an image file keeps its path";
    std::array<std::uint8_t, 512> ntfs{};
    std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
    for (int i = 0; i < 8; ++i) ntfs[0x48 + i] = static_cast<std::uint8_t>(0x10 * i + 1);
    EXPECT_EQ(volumeSerial(ntfs.data()), "7161514131211101");

    std::string error;
    EXPECT_EQ(resolveVolumeName("UUID=1A2B-3C4D", &error, env), dev("sdb1"));
    EXPECT_EQ(resolveVolumeName(image, &error, env), image) << "other names are taken as they are";
    // The card comes back as sdd: the same name finds it (the serial in any case).
    fs::rename(b.sys / "sdb", b.sys / "sdd");
    fs::rename(b.sys / "sdd/sdb1", b.sys / "sdd/sdd1");
    fs::rename(dev("sdb1"), dev("sdd1"));
    EXPECT_EQ(resolveVolumeName("UUID=1a2b-3c4d", &error, env), dev("sdd1"));
    // The system's own link is taken where there is one.
    fs::create_directories(b.dev / "disk/by-uuid");
    fs::create_symlink(dev("sdc"), b.dev / "disk/by-uuid/CAFE-F00D");
    EXPECT_EQ(resolveVolumeName("UUID=CAFE-F00D", &error, env), (b.dev / "disk/by-uuid/CAFE-F00D").string());
    // Unplugged: a clear error, no device.
    fs::remove(dev("sdd1"));
    error.clear();
    EXPECT_EQ(resolveVolumeName("UUID=1A2B-3C4D", &error, env), "");
    EXPECT_NE(error.find("no disk or card with the volume serial 1A2B-3C4D is attached"), std::string::npos) << error;
}

TEST(DeviceDiscovery, FindsARealLoopDevice) {
    if (std::string why; !loopTestsWanted(&why)) GTEST_SKIP() << why;
    TempDir t;
    const std::string image = t.file("card.img");
    makeFatImage(image, FatType::Fat16);
    // Writable, and read-only as a write-protected card is: listed both ways, as what it is.
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "losetup -r" : "losetup");
        std::vector<std::string> argv = {"losetup", "--find", "--show"};
        if (readOnly) argv.push_back("-r");
        argv.push_back(image);
        const auto attach = runCommand(argv);
        ASSERT_EQ(attach.status, 0) << attach.output;
        const std::string loop = attach.output.substr(0, attach.output.find('\n'));
        const auto found = discoverVolumes();
        runCommand({"losetup", "-d", loop});
        bool seen = false;
        for (const auto& v : found.volumes) {
            if (v.device != loop) continue;
            seen = v.fileSystem == "FAT16";
            EXPECT_EQ(v.readOnly, readOnly);
        }
        EXPECT_TRUE(seen) << loop << " not among the volumes found";
    }
}

}  // namespace
}  // namespace tw::testing
