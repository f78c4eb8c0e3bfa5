// The journal of a FAT volume (docs/journal.md): a hidden system file in the root, TIDEWELL.JNL,
// made of one run of free clusters before the first write and removed when the volume is marked
// clean; the after-images of a group; recovery at the next open.
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/fat/directory.h"
#include "platform/fat/fat_volume.h"
#include "platform/records.h"

namespace tw::platform::fat {

using emulated::NodeId;

namespace {

constexpr std::uint8_t kJournalName[11] = {'T', 'I', 'D', 'E', 'W', 'E', 'L', 'L', 'J', 'N', 'L'};
constexpr std::uint8_t kJournalAttributes = kAttrHidden | kAttrSystem;
constexpr std::uint8_t kDeletedEntry = 0xE5;
// The journal's entry is that of an empty file; its creation time and date hold the journal's
// first cluster and its last access date the number of its clusters. The clusters themselves are
// free in the FAT: another system, or a disk checker, sees one empty hidden file.
constexpr std::size_t kEntryJournalFirst = 14;
constexpr std::size_t kEntryJournalClusters = 18;
// The journal takes a 64th of the volume, within these bounds.
constexpr std::uint64_t kJournalMinBytes = 64u << 10;
constexpr std::uint64_t kJournalMaxBytes = 8u << 20;

bool fsInfoSigned(const std::uint8_t* s) {
    return getLe32(s) == 0x41615252u && getLe32(s + 484) == 0x61417272u && getLe32(s + 508) == 0xAA550000u;
}

// A read-only view of a volume whose journal holds a committed group not yet in place: reads see
// the group's after-images, as recovery will leave the volume.
class RecoveredView : public BlockDevice {
  public:
    explicit RecoveredView(std::unique_ptr<BlockDevice> inner) : inner_(std::move(inner)), storage_(*this) {}
    bool open(const std::vector<journal::Range>& area, const std::vector<std::uint8_t>& identity) {
        std::string error;
        journal_ = journal::Journal::open(storage_, area, identity, &error);
        return journal_ && journal_->found() == journal::Found::Pending;
    }
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        if (!inner_->read(offset, out, count)) return false;
        if (journal_) journal_->overlay(offset, out, count);
        return true;
    }
    bool write(std::uint64_t, const void*, std::size_t) override {
        error_ = ERROR_WRITE_PROTECT;
        return false;
    }
    bool flush() override { return true; }
    std::uint64_t size() const override { return inner_->size(); }
    bool writable() const override { return false; }
    DWORD driveType() const override { return inner_->driveType(); }
    std::string blockDevicePath() const override { return inner_->blockDevicePath(); }
    DWORD lastError() const override { return error_ != ERROR_SUCCESS ? error_ : inner_->lastError(); }

  private:
    // The journal reads the storage under the view.
    class Inner : public journal::Storage {
      public:
        explicit Inner(RecoveredView& view) : view_(view) {}
        bool read(std::uint64_t offset, void* out, std::size_t count) const override {
            return view_.inner_->read(offset, out, count);
        }
        bool write(std::uint64_t, const void*, std::size_t) override { return false; }
        bool flush() override { return false; }
        std::uint64_t size() const override { return view_.inner_->size(); }

      private:
        RecoveredView& view_;
    };
    std::unique_ptr<BlockDevice> inner_;
    Inner storage_;
    std::unique_ptr<journal::Journal> journal_;
};

std::string movesText(std::uint32_t moves) {
    return std::to_string(moves) + (moves == 1 ? " move" : " moves");
}

}  // namespace

std::vector<std::uint8_t> FatVolume::identity() const {
    std::vector<std::uint8_t> id(33, 0);
    putLe32(id.data(), geo_.serial);
    putLe32(id.data() + 4, geo_.bytesPerSector);
    putLe32(id.data() + 8, geo_.sectorsPerCluster);
    putLe32(id.data() + 12, geo_.reservedSectors);
    putLe32(id.data() + 16, geo_.fatSectors);
    putLe32(id.data() + 20, geo_.fatCount);
    putLe32(id.data() + 24, static_cast<std::uint32_t>(geo_.totalSectors));
    putLe32(id.data() + 28, static_cast<std::uint32_t>(geo_.totalSectors >> 32));
    id[32] = static_cast<std::uint8_t>(geo_.type);
    return id;
}

bool FatVolume::journalOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_ != nullptr;
}

// The root's slots as they lie on the disk, with the byte offset of each (the FAT32 root's chain
// followed through the FAT as read, at most as far as a directory may reach).
static bool readRootSlots(const BlockDevice& device, const Geometry& geo, const FatTable& fat,
                          std::vector<std::uint8_t>* bytes, std::vector<std::uint64_t>* offsets) {
    if (geo.type != FatType::Fat32) {
        bytes->resize(geo.rootDirBytes);
        if (!device.read(geo.rootDirOffset, bytes->data(), bytes->size())) return false;
        for (std::uint64_t at = 0; at < geo.rootDirBytes; at += kDirEntrySize) offsets->push_back(geo.rootDirOffset + at);
        return true;
    }
    std::uint32_t c = geo.rootCluster;
    const std::uint64_t maxBytes = std::uint64_t(65536) * kDirEntrySize;
    for (std::uint32_t steps = 0; geo.validCluster(c) && steps < geo.clusterCount; ++steps) {
        if (bytes->size() >= maxBytes) break;
        const std::size_t at = bytes->size();
        bytes->resize(at + geo.clusterBytes);
        if (!device.read(geo.clusterOffset(c), bytes->data() + at, geo.clusterBytes)) return false;
        for (std::uint32_t k = 0; k < geo.clusterBytes; k += kDirEntrySize) offsets->push_back(geo.clusterOffset(c) + k);
        const std::uint32_t next = fat.get(c);
        if (fat.isEnd(next)) break;
        c = next;
    }
    return true;
}

std::optional<std::uint32_t> FatVolume::findJournalEntry(std::uint64_t* entryOffset, std::uint32_t* clusters) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> offsets;
    if (!readRootSlots(*device_, geo_, fat_, &bytes, &offsets)) return std::nullopt;
    for (std::size_t slot = 0; slot < offsets.size(); ++slot) {
        const std::uint8_t* e = bytes.data() + slot * kDirEntrySize;
        if (e[0] == 0x00) break;
        if (e[0] == kDeletedEntry || e[11] == kAttrLongName) continue;
        if (std::memcmp(e, kJournalName, 11) != 0 || (e[11] & kJournalAttributes) != kJournalAttributes ||
            (e[11] & (kAttrDirectory | kAttrVolumeLabel)) != 0)
            continue;
        // An empty file: a file of that name with clusters of its own is someone else's.
        if (getLe32(e + 28) != 0 || getLe16(e + 26) != 0 || getLe16(e + 20) != 0) continue;
        *entryOffset = offsets[slot];
        *clusters = getLe16(e + kEntryJournalClusters);
        journalSlot_ = static_cast<std::uint32_t>(slot);
        journalSlotWas_.assign(e, e + kDirEntrySize);
        journalSlotWas_[0] = kDeletedEntry;
        return getLe32(e + kEntryJournalFirst);
    }
    return std::nullopt;
}

bool FatVolume::recoverJournal(std::string* error) {
    std::uint64_t entryOffset = 0;
    std::uint32_t clusters = 0;
    const auto first = findJournalEntry(&entryOffset, &clusters);
    if (!first) return true;
    journalInTree_ = true;
    auto refuse = [&](const std::string& why) {
        recovery_ = Recovery::Refused;
        journalProblem_ = why;
        markDamaged("the journal TIDEWELL.JNL is not applied (" + why + ")");
        return true;
    };
    if (!geo_.validCluster(*first) || clusters == 0 || std::uint64_t(*first - 2) + clusters > geo_.clusterCount)
        return refuse("it lies outside the data area");
    const std::vector<journal::Range> area{{geo_.clusterOffset(*first), std::uint64_t(clusters) * geo_.clusterBytes}};
    std::string why;
    auto j = journal::Journal::open(*storage_, area, identity(), &why);
    if (!j) {
        if (error) *error = "cannot read the journal TIDEWELL.JNL: " + why;
        return false;
    }
    // The journal's blocks and its entry go out together, and the dirty flag only once both are
    // durable: a damaged journal on a volume without the flag is one whose making was cut short,
    // with nothing of a pass written yet.
    bool markedDirty = (boot_[geo_.dirtyByte] & 1) != 0;
    if (geo_.type == FatType::Fat16) markedDirty = markedDirty || !(fat_.get(1) & kFat16CleanShutdown);
    if (geo_.type == FatType::Fat32) markedDirty = markedDirty || !(fat_.get(1) & kFat32CleanShutdown);
    // A volume another system wrote to after the crash may have lost its flag to that system.
    const bool madeHalf = j->found() == journal::Found::Damaged && !markedDirty && !j->changedAfterCrash();
    if (!madeHalf && (j->found() == journal::Found::Damaged || j->found() == journal::Found::Foreign))
        return refuse(j->why());
    auto reread = [&]() {
        std::string w;
        if (!device_->read(0, boot_.data(), kBootSectorSize)) return false;
        auto geo = parseBootSector(boot_.data(), device_->size(), &w);
        if (!geo) return false;
        geo_ = *geo;
        std::vector<std::uint8_t> fatBytes(geo_.fatBytes);
        if (!device_->read(geo_.fatOffset, fatBytes.data(), fatBytes.size())) return false;
        fat_ = FatTable(geo_.type, geo_.bytesPerSector, geo_.clusterCount, std::move(fatBytes));
        disk_ = fat_;
        return true;
    };
    if (j->found() == journal::Found::Pending) {
        recoveredMoves_ = j->pending().moves();
        if (readOnly_) {
            // Read as recovery will leave it; nothing is written.
            auto view = std::make_unique<RecoveredView>(std::move(device_));
            const bool pending = view->open(area, identity());
            device_ = std::move(view);
            storage_ = std::make_unique<JournalStorage>(*device_);
            recovery_ = Recovery::Pending;
            if (!pending || !reread()) {
                if (error) *error = "cannot read the volume as its journal leaves it";
                return false;
            }
            return true;
        }
        if (!j->replay()) {
            if (error) *error = "the journal's group could not be written in place (a write failed)";
            return false;
        }
        recovery_ = Recovery::Replayed;
        if (!reread()) {
            if (error) *error = "cannot read the volume after its journal was replayed";
            return false;
        }
        // A FAT32 root moved by the group holds the entry in its new clusters.
        std::uint32_t again = 0;
        if (!findJournalEntry(&entryOffset, &again)) {
            if (error) *error = "the journal's entry is gone after its group was replayed";
            return false;
        }
    } else if (madeHalf) {
        recovery_ = readOnly_ ? Recovery::Pending : Recovery::Removed;
        if (readOnly_) return true;
    } else {
        recovery_ = j->unfinished() ? Recovery::Dropped : Recovery::Removed;
        recoveredMoves_ = j->unfinishedMoves();
        if (readOnly_) {
            // Nothing to lay over the reads: the volume is as the pass's last group left it.
            recovery_ = Recovery::Pending;
            recoveredMoves_ = 0;
            return true;
        }
    }
    // Replayed or nothing to replay: the volume is marked clean and the journal removed, as the
    // clean end of its pass and its close would have done.
    journal_ = std::move(j);
    journalFirst_ = *first;
    journalClusters_ = clusters;
    std::uint32_t fat1 = fat_.get(1);
    if (geo_.type == FatType::Fat16) fat1 |= kFat16CleanShutdown;
    if (geo_.type == FatType::Fat32) fat1 |= kFat32CleanShutdown;
    std::optional<std::uint32_t> fsInfoFree;
    if (geo_.type == FatType::Fat32 && geo_.fsInfoSector != 0) {
        std::uint32_t free = 0;
        for (std::uint32_t c = 2; c < geo_.clusterCount + 2; ++c) free += fat_.get(c) == 0;
        fsInfoFree = free;
    }
    if (!writeJournaledCleanMarks(fat1, boot_[geo_.dirtyByte] & ~1u, fsInfoFree) ||
        !deleteJournalEntry(entryOffset)) {
        if (error) *error = "the journal could not be removed (a write failed)";
        return false;
    }
    journalInTree_ = false;
    if (!reread()) {
        if (error) *error = "cannot read the volume after its journal was removed";
        return false;
    }
    return true;
}

void FatVolume::addFatImages(journal::Group* group, std::uint16_t phase) {
    const auto runs = disk_.takeDirtySectors();
    // Copy 0 first: after a crash between copies, checkers trust the first copy.
    for (std::uint32_t copy = 0; copy < geo_.fatCount; ++copy) {
        for (const auto& [first, count] : runs) {
            const std::uint64_t at = std::uint64_t(first) * geo_.bytesPerSector;
            group->add(geo_.fatOffset + copy * geo_.fatBytes + at, disk_.bytes() + at,
                       std::size_t(count) * geo_.bytesPerSector, phase);
        }
    }
}

bool FatVolume::writeGroup(const journal::Group& group, bool flushLast) {
    if (journal_ && group.recordBytes() <= journal_->capacity()) {
        // The record holds the state of the sectors it covers before the group, and the next open
        // replays it only over those states or its own images: the boot sector's dirty flag,
        // written just before, is made durable first when the group covers it (a root move).
        for (const journal::Image& image : group.images())
            if (image.offset < kBootSectorSize && !device_->flush()) return false;
        return journal_->commit(group, flushLast);
    }
    // Without a record, the dirty flag written just before is made durable first.
    return (!journal_ || device_->flush()) && journal::writeInPlace(*storage_, group, flushLast);
}

// The clean marks, each step flushed: FAT[1] put back with the FSInfo free count, then the boot
// sector's flag cleared. The journal stays (its entry names an empty file, its clusters free in
// the FAT) for the next group, until the close deletes it; the last group is marked done on the
// way, once its frees are durable. Nothing here needs the journal: each step gives the same bytes
// written twice.
bool FatVolume::writeJournaledCleanMarks(std::uint32_t fat1, std::uint8_t dirtyByte,
                                         std::optional<std::uint32_t> fsInfoFree) {
    journal::Group g;
    // 1. FAT[1] put back, with the FSInfo free count (with the last group's frees, one flush).
    if (geo_.type != FatType::Fat12) {
        disk_.set(1, fat1);
        fat_.set(1, fat1);
    }
    fat_.forgetChanges();
    addFatImages(&g, 0);
    if (fsInfoFree) {
        std::uint8_t s[512];
        const std::uint64_t at = std::uint64_t(geo_.fsInfoSector) * geo_.bytesPerSector;
        if (device_->read(at, s, sizeof s) && fsInfoSigned(s)) {
            putLe32(s + kFsInfoFreeCountOffset, *fsInfoFree);
            g.add(at, s, sizeof s, 0);
        }
    }
    // With nothing to write in the first step (FAT12 has no FAT[1] flag and no FSInfo), the flush
    // that ends it is made alone: the last group's frees are durable before the flag is cleared.
    // With a journal, the last group is marked done (once its frees are durable) before FAT[1]
    // and the FSInfo sector change outside it: a group not done is replayed only over sectors as
    // it found or left them.
    if (journal_ && !g.empty() && !(device_->flush() && journal_->markDone() && device_->flush())) return false;
    if (!(g.empty() ? device_->flush() : journal::writeInPlace(*storage_, g))) return false;
    if (journal_ && g.empty() && !journal_->markDone()) return false;
    // 2. The dirty flag cleared.
    std::vector<std::uint8_t> boot = boot_;
    boot[geo_.dirtyByte] = dirtyByte;
    if (!device_->write(0, boot.data(), boot.size()) || !device_->flush()) return false;
    boot_ = boot;
    return true;
}

// The journal's entry deleted, flushed: the volume is as it was before the pass wrote.
bool FatVolume::deleteJournalEntry(std::uint64_t entryOffset) {
    const std::uint64_t sectorAt = entryOffset - entryOffset % geo_.bytesPerSector;
    std::vector<std::uint8_t> sector(geo_.bytesPerSector);
    if (!device_->read(sectorAt, sector.data(), sector.size())) return false;
    std::memcpy(sector.data() + (entryOffset - sectorAt), journalSlotWas_.data(), kDirEntrySize);
    if (!device_->write(sectorAt, sector.data(), sector.size()) || !device_->flush()) return false;
    if (!used_.empty())
        for (std::uint32_t k = 0; k < journalClusters_; ++k) setUsed(journalFirst_ + k, false);
    journal_.reset();
    journalClusters_ = 0;
    return true;
}

DWORD FatVolume::ensureJournal(std::uint32_t avoidFirst, std::uint32_t avoidEnd) {
    if (journal_ || journalUnavailable_ || dirtyOnDisk_) return ERROR_SUCCESS;
    // A free slot of the root: past its last entry, or a deleted entry that no live long-name
    // slot leads to.
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> offsets;
    std::optional<std::uint32_t> slot;
    if (readRootSlots(*device_, geo_, fat_, &bytes, &offsets)) {
        for (std::size_t i = 0; i < offsets.size() && !slot; ++i) {
            const std::uint8_t* e = bytes.data() + i * kDirEntrySize;
            const std::uint8_t* before = i > 0 ? e - kDirEntrySize : nullptr;
            const bool afterLongName = before && before[11] == kAttrLongName && before[0] != kDeletedEntry;
            if (e[0] == 0x00 || (e[0] == kDeletedEntry && !afterLongName)) slot = static_cast<std::uint32_t>(i);
        }
    }
    const std::uint64_t wanted =
        std::clamp<std::uint64_t>(geo_.volumeBytes() / 64, std::max(kJournalMinBytes, journal::Journal::minimumAreaBytes()),
                                  kJournalMaxBytes);
    const auto clusters = static_cast<std::uint32_t>(
        std::min<std::uint64_t>((wanted + geo_.clusterBytes - 1) / geo_.clusterBytes, 0xFFFF));
    // A run of free clusters from the end of the volume, away from the move's target; one that
    // starts on a 4 KiB boundary of the device when there is one near.
    std::optional<std::uint32_t> first;
    if (slot && clusters < geo_.clusterCount) {
        std::uint32_t run = 0;
        std::optional<std::uint32_t> unaligned;
        std::uint32_t lookedPast = 0;
        for (std::int64_t lcn = std::int64_t(geo_.clusterCount) - 1; lcn >= 0; --lcn) {
            const auto c = static_cast<std::uint32_t>(lcn + 2);
            const bool usable = !clusterInUse(lcn) && !(c >= avoidFirst && c < avoidEnd) &&
                                !(pendingFree_.size() > std::size_t(lcn) / 64 && pendingFree(c));
            run = usable ? run + 1 : 0;
            if (run < clusters) continue;
            if (geo_.clusterOffset(c) % journal::kBlockBytes == 0) {
                first = c;
                break;
            }
            if (!unaligned) unaligned = c;
            if (++lookedPast > journal::kBlockBytes / geo_.clusterBytes + 1) break;
        }
        if (!first) first = unaligned;
    }
    if (!first) {
        // No slot or no room: moves are made in the crash-safe order alone.
        journalUnavailable_ = true;
        return ERROR_SUCCESS;
    }
    const std::vector<journal::Range> area{{geo_.clusterOffset(*first), std::uint64_t(clusters) * geo_.clusterBytes}};
    std::string why;
    auto j = journal::Journal::create(*storage_, area, identity(), &why);
    if (!j) return ioFailure();
    std::uint8_t entry[kDirEntrySize] = {};
    std::memcpy(entry, kJournalName, 11);
    entry[11] = kJournalAttributes;
    putLe32(entry + kEntryJournalFirst, *first);
    putLe16(entry + kEntryJournalClusters, static_cast<std::uint16_t>(clusters));
    const std::uint8_t* was = bytes.data() + std::size_t(*slot) * kDirEntrySize;
    journalSlotWas_.assign(was, was + kDirEntrySize);
    // Both go out with the group's copies and are durable before the dirty flag is set: a crash
    // before then leaves at most an entry whose journal is damaged on a volume not marked dirty,
    // which the next open removes.
    if (!device_->write(offsets[*slot], entry, sizeof entry)) return ioFailure();
    wrote_ = true;
    // Its clusters stay free in the FAT; no move may take them while it is there.
    for (std::uint32_t k = 0; k < clusters; ++k) setUsed(*first + k, true);
    journal_ = std::move(j);
    journalDurable_ = false;
    journalFirst_ = *first;
    journalClusters_ = clusters;
    journalSlot_ = *slot;
    return ERROR_SUCCESS;
}

std::uint64_t FatVolume::journalBytesOfMove(std::int64_t count, std::size_t entrySwitches) const {
    const std::uint64_t entryBytes = geo_.type == FatType::Fat32 ? 4 : 2;
    // The links and the frees each cover the range's entries; the switch is one more sector.
    const std::uint64_t perRun = std::uint64_t(count) * entryBytes / geo_.bytesPerSector + 2;
    const std::uint64_t images = (2 * perRun + 1) * geo_.fatCount + entrySwitches + 2;
    return journal::Group::recordBytesFor(std::size_t(images), images * geo_.bytesPerSector, 1);
}

std::string FatVolume::journalNote(const std::string& drive) const {
    switch (recovery_) {
        case Recovery::None:
            return {};
        case Recovery::Replayed:
            return "recovered a group of " + movesText(recoveredMoves_) + " on " + drive + " from the journal";
        case Recovery::Dropped:
            return "an unfinished group of " + movesText(recoveredMoves_) + " on " + drive +
                   " was dropped from the journal; none of it had been written in place";
        case Recovery::Removed:
            return volume::journalRemovedNote(drive);
        case Recovery::Pending:
            return recoveredMoves_ > 0
                       ? "the journal on " + drive + " holds a group of " + movesText(recoveredMoves_) +
                             " not yet written in place: the volume is read as recovery will leave it; open it "
                             "for writing to recover it"
                       : "the journal on " + drive + " is left from an interrupted pass; open it for writing to "
                                                     "remove it";
        case Recovery::Refused:
            return "the journal on " + drive + " is not applied: " + journalProblem_;
    }
    return {};
}

}  // namespace tw::platform::fat
