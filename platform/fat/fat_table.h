// The file allocation table, held in memory as the bytes of its first copy. Reads decode the
// 12-, 16- or 28-bit entries; writes change the bytes and remember which sectors changed, so the
// caller can write exactly those sectors to every copy, in the order it chooses.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/fat/boot_sector.h"

namespace tw::platform::fat {

class FatTable {
  public:
    FatTable() = default;
    FatTable(FatType type, std::uint32_t bytesPerSector, std::uint32_t clusterCount,
             std::vector<std::uint8_t> bytes);

    // Entry of a cluster (0 .. clusterCount + 1); FAT32 entries without their top four bits.
    std::uint32_t get(std::uint32_t cluster) const;
    // FAT32 keeps the top four bits of the stored entry.
    void set(std::uint32_t cluster, std::uint32_t value);

    bool isFree(std::uint32_t value) const { return value == 0; }
    // End of chain (any of the reserved end values).
    bool isEnd(std::uint32_t value) const { return value >= endThreshold_; }
    std::uint32_t endOfChain() const { return endOfChain_; }

    // Runs of changed sectors since the last call, as (first sector, count) within one copy.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> takeDirtySectors();
    // Forgets the changed sectors (a table that is never written itself).
    void forgetChanges() { dirty_.clear(); }
    const std::uint8_t* bytes() const { return bytes_.data(); }
    std::uint32_t bytesPerSector() const { return bytesPerSector_; }

  private:
    void markDirty(std::size_t byteOffset);

    FatType type_ = FatType::Fat12;
    std::uint32_t bytesPerSector_ = 512;
    std::uint32_t entries_ = 0;
    std::uint32_t endThreshold_ = 0xFF8;
    std::uint32_t endOfChain_ = 0xFFF;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint32_t> dirty_;  // sector numbers, unsorted, may repeat
};

}  // namespace tw::platform::fat
