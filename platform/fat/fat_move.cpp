// Writing to a FAT volume: the dirty flag, the cluster move, the group commit and the clean close.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include "platform/fat/directory.h"
#include "platform/fat/fat_volume.h"
#include "platform/records.h"

namespace tw::platform::fat {

using emulated::Extent;
using emulated::NodeId;
using Clock = std::chrono::steady_clock;

namespace {
// Clusters are copied in pieces of at most this many bytes.
constexpr std::size_t kCopyChunk = 4u << 20;
// A group is committed once its copies reach this many bytes, it holds this many moves, or its
// first move is this old: enough to share the flushes, little enough that the page cache does
// not hold a pass's worth of data.
constexpr std::uint64_t kGroupBytes = 128u << 20;
constexpr std::size_t kGroupMoves = 8192;
constexpr auto kGroupAge = std::chrono::seconds(3);

// The extents of an item after its clusters [startVcn, startVcn + count) went to targetLcn:
// what the chain gives after the move, without walking it.
void spliceExtents(std::vector<Extent>& extents, std::int64_t startVcn, std::int64_t count,
                   std::int64_t targetLcn) {
    std::vector<Extent> out;
    out.reserve(extents.size() + 2);
    std::int64_t last = 0;  // the next VCN of out.back()
    // A stretch up to nextVcn that begins at lcn, joined to the one before when it goes on there.
    auto add = [&](std::int64_t nextVcn, std::int64_t lcn) {
        if (nextVcn <= last) return;
        const std::int64_t from = out.size() > 1 ? out[out.size() - 2].nextVcn : 0;
        if (!out.empty() && out.back().lcn + (last - from) == lcn)
            out.back().nextVcn = nextVcn;
        else
            out.push_back(Extent{nextVcn, lcn});
        last = nextVcn;
    };
    auto keep = [&](std::int64_t lo, std::int64_t hi) {
        std::int64_t from = 0;
        for (const Extent& x : extents) {
            const std::int64_t a = std::max(from, lo), b = std::min(x.nextVcn, hi);
            if (b > a) add(b, x.lcn + (a - from));
            from = x.nextVcn;
        }
    };
    keep(0, startVcn);
    add(startVcn + count, targetLcn);
    keep(startVcn + count, std::numeric_limits<std::int64_t>::max());
    extents = std::move(out);
}
}  // namespace

DWORD FatVolume::ioFailure() {
    // What reached the disk is a consistent prefix of the group; stop writing so that the dirty
    // flag stays set and the disk checker looks at the volume.
    // The device's own code tells a full disk from a device that went away.
    if (!failed_ && device_->lastError() != ERROR_SUCCESS) failure_ = device_->lastError();
    failed_ = true;
    readOnly_ = true;
    return failure_;
}

bool FatVolume::writeFatChanges() {
    const auto runs = disk_.takeDirtySectors();
    // Copy 0 first: after a crash between copies, checkers trust the first copy.
    for (std::uint32_t copy = 0; copy < geo_.fatCount; ++copy) {
        for (const auto& [first, count] : runs) {
            const std::uint64_t at = std::uint64_t(first) * geo_.bytesPerSector;
            if (!device_->write(geo_.fatOffset + copy * geo_.fatBytes + at, disk_.bytes() + at,
                                std::size_t(count) * geo_.bytesPerSector))
                return false;
        }
    }
    return true;
}

// Nothing goes out yet: the marks are written with the group's commit, with its record (or, without
// a journal, once its copies are durable) and before anything in place.
DWORD FatVolume::markDirtyOnDisk() {
    if (dirtyOnDisk_) return ERROR_SUCCESS;
    wrote_ = dirtyOnDisk_ = true;  // from here on the close has something to put back
    marksDue_ = true;
    wake_.notify_all();            // and the committer something to watch
    return ERROR_SUCCESS;
}

// The boot sector's dirty flag goes out with the group's record (without a journal: alone,
// flushed), so it is durable before anything in place; FAT[1]'s clean-shutdown bit cleared and
// the FSInfo free count marked unknown (moves do not change it, but without a journal a crash
// mid-group may leave lost clusters) follow as images of the group's first step, so that no
// order of the writes leaves them, or a FAT copy that differs, without the flag.
bool FatVolume::writeDirtyMarks(journal::Group* group) {
    if (!marksDue_) return true;
    marksDue_ = false;
    boot_[geo_.dirtyByte] |= 1;
    if (!device_->write(0, boot_.data(), kBootSectorSize)) return false;
    if (!journal_ && !device_->flush()) return false;
    auto clear = [&](std::uint32_t bit) {
        fat_.set(1, fat_.get(1) & ~bit);
        disk_.set(1, disk_.get(1) & ~bit);
    };
    if (geo_.type == FatType::Fat16) clear(kFat16CleanShutdown);
    if (geo_.type == FatType::Fat32) clear(kFat32CleanShutdown);
    fat_.forgetChanges();
    if (fsInfoValid_) {
        std::uint8_t s[512];
        const std::uint64_t at = std::uint64_t(geo_.fsInfoSector) * geo_.bytesPerSector;
        if (!device_->read(at, s, sizeof s)) return false;
        putLe32(s + kFsInfoFreeCountOffset, 0xFFFFFFFFu);
        group->add(at, s, sizeof s, 0);
    }
    return true;
}

// The free count and FAT[1] as they were, flushed; then the boot sector's flag, flushed: the flag
// says clean only once everything else is on the disk.
bool FatVolume::writeCleanMarks() {
    if (!dirtyOnDisk_) return true;
    if (journal_) {
        const std::int64_t moved = freeClusters_ - std::int64_t(check_.freeClusters);
        std::optional<std::uint32_t> count;
        if (fsInfoValid_)
            count = static_cast<std::uint32_t>(check_.fsInfoFree ? *check_.fsInfoFree + moved : freeClusters_);
        if (!writeJournaledCleanMarks(geo_.type != FatType::Fat12 ? fat1AtOpen_ : fat_.get(1), dirtyByteAtOpen_, count))
            return false;
        dirtyOnDisk_ = false;
        return true;
    }
    bool ok = true;
    if (fsInfoValid_) {
        // The count goes back as it was found, changed only by what the moves changed: it is the
        // disk checker's hint, and lost clusters count as free to it. An unknown count becomes the FAT's.
        const std::int64_t moved = freeClusters_ - std::int64_t(check_.freeClusters);
        std::uint8_t count[4];
        putLe32(count, static_cast<std::uint32_t>(check_.fsInfoFree ? *check_.fsInfoFree + moved : freeClusters_));
        ok = device_->write(std::uint64_t(geo_.fsInfoSector) * geo_.bytesPerSector + kFsInfoFreeCountOffset, count,
                            4);
    }
    if (ok && geo_.type != FatType::Fat12) {
        fat_.set(1, fat1AtOpen_);
        disk_.set(1, fat1AtOpen_);
        ok = writeFatChanges();
    }
    ok = ok && device_->flush();
    if (ok) {
        boot_[geo_.dirtyByte] = dirtyByteAtOpen_;
        ok = device_->write(0, boot_.data(), kBootSectorSize) && device_->flush();
    }
    if (!ok) return false;
    dirtyOnDisk_ = false;
    return true;
}

DWORD FatVolume::commitGroup(bool idle) {
    if (failed_) return failure_;
    if (group_.moves > 0) {
        Group g = std::move(group_);
        group_ = Group{};
        for (std::uint32_t sector : touchedList_) touched_[sector] = 0;
        touchedList_.clear();
        // 1. The copies become durable before anything points at them: with the record, which
        // names them by their checksums, when the journal is on the disk already and the group
        // small enough to sum; else alone, before the dirty flag (which may only follow a journal
        // that is whole).
        if (!(journal_ && journalDurable_ && !g.unchecked) && !device_->flush()) return ioFailure();
        journalDurable_ = journal_ != nullptr;
        // The group's in-place writes, by phase; through the journal first when there is one.
        journal::Group images;
        images.setMoves(static_cast<std::uint32_t>(g.moves));
        for (const journal::DataCheck& c : g.checks) images.check(c.offset, c.length, c.crc);
        if (!writeDirtyMarks(&images)) return ioFailure();
        // 2. The new clusters are linked into chains that join the rest of their files.
        for (const auto& [c, value] : g.links) disk_.set(c, value);
        addFatImages(&images, 0);
        // 3. The one pointer that leads into each moved range is switched, in the order of the
        // moves: a later move of the same range switches the same pointer again.
        for (const auto& [c, value] : g.fatSwitches) disk_.set(c, value);
        addFatImages(&images, 1);
        std::map<std::uint64_t, std::vector<std::uint8_t>> sectors;  // directory sectors, by offset
        for (const EntrySwitch& s : g.entrySwitches) {
            const std::uint64_t at = s.offset - s.offset % geo_.bytesPerSector;
            auto it = sectors.find(at);
            if (it == sectors.end()) {
                it = sectors.emplace(at, std::vector<std::uint8_t>(geo_.bytesPerSector)).first;
                if (!device_->read(at, it->second.data(), it->second.size())) return ioFailure();
            }
            setEntryFirstCluster(it->second.data() + (s.offset - at), s.cluster, geo_.type == FatType::Fat32);
        }
        for (const auto& [at, bytes] : sectors) images.add(at, bytes.data(), bytes.size(), 1);
        if (g.rootSwitch) {
            putLe32(boot_.data() + kBpbRootClusterOffset, *g.rootSwitch);
            images.add(0, boot_.data(), kBootSectorSize, 1);
            // The backup follows, so that both copies lead to the same root once the move is done.
            if (geo_.backupBootSector != 0) {
                const std::uint64_t at = std::uint64_t(geo_.backupBootSector) * geo_.bytesPerSector;
                std::uint8_t backup[kBootSectorSize];
                if (!device_->read(at, backup, sizeof backup)) return ioFailure();
                if (backup[510] == 0x55 && backup[511] == 0xAA) {  // else no usable backup to keep in step
                    putLe32(backup + kBpbRootClusterOffset, *g.rootSwitch);
                    images.add(at, backup, sizeof backup, 1);
                }
            }
        }
        // 4. The old clusters are freed.
        for (std::uint32_t c : g.frees) {
            disk_.set(c, 0);
            const std::uint32_t lcn = c - 2;
            pendingFree_[lcn / 64] &= ~(std::uint64_t(1) << (lcn % 64));
        }
        addFatImages(&images, 2);
        // The frees are made durable by the next flush: the next group's copies, or the clean
        // marks. Until then a crash leaves the group for the journal to finish (or, without one,
        // lost clusters at worst).
        if (!writeGroup(images, false)) return ioFailure();
    }
    if (idle && !writeCleanMarks()) return ioFailure();
    return ERROR_SUCCESS;
}

std::uint64_t FatVolume::groupJournalBytes() const {
    const std::size_t images = group_.fatImages * geo_.fatCount + group_.entrySwitches.size() + 2;
    return journal::Group::recordBytesFor(images, std::uint64_t(images) * geo_.bytesPerSector, group_.checks.size());
}

void FatVolume::noteFatEntry(std::uint32_t cluster, unsigned phase) {
    if (!journal_) return;
    if (touched_.empty()) touched_.assign(geo_.fatSectors, 0);
    const std::uint64_t at = geo_.type == FatType::Fat12   ? cluster + cluster / 2
                             : geo_.type == FatType::Fat16 ? 2 * std::uint64_t(cluster)
                                                           : 4 * std::uint64_t(cluster);
    const std::uint64_t last = at + (geo_.type == FatType::Fat32 ? 3 : 1);
    for (std::uint64_t sector = at / geo_.bytesPerSector; sector <= last / geo_.bytesPerSector; ++sector) {
        if (sector >= touched_.size()) break;
        const auto bit = static_cast<std::uint8_t>(1u << phase);
        if (touched_[sector] & bit) continue;
        if (touched_[sector] == 0) touchedList_.push_back(static_cast<std::uint32_t>(sector));
        touched_[sector] |= bit;
        ++group_.fatImages;
    }
}

bool FatVolume::pendingFree(std::uint32_t cluster) const {
    const std::uint32_t lcn = cluster - 2;
    return (pendingFree_[lcn / 64] >> (lcn % 64)) & 1;
}

DWORD FatVolume::settle() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (closed_ && !failed_) return ERROR_SUCCESS;
    return commitGroup(true);
}

DWORD FatVolume::readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (failed_ && !failureReported_) {
        // Moves reported done did not all reach the disk: the next reader hears of it once.
        failureReported_ = true;
        return failure_;
    }
    readBitmap(startLcn, count, out);
    return ERROR_SUCCESS;
}

bool FatVolume::writable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !readOnly_;
}

std::size_t FatVolume::pendingMoves() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return group_.moves;
}

void FatVolume::setIdleCommit(std::chrono::milliseconds quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = quiet;
    wake_.notify_all();
}

void FatVolume::setCheckedCopyBytes(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    checkedCopyBytes_ = bytes;
}

void FatVolume::startIdleCommit() {
    if (committer_.joinable() || quiet_.count() <= 0) return;
    committer_ = std::thread([this] { idleCommitLoop(); });
}

// While the volume is dirty the committer looks at it once a quiet time: when no call came
// meanwhile it commits the group and marks the volume clean; otherwise it commits a group whose
// first move it saw kGroupAge ago, so that no move waits long for its flushes.
void FatVolume::idleCommitLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopCommitter_) {
        const bool busy = dirtyOnDisk_ && !failed_ && quiet_.count() > 0;
        if (!busy) {
            wake_.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        if (group_.moves > 0 && group_.started == Clock::time_point{}) group_.started = now;
        const auto quietEnd = now + quiet_;
        const auto due = group_.moves > 0 ? std::min(quietEnd, group_.started + kGroupAge) : quietEnd;
        const std::uint64_t seen = calls_;
        const auto asked = quiet_;
        // Woken early only by the close or a new quiet time.
        while (!stopCommitter_ && quiet_ == asked && wake_.wait_until(lock, due) != std::cv_status::timeout) {
        }
        if (stopCommitter_ || failed_ || !dirtyOnDisk_ || quiet_ != asked) continue;
        if (calls_ == seen && Clock::now() >= quietEnd) {
            commitGroup(true);  // a failure waits for the next call
            continue;
        }
        if (group_.moves > 0 && group_.started != Clock::time_point{} && Clock::now() - group_.started >= kGroupAge)
            commitGroup(false);
    }
}

bool FatVolume::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return !failed_;
        closed_ = true;
        stopCommitter_ = true;
        wake_.notify_all();
    }
    if (committer_.joinable()) committer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_ && wrote_) commitGroup(true);
    // The journal, kept from pass to pass while the volume is open, goes last.
    if (!failed_ && journal_) {
        const auto entry = slotOffset(kRoot, journalSlot_);
        if (!entry || !deleteJournalEntry(*entry)) ioFailure();
    }
    readOnly_ = true;
    return !failed_;
}

bool FatVolume::copyClusters(const std::vector<std::uint32_t>& sources, std::uint32_t target, bool patchDot) {
    const std::size_t perChunk = std::max<std::size_t>(1, kCopyChunk / geo_.clusterBytes);
    // The checksum of the copy as written, for the group's record: the record and the copy go
    // to the disk in one flush, and the next open applies the record only with its copies whole.
    const std::uint64_t copyBytes = std::uint64_t(sources.size()) * geo_.clusterBytes;
    const bool checked = journal_ && !group_.unchecked && group_.bytes + copyBytes <= checkedCopyBytes_;
    if (!checked) {
        group_.unchecked = true;
        group_.checks.clear();
    }
    journal::DataSum sum;
    std::vector<std::uint8_t> buffer(std::min(perChunk, sources.size()) * geo_.clusterBytes);
    for (std::size_t i = 0; i < sources.size();) {
        // A stretch of consecutive source clusters, at most one chunk long.
        std::size_t j = i + 1;
        while (j < sources.size() && j - i < perChunk && sources[j] == sources[j - 1] + 1) ++j;
        const std::size_t bytes = (j - i) * std::size_t(geo_.clusterBytes);
        if (!device_->read(geo_.clusterOffset(sources[i]), buffer.data(), bytes)) return false;
        if (patchDot && i == 0) {
            // The copy of a directory's first cluster already names itself in its "." entry.
            static constexpr std::uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
            if (std::equal(kDot, kDot + 11, buffer.data()))
                setEntryFirstCluster(buffer.data(), target, geo_.type == FatType::Fat32);
        }
        if (!device_->write(geo_.clusterOffset(target + std::uint32_t(i)), buffer.data(), bytes))
            return false;
        if (checked) sum.add(buffer.data(), bytes);
        i = j;
    }
    if (checked) group_.checks.push_back(journal::DataCheck{geo_.clusterOffset(target), copyBytes, sum.value()});
    return true;
}

DWORD FatVolume::moveClusters(NodeId id, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                              std::int64_t targetLcn) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    const DWORD result = moveLocked(id, stream, startVcn, count, targetLcn);
    // A failure the mover has been told of is not told again by the next bitmap read: one failure,
    // one report.
    if (failed_ && result == failure_) failureReported_ = true;
    return result;
}

DWORD FatVolume::moveLocked(NodeId id, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                            std::int64_t targetLcn) {
    Node* n = node(id);
    if (n == nullptr || !stream.empty()) return ERROR_INVALID_PARAMETER;
    if (failed_) return failure_;
    if (readOnly_) return ERROR_WRITE_PROTECT;
    if (!damage_.empty() || !n->readable) return ERROR_FILE_CORRUPT;
    if (isFixedRoot(id)) return ERROR_ACCESS_DENIED;  // the FAT12/16 root lies outside the data area
    if (count <= 0 || startVcn < 0 || count > geo_.clusterCount) return ERROR_INVALID_PARAMETER;
    // The range's clusters and the one before it. The walk starts where the last move of this
    // item left off when that lies before the range (a file moved piece by piece is walked once,
    // not once a piece), else at the item's first cluster; it ends with the range.
    std::vector<std::uint32_t> sources;
    sources.reserve(static_cast<std::size_t>(count));
    std::uint32_t before = 0;
    {
        std::int64_t vcn = 0;
        std::uint32_t c = n->firstCluster;
        if (cursor_.id == id && cursor_.vcn < startVcn) {
            vcn = cursor_.vcn;
            c = cursor_.cluster;
        }
        // Chains of readable items were checked when the volume opened; the bound is only a guard.
        while (geo_.validCluster(c) && vcn < startVcn + count && vcn <= geo_.clusterCount) {
            if (vcn == startVcn - 1) before = c;
            if (vcn >= startVcn) sources.push_back(c);
            if (vcn + 1 == startVcn + count) break;
            const std::uint32_t next = fat_.get(c);
            if (fat_.isEnd(next)) break;
            c = next;
            ++vcn;
        }
    }
    if (static_cast<std::int64_t>(sources.size()) != count) return ERROR_INVALID_PARAMETER;
    const std::int64_t total = geo_.clusterCount;
    if (targetLcn < 0 || targetLcn >= total || count > total - targetLcn) return ERROR_INVALID_PARAMETER;
    for (std::int64_t k = 0; k < count; ++k)
        if (clusterInUse(targetLcn + k)) return ERROR_ACCESS_DENIED;

    const bool movesFirst = startVcn == 0;
    const auto target = static_cast<std::uint32_t>(targetLcn + 2);
    // Where the pointer into the moved range lives, found before anything is written.
    std::optional<std::uint64_t> entryOffset;
    if (movesFirst && id != kRoot) {
        entryOffset = slotOffset(n->parent, n->slot);
        if (!entryOffset) return ERROR_FILE_CORRUPT;
    }
    const std::uint32_t after = fat_.get(sources.back());  // next cluster, or the end mark

    // What must be on the disk before this move: the frees of the group when the target lies on
    // clusters it frees (the old chain still holds them there); the entry switches of the group
    // that lie in a directory about to be copied (the copy would miss them, and they would land
    // in clusters that are freed). The FAT32 root moves alone: the boot sector is rewritten.
    const bool alone = id == kRoot;
    const std::size_t switches = 1 + (n->directory ? n->children.size() : 0);
    if (group_.moves > 0) {
        // A group ends before its record would outgrow the journal.
        bool dependent =
            alone || (journal_ && groupJournalBytes() + journalBytesOfMove(count, switches) > journal_->capacity());
        for (std::int64_t k = 0; k < count && !dependent; ++k) dependent = pendingFree(target + std::uint32_t(k));
        if (!dependent && n->directory) {
            std::vector<std::uint32_t> own = sources;
            std::sort(own.begin(), own.end());
            for (const EntrySwitch& s : group_.entrySwitches) {
                if (s.offset < geo_.dataOffset) continue;  // the FAT12/16 root lies before the data area
                const auto c = static_cast<std::uint32_t>((s.offset - geo_.dataOffset) / geo_.clusterBytes + 2);
                if (std::binary_search(own.begin(), own.end(), c)) {
                    dependent = true;
                    break;
                }
            }
        }
        if (dependent)
            if (DWORD e = commitGroup(false); e != ERROR_SUCCESS) return e;
    }

    if (DWORD e = ensureJournal(target, target + static_cast<std::uint32_t>(count)); e != ERROR_SUCCESS) return e;
    if (DWORD e = markDirtyOnDisk(); e != ERROR_SUCCESS) return e;
    if (pendingFree_.empty()) pendingFree_.assign(used_.size(), 0);
    // 1. The copy, written now; the group's first flush makes it durable.
    if (!copyClusters(sources, target, n->directory && movesFirst && n->hasDot)) return ioFailure();
    ++group_.moves;
    group_.bytes += std::uint64_t(count) * geo_.clusterBytes;
    // 2. The links of the new clusters into a chain that joins the rest of the file.
    for (std::int64_t k = 0; k < count; ++k) {
        const std::uint32_t c = target + std::uint32_t(k);
        const std::uint32_t value = k + 1 < count ? c + 1 : after;
        fat_.set(c, value);
        group_.links.emplace_back(c, value);
        noteFatEntry(c, 0);
        setUsed(c, true);
    }
    // 3. The switch of the one pointer that leads into the range.
    if (!movesFirst) {
        fat_.set(before, target);
        group_.fatSwitches.emplace_back(before, target);
        noteFatEntry(before, 1);
    } else if (id == kRoot) {
        group_.rootSwitch = target;
        geo_.rootCluster = target;
    } else {
        group_.entrySwitches.push_back(EntrySwitch{*entryOffset, target});
    }
    if (movesFirst) n->firstCluster = target;
    // Subdirectories name their parent in "..": a parent at the root is named 0.
    if (n->directory && movesFirst && id != kRoot) {
        for (NodeId c : n->children) {
            const Node& child = nodes_[c - 1];
            if (!child.directory || !child.readable || !child.hasDotDot) continue;
            if (const auto at = slotOffset(c, child.dotDotSlot))
                group_.entrySwitches.push_back(EntrySwitch{*at, target});
        }
    }
    // 4. The frees of the old clusters.
    for (std::uint32_t c : sources) {
        fat_.set(c, 0);
        setUsed(c, false);
        group_.frees.push_back(c);
        noteFatEntry(c, 2);
        const std::uint32_t lcn = c - 2;
        pendingFree_[lcn / 64] |= std::uint64_t(1) << (lcn % 64);
    }
    fat_.forgetChanges();  // only disk_ is written
    cursor_ = ChainCursor{id, startVcn + count - 1, target + std::uint32_t(count - 1)};
    {
        std::lock_guard<std::mutex> kept(extentsMutex_);
        if (extentsId_ == id) spliceExtents(extentsKept_, startVcn, count, targetLcn);
    }

    // The group's age is the committer's to watch.
    if (alone || group_.bytes >= kGroupBytes || group_.moves >= kGroupMoves) {
        if (DWORD e = commitGroup(false); e != ERROR_SUCCESS) return e;
    }
    startIdleCommit();
    return ERROR_SUCCESS;
}

}  // namespace tw::platform::fat
