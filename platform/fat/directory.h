// Directory entries as they lie on disk: 32-byte slots holding short (8.3) entries, the long-name
// slots that precede them (accepted only when their sequence and checksum match the short entry),
// deleted slots and the volume label. Parsing stops at the end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tw::platform::fat {

inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;
inline constexpr std::uint8_t kAttrLongName = 0x0F;

struct ParsedEntry {
    std::string longName;          // UTF-8, empty when the entry has no valid long name
    std::string shortName;         // 8.3 as stored ("README.TXT"), UTF-8
    std::string displayShortName;  // with the lower-case flags applied ("readme.txt")
    std::uint8_t attributes = 0;
    std::uint32_t firstCluster = 0;
    std::uint32_t size = 0;
    std::uint32_t slot = 0;  // index of the short entry's 32-byte slot in the directory
    bool dot = false;        // "."
    bool dotDot = false;     // ".."
};

struct ParsedDirectory {
    std::vector<ParsedEntry> entries;  // files and directories, "." and ".." included
    std::string label;                 // the volume label entry, if the directory has one
};

// fat32 decides whether the high 16 bits of the first cluster (offset 20) are used.
ParsedDirectory parseDirectory(const std::uint8_t* data, std::size_t bytes, bool fat32);

// The checksum of an 11-byte short name that long-name slots carry.
std::uint8_t shortNameChecksum(const std::uint8_t* name11);

// Writes the first cluster into a 32-byte short entry.
void setEntryFirstCluster(std::uint8_t* entry, std::uint32_t cluster, bool fat32);

// ASCII case folding, as directory lookups compare names.
std::string foldName(const std::string& name);

}  // namespace tw::platform::fat
