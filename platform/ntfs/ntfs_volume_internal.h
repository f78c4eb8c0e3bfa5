// What the parts of the NTFS volume model (ntfs_*.cpp) share beyond its class.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/volume/volume_model.h"

namespace tw::platform::ntfs::internal {

constexpr DWORD kDirectoryBit = 0x10;
// The standard attribute bits an item reports (the library's copy of $STANDARD_INFORMATION also
// carries index bits of its own above them).
constexpr DWORD kStandardAttributeBits = 0x0000FFFF;

// $MFT is read in pieces of at most this size while the volume opens (small enough to stay in the
// processor's cache while their records are parsed). The records of a directory's items are read
// in the order of their numbers; a piece runs on over records that are not needed only across
// short gaps.
constexpr std::uint64_t kMftPieceBytes = 256u << 10;
constexpr std::uint64_t kMftGapBytes = 16u << 10;

// The folded names of lookups, kept from one call to the next (each thread its own).
inline std::vector<std::uint16_t>& foldBuffer(int which) {
    thread_local std::vector<std::uint16_t> buffers[2];
    return buffers[which];
}

}  // namespace tw::platform::ntfs::internal
