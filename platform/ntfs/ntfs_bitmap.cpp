// The volume bitmap: read whole when the volume opens, kept in memory, and written back a span at
// a time as moves take and give back clusters.
#include "platform/ntfs/ntfs_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/ntfs/libntfs.h"

namespace tw::platform::ntfs {

bool NtfsVolume::readBitmapFromDisk(std::string* error) {
    const std::int64_t bytes = (totalClusters_ + 7) / 8;
    ntfs_attr* na = vol_->lcnbmp_na;
    if (na == nullptr || na->data_size < bytes) {
        if (error) *error = "the volume bitmap is shorter than the volume";
        return false;
    }
    bitmap_.assign(static_cast<std::size_t>(bytes), 0);
    if (ntfs_attr_pread(na, 0, bytes, bitmap_.data()) != bytes) {
        if (error) *error = "cannot read the volume bitmap";
        return false;
    }
    // Bits past the last cluster play no part.
    if (totalClusters_ % 8 != 0) bitmap_.back() &= static_cast<std::uint8_t>((1u << (totalClusters_ % 8)) - 1);
    std::int64_t used = 0;
    for (std::uint8_t b : bitmap_) used += std::popcount(b);
    freeClusters_ = totalClusters_ - used;
    return true;
}


bool NtfsVolume::clusterInUse(std::int64_t lcn) const {
    if (lcn < 0 || lcn >= totalClusters_) return false;
    return (bitmap_[static_cast<std::size_t>(lcn / 8)] >> (lcn % 8)) & 1;
}

void NtfsVolume::setBits(std::int64_t lcn, std::int64_t count, bool used) {
    for (std::int64_t c = lcn; c < lcn + count; ++c) {
        std::uint8_t& b = bitmap_[static_cast<std::size_t>(c / 8)];
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (c % 8));
        if (((b & bit) != 0) == used) continue;
        b ^= bit;
        freeClusters_ += used ? -1 : 1;
    }
}

bool NtfsVolume::rangeFree(std::int64_t lcn, std::int64_t count) const {
    if (lcn < 0 || count < 0 || lcn > totalClusters_ || count > totalClusters_ - lcn) return false;
    for (std::int64_t c = lcn; c < lcn + count; ++c)
        if (clusterInUse(c)) return false;
    return true;
}

void NtfsVolume::readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const {
    const std::int64_t bytes = (count + 7) / 8;
    std::memset(out, 0, static_cast<std::size_t>(bytes));
    if (startLcn < 0 || startLcn % 8 != 0) return;
    const std::int64_t first = startLcn / 8;
    const std::int64_t have = static_cast<std::int64_t>(bitmap_.size());
    if (first >= have) return;
    const std::int64_t n = std::min(bytes, have - first);
    std::memcpy(out, bitmap_.data() + first, static_cast<std::size_t>(n));
    // Bits past count are not the caller's.
    if (count % 8 != 0 && n == bytes) out[bytes - 1] &= static_cast<std::uint8_t>((1u << (count % 8)) - 1);
}

// Writes the bitmap bytes that hold clusters first..last as the in-memory copy has them, one
// write per cluster of $Bitmap they touch.
bool NtfsVolume::writeBitmapSpan(std::int64_t firstLcn, std::int64_t lastLcn) {
    ntfs_attr* na = vol_->lcnbmp_na;
    if (na == nullptr || ntfs_attr_map_whole_runlist(na) != 0) return false;
    std::int64_t first = firstLcn / 8;
    const std::int64_t last = lastLcn / 8;
    while (first <= last) {
        const std::int64_t vcn = first / clusterBytes_;
        const std::int64_t inCluster = first % clusterBytes_;
        const std::int64_t n = std::min<std::int64_t>(last - first + 1, clusterBytes_ - inCluster);
        const LCN where = ntfs_rl_vcn_to_lcn(na->rl, vcn);
        if (where < 0 || where >= totalClusters_) return false;
        const std::uint64_t at = static_cast<std::uint64_t>(where) * clusterBytes_ + static_cast<std::uint64_t>(inCluster);
        if (!device_->write(at, bitmap_.data() + first, static_cast<std::size_t>(n))) return false;
        first += n;
    }
    return true;
}

bool NtfsVolume::writeBitmapBits(std::int64_t lcn, std::int64_t count, bool used) {
    if (count <= 0) return true;
    setBits(lcn, count, used);
    return writeBitmapSpan(lcn, lcn + count - 1);
}

// Frees the old places of a move: pieces close together on the volume go out in one write.
bool NtfsVolume::freeOldClusters(std::vector<std::pair<std::int64_t, std::int64_t>> runs) {
    constexpr std::int64_t kJoinGap = std::int64_t{1} << 19;  // clusters: 64 KiB of bitmap
    std::sort(runs.begin(), runs.end());
    for (const auto& [lcn, length] : runs) setBits(lcn, length, false);
    for (std::size_t i = 0; i < runs.size();) {
        std::int64_t last = runs[i].first + runs[i].second - 1;
        std::size_t j = i + 1;
        while (j < runs.size() && runs[j].first - last <= kJoinGap) {
            last = std::max(last, runs[j].first + runs[j].second - 1);
            ++j;
        }
        if (!writeBitmapSpan(runs[i].first, last)) return false;
        i = j;
    }
    return true;
}

}  // namespace tw::platform::ntfs
