/*
 * Finds the block devices that hold a FAT or NTFS volume, and turns such devices into serial-based
 * names and back. candidatesOf walks the sysfs tree into an ordered list of disks and partitions.
 * discoverVolumes passes that list through the mount table, an open, a look at the first sector
 * and a holder check, and resolveVolumeName goes through the same kind of list comparing serials.
 * The sysfs, device and mount table paths come from the DiscoveryEnvironment, as may the open
 * call, and no state is kept between calls, so each one sees the devices as they are at that
 * moment.
 */
#include "platform/emulated/device_discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/fat/boot_sector.h"

namespace tw::platform::emulated {

namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be read gives an empty string, so an absent sysfs attribute
// equals neither "0" nor "1" in the callers' tests.
std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The "major:minor" numbers of every mounted file system (field 3 of mountinfo) and its type
// (the first field after the " - " separator).
std::map<std::string, std::string> mountedDevices(const std::string& mountInfo) {
    std::map<std::string, std::string> devices;
    std::ifstream in(mountInfo);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id, parent, dev;
        if (!(words >> id >> parent >> dev)) continue;
        // The number of fields before the separator varies, so the type is found by searching and
        // not by counting. "29 1 8:17 / /mnt rw shared:5 - vfat /dev/sdb1 rw" yields "8:17" with
        // type "vfat".
        const auto dash = line.find(" - ");
        std::string type;
        if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> type;
        // emplace keeps the first entry when a device is mounted in several places.
        devices.emplace(dev, type);
    }
    return devices;
}

// Mounted file systems of the kinds this program works on are worth naming as skipped; any other
// mounted device (the system's own disks) is simply not a candidate.
bool volumeKindOfOurs(const std::string& type) {
    // "fuseblk" is the type shown for block devices mounted through FUSE, as ntfs-3g does, so it
    // does not by itself prove NTFS.
    return type == "vfat" || type == "msdos" || type == "fat" || type == "ntfs" || type == "ntfs3" ||
           type == "fuseblk";
}

// Natural order of device names, so that sdb2 comes before sdb10 and mmcblk0p2 before mmcblk0p10.
bool nameBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Digit runs are compared as text, the shorter one first, so no number can overflow:
            // "2" comes before "10" because it has fewer digits, and "10" before "12" by ordinary
            // comparison.
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i;
        ++j;
    }
    // One name is used up here, and the one with less left goes first: "sda" before "sda1". Equal
    // names give false, which std::sort requires of its comparison.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> sortedEntries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end(), nameBefore);
    return names;
}

bool hasHolders(const fs::path& sysDir, std::string* holder) {
    std::error_code ec;
    // Entries here are the devices stacked on this one, such as a device-mapper target. The first
    // one found is enough to name in the message.
    for (const auto& e : fs::directory_iterator(sysDir / "holders", ec)) {
        *holder = e.path().filename().string();
        return true;
    }
    return false;
}

// What the first sector says: "FAT12/16/32", "NTFS", or empty for anything else.
std::string recognise(int fd, std::uint64_t bytes) {
    std::array<std::uint8_t, fat::kBootSectorSize> sector{};
    // A short read counts as not recognised, so a partly filled sector is never parsed.
    if (::pread(fd, sector.data(), sector.size(), 0) != static_cast<ssize_t>(sector.size())) return {};
    if (std::equal(sector.begin() + 3, sector.begin() + 11, reinterpret_cast<const std::uint8_t*>("NTFS    "))) {
        return "NTFS";
    }
    std::string error;
    const auto g = fat::parseBootSector(sector.data(), bytes, &error);
    if (!g) return {};
    switch (g->type) {
        case fat::FatType::Fat12: return "FAT12";
        case fat::FatType::Fat16: return "FAT16";
        case fat::FatType::Fat32: return "FAT32";
    }
    return {};
}

struct Candidate {
    fs::path sysDir;
    std::string name;
    bool removable = false;
};

// The environment's own function wins. The default opens read-only, with O_CLOEXEC keeping the
// descriptor out of programs started later and O_NONBLOCK asking that the open not wait for the
// device.
std::function<int(const std::string&)> opener(const DiscoveryEnvironment& env) {
    if (env.openForReading) return env.openForReading;
    return [](const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); };
}

// Whole disks that carry partitions offer their partitions; the others offer themselves.
// Removable disks come first, each group in the kernel's order of names.
std::vector<Candidate> candidatesOf(const DiscoveryEnvironment& env) {
    std::vector<Candidate> candidates;
    for (const std::string& disk : sortedEntries(env.sysBlock)) {
        const fs::path dir = fs::path(env.sysBlock) / disk;
        if (firstLine(dir / "size") == "0") continue;  // an empty card reader, an unused loop device
        // The kernel shows the "loop" subdirectory only while a backing file is attached.
        if (disk.rfind("loop", 0) == 0 && !fs::exists(dir / "loop")) continue;
        if (disk.rfind("ram", 0) == 0 || disk.rfind("zram", 0) == 0 || disk.rfind("sr", 0) == 0) continue;
        // The flag is read once from the disk and handed to its partitions.
        const bool removable = firstLine(dir / "removable") == "1";
        std::vector<Candidate> parts;
        for (const std::string& entry : sortedEntries(dir)) {
            // The "partition" attribute tells partition directories from the other entries beside
            // them, such as "queue" or "holders".
            if (fs::exists(dir / entry / "partition")) parts.push_back({dir / entry, entry, removable});
        }
        if (parts.empty()) parts.push_back({dir, disk, removable});
        candidates.insert(candidates.end(), parts.begin(), parts.end());
    }
    // The sort must be stable to keep the name order inside each group: fixed sda1, removable sdb1
    // and fixed sdc1 become sdb1, sda1, sdc1.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.removable && !b.removable; });
    return candidates;
}

// Fills from the right, so short values are padded with zeros and bits beyond the given digits are
// dropped: 0x1A with 4 digits is "001A".
std::string hex(std::uint64_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    return out;
}

// Reads a little-endian number by starting at its last, most significant byte: 34 12 gives 0x1234.
// More than 8 bytes would not fit the result.
std::uint64_t le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The serial of the boot sector at the start of path; empty when it cannot be read or has none.
std::string serialAt(const std::string& path, const std::function<int(const std::string&)>& open) {
    const int fd = open(path);
    if (fd < 0) return {};
    std::array<std::uint8_t, fat::kBootSectorSize> sector{};
    // The result is kept in a variable so that the descriptor is closed whether or not the read
    // succeeded.
    const bool read = ::pread(fd, sector.data(), sector.size(), 0) == static_cast<ssize_t>(sector.size());
    ::close(fd);
    return read ? volumeSerial(sector.data()) : std::string();
}

bool sameSerial(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// No length is passed, so the caller must supply a whole boot sector. The NTFS signature is tested
// first, and other sectors go to the FAT parser.
std::string volumeSerial(const std::uint8_t* sector) {
    if (std::equal(sector + 3, sector + 11, reinterpret_cast<const std::uint8_t*>("NTFS    ")))
        return hex(le(sector + 0x48, 8), 16);
    std::string error;
    const auto g = fat::parseBootSector(sector, UINT64_MAX, &error);  // the size is not in question
    if (!g) return {};
    // The extended boot record (signature 0x29) holds the serial: at 39 for FAT12 and FAT16, at
    // 67 for FAT32.
    const std::size_t at = g->type == fat::FatType::Fat32 ? 67 : 39;
    if (sector[at - 1] != 0x29) return {};
    const std::uint64_t serial = le(sector + at, 4);
    // The high half is written first: bytes 4D 3C 2B 1A read as 0x1A2B3C4D and become "1A2B-3C4D".
    return hex(serial >> 16, 4) + "-" + hex(serial & 0xFFFF, 4);
}

std::string stableVolumeName(const std::string& source, const DiscoveryEnvironment& env) {
    const auto isBlock = env.isBlockDevice ? env.isBlockDevice : [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    };
    // The "@" test comes first, so a name that picks a partition is returned without asking
    // whether it is a block device.
    if (source.find('@') != std::string::npos || !isBlock(source)) return source;
    const std::string serial = serialAt(source, opener(env));
    return serial.empty() ? source : "UUID=" + serial;
}

std::string resolveVolumeName(const std::string& source, std::string* error, const DiscoveryEnvironment& env) {
    if (source.rfind("UUID=", 0) != 0) return source;
    const std::string serial = source.substr(5);
    std::error_code ec;
    const fs::path link = fs::path(env.devDir) / "disk" / "by-uuid" / serial;
    // A serial with a slash would lead to some other path than an entry of by-uuid, so it skips
    // the link. The link is looked up by exact spelling, while the walk below ignores case.
    if (!serial.empty() && serial.find('/') == std::string::npos && fs::exists(link, ec)) return link.string();
    const auto open = opener(env);
    for (const Candidate& c : candidatesOf(env)) {
        const std::string device = (fs::path(env.devDir) / c.name).string();
        // The first match wins. If two devices carry one serial, as after a copy of a whole disk,
        // a removable one is preferred through the order of the list.
        if (sameSerial(serialAt(device, open), serial)) return device;
    }
    *error = "no disk or card with the volume serial " + serial +
             " is attached (or this user may not read it): plug it in, or name its device";
    return {};
}

Discovery discoverVolumes(const DiscoveryEnvironment& env) {
    Discovery out;
    const std::map<std::string, std::string> mounted = mountedDevices(env.mountInfo);
    const auto open = opener(env);

    for (const Candidate& c : candidatesOf(env)) {
        const std::string device = (fs::path(env.devDir) / c.name).string();
        // The "dev" attribute holds the same "major:minor" text that keys the mount table, for
        // example "8:17".
        const auto mount = mounted.find(firstLine(c.sysDir / "dev"));
        if (mount != mounted.end()) {
            // Mounted devices are dealt with before the open below, so they are never opened here.
            if (volumeKindOfOurs(mount->second)) out.skipped.push_back({device, "mounted"});
            continue;
        }
        std::string holder;
        const int fd = open(device);
        if (fd < 0) {
            // Other open errors, such as a drive without a medium, drop the device without a word.
            if (errno == EACCES || errno == EPERM) out.skipped.push_back({device, "no permission"});
            continue;
        }
        const std::string size = firstLine(c.sysDir / "size");
        // sysfs gives the size in units of 512 bytes whatever the device's own sector size: "2048"
        // means 1048576 bytes. A missing size becomes 0.
        const std::uint64_t bytes = size.empty() ? 0 : std::strtoull(size.c_str(), nullptr, 10) * 512;
        const std::string kind = recognise(fd, bytes);
        ::close(fd);
        if (kind.empty()) continue;  // not a volume this program works on: nothing to say
        // Holders are checked only after the sector was recognised, so a device in use by another
        // driver is reported only if it holds a volume of a known kind.
        if (hasHolders(c.sysDir, &holder)) {
            out.skipped.push_back({device, "in use by " + holder});
        } else {
            out.volumes.push_back({device, kind, c.removable, firstLine(c.sysDir / "ro") == "1"});
        }
    }
    return out;
}

std::string describeSkipped(const std::vector<SkippedDevice>& skipped) {
    std::string text;
    for (const SkippedDevice& s : skipped) {
        if (!text.empty()) text += ", ";
        text += s.device + " (" + s.reason + ")";
    }
    return text;
}

}  // namespace tw::platform::emulated
