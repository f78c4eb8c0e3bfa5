// Opening a FAT volume from a drive mapping's PATH or PATH@N: an image file or a block device,
// either a FAT volume itself or carrying an MBR partition table (then its first FAT partition, or
// partition N).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"

namespace tw::platform::fat {

struct OpenOptions {
    bool readOnly = false;
    // Storage to use in place of opening PATH (tests, crash simulation); PATH then only names it
    // in messages, and @N still picks a partition.
    std::unique_ptr<BlockDevice> device;
    // The drive being mapped ("C:"), named in messages about storage another drive holds.
    std::string drive;
    // Where the mount tables and the read-only flag of a device are read (the system's by default).
    HostSources sources;
};

// nullptr and a message naming PATH when it cannot be opened, is not FAT, is mounted, or its bytes
// are held by another program or by another volume of this one (the same image, a loop device
// over it, the same partition). Two partitions of one image are two volumes.
std::unique_ptr<FatVolume> openFatVolume(const std::string& mapping, std::string* error,
                                         OpenOptions options = {});

// A file system a mapping may hold, for openMappedVolume: how its first sector is recognised,
// which partition types carry it, and how a device holding it is opened.
struct VolumeFormat {
    std::string name;  // "FAT", "NTFS"
    // True when the sector begins a volume of this kind (why says what is wrong otherwise).
    std::function<bool(const std::uint8_t* firstSector, std::uint64_t deviceBytes, std::string* why)> recognises;
    std::function<bool(std::uint8_t partitionType)> carries;
    std::function<std::unique_ptr<emulated::VolumeModel>(std::unique_ptr<BlockDevice>, bool readOnly,
                                                         std::string* error)>
        open;
};
// The FAT entry of that list.
VolumeFormat fatFormat();
// Opens PATH or PATH@N as the first of formats that recognises the device (or partition N, or
// the first partition of a type one of them carries); messages as openFatVolume's.
std::unique_ptr<emulated::VolumeModel> openMappedVolume(const std::string& mapping, std::string* error,
                                                        OpenOptions options,
                                                        const std::vector<VolumeFormat>& formats);

struct DriveMapping {
    std::string path;
    int partition = 0;  // 1..4, 0 = none given
};
// Splits "PATH@N"; an '@' not followed by digits only belongs to the path.
DriveMapping parseDriveMapping(const std::string& mapping);

}  // namespace tw::platform::fat
