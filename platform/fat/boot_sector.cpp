/*
 * Turns the raw boot sector of a FAT volume into a checked Geometry, or into a message saying why
 * it is refused. The fields are read first, then range-checked, and only then used to derive the
 * layout: reserved sectors, FAT copies, fixed root directory, data clusters. The cluster count
 * decides the FAT type, and the type decides which of the later fields apply. The order matters,
 * since the early checks rule out zero divisors and negative differences further down.
 */
#include "platform/fat/boot_sector.h"

#include "platform/records.h"

namespace tw::platform::fat {
namespace {

bool powerOfTwo(std::uint32_t v) {
    // Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
    // Zero would pass that test too, so it is excluded first.
    return v != 0 && (v & (v - 1)) == 0;
}

// For fixed-width fields padded at the end; spaces inside the text stay.
std::string trimmedText(const std::uint8_t* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

}  // namespace

// b must hold at least 512 bytes, as nothing here checks its length. deviceBytes is compared only
// at the end, with the size the sector claims.
std::optional<Geometry> parseBootSector(const std::uint8_t* b, std::uint64_t deviceBytes,
                                        std::string* error) {
    auto fail = [&](const std::string& message) -> std::optional<Geometry> {
        if (error) *error = message;
        return std::nullopt;
    };
    if (b[510] != 0x55 || b[511] != 0xAA) return fail("not a FAT volume: no boot sector signature");
    if (b[0] != 0xEB && b[0] != 0xE9) return fail("not a FAT volume: no boot jump instruction");
    Geometry g;
    g.bytesPerSector = getLe16(b + 11);
    g.sectorsPerCluster = b[13];
    g.reservedSectors = getLe16(b + 14);
    g.fatCount = b[16];
    g.rootEntries = getLe16(b + 17);
    const std::uint32_t total16 = getLe16(b + 19);
    const std::uint8_t media = b[21];
    const std::uint32_t fat16Size = getLe16(b + 22);
    const std::uint32_t total32 = getLe32(b + 32);
    if (g.bytesPerSector < 512 || g.bytesPerSector > 4096 || !powerOfTwo(g.bytesPerSector))
        return fail("not a FAT volume: bytes per sector is " + std::to_string(g.bytesPerSector));
    if (!powerOfTwo(g.sectorsPerCluster))
        return fail("not a FAT volume: sectors per cluster is " + std::to_string(g.sectorsPerCluster));
    g.clusterBytes = g.bytesPerSector * g.sectorsPerCluster;
    if (g.clusterBytes > 256u * 1024u) return fail("not a FAT volume: clusters larger than 256 KiB");
    if (g.reservedSectors == 0) return fail("not a FAT volume: no reserved sectors");
    if (g.fatCount == 0 || g.fatCount > 4) return fail("not a FAT volume: the number of FATs is " + std::to_string(g.fatCount));
    if (media != 0xF0 && media < 0xF8) return fail("not a FAT volume: bad media byte");
    // A zero in the 16-bit field means the count is in the 32-bit one; the FAT size below works
    // the same way.
    g.totalSectors = total16 != 0 ? total16 : total32;
    g.fatSectors = fat16Size != 0 ? fat16Size : getLe32(b + 36);
    if (g.totalSectors == 0 || g.fatSectors == 0) return fail("not a FAT volume: empty volume or FAT");

    // Rounded up to whole sectors: 112 entries of 32 bytes are 3584 bytes, which is 7 sectors of
    // 512 or 1 of 4096. With no fixed root entries it is 0.
    const std::uint64_t rootSectors =
        (std::uint64_t(g.rootEntries) * kDirEntrySize + g.bytesPerSector - 1) / g.bytesPerSector;
    const std::uint64_t dataStart =
        std::uint64_t(g.reservedSectors) + std::uint64_t(g.fatCount) * g.fatSectors + rootSectors;
    // Also keeps the unsigned subtraction below from wrapping.
    if (dataStart >= g.totalSectors) return fail("not a FAT volume: the FATs fill the whole volume");
    const std::uint64_t clusters = (g.totalSectors - dataStart) / g.sectorsPerCluster;
    if (clusters == 0) return fail("not a FAT volume: no data clusters");
    // The count alone sets the type, whatever type name the sector carries: 4084 clusters are
    // FAT12, 4085 are FAT16 and 65525 are FAT32.
    if (clusters < 4085)
        g.type = FatType::Fat12;
    else if (clusters < 65525)
        g.type = FatType::Fat16;
    else
        g.type = FatType::Fat32;
    // Clusters are numbered from 2, so this limit makes the highest number 0x0FFFFFF6, just below
    // the bad-cluster mark 0x0FFFFFF7.
    if (clusters > 0x0FFFFFF5u) return fail("not a FAT volume: too many clusters for FAT32");
    g.clusterCount = static_cast<std::uint32_t>(clusters);

    g.fatOffset = std::uint64_t(g.reservedSectors) * g.bytesPerSector;
    g.fatBytes = std::uint64_t(g.fatSectors) * g.bytesPerSector;
    // The first two FAT entries are reserved and stand for no cluster.
    const std::uint64_t entries = std::uint64_t(g.clusterCount) + 2;
    // FAT12 packs an entry into 12 bits, rounded up to a whole byte: 2847 clusters need 2849
    // entries, or 4274 bytes, which fit in 9 sectors of 512.
    const std::uint64_t needed = g.type == FatType::Fat12   ? (entries * 3 + 1) / 2
                                 : g.type == FatType::Fat16 ? entries * 2
                                                            : entries * 4;
    if (g.fatBytes < needed) return fail("the FAT is too small for the clusters: damaged boot sector");
    // The fixed root directory follows the last FAT copy. On FAT32 rootDirBytes is 0, and the root
    // is found through rootCluster instead.
    g.rootDirOffset = g.fatOffset + std::uint64_t(g.fatCount) * g.fatBytes;
    g.rootDirBytes = rootSectors * g.bytesPerSector;
    g.dataOffset = dataStart * g.bytesPerSector;

    if (g.type == FatType::Fat32) {
        if (g.rootEntries != 0 || fat16Size != 0) return fail("FAT32 boot sector with a fixed root: damaged");
        g.rootCluster = getLe32(b + kBpbRootClusterOffset);
        if (!g.validCluster(g.rootCluster)) return fail("the root cluster lies outside the volume: damaged");
        g.fsInfoSector = getLe16(b + kBpbFsInfoOffset);
        g.backupBootSector = getLe16(b + kBpbBackupBootOffset);
        // Zero stands for "none" here. A sector number outside the reserved area is dropped rather
        // than refused, as the volume can be read without it; the backup boot sector is treated
        // alike.
        if (g.fsInfoSector == 0 || g.fsInfoSector >= g.reservedSectors) g.fsInfoSector = 0;
        if (g.backupBootSector == 0 || g.backupBootSector >= g.reservedSectors ||
            g.backupBootSector == 0xFFFF)
            g.backupBootSector = 0;
        g.dirtyByte = kDirtyByteFat32;
        // This mark says that the serial number and label after it are filled in; otherwise both
        // keep their defaults. FAT12/16 has the same block 28 bytes earlier.
        if (b[66] == 0x29) {
            g.serial = getLe32(b + 67);
            g.bootLabel = trimmedText(b + 71, 11);
        }
    } else {
        if (g.rootEntries == 0) return fail("FAT12/16 boot sector without a root directory: damaged");
        g.dirtyByte = kDirtyByteFat16;
        if (b[38] == 0x29) {
            g.serial = getLe32(b + 39);
            g.bootLabel = trimmedText(b + 43, 11);
        }
    }
    // A volume smaller than its device is accepted; only one that runs past the end is refused.
    if (g.volumeBytes() > deviceBytes)
        return fail("the volume is larger than its image or device (truncated?)");
    return g;
}

}  // namespace tw::platform::fat
