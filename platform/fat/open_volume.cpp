#include "platform/fat/open_volume.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/fat/boot_sector.h"
#include "platform/records.h"

namespace tw::platform::fat {
namespace {

struct Partition {
    std::uint8_t type = 0;
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 0;
};

bool isFatPartitionType(std::uint8_t t) {
    return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E;
}

// The four primary entries of an MBR; false when the sector is not one.
bool readMbr(const std::uint8_t* s, std::vector<Partition>* out) {
    if (s[510] != 0x55 || s[511] != 0xAA) return false;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t* e = s + 446 + 16 * i;
        if (e[0] != 0x00 && e[0] != 0x80) return false;
        out->push_back(Partition{e[4], getLe32(e + 8), getLe32(e + 12)});
    }
    return true;
}

}  // namespace

DriveMapping parseDriveMapping(const std::string& mapping) {
    const auto at = mapping.rfind('@');
    if (at == std::string::npos || at + 1 >= mapping.size() || at == 0) return {mapping, 0};
    const std::string digits = mapping.substr(at + 1);
    if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return {mapping, 0};
    return {mapping.substr(0, at), std::stoi(digits)};
}

std::unique_ptr<FatVolume> openFatVolume(const std::string& mapping, std::string* error,
                                         OpenOptions options) {
    const DriveMapping vs = parseDriveMapping(mapping);
    auto fail = [&](const std::string& message) -> std::unique_ptr<FatVolume> {
        if (error) *error = vs.path + ": " + message;
        return nullptr;
    };
    if (vs.path.empty()) return fail("no image file or device given");
    std::unique_ptr<BlockDevice> device = std::move(options.device);
    std::uint32_t tableSector = 512;
    // The claim waits until the part of the device in use is known, so that two partitions of one
    // image can be held at once.
    FileBlockDevice* file = nullptr;
    if (!device) {
        std::string why;
        auto opened = FileBlockDevice::open(vs.path, options.readOnly, &why, false);
        if (!opened) {
            if (error) *error = why;
            return nullptr;
        }
        tableSector = opened->logicalSectorSize();
        file = opened.get();
        device = std::move(opened);
    }
    auto claim = [&](std::uint64_t offset, std::uint64_t length, bool partition) {
        return file == nullptr || file->claim(offset, length, partition, options.drive, error);
    };
    std::uint8_t first[kBootSectorSize];
    if (device->size() < kBootSectorSize || !device->read(0, first, sizeof first))
        return fail("too small to hold a FAT volume");

    std::string why;
    const bool wholeIsFat = parseBootSector(first, device->size(), &why).has_value();
    if (vs.partition == 0 && wholeIsFat) {
        if (!claim(0, device->size(), false)) return nullptr;
        std::string inner;
        auto volume = FatVolume::open(std::move(device), options.readOnly, &inner);
        if (!volume) return fail(inner);
        volume->setCheckTarget(vs.path);
        return volume;
    }

    std::vector<Partition> parts;
    if (!readMbr(first, &parts)) {
        if (vs.partition != 0)
            return fail("no MBR partition table, so no partition " + std::to_string(vs.partition));
        return fail(why);
    }
    for (const Partition& p : parts)
        if (p.type == 0xEE)
            return fail("GPT partition tables are not supported; give the partition's device");
    // A boot sector whose fields fail reads as a table of four empty entries: then its own fault
    // is the one to tell.
    const bool noEntries = std::all_of(parts.begin(), parts.end(), [](const Partition& p) {
        return p.type == 0 && p.firstSector == 0 && p.sectors == 0;
    });
    if (vs.partition == 0 && noEntries) return fail(why);
    int chosen = vs.partition;
    if (chosen == 0) {
        for (int i = 0; i < 4 && chosen == 0; ++i)
            if (isFatPartitionType(parts[i].type)) chosen = i + 1;
        if (chosen == 0) return fail("no FAT partition in the partition table");
    }
    if (chosen < 1 || chosen > 4)
        return fail("partition " + std::to_string(chosen) + " is not one of 1 to 4");
    const Partition& p = parts[chosen - 1];
    if (p.type == 0 || p.sectors == 0) return fail("partition " + std::to_string(chosen) + " is empty");
    const std::uint64_t offset = p.firstSector * tableSector;
    const std::uint64_t length = p.sectors * tableSector;
    if (offset == 0 || offset > device->size() || length > device->size() - offset)
        return fail("partition " + std::to_string(chosen) + " lies outside the image or device");
    if (!claim(offset, length, true)) return nullptr;
    auto slice = std::make_unique<SliceDevice>(std::move(device), offset, length);
    std::string inner;
    auto volume = FatVolume::open(std::move(slice), options.readOnly, &inner);
    if (!volume) return fail("partition " + std::to_string(chosen) + ": " + inner);
    volume->setCheckTarget("partition " + std::to_string(chosen) + " of " + vs.path);
    return volume;
}

}  // namespace tw::platform::fat
