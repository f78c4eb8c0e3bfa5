/*
 * Decodes and encodes FAT entries in place in the raw table bytes, so what is later written to the
 * disk is the same image that was read. Each write also notes the sectors it touched;
 * takeDirtySectors turns those notes into sorted runs and empties the list, so a caller that takes
 * the runs has to write them to every copy itself. Nothing here locks or does I/O.
 */
#include "platform/fat/fat_table.h"

#include <algorithm>

#include "platform/records.h"

namespace tw::platform::fat {

// The two extra entries are the reserved numbers 0 and 1, so data clusters run from 2 to
// clusterCount + 1. The bytes must cover all of these entries, as get and set check only the
// cluster number.
FatTable::FatTable(FatType type, std::uint32_t bytesPerSector, std::uint32_t clusterCount,
                   std::vector<std::uint8_t> bytes)
    : type_(type), bytesPerSector_(bytesPerSector), entries_(clusterCount + 2), bytes_(std::move(bytes)) {
    switch (type_) {
        case FatType::Fat12:
            endThreshold_ = 0xFF8, endOfChain_ = 0xFFF;
            break;
        case FatType::Fat16:
            endThreshold_ = 0xFFF8, endOfChain_ = 0xFFFF;
            break;
        case FatType::Fat32:
            endThreshold_ = 0x0FFFFFF8, endOfChain_ = 0x0FFFFFFF;
            break;
    }
}

std::uint32_t FatTable::get(std::uint32_t cluster) const {
    // An out-of-range cluster reads as the end of a chain, so a walker stops there.
    if (cluster >= entries_) return endOfChain_;
    switch (type_) {
        case FatType::Fat12: {
            // Two entries share three bytes: cluster 4 starts at byte 6 and takes the low 12 bits,
            // cluster 5 starts at byte 7 and takes the high 12.
            const std::size_t at = cluster + cluster / 2;
            const std::uint32_t pair = getLe16(bytes_.data() + at);
            return (cluster & 1) ? pair >> 4 : pair & 0xFFF;
        }
        case FatType::Fat16:
            return getLe16(bytes_.data() + 2 * std::size_t(cluster));
        case FatType::Fat32:
            return getLe32(bytes_.data() + 4 * std::size_t(cluster)) & 0x0FFFFFFFu;
    }
    return endOfChain_;
}

void FatTable::set(std::uint32_t cluster, std::uint32_t value) {
    if (cluster >= entries_) return;
    switch (type_) {
        case FatType::Fat12: {
            const std::size_t at = cluster + cluster / 2;
            std::uint32_t pair = getLe16(bytes_.data() + at);
            // The four bits outside the mask belong to the neighbouring entry and must survive.
            pair =
                (cluster & 1) ? (pair & 0x000F) | ((value & 0xFFF) << 4) : (pair & 0xF000) | (value & 0xFFF);
            putLe16(bytes_.data() + at, static_cast<std::uint16_t>(pair));
            markDirty(at);
            markDirty(at + 1);  // an entry may straddle two sectors
            break;
        }
        case FatType::Fat16:
            putLe16(bytes_.data() + 2 * std::size_t(cluster), static_cast<std::uint16_t>(value));
            markDirty(2 * std::size_t(cluster));
            break;
        case FatType::Fat32: {
            std::uint8_t* p = bytes_.data() + 4 * std::size_t(cluster);
            putLe32(p, (getLe32(p) & 0xF0000000u) | (value & 0x0FFFFFFFu));
            markDirty(4 * std::size_t(cluster));
            break;
        }
    }
}

void FatTable::markDirty(std::size_t byteOffset) {
    const auto sector = static_cast<std::uint32_t>(byteOffset / bytesPerSector_);
    // Comparing with the last sector alone keeps the list short for sequential writes; other
    // repeats are removed in takeDirtySectors.
    if (dirty_.empty() || dirty_.back() != sector) dirty_.push_back(sector);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FatTable::takeDirtySectors() {
    std::sort(dirty_.begin(), dirty_.end());
    dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (std::uint32_t s : dirty_) {
        // Sectors 3, 4, 5 and 9 become the runs (3, 3) and (9, 1).
        if (!runs.empty() && runs.back().first + runs.back().second == s)
            ++runs.back().second;
        else
            runs.emplace_back(s, 1);
    }
    dirty_.clear();
    return runs;
}

}  // namespace tw::platform::fat
