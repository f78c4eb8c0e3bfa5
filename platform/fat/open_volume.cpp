/*
 * Turns a mapping string into an open volume, with the formats passed in deciding what counts as
 * one. The string is split into path and partition number, then the device is opened or taken from
 * the options, and its first sector is offered to each format. A recognised sector opens the whole
 * device unless a partition was asked for; otherwise the sector is read as an MBR and one
 * partition is opened through a slice. The byte range is claimed once it is known and before a
 * format's reader gets the device.
 */
#include "platform/fat/open_volume.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/fat/boot_sector.h"
#include "platform/records.h"

namespace tw::platform::fat {
namespace {

// Positions and lengths count the device's logical sectors, not bytes.
struct Partition {
    std::uint8_t type = 0;
    std::uint64_t firstSector = 0;
    std::uint64_t sectors = 0;
};

// The type byte only makes a partition a candidate; its first sector is still put to the formats
// before it is opened.
bool isFatPartitionType(std::uint8_t t) {
    return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x0C || t == 0x0E;
}

// The four primary entries of an MBR; false when the sector is not one.
bool readMbr(const std::uint8_t* s, std::vector<Partition>* out) {
    // A FAT boot sector can end in the same two bytes, so the status bytes below are needed to
    // tell a table apart.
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
    // Three digits at most keep std::stoi within range; a number such as 999 passes here and is
    // refused later by the 1 to 4 check.
    if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return {mapping, 0};
    return {mapping.substr(0, at), std::stoi(digits)};
}

VolumeFormat fatFormat() {
    VolumeFormat f;
    f.name = "FAT";
    f.recognises = [](const std::uint8_t* sector, std::uint64_t bytes, std::string* why) {
        return parseBootSector(sector, bytes, why).has_value();
    };
    f.carries = isFatPartitionType;
    f.open = [](std::unique_ptr<BlockDevice> device, bool readOnly,
                std::string* error) -> std::unique_ptr<emulated::VolumeModel> {
        return FatVolume::open(std::move(device), readOnly, error);
    };
    return f;
}

std::unique_ptr<FatVolume> openFatVolume(const std::string& mapping, std::string* error,
                                         OpenOptions options) {
    auto volume = openMappedVolume(mapping, error, std::move(options), {fatFormat()});
    // The downcast holds because the only format given is FAT, whose open yields a FatVolume. A
    // null result stays null.
    return std::unique_ptr<FatVolume>(static_cast<FatVolume*>(volume.release()));
}

std::unique_ptr<emulated::VolumeModel> openMappedVolume(const std::string& mapping, std::string* error,
                                                        OpenOptions options,
                                                        const std::vector<VolumeFormat>& formats) {
    const DriveMapping vs = parseDriveMapping(mapping);
    auto fail = [&](const std::string& message) -> std::unique_ptr<emulated::VolumeModel> {
        if (error) *error = vs.path + ": " + message;
        return nullptr;
    };
    std::string kinds;
    // Two formats read "FAT or NTFS"; with three or more, commas come before the final "or".
    for (std::size_t i = 0; i < formats.size(); ++i)
        kinds += (i == 0 ? "" : i + 1 == formats.size() ? " or " : ", ") + formats[i].name;
    if (vs.path.empty()) return fail("no image file or device given");
    std::unique_ptr<BlockDevice> device = std::move(options.device);
    std::uint32_t tableSector = 512;
    // The claim waits until the part of the device in use is known, so that two partitions of one
    // image can be held at once.
    FileBlockDevice* file = nullptr;
    if (!device) {
        std::string why;
        auto opened = FileBlockDevice::open(vs.path, options.readOnly, &why, false, options.sources);
        if (!opened) {
            if (error) *error = why;
            return nullptr;
        }
        tableSector = opened->logicalSectorSize();
        // Ownership moves on to device, so this plain pointer is kept for the claim. It stays null
        // for storage supplied by the caller, which is then not claimed.
        file = opened.get();
        device = std::move(opened);
    }
    auto claim = [&](std::uint64_t offset, std::uint64_t length, bool partition) {
        return file == nullptr || file->claim(offset, length, partition, options.drive, error);
    };
    std::uint8_t first[kBootSectorSize];
    if (device->size() < kBootSectorSize || !device->read(0, first, sizeof first))
        return fail("too small to hold a " + kinds + " volume");

    // The format a device or partition holds, judged by its first sector.
    auto formatOf = [&](const std::uint8_t* sector, std::uint64_t bytes, std::string* why) -> const VolumeFormat* {
        std::string firstWhy;
        for (const VolumeFormat& f : formats) {
            std::string w;
            if (f.recognises(sector, bytes, &w)) return &f;
            if (firstWhy.empty()) firstWhy = w;
        }
        if (why) *why = firstWhy;
        return nullptr;
    };
    std::string why;
    const VolumeFormat* whole = formatOf(first, device->size(), &why);
    if (vs.partition == 0 && whole != nullptr) {
        if (!claim(0, device->size(), false)) return nullptr;
        std::string inner;
        auto volume = whole->open(std::move(device), options.readOnly, &inner);
        if (!volume) return fail(inner);
        if (auto* fatVolume = dynamic_cast<FatVolume*>(volume.get())) fatVolume->setCheckTarget(vs.path);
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
        // Table order wins over format order: the lowest-numbered partition that some format
        // carries is taken.
        for (int i = 0; i < 4 && chosen == 0; ++i)
            for (const VolumeFormat& f : formats)
                if (chosen == 0 && f.carries(parts[i].type)) chosen = i + 1;
        if (chosen == 0) return fail("no " + kinds + " partition in the partition table");
    }
    if (chosen < 1 || chosen > 4)
        return fail("partition " + std::to_string(chosen) + " is not one of 1 to 4");
    const Partition& p = parts[chosen - 1];
    if (p.type == 0 || p.sectors == 0) return fail("partition " + std::to_string(chosen) + " is empty");
    // MBR sector numbers scale by the logical sector size: first sector 2048 starts at byte
    // 1048576 with 512-byte sectors, but at 8388608 with 4096-byte ones.
    const std::uint64_t offset = p.firstSector * tableSector;
    const std::uint64_t length = p.sectors * tableSector;
    // Checking offset first keeps the subtraction from wrapping below zero. Offset 0 is refused
    // because the partition would cover the table itself.
    if (offset == 0 || offset > device->size() || length > device->size() - offset)
        return fail("partition " + std::to_string(chosen) + " lies outside the image or device");
    if (!claim(offset, length, true)) return nullptr;
    auto slice = std::make_unique<SliceDevice>(std::move(device), offset, length);
    std::uint8_t inFirst[kBootSectorSize];
    std::string partWhy;
    const VolumeFormat* inside =
        slice->read(0, inFirst, sizeof inFirst) ? formatOf(inFirst, length, &partWhy) : nullptr;
    if (inside == nullptr) inside = &formats.front();  // its own reader says what is wrong
    std::string inner;
    auto volume = inside->open(std::move(slice), options.readOnly, &inner);
    if (!volume) return fail("partition " + std::to_string(chosen) + ": " + inner);
    if (auto* fatVolume = dynamic_cast<FatVolume*>(volume.get()))
        fatVolume->setCheckTarget("partition " + std::to_string(chosen) + " of " + vs.path);
    return volume;
}

}  // namespace tw::platform::fat
