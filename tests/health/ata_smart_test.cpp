// The S.M.A.R.T. read of a real disk: the pass-through command block, the checksum the data must
// carry, and the way from a partition to its whole disk through sysfs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/volume_state.h"
#include "health/temperatures.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host_smart.h"
#include "platform/memory/memory_volume.h"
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

TEST(AtaSmart, TwelveByteCommandBlockForBridgesThatRefuseSixteen) {
    const std::array<std::uint8_t, 12> expected = {0xA1, 0x08, 0x0E, 0xD0, 1, 1, 0x4F, 0xC2, 0, 0xB0, 0, 0};
    EXPECT_EQ(ataSmartReadDataCdb12(), expected);
}

// The opening of an NVMe SMART / health log as a controller returns it: critical warning 0, the
// composite temperature in kelvin (little-endian), available spare 100 %, its threshold 10 %,
// 3 % used; the rest of the 512 bytes are counters that do not matter here.
std::array<std::uint8_t, 512> nvmeLog(std::uint16_t kelvin) {
    std::array<std::uint8_t, 512> log{};
    const std::uint8_t head[] = {0x00, static_cast<std::uint8_t>(kelvin), static_cast<std::uint8_t>(kelvin >> 8),
                                 0x64, 0x0A, 0x03};
    std::copy(std::begin(head), std::end(head), log.begin());
    log[32] = 0x9c;  // data units read, low byte
    log[48] = 0x41;  // data units written, low byte
    return log;
}

// A recorded ATA attribute table: power-on hours, spin-ups, the airflow temperature (190) and the
// drive temperature (194) with its lowest and highest readings in the higher raw bytes.
std::array<std::uint8_t, 512> recordedAtaData() {
    std::array<std::uint8_t, 512> d{};
    d[0] = 0x10;
    const std::uint8_t entries[][12] = {
        {1, 0x0F, 0x00, 0x75, 0x63, 0x28, 0x5E, 0x2B, 0x07, 0x00, 0x00, 0},
        {9, 0x32, 0x00, 0x5C, 0x5C, 0x1A, 0x1C, 0x00, 0x00, 0x00, 0x00, 0},
        {12, 0x32, 0x00, 0x64, 0x64, 0x4B, 0x01, 0x00, 0x00, 0x00, 0x00, 0},
        {190, 0x22, 0x00, 0x43, 0x36, 0x21, 0x00, 0x0F, 0x2E, 0x00, 0x00, 0},
        {194, 0x22, 0x00, 0x21, 0x2E, 0x21, 0x00, 0x0F, 0x00, 0x2E, 0x00, 0},
        {197, 0x12, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0},
    };
    for (std::size_t i = 0; i < std::size(entries); ++i) std::copy(entries[i], entries[i] + 12, d.begin() + 2 + 12 * i);
    unsigned sum = 0;
    for (int i = 0; i < 511; ++i) sum += d[i];
    d[511] = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
    return d;
}

TEST(AtaSmart, NvmeHealthLogBecomesAttributeDataWithItsTemperature) {
    struct Case {
        std::uint16_t kelvin;
        bool converted;
        std::int16_t celsius;
    } cases[] = {
        {310, true, 37}, {328, true, 55}, {331, true, 58}, {273, false, 0}, {0, false, 0}, {600, true, 255},
    };
    for (const Case& c : cases) {
        std::uint8_t out[512];
        const auto log = nvmeLog(c.kelvin);
        ASSERT_EQ(nvmeHealthToAtaAttributes(log.data(), out), c.converted) << c.kelvin;
        if (!c.converted) continue;
        EXPECT_TRUE(smartDataValid(out)) << c.kelvin;
        EXPECT_EQ(health::temperatureFromAttributes(out), c.celsius) << c.kelvin;
    }
    const auto recorded = recordedAtaData();
    EXPECT_TRUE(smartDataValid(recorded.data()));
    EXPECT_EQ(health::temperatureFromAttributes(recorded.data()), 33) << "only the first raw byte of 194";
}

// A volume on a block device: the personality asks the host for the disk's attribute data, and the
// probe reads the temperature from it; an image has no disk to ask.
TEST(AtaSmart, TheProbeReachesTheDiskUnderABlockDeviceVolume) {
    struct OnDevice : platform::emulated::MemoryVolume {
        std::string path;
        std::string blockDevicePath() const override { return path; }
    };
    struct DiskHost : platform::emulated::NullHostServices {
        std::vector<std::string> asked;
        std::array<std::uint8_t, 512> log = nvmeLog(331);
        bool readDiskSmart(const std::string& device, std::uint8_t* out512) override {
            asked.push_back(device);
            return device == "/dev/nvme0n1p1" && nvmeHealthToAtaAttributes(log.data(), out512);
        }
    };
    for (const std::string path : {"/dev/nvme0n1p1", ""}) {
        DiskHost host;
        platform::emulated::EmulatedApi api(host);
        auto volume = std::make_unique<OnDevice>();
        volume->path = path;
        api.mount('C', std::move(volume));
        engine::VolumeState vs;
        vs.DriveRoot = "C:\\";
        health::clsTemperatures probe(api, vs);
        std::string event;
        std::int16_t value = -1;
        probe.HDDTempOK = [&](std::int16_t t) { event = "OK", value = t; };
        probe.HDDTempNA = [&](std::int16_t t) { event = "NA", value = t; };
        probe.HDDTempCritical = [&](std::int16_t t) { event = "Critical", value = t; };
        probe.QueryHDDTemperature();
        if (path.empty()) {
            EXPECT_EQ(event, "NA");
            EXPECT_TRUE(host.asked.empty()) << "an image has no disk to ask";
        } else {
            EXPECT_EQ(event, "Critical");
            EXPECT_EQ(value, 58);
            EXPECT_FALSE(host.asked.empty());
        }
    }
}

}  // namespace
}  // namespace tw::testing
