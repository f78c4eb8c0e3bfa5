// The block devices and partitions this program may open without being told: what sysfs lists,
// less what is mounted, held by another driver or unreadable (read-only ones are listed as such),
// recognised by the boot
// sector they start with (FAT, or NTFS). Removable disks come first, then the fixed ones, each in
// the kernel's order of names, so the drive letters they get are the same from one start to the
// next.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tw::platform::emulated {

struct DiscoveredVolume {
    std::string device;      // "/dev/sdb1"
    std::string fileSystem;  // "FAT12", "FAT16", "FAT32" or "NTFS"
    bool removable = false;
    bool readOnly = false;  // the kernel takes no writes (a write-protected card, losetup -r)
};

struct SkippedDevice {
    std::string device;
    std::string reason;  // "mounted", "no permission", "read-only", "in use by dm-0"
};

struct Discovery {
    std::vector<DiscoveredVolume> volumes;
    std::vector<SkippedDevice> skipped;
};

struct DiscoveryEnvironment {
    std::string sysBlock = "/sys/block";
    std::string devDir = "/dev";
    std::string mountInfo = "/proc/self/mountinfo";
    // Opens a device for reading (open(2) semantics: a descriptor, or -1 with errno set).
    std::function<int(const std::string& path)> openForReading;
    // Whether a path is a block device (stat(2) by default).
    std::function<bool(const std::string& path)> isBlockDevice;
};

Discovery discoverVolumes(const DiscoveryEnvironment& env = {});

// The serial number a FAT or NTFS boot sector carries, as the system's tools write it: "1A2B-3C4D"
// for FAT (when the sector has one), sixteen hexadecimal digits for NTFS; empty for anything else.
std::string volumeSerial(const std::uint8_t* sector512);

// A name of a volume that stays the same from one plug-in to the next, for launchers: a block
// device (not a partition picked with "@N") becomes "UUID=" and its volume serial; anything else
// (an image file, a device without a serial) stays as it is.
std::string stableVolumeName(const std::string& source, const DiscoveryEnvironment& env = {});

// The device a "UUID=SERIAL" name stands for now: the system's /dev/disk/by-uuid link, or the
// block device or partition whose boot sector carries that serial. Any other name is returned
// unchanged. Empty, with error set, when no attached device has it.
std::string resolveVolumeName(const std::string& source, std::string* error, const DiscoveryEnvironment& env = {});

// "/dev/sda1 (mounted), /dev/sdc (no permission)".
std::string describeSkipped(const std::vector<SkippedDevice>& skipped);

}  // namespace tw::platform::emulated
