// A real FAT12, FAT16 or FAT32 volume as a volume model. The FAT is held in memory with a bitmap
// of the data clusters in use (LCN = cluster number - 2); every change is written through at
// once, to every FAT copy. The whole tree is read when the volume opens: each item's chain is
// followed once, so loops, cross-links and chains that leave the volume are found up front. Such
// an item reads as unreadable, and a volume with any of them is not written to at all.
//
// A move is ordered so that a crash at any instant loses nothing: the clusters are copied to the
// free target and flushed, the new clusters are linked into the chain in every FAT copy, the one
// pointer leading into them is switched (the previous FAT entry, the directory entry, or for the
// FAT32 root the boot sector), and only then are the old clusters freed and flushed. At worst a
// crash leaves lost clusters for the disk checker.
//
// Moves are committed in groups: the copies of a group are written as the moves come and made
// durable by one flush, then the links of all of them are written and flushed, then all pointer
// switches, then all frees, so every move keeps the order above and the flushes are shared. The
// tree, the chains and the bitmap read back as if every move were done. A group ends at a size
// or age bound; before a move that needs its writes on the disk first (a target on clusters the
// group frees, a directory whose clusters hold entry switches of the group, the FAT32 root,
// which moves alone); on settle() (the personality
// calls it when a device handle closes and before a dirty check); after a second without calls
// (a pass that stops, pauses or ends); and at the close. A write that fails inside a group fails
// the next move, the next bitmap read and the close with the error.
//
// The dirty flag (boot sector and FAT[1]) is set before the first in-place write of a group and
// put back once a commit leaves nothing pending and the volume idle, so a volume left alone
// between passes reads clean, and a crash inside a group's in-place writes leaves it set.
//
// With the journal (docs/journal.md, fat_journal.cpp) the in-place writes of a group go first to
// a run of free clusters named by an empty hidden file in the root, TIDEWELL.JNL, made when the
// volume is first written and deleted at its close: the group's after-images are written there,
// after the last group's record, with the checksums of its copies, and flushed with the copies
// (the dirty flag with them), then in place in the order above. The next open replays the
// committed groups not yet done (the last only with its copies whole), clears the dirty flag and
// removes the journal, so a crash leaves nothing to repair.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/volume/volume_model.h"
#include "platform/fat/block_device.h"
#include "platform/fat/boot_sector.h"
#include "platform/fat/fat_check.h"
#include "platform/fat/fat_table.h"
#include "platform/fat/journal_storage.h"
#include "platform/journal/journal.h"

namespace tw::platform::fat {

class FatVolume : public emulated::VolumeModel {
  public:
    // Reads and checks the volume; nullptr and a message when it is not a FAT volume or cannot be
    // read. Nothing is written until the first move.
    static std::unique_ptr<FatVolume> open(std::unique_ptr<BlockDevice> device, bool readOnly,
                                           std::string* error);
    ~FatVolume() override;
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    // Commits what is pending, puts the dirty flag and the FSInfo free count back and flushes;
    // false when that or an earlier write failed. The volume is then read-only. Runs from the
    // destructor when not called before.
    bool close() override;

    // The quiet time after which pending moves are committed and the volume marked clean without
    // a call (a second; zero turns the background commit off, for tests that count writes).
    void setIdleCommit(std::chrono::milliseconds quiet);
    // Moves made but not yet committed.
    std::size_t pendingMoves() const;
    // The largest copies a group names in its record by their checksums, sharing the record's
    // flush with them (4 MiB; a larger group flushes its copies first, as summing them would cost
    // more than the flush it saves: a flush costs about what summing 2-4 MiB does). For tests.
    void setCheckedCopyBytes(std::uint64_t bytes);

    // --- inspection ------------------------------------------------------------------------------
    FatType fatType() const { return geo_.type; }
    const Geometry& geometry() const { return geo_; }
    // Why the volume is not written to ("" when it is sound).
    const std::string& damage() const { return damage_; }
    // What the disk checker found when the volume was opened.
    const CheckReport& check() const { return check_; }
    // How the checker's advice names the volume for the repair tool ("card.img").
    void setCheckTarget(std::string target) { checkTarget_ = std::move(target); }
    // The item at a path of names separated by '/' or '\\' from the root; nullopt when missing.
    std::optional<emulated::NodeId> find(const std::string& path) const;
    // The FAT cluster numbers of an item's chain, in file order (empty without clusters).
    std::vector<std::uint32_t> chain(emulated::NodeId node) const;
    // The chain as extents (next VCN, LCN), runs of consecutive clusters joined.
    std::vector<emulated::Extent> chainExtents(emulated::NodeId node) const;
    bool clusterInUse(std::int64_t lcn) const;

    // --- VolumeModel -----------------------------------------------------------------------------
    std::string fileSystemName() const override { return geo_.type == FatType::Fat32 ? "FAT32" : "FAT"; }
    std::string label() const override { return label_; }
    std::uint32_t serialNumber() const override { return geo_.serial; }
    std::uint32_t bytesPerSector() const override { return geo_.bytesPerSector; }
    std::uint32_t sectorsPerCluster() const override { return geo_.sectorsPerCluster; }
    std::int64_t totalClusters() const override { return geo_.clusterCount; }
    std::int64_t freeClusters() const override { return freeClusters_; }
    DWORD driveType() const override { return device_->driveType(); }
    std::string blockDevicePath() const override { return device_->blockDevicePath(); }
    bool writable() const override;
    void readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const override;
    DWORD readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) override;
    DWORD settle() override;
    emulated::NodeId root() const override { return kRoot; }
    std::optional<std::vector<emulated::DirEntry>> list(emulated::NodeId dir) const override;
    std::optional<emulated::NodeId> lookup(emulated::NodeId dir, const std::string& name) const override;
    DWORD attributes(emulated::NodeId node) const override;
    std::vector<std::string> streams(emulated::NodeId node) const override { return {}; }
    std::optional<std::vector<emulated::Extent>> extents(emulated::NodeId node,
                                                         const std::string& stream) const override;
    DWORD moveClusters(emulated::NodeId node, const std::string& stream, std::int64_t startVcn,
                       std::int64_t count, std::int64_t targetLcn) override;
    bool readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const override;
    std::optional<std::string> readContent(emulated::NodeId node) const override;
    // As found when the volume was opened, by its dirty flags and by the disk checker: this
    // program's own flag while it writes does not count.
    bool dirty() const override { return dirtyAtOpen_ || check_.needsRepair() || recovery_ == Recovery::Refused; }
    std::vector<std::string> checkReport() const override;
    std::string journalNote(const std::string& drive) const override;
    bool journalLeft() const override { return recovery_ == Recovery::Pending; }

    // What the open found of a journal: nothing, a group replayed, ... (tests and messages).
    enum class Recovery { None, Replayed, Dropped, Removed, Pending, Refused };
    Recovery recovery() const { return recovery_; }
    // True while the volume has a journal on it (a pass is writing).
    bool journalOpen() const;

  private:
    static constexpr emulated::NodeId kRoot = 1;

    struct Node {
        std::string name;       // long name, or the 8.3 name with its case flags
        std::string shortName;  // the stored 8.3 name when a long name is shown, else ""
        std::uint8_t attributes = 0;
        std::uint32_t size = 0;
        std::uint32_t firstCluster = 0;
        emulated::NodeId parent = 0;
        std::uint32_t slot = 0;  // the short entry's slot in the parent directory
        bool directory = false;
        bool readable = true;
        bool hasDot = false, hasDotDot = false;  // a directory's own "." and ".." entries
        std::uint32_t dotDotSlot = 0;
        std::vector<emulated::NodeId> children;  // in on-disk order
    };

    explicit FatVolume(std::unique_ptr<BlockDevice> device) : device_(std::move(device)) {}
    bool load(std::string* error);
    void loadDirectory(emulated::NodeId dir, std::vector<emulated::NodeId>* pending);
    // Follows a chain from its first cluster, claiming each cluster for owner; false on a loop, a
    // cross-link, a free or reserved entry or a cluster outside the volume.
    bool claimChain(std::uint32_t first, emulated::NodeId owner, std::vector<std::uint32_t>* owners);
    void markDamaged(const std::string& why);
    const Node* node(emulated::NodeId id) const;
    Node* node(emulated::NodeId id);
    bool isFixedRoot(emulated::NodeId id) const { return id == kRoot && geo_.type != FatType::Fat32; }
    bool readDirectoryBytes(emulated::NodeId dir, std::vector<std::uint8_t>* out) const;
    // Byte offset of slot `slot` of a directory; nullopt when past its clusters.
    std::optional<std::uint64_t> slotOffset(emulated::NodeId dir, std::uint32_t slot) const;
    void setUsed(std::uint32_t cluster, bool used);

    // Writing (fat_move.cpp). Everything below runs with mutex_ held.
    struct EntrySwitch {
        std::uint64_t offset = 0;  // of the directory entry
        std::uint32_t cluster = 0;
    };
    // The writes of the moves not yet committed, by kind, in the order the moves came.
    struct Group {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> links;        // FAT entry, value
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fatSwitches;  // FAT entry, value
        std::vector<EntrySwitch> entrySwitches;                            // in the order made
        std::optional<std::uint32_t> rootSwitch;                           // the FAT32 root's new cluster
        std::vector<std::uint32_t> frees;
        std::vector<journal::DataCheck> checks;  // of the copies, for the record
        bool unchecked = false;                   // copies too large to sum: flushed before the record
        std::uint64_t bytes = 0;
        std::size_t fatImages = 0;  // FAT sectors its phases change, each counted once a phase
        std::size_t moves = 0;
        std::chrono::steady_clock::time_point started;
    };
    DWORD markDirtyOnDisk();
    bool writeCleanMarks();
    // The journal (fat_journal.cpp).
    std::vector<std::uint8_t> identity() const;
    // Finds the journal in the root, replays or overlays it and removes it; false only on an I/O
    // error that leaves nothing to read.
    bool recoverJournal(std::string* error);
    std::optional<std::uint32_t> findJournalEntry(std::uint64_t* entryOffset, std::uint32_t* clusters);
    // Creates the journal before the first write, away from clusters [avoidFirst, avoidEnd).
    DWORD ensureJournal(std::uint32_t avoidFirst, std::uint32_t avoidEnd);
    bool writeJournaledCleanMarks(std::uint32_t fat1, std::uint8_t dirtyByte, std::optional<std::uint32_t> fsInfoFree);
    bool deleteJournalEntry(std::uint64_t entryOffset);
    // Writes a group's FAT, directory and boot sector changes: through the journal when there is
    // one and the group fits, else in place by phase.
    bool writeGroup(const journal::Group& group, bool flushLast);
    bool writeDirtyMarks(journal::Group* group);
    void addFatImages(journal::Group* group, std::uint16_t phase);
    // An upper bound of the journal bytes one move of count clusters adds.
    std::uint64_t journalBytesOfMove(std::int64_t count, std::size_t entrySwitches) const;
    // The bytes the group's record takes at most, and the note of a FAT entry a phase changes.
    std::uint64_t groupJournalBytes() const;
    void noteFatEntry(std::uint32_t cluster, unsigned phase);
    DWORD commitGroup(bool idle);
    bool writeFatChanges();
    bool copyClusters(const std::vector<std::uint32_t>& sources, std::uint32_t target, bool patchDot);
    bool pendingFree(std::uint32_t cluster) const;
    DWORD moveLocked(emulated::NodeId id, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                     std::int64_t targetLcn);
    DWORD ioFailure();
    void startIdleCommit();
    void idleCommitLoop();

    std::unique_ptr<BlockDevice> device_;
    Geometry geo_;
    FatTable fat_;   // as every move made so far leaves it
    FatTable disk_;  // as written to the disk; fat_ once the group is committed
    std::vector<std::uint8_t> boot_;   // the first sector as on disk
    std::vector<std::uint64_t> used_;  // bit per LCN
    std::int64_t freeClusters_ = 0;
    std::vector<Node> nodes_;                                  // NodeId n lives at nodes_[n - 1]
    std::unordered_map<std::string, emulated::NodeId> names_;  // "<dir>/<folded name>"
    std::string label_;
    std::string damage_;
    CheckReport check_;
    std::string checkTarget_ = "the volume";
    bool readOnly_ = false;
    bool dirtyAtOpen_ = false;
    bool wrote_ = false;        // something was written: the close has something to put back
    bool dirtyOnDisk_ = false;  // the dirty flag is set on disk
    bool marksDue_ = false;     // FAT[1] and FSInfo still to be marked with the group's first step
    bool failed_ = false;       // a write failed: nothing more is written, the flag stays set
    DWORD failure_ = ERROR_WRITE_FAULT;  // the device's code for that failure, given to every later call
    bool failureReported_ = false;  // to a bitmap read
    bool closed_ = false;
    Group group_;
    std::vector<std::uint64_t> pendingFree_;  // bit per LCN: freed by a move of the group

    // The background commit after a quiet time.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::thread committer_;
    bool stopCommitter_ = false;
    std::chrono::milliseconds quiet_{1000};
    std::uint64_t checkedCopyBytes_ = 4u << 20;
    // Counts the calls that keep the volume busy (moves, bitmap reads, settles): the committer
    // looks at it once a quiet time, so no call reads the clock.
    std::uint64_t calls_ = 0;

    // Where the last move left off on the chain of the item it moved: file cluster vcn lies on
    // cluster. A later move of the same item further on walks on from here, not from the start.
    struct ChainCursor {
        emulated::NodeId id = 0;
        std::int64_t vcn = 0;
        std::uint32_t cluster = 0;
    };
    ChainCursor cursor_;
    // The extents of the item asked for last, kept in step with its moves (every move call asks
    // for them first).
    mutable std::mutex extentsMutex_;
    mutable emulated::NodeId extentsId_ = 0;
    mutable std::vector<emulated::Extent> extentsKept_;
    std::uint8_t dirtyByteAtOpen_ = 0;
    // The journal while the volume is being written.
    std::unique_ptr<JournalStorage> storage_;
    std::unique_ptr<journal::Journal> journal_;
    std::uint32_t journalFirst_ = 0, journalClusters_ = 0;
    std::uint32_t journalSlot_ = 0;                 // its entry's slot in the root
    std::vector<std::uint8_t> journalSlotWas_;      // the slot's 32 bytes before the entry
    bool journalUnavailable_ = false;               // no slot or no room: moves are made without
    bool journalInTree_ = false;                    // its entry is still in the root (not listed)
    bool journalDurable_ = false;                   // made, and flushed since
    Recovery recovery_ = Recovery::None;
    std::uint32_t recoveredMoves_ = 0;
    std::string journalProblem_;                    // why a journal found was not applied
    std::vector<std::uint8_t> touched_;             // per FAT sector: a bit per phase of the group
    std::vector<std::uint32_t> touchedList_;
    std::uint32_t fat1AtOpen_ = 0;
    bool fsInfoValid_ = false;
};

}  // namespace tw::platform::fat
