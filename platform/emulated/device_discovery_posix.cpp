/*
 * Walks the disks sysfs lists, drops those that cannot carry a usable volume, and expands each
 * remaining disk into its partitions, or into itself if it has none. The candidates are put in
 * order, checked against the mount table, opened, and identified by their first sector; what
 * survives becomes a volume, and some of the rest are reported as skipped with a reason. The order
 * of the checks decides which reason is given and which devices go unmentioned. Nothing is kept
 * between calls, so each call sees the system as it is then.
 */
#include "platform/emulated/device_discovery.h"

#include <fcntl.h>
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

// A file that is missing or cannot be read gives an empty string, not an error. Callers compare
// with exact values such as "0" or "1", so a missing attribute counts as neither.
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
        const auto dash = line.find(" - ");
        std::string type;
        if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> type;
        // emplace keeps the first entry, so a device mounted in several places has the type of its
        // first line. A line without the separator still enters the device, with an empty type: it
        // counts as mounted but is not reported.
        devices.emplace(dev, type);
    }
    return devices;
}

// Mounted file systems of the kinds this program works on are worth naming as skipped; any other
// mounted device (the system's own disks) is simply not a candidate.
bool volumeKindOfOurs(const std::string& type) {
    return type == "vfat" || type == "msdos" || type == "fat" || type == "ntfs" || type == "ntfs3" ||
           type == "fuseblk";
}

// Natural order of device names, so that sdb2 comes before sdb10 and mmcblk0p2 before mmcblk0p10.
bool nameBefore(const std::string& a, const std::string& b) {
    // Runs of digits are compared as numbers without converting them, so their length cannot
    // overflow anything: the shorter run is the smaller, and equal lengths compare as text. For
    // sdb2 and sdb10 the runs are "2" and "10", and 1 < 2 puts sdb2 first.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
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
    // At least one name is used up here, so the shorter one comes first: sda before sda1. Equal
    // names give false, as std::sort requires.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> sortedEntries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The iterator gives entries in no particular order, hence the sort. A directory that cannot
    // be opened yields an empty list through ec.
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end(), nameBefore);
    return names;
}

bool hasHolders(const fs::path& sysDir, std::string* holder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sysDir / "holders", ec)) {
        *holder = e.path().filename().string();
        return true;
    }
    return false;
}

// What the first sector says: "FAT12/16/32", "NTFS", or empty for anything else.
std::string recognise(int fd, std::uint64_t bytes) {
    std::array<std::uint8_t, fat::kBootSectorSize> sector{};
    // A short read or a read error counts as an unrecognised device, so the parser below is given
    // a complete sector.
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

// The sysfs directory supplies the attributes and the name gives the node under devDir. A
// partition takes the removable flag of its disk.
struct Candidate {
    fs::path sysDir;
    std::string name;
    bool removable = false;
};

}  // namespace

Discovery discoverVolumes(const DiscoveryEnvironment& env) {
    Discovery out;
    const std::map<std::string, std::string> mounted = mountedDevices(env.mountInfo);
    // The descriptor is closed with ::close in the loop below, so a supplied function must hand
    // over one that the caller may close.
    auto open = env.openForReading ? env.openForReading : [](const std::string& path) {
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    };

    // Whole disks that carry partitions offer their partitions; the others offer themselves.
    std::vector<Candidate> candidates;
    for (const std::string& disk : sortedEntries(env.sysBlock)) {
        const fs::path dir = fs::path(env.sysBlock) / disk;
        if (firstLine(dir / "size") == "0") continue;  // an empty card reader, an unused loop device
        // The kernel shows the "loop" subdirectory only while a loop device has a backing file.
        if (disk.rfind("loop", 0) == 0 && !fs::exists(dir / "loop")) continue;
        if (disk.rfind("ram", 0) == 0 || disk.rfind("zram", 0) == 0 || disk.rfind("sr", 0) == 0) continue;
        const bool removable = firstLine(dir / "removable") == "1";
        std::vector<Candidate> parts;
        for (const std::string& entry : sortedEntries(dir)) {
            if (fs::exists(dir / entry / "partition")) parts.push_back({dir / entry, entry, removable});
        }
        if (parts.empty()) parts.push_back({dir, disk, removable});
        candidates.insert(candidates.end(), parts.begin(), parts.end());
    }
    // The sort must be stable to keep the natural name order within the removable and the fixed
    // group.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.removable && !b.removable; });

    for (const Candidate& c : candidates) {
        const std::string device = (fs::path(env.devDir) / c.name).string();
        const auto mount = mounted.find(firstLine(c.sysDir / "dev"));
        // Mounted devices are dropped before the open, so they are never read here.
        if (mount != mounted.end()) {
            if (volumeKindOfOurs(mount->second)) out.skipped.push_back({device, "mounted"});
            continue;
        }
        std::string holder;
        const int fd = open(device);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) out.skipped.push_back({device, "no permission"});
            continue;
        }
        const std::string size = firstLine(c.sysDir / "size");
        // sysfs counts in units of 512 bytes whatever the sector size of the device, so a size of
        // 2048 is 1048576 bytes.
        const std::uint64_t bytes = size.empty() ? 0 : std::strtoull(size.c_str(), nullptr, 10) * 512;
        const std::string kind = recognise(fd, bytes);
        ::close(fd);
        if (kind.empty()) continue;  // not a volume this program works on: nothing to say
        // Holders and the read-only flag are looked at after the contents are recognised, so only
        // FAT and NTFS volumes are reported for them. A device that is both held and read-only is
        // reported as in use.
        if (hasHolders(c.sysDir, &holder)) {
            out.skipped.push_back({device, "in use by " + holder});
        } else if (firstLine(c.sysDir / "ro") == "1") {
            out.skipped.push_back({device, "read-only"});
        } else {
            out.volumes.push_back({device, kind, c.removable});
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
