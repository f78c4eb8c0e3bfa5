// The block devices and partitions this program may open without being told: what sysfs lists,
// less what is mounted, held by another driver, read-only or unreadable, recognised by the boot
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
};

Discovery discoverVolumes(const DiscoveryEnvironment& env = {});

// "/dev/sda1 (mounted), /dev/sdc (no permission)".
std::string describeSkipped(const std::vector<SkippedDevice>& skipped);

}  // namespace tw::platform::emulated
