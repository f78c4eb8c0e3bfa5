// The S.M.A.R.T. read of a real disk: the pass-through command block, the checksum the data must
// carry, and the way from a partition to its whole disk through sysfs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/emulated/host_smart.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using namespace tw::platform::emulated;

TEST(AtaSmart, CommandBlockIsSmartReadDataAsPioDataIn) {
    const std::array<std::uint8_t, 16> expected = {0x85, 0x08, 0x0E, 0, 0xD0, 0, 1,    0,
                                                   1,    0,    0x4F, 0, 0xC2, 0, 0xB0, 0};
    EXPECT_EQ(ataSmartReadDataCdb(), expected);
}

TEST(AtaSmart, DataMustCarryItsChecksum) {
    std::uint8_t d[512] = {};
    EXPECT_FALSE(smartDataValid(d)) << "all zeros is no data";
    d[0] = 0x10;
    d[2] = 194;
    d[7] = 45;
    EXPECT_FALSE(smartDataValid(d));
    d[511] = static_cast<std::uint8_t>(256 - ((0x10 + 194 + 45) & 0xFF));
    EXPECT_TRUE(smartDataValid(d));
}

TEST(AtaSmart, PartitionLeadsToItsWholeDisk) {
    namespace fs = std::filesystem;
    TempDir sys;
    const fs::path devices = fs::path(sys.path()) / "devices/pci0000:00/ata1/block/sdb";
    fs::create_directories(devices / "sdb1");
    std::ofstream(devices / "sdb1/partition") << "1\n";
    fs::create_directories(fs::path(sys.path()) / "dev/block");
    fs::create_symlink(devices, fs::path(sys.path()) / "dev/block/8:16");
    fs::create_symlink(devices / "sdb1", fs::path(sys.path()) / "dev/block/8:17");
    struct Case {
        unsigned major, minor;
        const char* disk;
    } cases[] = {
        {.major = 8, .minor = 17, .disk = "/dev/sdb"},
        {.major = 8, .minor = 16, .disk = "/dev/sdb"},
        {.major = 8, .minor = 99, .disk = ""},
    };
    for (const Case& c : cases) EXPECT_EQ(wholeDiskOf(c.major, c.minor, sys.path()), c.disk) << c.minor;
}

TEST(AtaSmart, NoBlockDeviceNoData) {
    TempDir dir;
    std::ofstream(dir.file("disk.img")) << "not a disk";
    std::uint8_t d[512];
    EXPECT_FALSE(readAtaSmartData(dir.file("disk.img"), d));
    EXPECT_FALSE(readAtaSmartData(dir.file("missing"), d));
}

}  // namespace
}  // namespace tw::testing
