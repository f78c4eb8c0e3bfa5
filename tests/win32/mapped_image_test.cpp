// The Windows build maps FAT volumes only: an NTFS image, or an NTFS partition of a disk image,
// is refused with a message that names NTFS, not taken for a damaged FAT volume.
#include "platform/win32/mapped_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tw::testing {
namespace {

std::string writeImage(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = std::filesystem::temp_directory_path() /
                      (name + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// A boot sector that says NTFS, in an image of 1 MiB.
std::vector<std::uint8_t> ntfsImage() {
    std::vector<std::uint8_t> b(1 << 20, 0);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    b[11] = 0x00;  // 512 bytes a sector
    b[12] = 0x02;
    b[13] = 8;
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(WindowsMappedImages, AnNtfsVolumeIsRefusedAsNotSupportedHere) {
    const std::string plain = writeImage("tw-ntfs.img", ntfsImage());
    // The same volume as partition 1 of a disk image: a partition of type 7 from sector 2048.
    std::vector<std::uint8_t> disk(2048 * 512, 0);
    const auto volume = ntfsImage();
    disk.insert(disk.end(), volume.begin(), volume.end());
    std::uint8_t* entry = disk.data() + 446;
    entry[4] = 0x07;
    entry[8] = 0x00;  // first sector 2048
    entry[9] = 0x08;
    const std::uint32_t sectors = static_cast<std::uint32_t>(volume.size() / 512);
    for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
    disk[510] = 0x55;
    disk[511] = 0xAA;
    const std::string partitioned = writeImage("tw-ntfs-disk.img", disk);

    for (const std::string& mapping : {plain, partitioned + "@1"}) {
        SCOPED_TRACE(mapping);
        std::string error;
        platform::fat::OpenOptions open;
        open.drive = "C:";
        EXPECT_EQ(platform::win32::openMappedImage(mapping, &error, std::move(open)), nullptr);
        EXPECT_NE(error.find(platform::win32::kNtfsNotSupported), std::string::npos) << error;
        EXPECT_EQ(error.find("not a FAT volume"), std::string::npos) << error;
    }
    std::filesystem::remove(plain);
    std::filesystem::remove(partitioned);

    // Neither FAT nor NTFS: still the FAT opener's own message.
    const std::string blank = writeImage("tw-blank.img", std::vector<std::uint8_t>(1 << 20, 0));
    std::string error;
    EXPECT_EQ(platform::win32::openMappedImage(blank, &error), nullptr);
    EXPECT_EQ(error.find("NTFS images are not supported"), std::string::npos) << error;
    EXPECT_FALSE(error.empty());
    std::filesystem::remove(blank);
}

}  // namespace
}  // namespace tw::testing
