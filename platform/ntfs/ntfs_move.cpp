// Writing to an NTFS volume: the dirty flag, the cluster move and the clean close. Every write
// here is this model's own, made through the same device as the library's reads; the library is
// used to find and rewrite records, never to allocate or to journal.
//
// A move rewrites the one record that maps its range, when the new mapping fits there. A stream
// spread over several records (through an attribute list) whose record is full moves the boundary
// between that record and the next (or the one before) instead, with the attribute list: several
// writes that change together, so only while the volume's journal takes the group; without one
// such a move is refused as before.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_device.h"
#include "platform/ntfs/ntfs_records.h"
#include "platform/ntfs/ntfs_volume.h"

namespace tw::platform::ntfs {

using emulated::Extent;
using emulated::NodeId;

namespace {

// Clusters are copied in pieces of at most this many bytes.
constexpr std::size_t kCopyChunk = 4u << 20;
// A group of moves commits at the latest after this many moves, bytes copied or time.
constexpr std::size_t kGroupMoves = 8192;
constexpr std::uint64_t kGroupBytes = 128u << 20;
constexpr auto kGroupAge = std::chrono::seconds(3);
// The records of $MFT that the boot sector, the mirror and the system files rely on stay where
// they are.
constexpr std::int64_t kFixedMftRecords = 16;

struct Piece {
    std::int64_t from = 0;  // old LCN
    std::int64_t to = 0;    // new LCN
    std::int64_t length = 0;
};

void appendRun(std::vector<runlist_element>* rl, std::int64_t vcn, std::int64_t lcn, std::int64_t length) {
    if (length <= 0) return;
    if (!rl->empty()) {
        runlist_element& last = rl->back();
        const bool holes = last.lcn == LCN_HOLE && lcn == LCN_HOLE;
        const bool contiguous = last.lcn >= 0 && lcn >= 0 && last.lcn + last.length == lcn;
        if (holes || contiguous) {
            last.length += length;
            return;
        }
    }
    runlist_element e{};
    e.vcn = vcn;
    e.lcn = lcn;
    e.length = length;
    rl->push_back(e);
}

// The runs of rl that map [from, to), ended by the terminator a record's mapping pairs are
// built from.
std::vector<runlist_element> clipRuns(const std::vector<runlist_element>& rl, std::int64_t from, std::int64_t to) {
    std::vector<runlist_element> out;
    for (const runlist_element& r : rl) {
        const std::int64_t rs = std::max<std::int64_t>(r.vcn, from), re = std::min<std::int64_t>(r.vcn + r.length, to);
        if (re <= rs) continue;
        runlist_element e{};
        e.vcn = rs;
        e.lcn = r.lcn < 0 ? std::int64_t{LCN_HOLE} : r.lcn + (rs - r.vcn);
        e.length = re - rs;
        out.push_back(e);
    }
    runlist_element stop{};
    stop.vcn = to;
    stop.lcn = LCN_ENOENT;
    stop.length = 0;
    out.push_back(stop);
    return out;
}

int pairsSize(const ntfs_volume* vol, const std::vector<runlist_element>& runs, std::int64_t from) {
    return ntfs_get_size_for_mapping_pairs(vol, runs.data(), from, INT_MAX);
}

// One attribute record of a stream that a move rewrites: where it is, and the clusters of the
// stream it is to map, lo..hi.
struct Remap {
    MFT_RECORD* record = nullptr;
    ATTR_RECORD* attr = nullptr;
    std::uint64_t mft = 0;
    ATTR_LIST_ENTRY* entry = nullptr;  // its entry in the attribute list, when there is one
    std::int64_t lo = 0;
    std::int64_t hi = 0;

    // A record damaged anywhere is not written back as it stands.
    bool sound(std::uint32_t recordBytes) const {
        return le32_to_cpu(record->bytes_in_use) <= le32_to_cpu(record->bytes_allocated) &&
               le16_to_cpu(attr->mapping_pairs_offset) < le32_to_cpu(attr->length) &&
               recordAttributesSound(reinterpret_cast<const std::uint8_t*>(record), recordBytes);
    }
    // The most bytes of mapping pairs the attribute can take in its record as it stands.
    int room() const {
        const std::uint32_t free = le32_to_cpu(record->bytes_allocated) - le32_to_cpu(record->bytes_in_use);
        const std::uint32_t most = (le32_to_cpu(attr->length) + free) & ~7u;
        return static_cast<int>(most) - static_cast<int>(le16_to_cpu(attr->mapping_pairs_offset));
    }
    bool fits(const ntfs_volume* vol, const std::vector<runlist_element>& rl, std::int64_t from, std::int64_t to) const {
        const int n = pairsSize(vol, clipRuns(rl, from, to), from);
        return n > 0 && n <= room();
    }
    // The record made to map lo..hi of rl (held in memory; written by the caller).
    bool rebuild(const ntfs_volume* vol, const std::vector<runlist_element>& rl) {
        const std::vector<runlist_element> runs = clipRuns(rl, lo, hi + 1);
        const int pairs = pairsSize(vol, runs, lo);
        const std::uint16_t offset = le16_to_cpu(attr->mapping_pairs_offset);
        if (pairs <= 0 || pairs > room()) return false;
        const std::uint32_t length = (static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(pairs) + 7u) & ~7u;
        if (ntfs_attr_record_resize(record, attr, length) != 0) return false;
        const runlist_element* stop = nullptr;
        if (ntfs_mapping_pairs_build(vol, reinterpret_cast<std::uint8_t*>(attr) + offset,
                                     static_cast<int>(length - offset), runs.data(), lo, &stop) != 0)
            return false;
        attr->lowest_vcn = cpu_to_sle64(lo);
        attr->highest_vcn = cpu_to_sle64(hi);
        if (entry != nullptr) entry->lowest_vcn = cpu_to_sle64(lo);
        return true;
    }
};

// A stream spread over several records, whose record own cannot hold its new mapping pairs
// (rl, the stream's runs after the move, length clusters in all): the boundaries between its
// records move, each to the start of a run, from own towards the stream's end (each record then
// keeps as much of its start as it holds and hands the rest on), or failing that towards its
// start, until a record takes what it is handed. Only the records whose stretch changes are
// rewritten, with the attribute list; they change together, which only a journal keeps whole.
DWORD mapAcross(ntfs_volume* vol, ntfs_inode* ni, ATTR_TYPES type, ntfschar* name, u32 nameLength,
                const std::vector<runlist_element>& rl, std::int64_t length, const Remap& own,
                std::uint32_t recordBytes, std::vector<Remap>* remaps, std::vector<ntfs_attr_search_ctx*>* lookups) {
    // Every record of the stream, in the order of its clusters.
    std::vector<Remap> records;
    for (std::int64_t vcn = 0; vcn < length;) {
        ntfs_attr_search_ctx* c = ntfs_attr_get_search_ctx(ni, nullptr);
        if (c == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        lookups->push_back(c);
        if (ntfs_attr_lookup(type, name, nameLength, CASE_SENSITIVE, vcn, nullptr, 0, c) != 0 || !c->attr->non_resident)
            return ERROR_FILE_CORRUPT;
        Remap r{c->mrec, c->attr, c->ntfs_ino->mft_no, c->al_entry, sle64_to_cpu(c->attr->lowest_vcn),
                sle64_to_cpu(c->attr->highest_vcn)};
        if (r.lo != vcn || r.hi < r.lo || !r.sound(recordBytes)) return ERROR_FILE_CORRUPT;
        for (const Remap& other : records)
            if (other.mft == r.mft) return ERROR_NOT_SUPPORTED;  // two stretches in one record
        records.push_back(r);
        vcn = r.hi + 1;
    }
    std::size_t k = 0;
    while (k < records.size() && records[k].mft != own.mft) ++k;
    if (k == records.size() || records[k].lo != own.lo || records[k].hi != own.hi) return ERROR_FILE_CORRUPT;
    std::vector<std::int64_t> starts;  // where each run of rl starts
    for (const runlist_element& r : rl) starts.push_back(r.vcn);

    // Towards the end: record i takes [from, its end) when that fits, else its start up to the
    // last run start that fits.
    std::vector<Remap> out = records;
    std::int64_t from = own.lo;
    for (std::size_t i = k; i < records.size(); ++i) {
        Remap& r = out[i];
        r.lo = from;
        if (r.fits(vol, rl, from, records[i].hi + 1)) {
            remaps->assign(out.begin() + static_cast<std::ptrdiff_t>(k), out.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return ERROR_SUCCESS;
        }
        std::int64_t cut = -1;
        for (auto at = starts.rbegin(); at != starts.rend() && cut < 0; ++at)
            if (*at > from && *at <= records[i].hi && r.fits(vol, rl, from, *at)) cut = *at;
        if (cut < 0) break;
        r.hi = cut - 1;
        from = cut;
    }
    // Towards the start, the same way round.
    out = records;
    std::int64_t to = own.hi + 1;
    for (std::size_t i = k + 1; i-- > 0;) {
        Remap& r = out[i];
        r.hi = to - 1;
        if (r.fits(vol, rl, records[i].lo, to)) {
            remaps->assign(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(k) + 1);
            return ERROR_SUCCESS;
        }
        if (i == 0) break;
        std::int64_t cut = -1;
        for (auto at = starts.begin(); at != starts.end() && cut < 0; ++at)
            if (*at > records[i].lo && *at < to && r.fits(vol, rl, *at, to)) cut = *at;
        if (cut < 0) break;
        r.lo = cut;
        to = cut;
    }
    return ERROR_NOT_SUPPORTED;
}

// Writes ni's attribute list as it now stands in memory: into the base record when it lives
// there (*inBase is then set; the caller writes that record), else over its own clusters, the
// sectors that differ only.
bool writeAttributeList(fat::BlockDevice* device, ntfs_inode* ni, std::uint32_t clusterBytes,
                        std::uint32_t sectorBytes, bool* inBase) {
    ntfs_attr_search_ctx* c = ntfs_attr_get_search_ctx(ni, nullptr);
    if (c == nullptr || ni->attr_list == nullptr) {
        if (c != nullptr) ntfs_attr_put_search_ctx(c);
        return false;
    }
    bool ok = ntfs_attr_lookup(AT_ATTRIBUTE_LIST, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, c) == 0 &&
              c->mrec == ni->mrec;
    const bool resident = ok && !c->attr->non_resident;
    if (resident) {
        const std::uint32_t offset = le16_to_cpu(c->attr->value_offset);
        ok = le32_to_cpu(c->attr->value_length) == ni->attr_list_size &&
             offset + ni->attr_list_size <= le32_to_cpu(c->attr->length);
        if (ok) {
            std::memcpy(reinterpret_cast<std::uint8_t*>(c->attr) + offset, ni->attr_list, ni->attr_list_size);
            *inBase = true;
        }
    }
    ntfs_attr_put_search_ctx(c);
    if (!ok || resident) return ok;
    ntfs_attr* na = ntfs_attr_open(ni, AT_ATTRIBUTE_LIST, AT_UNNAMED, 0);
    ok = na != nullptr && ntfs_attr_map_whole_runlist(na) == 0 && na->rl != nullptr;
    std::vector<std::uint8_t> sector(sectorBytes);
    for (std::uint32_t at = 0; ok && at < ni->attr_list_size; at += sectorBytes) {
        const LCN lcn = ntfs_rl_vcn_to_lcn(na->rl, at / clusterBytes);
        if (lcn < 0) {
            ok = false;
            break;
        }
        const std::uint64_t offset = static_cast<std::uint64_t>(lcn) * clusterBytes + at % clusterBytes;
        const std::uint32_t n = std::min(sectorBytes, ni->attr_list_size - at);
        ok = device->read(offset, sector.data(), sectorBytes);
        if (ok && std::memcmp(sector.data(), ni->attr_list + at, n) != 0) {
            std::memcpy(sector.data(), ni->attr_list + at, n);
            ok = device->write(offset, sector.data(), sectorBytes);
        }
    }
    if (na != nullptr) ntfs_attr_close(na);
    return ok;
}

}  // namespace

DWORD NtfsVolume::ioFailure() {
    // What reached the disk is a consistent prefix of the move; stop writing so that the dirty
    // flag stays set and the disk checker looks at the volume.
    // The device's own code tells a full disk from a device that went away.
    if (!failed_ && device_->lastError() != ERROR_SUCCESS) failure_ = device_->lastError();
    failed_ = true;
    readOnly_ = true;
    return failure_;
}

bool NtfsVolume::flush() {
    return device_->flush();
}

// Writes one record through the library, which writes nothing for a volume it mounted read-only:
// it is let write for this one call only. A record $MFTMirr keeps a copy of goes to $MFT first,
// then `between` runs (a flush), then the copy: a cut between the two leaves $MFT the newer, with
// an update sequence number one past the mirror's, which the next open puts right
// (bringMirrorUpToDate).
namespace {
template <typename Between>
bool writeRecord(ntfs_volume* vol, std::uint64_t mft, MFT_RECORD* record, Between between) {
    const bool mirrored = mft < static_cast<std::uint64_t>(std::max(vol->mftmirr_size, 0));
    std::vector<std::uint8_t> copy;
    if (mirrored) {
        if (vol->mftmirr_na == nullptr) return false;
        const auto* b = reinterpret_cast<const std::uint8_t*>(record);
        copy.assign(b, b + vol->mft_record_size);
    }
    NVolClearReadOnly(vol);
    int rc = 0;
    if (!mirrored) {
        rc = ntfs_mft_record_write(vol, mft, record);
    } else {
        // $MFT's copy alone first (the library's own call writes both together).
        const s64 at = static_cast<s64>(mft) << vol->mft_record_size_bits;
        if (ntfs_attr_mst_pwrite(vol->mft_na, at, 1, vol->mft_record_size, record) != 1 || !between() ||
            ntfs_attr_mst_pwrite(vol->mftmirr_na, at, 1, vol->mft_record_size, copy.data()) != 1)
            rc = -1;
    }
    NVolSetReadOnly(vol);
    return rc == 0;
}

// Rewrites the flags of $Volume's information record (and its mirror copy).
template <typename Between>
bool writeVolumeFlags(ntfs_volume* vol, std::uint16_t flags, Between between) {
    ntfs_inode* ni = ntfs_inode_open(vol, FILE_Volume);
    if (ni == nullptr) return false;
    bool ok = false;
    if (ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr)) {
        if (ntfs_attr_lookup(AT_VOLUME_INFORMATION, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0 &&
            !ctx->attr->non_resident &&
            le32_to_cpu(ctx->attr->value_length) >= sizeof(VOLUME_INFORMATION) &&
            le16_to_cpu(ctx->attr->value_offset) + sizeof(VOLUME_INFORMATION) <= le32_to_cpu(ctx->attr->length)) {
            auto* info = reinterpret_cast<VOLUME_INFORMATION*>(reinterpret_cast<std::uint8_t*>(ctx->attr) +
                                                               le16_to_cpu(ctx->attr->value_offset));
            info->flags = static_cast<VOLUME_FLAGS>(cpu_to_le16(flags));
            ok = writeRecord(vol, ctx->ntfs_ino->mft_no, ctx->mrec, between);
            if (ok) vol->flags = static_cast<le16>(cpu_to_le16(flags));
        }
        ntfs_attr_put_search_ctx(ctx);
    }
    ntfs_inode_close(ni);
    ntfs_inode_invalidate(vol, FILE_Volume);
    return ok;
}
}  // namespace

bool NtfsVolume::writeFlags(std::uint16_t flags) {
    return writeVolumeFlags(vol_, flags, [this] { return flush(); });
}

// The journal is made first (durable), then the dirty flag set (durable): a journal on a volume
// not marked dirty holds nothing of a pass.
DWORD NtfsVolume::beginWriting() {
    if (writing_) return ERROR_SUCCESS;
    if (!createJournal()) return ioFailure();
    if (!writeVolumeFlags(vol_, static_cast<std::uint16_t>(flagsAtOpen_ | le16_to_cpu(VOLUME_IS_DIRTY)),
                          [this] { return flush(); }))
        return ioFailure();
    writing_ = true;  // from here on the close has something to put back
    if (!flush()) return ioFailure();
    return ERROR_SUCCESS;
}

DWORD NtfsVolume::commitGroup() {
    if (failed_) return failure_;
    if (groupMoves_ == 0 && held_->empty() && groupFrees_.empty()) return ERROR_SUCCESS;
    // The copies and the targets taken, then the records that point at them, then (after the
    // records) the mirror's copies of any of the first records, then the old clusters given back.
    if (journal_) {
        if (!flush() || !commitThroughJournal()) return ioFailure();
    } else {
        if (!flush() || !held_->release(1) || !flush()) return ioFailure();
        if (held_->holds(2) && (!held_->release(2) || !flush())) return ioFailure();
        if (!freeOldClusters(std::move(groupFrees_))) return ioFailure();
    }
    groupFrees_.clear();
    groupMoves_ = 0;
    groupBytes_ = 0;
    return ERROR_SUCCESS;
}

// The group committed, and the dirty flag put back once everything before it is on the disk; the
// next move sets it again.
DWORD NtfsVolume::settle() {
    if (const DWORD e = commitGroup(); e != ERROR_SUCCESS) return e;
    if (!writing_) return ERROR_SUCCESS;
    if (!flush() || !writeVolumeFlags(vol_, flagsAtOpen_, [this] { return flush(); }) || !flush()) return ioFailure();
    // The journal goes last: until it is gone the next open finds it and finishes the clean end.
    if (journal_ && !removeJournal(true)) return ioFailure();
    writing_ = false;
    return ERROR_SUCCESS;
}

bool NtfsVolume::close() {
    if (closed_) return !failed_;
    closed_ = true;
    const bool wasWriting = writing_ && !failed_;
    if (!wasWriting) {
        readOnly_ = true;
        return !failed_;
    }
    // Everything else must be on the disk before the flag says the volume is clean.
    const bool ok = settle() == ERROR_SUCCESS;
    readOnly_ = true;
    if (!ok) failed_ = true;
    return ok;
}

// Copies runs, in order, to consecutive clusters from target: read into one buffer, written in
// pieces of up to kCopyChunk.
bool NtfsVolume::copyRuns(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs, std::int64_t target) {
    const std::int64_t perChunk = std::max<std::int64_t>(1, static_cast<std::int64_t>(kCopyChunk / clusterBytes_));
    std::int64_t total = 0;
    for (const auto& r : runs) total += r.second;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(perChunk, total)) * clusterBytes_);
    std::int64_t filled = 0;  // clusters in the buffer
    auto emit = [&]() {
        if (filled == 0) return true;
        const bool ok = device_->write(static_cast<std::uint64_t>(target) * clusterBytes_, buffer.data(),
                                       static_cast<std::size_t>(filled) * clusterBytes_);
        target += filled;
        filled = 0;
        return ok;
    };
    for (const auto& [lcn, length] : runs) {
        for (std::int64_t done = 0; done < length;) {
            const std::int64_t n = std::min(perChunk - filled, length - done);
            if (!device_->read(static_cast<std::uint64_t>(lcn + done) * clusterBytes_,
                               buffer.data() + static_cast<std::size_t>(filled) * clusterBytes_,
                               static_cast<std::size_t>(n) * clusterBytes_))
                return false;
            filled += n;
            done += n;
            if (filled == perChunk && !emit()) return false;
        }
    }
    return emit();
}

bool NtfsVolume::rereadStreams(std::uint64_t mft) {
    ntfs_inode_invalidate(vol_, mft);
    bool ok = true;
    const auto& items = itemsByMft();
    for (auto it = std::lower_bound(items.begin(), items.end(), std::pair<std::uint64_t, NodeId>{mft, 0});
         it != items.end() && it->first == mft; ++it)
        ok = readItem(&nodes_[it->second - 1]) && ok;
    if (mft == FILE_root) ok = readItem(&nodes_[kRoot - 1]) && ok;
    return ok;
}

DWORD NtfsVolume::moveClusters(NodeId id, const std::string& streamName, std::int64_t startVcn, std::int64_t count,
                               std::int64_t targetLcn) {
    Node* n = node(id);
    if (n == nullptr) return ERROR_INVALID_PARAMETER;
    if (failed_) return failure_;
    if (readOnly_) return ERROR_WRITE_PROTECT;
    if (!damage_.empty() || !n->readable) return ERROR_FILE_CORRUPT;
    // Of the system records only $MFT and the root's index move; the rest are fixed in place.
    if (n->mft < FILE_first_user && n->mft != FILE_MFT && n->mft != FILE_root) return ERROR_ACCESS_DENIED;
    if (journalRecord_ != 0 && MREF(n->mft) == journalRecord_) return ERROR_ACCESS_DENIED;
    Stream* s = nullptr;
    for (Stream& candidate : n->streams)
        if (&candidate == this->stream(*n, streamName)) s = &candidate;
    if (s == nullptr || !s->nonResident) return ERROR_INVALID_PARAMETER;
    // Compression units and encrypted data are not moved.
    if (s->compressed || s->encrypted) return ERROR_ACCESS_DENIED;
    const std::int64_t length = s->extents.empty() ? 0 : s->extents.back().nextVcn;
    if (startVcn < 0 || count <= 0 || startVcn >= length || count > length - startVcn) return ERROR_INVALID_PARAMETER;
    if (n->mft == FILE_MFT && startVcn * clusterBytes_ < kFixedMftRecords * recordBytes_) return ERROR_ACCESS_DENIED;

    // The allocated clusters of the range, which go to the target in file order.
    std::int64_t placed = 0;
    {
        std::int64_t vcn = 0;
        for (const Extent& e : s->extents) {
            const std::int64_t a = std::max(vcn, startVcn);
            const std::int64_t b = std::min(e.nextVcn, startVcn + count);
            if (b > a && e.lcn >= 0) placed += b - a;
            vcn = e.nextVcn;
        }
    }
    if (placed == 0) return ERROR_SUCCESS;
    if (targetLcn < 0 || targetLcn > totalClusters_ || placed > totalClusters_ - targetLcn)
        return ERROR_INVALID_PARAMETER;
    if (!rangeFree(targetLcn, placed)) return ERROR_ACCESS_DENIED;
    // The record is read before the pass's first write (the journal): a device that cannot read
    // it stops the move with nothing written.
    if (!writing_) {
        ntfs_inode* probe = ntfs_inode_open(vol_, n->mft);
        if (probe == nullptr) return readFailureOr(ERROR_FILE_CORRUPT);
        ntfs_inode_close(probe);
    }
    // Read before the journal is made: making it reads the root's streams again, which may be s.
    const std::uint32_t type = s->type;
    const std::vector<std::uint16_t> wide = s->wide;
    // The journal is made (away from the target) before the target is judged again.
    avoidLcn_ = targetLcn;
    avoidCount_ = placed;
    if (const DWORD e = beginWriting(); e != ERROR_SUCCESS) return e;
    if (!rangeFree(targetLcn, placed)) return ERROR_ACCESS_DENIED;

    const std::uint64_t mft = n->mft;
    // Clusters the group gives back are still the old places of its moves on the disk: a target
    // there waits for the group's records. $MFT moves alone (the volume is read afresh after).
    if (pendingFree(targetLcn, placed) || mft == FILE_MFT || groupNearlyFull())
        if (const DWORD e = commitGroup(); e != ERROR_SUCCESS) return e;
    if (groupMoves_ == 0) groupStarted_ = std::chrono::steady_clock::now();

    // One attribute record at a time: each piece is a whole move of its own.
    std::int64_t vcn = startVcn;
    std::int64_t done = 0;
    while (vcn < startVcn + count) {
        std::int64_t pieceEnd = 0;
        std::int64_t piecePlaced = 0;
        const DWORD e = movePiece(mft, type, wide, vcn, startVcn + count, targetLcn + done, &pieceEnd, &piecePlaced);
        if (e != ERROR_SUCCESS) {
            rereadStreams(mft);
            return e == ERROR_FILE_CORRUPT ? readFailureOr(e) : e;
        }
        done += piecePlaced;
        vcn = pieceEnd;
    }
    ++groupMoves_;
    groupBytes_ += static_cast<std::uint64_t>(placed) * clusterBytes_;
    if (mft == FILE_MFT || groupMoves_ >= kGroupMoves || groupBytes_ >= kGroupBytes ||
        std::chrono::steady_clock::now() - groupStarted_ >= kGroupAge)
        if (const DWORD e = commitGroup(); e != ERROR_SUCCESS) return e;
    if (mft == FILE_MFT) {
        // The library maps records through its own copy of $MFT's runs: read the volume afresh.
        unmount();
        std::string why;
        if (!mount(false, &why)) {
            failed_ = true;
            readOnly_ = true;
            return ERROR_WRITE_FAULT;
        }
    }
    if (!rereadStreams(mft)) return readFailureOr(ERROR_FILE_CORRUPT);
    return ERROR_SUCCESS;
}

// Moves the allocated clusters of [startVcn, min(endVcn, end of the record that maps startVcn))
// to target.., and reports where it stopped and how many clusters it placed.
DWORD NtfsVolume::movePiece(std::uint64_t mft, std::uint32_t type, const std::vector<std::uint16_t>& wide,
                            std::int64_t startVcn, std::int64_t endVcn, std::int64_t target, std::int64_t* stoppedAt,
                            std::int64_t* placedOut) {
    ntfs_inode* ni = ntfs_inode_open(vol_, mft);
    if (ni == nullptr) return ERROR_FILE_CORRUPT;
    ntfschar* name = wide.empty() ? AT_UNNAMED : const_cast<ntfschar*>(wide.data());
    const auto attrType = static_cast<ATTR_TYPES>(cpu_to_le32(type));
    ntfs_attr* na = ntfs_attr_open(ni, attrType, name, static_cast<u32>(wide.size()));
    ntfs_attr_search_ctx* ctx = na != nullptr ? ntfs_attr_get_search_ctx(ni, nullptr) : nullptr;
    auto finish = [&](DWORD result) {
        if (ctx != nullptr) ntfs_attr_put_search_ctx(ctx);
        if (na != nullptr) ntfs_attr_close(na);
        ntfs_inode_close(ni);
        ntfs_inode_invalidate(vol_, mft);
        return result;
    };
    if (ctx == nullptr || ntfs_attr_map_whole_runlist(na) != 0 || na->rl == nullptr) return finish(ERROR_FILE_CORRUPT);
    if (NAttrCompressed(na) || NAttrEncrypted(na)) return finish(ERROR_ACCESS_DENIED);
    if (ntfs_attr_lookup(attrType, name, static_cast<u32>(wide.size()), CASE_SENSITIVE, startVcn, nullptr, 0, ctx) != 0)
        return finish(ERROR_FILE_CORRUPT);
    ATTR_RECORD* a = ctx->attr;
    if (!a->non_resident) return finish(ERROR_INVALID_PARAMETER);
    const std::int64_t lo = sle64_to_cpu(a->lowest_vcn);
    const std::int64_t hi = sle64_to_cpu(a->highest_vcn);
    if (startVcn < lo || startVcn > hi) return finish(ERROR_FILE_CORRUPT);
    const std::int64_t end = std::min(endVcn, hi + 1);

    // The runlist with the range remapped; the old places of what moves.
    std::vector<runlist_element> next;
    std::vector<Piece> pieces;
    std::int64_t placed = 0;
    std::int64_t total = 0;
    for (const runlist_element* r = na->rl; r->length != 0; ++r) {
        if (r->lcn < LCN_HOLE || r->vcn != total) return finish(ERROR_FILE_CORRUPT);
        const std::int64_t rs = r->vcn, re = r->vcn + r->length;
        auto keep = [&](std::int64_t from, std::int64_t to) {
            appendRun(&next, from, r->lcn < 0 ? std::int64_t{LCN_HOLE} : r->lcn + (from - rs), to - from);
        };
        const std::int64_t a0 = std::max(rs, startVcn), b0 = std::min(re, end);
        if (b0 <= a0 || r->lcn < 0) {
            keep(rs, re);
        } else {
            keep(rs, a0);
            const std::int64_t from = r->lcn + (a0 - rs);
            pieces.push_back(Piece{from, target + placed, b0 - a0});
            appendRun(&next, a0, target + placed, b0 - a0);
            placed += b0 - a0;
            keep(b0, re);
        }
        total = re;
    }
    if (placed == 0) {
        *stoppedAt = end;
        *placedOut = 0;
        return finish(ERROR_SUCCESS);
    }
    // The records that map the range after the move: the one that maps it now, when its new
    // mapping pairs fit in it; else, for a stream spread over several records, that one and its
    // neighbour with the boundary between them moved (mapAcross).
    std::vector<Remap> remaps;
    std::vector<ntfs_attr_search_ctx*> others;  // the neighbour's lookup, closed with the rest
    auto finishAll = [&](DWORD result) {
        for (ntfs_attr_search_ctx* c : others) ntfs_attr_put_search_ctx(c);
        return finish(result);
    };
    {
        Remap own{ctx->mrec, a, ctx->ntfs_ino->mft_no, ctx->al_entry, lo, hi};
        if (!own.sound(recordBytes_)) return finishAll(ERROR_FILE_CORRUPT);
        const int pairs = pairsSize(vol_, clipRuns(next, lo, hi + 1), lo);
        if (pairs <= 0) return finishAll(ERROR_FILE_CORRUPT);
        if (pairs <= own.room()) {
            remaps.push_back(own);
        } else if (journal_ == nullptr || mft < FILE_first_user || !NInoAttrList(ni)) {
            // Two records that change together are safe only through the journal. Refused as a
            // request this volume does not take, not as a full disk: the disk has room, and the
            // pass goes on with its other files.
            return finishAll(ERROR_NOT_SUPPORTED);
        } else {
            const DWORD e = mapAcross(vol_, ni, attrType, name, static_cast<u32>(wide.size()), next, total, own,
                                      recordBytes_, &remaps, &others);
            if (e != ERROR_SUCCESS) return finishAll(e);
        }
    }

    if (const DWORD e = beginWriting(); e != ERROR_SUCCESS) return finishAll(e);
    // The room kept in the journal's group for one more move is a few records: a move that
    // rewrites more starts a group of its own.
    if (remaps.size() > 3)
        if (const DWORD e = commitGroup(); e != ERROR_SUCCESS) return finishAll(e);
    // 1. The targets are taken and the clusters copied there (flushed when the group commits,
    // before anything points at them).
    if (!writeBitmapBits(target, placed, true)) return finishAll(ioFailure());
    std::vector<std::pair<std::int64_t, std::int64_t>> sources;
    for (const Piece& p : pieces) sources.emplace_back(p.from, p.length);
    if (!copyRuns(sources, target)) return finishAll(ioFailure());
    // 2. The records that map the range now point at the copy: held back until the group's
    // copies are durable (a mirrored record's copy in a later phase of its own).
    for (Remap& r : remaps)
        if (!r.rebuild(vol_, next)) return finishAll(ioFailure());
    std::vector<std::pair<std::uint64_t, MFT_RECORD*>> records;
    for (const Remap& r : remaps)
        if (std::none_of(records.begin(), records.end(), [&](const auto& x) { return x.first == r.mft; }))
            records.emplace_back(r.mft, r.record);
    held_->hold(1);
    bool written = true;
    // A boundary moved: the attribute list names the record's new first cluster of the stream.
    if (remaps.size() > 1) {
        bool inBase = false;
        written = writeAttributeList(device_.get(), ni, clusterBytes_, bytesPerSector_, &inBase);
        if (written && inBase &&
            std::none_of(records.begin(), records.end(), [&](const auto& x) { return x.first == ni->mft_no; }))
            records.emplace_back(ni->mft_no, ni->mrec);
    }
    for (const auto& [number, record] : records)
        written = written && writeRecord(vol_, number, record, [this] {
                      held_->hold(2);
                      return true;
                  });
    held_->stopHolding();
    if (!written) return finishAll(ioFailure());
    // 3. The old clusters are free from now on for the moves that follow, and on the disk once the
    // group's records are.
    for (const auto& [lcn, length] : sources) setBits(lcn, length, false);
    groupFrees_.insert(groupFrees_.end(), sources.begin(), sources.end());
    *stoppedAt = end;
    *placedOut = placed;
    return finishAll(ERROR_SUCCESS);
}

}  // namespace tw::platform::ntfs
