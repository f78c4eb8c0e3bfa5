// Opening a FAT volume from a drive mapping's PATH or PATH@N: an image file or a block device,
// either a FAT volume itself or carrying an MBR partition table (then its first FAT partition, or
// partition N).
#pragma once

#include <memory>
#include <string>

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
};

// nullptr and a message naming PATH when it cannot be opened, is not FAT, is mounted, or its bytes
// are held by another program or by another volume of this one (the same image, a loop device
// over it, the same partition). Two partitions of one image are two volumes.
std::unique_ptr<FatVolume> openFatVolume(const std::string& mapping, std::string* error,
                                         OpenOptions options = {});

struct DriveMapping {
    std::string path;
    int partition = 0;  // 1..4, 0 = none given
};
// Splits "PATH@N"; an '@' not followed by digits only belongs to the path.
DriveMapping parseDriveMapping(const std::string& mapping);

}  // namespace tw::platform::fat
