// The FAT boot sector and what follows from it: the type (decided by the number of data clusters,
// as every FAT driver decides it), where the FATs, the fixed root and the data area lie, and the
// fields this program reads or writes (serial, label, dirty flag, FAT32 root cluster, FSInfo).
// Every field is checked before use: the sector comes from an untrusted image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tw::platform::fat {

enum class FatType { Fat12, Fat16, Fat32 };

inline constexpr std::uint32_t kBootSectorSize = 512;
inline constexpr std::uint32_t kDirEntrySize = 32;
// FAT32: the root directory's first cluster, and where the FSInfo and backup boot sectors lie.
inline constexpr std::size_t kBpbRootClusterOffset = 44;
inline constexpr std::size_t kBpbFsInfoOffset = 48;
inline constexpr std::size_t kBpbBackupBootOffset = 50;
// The FSInfo sector's free cluster count (all ones: unknown).
inline constexpr std::size_t kFsInfoFreeCountOffset = 488;
// Bit 0 of this byte marks the volume dirty (FAT12/16 at 37, FAT32 at 65).
inline constexpr std::size_t kDirtyByteFat16 = 37;
inline constexpr std::size_t kDirtyByteFat32 = 65;
// FAT[1] bits that are set while the volume is clean and error-free.
inline constexpr std::uint32_t kFat16CleanShutdown = 0x8000u;
inline constexpr std::uint32_t kFat16NoHardError = 0x4000u;
inline constexpr std::uint32_t kFat32CleanShutdown = 0x08000000u;
inline constexpr std::uint32_t kFat32NoHardError = 0x04000000u;

struct Geometry {
    FatType type = FatType::Fat12;
    std::uint32_t bytesPerSector = 0;
    std::uint32_t sectorsPerCluster = 0;
    std::uint32_t clusterBytes = 0;
    std::uint32_t reservedSectors = 0;
    std::uint32_t fatCount = 0;
    std::uint32_t fatSectors = 0;   // per copy
    std::uint32_t rootEntries = 0;  // FAT12/16 fixed root
    std::uint64_t totalSectors = 0;
    std::uint32_t clusterCount = 0;      // data clusters, numbered 2 .. clusterCount + 1
    std::uint32_t rootCluster = 0;       // FAT32
    std::uint32_t fsInfoSector = 0;      // FAT32; 0 when absent
    std::uint32_t backupBootSector = 0;  // FAT32; 0 when absent
    std::uint64_t fatOffset = 0;         // byte offset of FAT copy 0
    std::uint64_t fatBytes = 0;          // bytes per copy
    std::uint64_t rootDirOffset = 0;     // FAT12/16
    std::uint64_t rootDirBytes = 0;      // FAT12/16
    std::uint64_t dataOffset = 0;        // byte offset of cluster 2
    std::uint32_t serial = 0;
    std::string bootLabel;  // the label in the boot sector, trailing spaces cut
    std::size_t dirtyByte = kDirtyByteFat16;

    std::uint64_t clusterOffset(std::uint32_t cluster) const {
        return dataOffset + std::uint64_t(cluster - 2) * clusterBytes;
    }
    bool validCluster(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusterCount; }
    std::uint64_t volumeBytes() const { return totalSectors * bytesPerSector; }
};

// Reads the geometry from the first 512 bytes of a volume of deviceBytes bytes; nullopt and a
// message when the bytes are not a FAT boot sector or describe a volume larger than the device.
std::optional<Geometry> parseBootSector(const std::uint8_t* sector, std::uint64_t deviceBytes,
                                        std::string* error);

}  // namespace tw::platform::fat
