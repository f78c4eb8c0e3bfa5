// The volume bitmap: read whole when the volume opens, kept in memory, and written back a span at
// a time as moves take and give back clusters.
#include "platform/ntfs/ntfs_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_records.h"
#include "platform/records.h"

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
    // Bits past the last cluster play no part here; they are written back as they were.
    if (totalClusters_ % 8 != 0) {
        const auto mask = static_cast<std::uint8_t>((1u << (totalClusters_ % 8)) - 1);
        bitmapTail_ = static_cast<std::uint8_t>(bitmap_.back() & ~mask);
        bitmap_.back() &= mask;
    }
    onDisk_ = bitmap_;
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

// Bits of the bitmap as the disk is to hold them (frees of a group not yet committed still set).
void NtfsVolume::setDiskBits(std::int64_t lcn, std::int64_t count, bool used) {
    for (std::int64_t c = lcn; c < lcn + count; ++c) {
        std::uint8_t& b = onDisk_[static_cast<std::size_t>(c / 8)];
        const auto bit = static_cast<std::uint8_t>(1u << (c % 8));
        b = used ? static_cast<std::uint8_t>(b | bit) : static_cast<std::uint8_t>(b & ~bit);
    }
}

bool NtfsVolume::pendingFree(std::int64_t lcn, std::int64_t count) const {
    for (std::int64_t c = lcn; c < lcn + count; ++c)
        if (((onDisk_[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1) != 0 && !clusterInUse(c)) return true;
    return false;
}

// Writes the bitmap bytes that hold clusters first..last as the disk is to hold them, one write
// per cluster of $Bitmap they touch.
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
        const bool tail = first + n == static_cast<std::int64_t>(onDisk_.size()) && bitmapTail_ != 0;
        if (tail) {
            std::vector<std::uint8_t> bytes(onDisk_.begin() + first, onDisk_.begin() + first + n);
            bytes.back() |= bitmapTail_;
            if (!device_->write(at, bytes.data(), bytes.size())) return false;
        } else if (!device_->write(at, onDisk_.data() + first, static_cast<std::size_t>(n))) {
            return false;
        }
        first += n;
    }
    return true;
}

bool NtfsVolume::writeBitmapBits(std::int64_t lcn, std::int64_t count, bool used) {
    if (count <= 0) return true;
    setBits(lcn, count, used);
    setDiskBits(lcn, count, used);
    return writeBitmapSpan(lcn, lcn + count - 1);
}

// Frees clusters on the disk (and in memory): pieces close together on the volume go out in one
// write.
bool NtfsVolume::freeOldClusters(std::vector<std::pair<std::int64_t, std::int64_t>> runs, std::int64_t joinGap) {
    std::sort(runs.begin(), runs.end());
    for (const auto& [lcn, length] : runs) {
        setBits(lcn, length, false);
        setDiskBits(lcn, length, false);
    }
    for (std::size_t i = 0; i < runs.size();) {
        std::int64_t last = runs[i].first + runs[i].second - 1;
        std::size_t j = i + 1;
        while (j < runs.size() && runs[j].first - last <= joinGap) {
            last = std::max(last, runs[j].first + runs[j].second - 1);
            ++j;
        }
        if (!writeBitmapSpan(runs[i].first, last)) return false;
        i = j;
    }
    return true;
}

// A cut between taking a move's targets and writing its record, or between the record and
// freeing the old clusters, leaves clusters marked in use that no record owns. Every record of
// $MFT is read, and every cluster that none of their attributes maps is found, but only when
// every record in use could be read in full: a record that cannot be judged may own anything.
// Nothing is written; nullopt when nothing could be judged.
std::optional<NtfsVolume::Leaks> NtfsVolume::findLeaks() const {
    ntfs_attr* mft = vol_ != nullptr ? vol_->mft_na : nullptr;
    ntfs_attr* bits = vol_ != nullptr ? vol_->mftbmp_na : nullptr;
    if (mft == nullptr || bits == nullptr || ntfs_attr_map_whole_runlist(mft) != 0 || mft->rl == nullptr ||
        mft->initialized_size <= 0 || bits->data_size <= 0 || bits->data_size > (std::int64_t{1} << 30))
        return std::nullopt;
    std::vector<std::uint8_t> inUse(static_cast<std::size_t>(bits->data_size));
    if (ntfs_attr_pread(bits, 0, bits->data_size, inUse.data()) != bits->data_size) return std::nullopt;
    const std::uint64_t records = static_cast<std::uint64_t>(mft->initialized_size) / recordBytes_;
    std::vector<std::uint64_t> owned(static_cast<std::size_t>((totalClusters_ + 63) / 64), 0);
    auto own = [&](std::int64_t lcn, std::int64_t length) {
        for (std::int64_t c = lcn; c < lcn + length; ++c) owned[static_cast<std::size_t>(c / 64)] |= std::uint64_t{1} << (c % 64);
    };
    // $MFT's runs, its own clusters (past its initialized part too) owned by it.
    std::vector<std::pair<std::int64_t, std::int64_t>> mftRuns;
    std::int64_t vcn = 0;
    for (const runlist_element* r = mft->rl; r->length != 0; ++r) {
        if (r->vcn != vcn || r->lcn < 0 || r->lcn >= totalClusters_ || r->length > totalClusters_ - r->lcn)
            return std::nullopt;
        vcn += r->length;
        own(r->lcn, r->length);
        mftRuns.emplace_back(r->lcn, r->length);
    }
    if (records * recordBytes_ > static_cast<std::uint64_t>(vcn) * clusterBytes_) return std::nullopt;
    // Bytes [start, start + count) of $MFT through its runs.
    auto readMft = [&](std::uint64_t start, std::uint8_t* out, std::uint64_t count) {
        std::uint64_t runStart = 0;
        for (const auto& [lcn, length] : mftRuns) {
            const std::uint64_t runEnd = runStart + static_cast<std::uint64_t>(length) * clusterBytes_;
            const std::uint64_t from = std::max(runStart, start), to = std::min(runEnd, start + count);
            if (from < to && !device_->read(static_cast<std::uint64_t>(lcn) * clusterBytes_ + (from - runStart),
                                            out + (from - start), static_cast<std::size_t>(to - from)))
                return false;
            runStart = runEnd;
        }
        return true;
    };
    Leaks found;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    const std::uint64_t perPiece = std::max<std::uint64_t>(1, (1u << 20) / recordBytes_);
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(perPiece * recordBytes_));
    for (std::uint64_t first = 0; first < records; first += perPiece) {
        const std::uint64_t n = std::min(perPiece, records - first);
        if (!readMft(first * recordBytes_, piece.data(), n * recordBytes_)) return std::nullopt;
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t number = first + k;
            const bool marked = number / 8 < inUse.size() && ((inUse[number / 8] >> (number % 8)) & 1) != 0;
            runs.clear();
            std::uint8_t* rec = piece.data() + k * recordBytes_;
            // As the record's first sector has them, before the fixups change it.
            std::uint16_t sequence = getLe16(rec + 0x10);
            if ((getLe16(rec + 0x16) & 1) != 0) sequence = static_cast<std::uint16_t>(sequence + 1);  // as a free leaves it
            const std::uint16_t usn = getLe16(rec + std::min<std::size_t>(getLe16(rec + 4), 510));
            const RecordUse use = recordClusters(rec, recordBytes_, marked, totalClusters_, &runs);
            if (use == RecordUse::Unknown) return std::nullopt;
            if (use == RecordUse::Torn) found.torn.push_back({number, sequence == 0 ? std::uint16_t{1} : sequence, usn});
            for (const auto& [lcn, length] : runs) own(lcn, length);
        }
    }
    // What the open read must agree: every stream of every item lies on owned clusters.
    for (const Node& n : nodes_)
        for (const Stream& st : n.streams) {
            std::int64_t at = 0;
            for (const emulated::Extent& e : st.extents) {
                if (e.lcn >= 0)
                    for (std::int64_t c = e.lcn; c < e.lcn + (e.nextVcn - at); ++c)
                        if (((owned[static_cast<std::size_t>(c / 64)] >> (c % 64)) & 1) == 0) return std::nullopt;
                at = e.nextVcn;
            }
        }
    for (std::int64_t c = 0; c < totalClusters_; ++c) {
        if (!clusterInUse(c) || ((owned[static_cast<std::size_t>(c / 64)] >> (c % 64)) & 1) != 0) continue;
        if (!found.leaked.empty() && found.leaked.back().first + found.leaked.back().second == c) {
            ++found.leaked.back().second;
        } else {
            found.leaked.emplace_back(c, 1);
        }
    }
    return found;
}

// The leaks found given back: clusters only change from in use to free, bits no one owns, so a
// cut here loses nothing. Gives the number of clusters freed, or -1 when nothing could be judged
// (nothing written).
std::int64_t NtfsVolume::reclaimLeakedClusters() {
    std::optional<Leaks> found = findLeaks();
    if (!found) return -1;
    // A free record a cut tore is written anew, empty and free, under the next sequence numbers,
    // so that the library can give it out again and the next reclaim can read it.
    for (const Leaks::Torn& t : found->torn) {
        std::vector<std::uint8_t> blank(recordBytes_);
        auto* m = reinterpret_cast<MFT_RECORD*>(blank.data());
        if (ntfs_mft_record_layout(vol_, static_cast<MFT_REF>(t.number), m) != 0) return -1;
        m->sequence_number = static_cast<le16>(cpu_to_le16(t.sequence));
        // The write takes the next update sequence number after the torn one.
        putLe16(blank.data() + le16_to_cpu(m->usa_ofs), t.usn);
        NVolClearReadOnly(vol_);
        const bool written = ntfs_mft_record_write(vol_, static_cast<MFT_REF>(t.number), m) == 0;
        NVolSetReadOnly(vol_);
        if (!written) {
            ioFailure();
            return -1;
        }
        ++tornRecordsMended_;
    }
    if (!found->torn.empty() && !flush()) {
        ioFailure();
        return -1;
    }
    std::int64_t freed = 0;
    for (const auto& [lcn, length] : found->leaked) freed += length;
    if (freed == 0) return 0;
    if (!freeOldClusters(std::move(found->leaked)) || !flush()) {
        ioFailure();
        return -1;
    }
    return freed;
}

}  // namespace tw::platform::ntfs
