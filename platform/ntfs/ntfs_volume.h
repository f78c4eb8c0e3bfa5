// A real NTFS volume as a volume model, read and written through the NTFS library. The library is
// mounted read-only over our own device operations: it reads records, indexes and runlists, and
// every write this model makes is its own, in an order that loses nothing at any instant.
//
// The whole tree is read when the volume opens: every directory index is listed, every item's
// record is read once for its attributes, sizes and the runs of its streams (through attribute
// lists), and every run is claimed in a map of the volume. Records are read from $MFT in large
// pieces through our own device, a directory's in the order of their numbers, and parsed here
// (ntfs_records.h); those with attribute lists or compressed, sparse, encrypted or odd streams are
// read through the library instead. Names are found through a small hash table per directory
// (name_table.h), compared as the volume's upper-case table folds them. Runs that
// leave the volume, overlap each other or lie on clusters the bitmap calls free are so found up
// front. Such an item reads as unreadable, and a volume with any of them is not written to at all.
//
// A move (ntfs_move.cpp) goes one attribute record at a time: the targets are marked in use in
// $Bitmap and the clusters copied, and the one record that maps the range is rewritten with its
// new mapping pairs. Moves are committed in groups: the record writes of a group are held back in
// memory (reads see them) while its copies go out; the commit flushes the copies, writes the
// records and flushes, writes the mirror's copies of any of the first four records (after $MFT's,
// so $MFT is never behind) and flushes, and only then frees the old clusters. The record keeps
// the range of file clusters it maps, so at every instant each file cluster is mapped on the disk
// by exactly one record to clusters that hold its data; at worst a crash leaves clusters marked in
// use that no file owns, which the next open for writing (of a volume not marked dirty) gives
// back. A group ends at a size or age bound, before a move onto clusters it frees, around a move
// of $MFT, on settle() and at the close. The volume's dirty flag is set before the first write and
// put back on a clean close.
//
// The parts: opening and the checks before writing (ntfs_volume.cpp), reading the records and
// directories (ntfs_load.cpp), names and lookups (ntfs_tree.cpp), streams and their extents
// (ntfs_streams.cpp), the volume bitmap (ntfs_bitmap.cpp), and the writes of a move
// (ntfs_move.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/volume/volume_model.h"
#include "platform/fat/block_device.h"
#include "platform/journal/journal.h"
#include "platform/ntfs/name_table.h"
#include "platform/ntfs/ntfs_records.h"

struct _ntfs_volume;

namespace tw::platform::ntfs {

class HoldingDevice;
class LibraryDevice;

class NtfsVolume : public emulated::VolumeModel {
  public:
    // Reads the volume; nullptr and a message when it is not NTFS or cannot be read. A volume
    // left hibernated or with a journal to replay opens read-only, with the reason in notice().
    // Nothing is written until the first move.
    // directRecords: records are read from $MFT in large pieces through the device and parsed here,
    // the library reading only those out of the common case; false reads every one through the
    // library (the same model, slower).
    static std::unique_ptr<NtfsVolume> open(std::unique_ptr<fat::BlockDevice> device, bool readOnly,
                                            std::string* error, bool directRecords = true);
    ~NtfsVolume() override;
    NtfsVolume(const NtfsVolume&) = delete;
    NtfsVolume& operator=(const NtfsVolume&) = delete;

    // Puts the dirty flag back and flushes; false when that failed. The volume is then read-only.
    // Runs from the destructor when not called before.
    bool close() override;

    // --- inspection ------------------------------------------------------------------------------
    // Why the volume is not written to ("" when it may be).
    const std::string& damage() const { return damage_; }
    // Why a volume that could have been written opened read-only ("" when it did not).
    const std::string& notice() const { return notice_; }
    // What the open put right of a write cut short before anything else was read ("" when nothing).
    const std::string& recovered() const { return recovered_; }
    // The item at a path of UTF-8 names separated by '/' or '\\' from the root.
    std::optional<emulated::NodeId> find(const std::string& path) const;
    std::uint64_t mftNumber(emulated::NodeId node) const;
    std::uint32_t recordBytes() const { return recordBytes_; }
    std::int64_t mftStartLcn() const { return mftLcn_; }
    bool clusterInUse(std::int64_t lcn) const;
    // How many records the open read directly, and how many it left to the library.
    std::size_t recordsReadDirectly() const { return directCount_; }
    std::size_t recordsReadByLibrary() const { return libraryCount_; }
    // Content of a named stream ("" is the main one); nullopt when it cannot be read.
    std::optional<std::string> readStream(emulated::NodeId node, const std::string& stream) const;
    // Every item read, with its path ("/" for the root, "/a/b" below it), for tests and tools.
    std::vector<std::pair<std::string, emulated::NodeId>> allItems() const;

    // --- VolumeModel -----------------------------------------------------------------------------
    std::string fileSystemName() const override { return "NTFS"; }
    std::string label() const override { return label_; }
    std::uint32_t serialNumber() const override { return static_cast<std::uint32_t>(serial_); }
    std::uint32_t bytesPerSector() const override { return bytesPerSector_; }
    std::uint32_t sectorsPerCluster() const override { return sectorsPerCluster_; }
    std::int64_t totalClusters() const override { return totalClusters_; }
    // The journal's own clusters count as free: they are this program's, given back at the end
    // of the pass, so the figures after it are the volume's as the pass leaves it (as on FAT,
    // whose journal takes clusters the map draws in use and the FAT keeps free).
    std::int64_t freeClusters() const override { return freeClusters_ + (journal_ ? journalClusters_ : 0); }
    DWORD driveType() const override { return device_->driveType(); }
    bool writable() const override { return !readOnly_; }
    void readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const override;
    emulated::NodeId root() const override { return kRoot; }
    std::optional<std::vector<emulated::DirEntry>> list(emulated::NodeId dir) const override;
    std::optional<emulated::NodeId> lookup(emulated::NodeId dir, const std::string& name) const override;
    DWORD attributes(emulated::NodeId node) const override;
    std::vector<std::string> streams(emulated::NodeId node) const override;
    std::optional<std::vector<emulated::Extent>> extents(emulated::NodeId node,
                                                         const std::string& stream) const override;
    DWORD moveClusters(emulated::NodeId node, const std::string& stream, std::int64_t startVcn,
                       std::int64_t count, std::int64_t targetLcn) override;
    DWORD settle() override;
    // Moves made whose records are not yet written.
    std::size_t pendingMoves() const { return groupMoves_; }
    bool readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const override;
    std::optional<std::string> readContent(emulated::NodeId node) const override;
    bool ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const override;
    bool ntfsFigures(emulated::NtfsFigures* out) const override;
    // As found when the volume was opened: marked dirty, or damaged. This program's own flag
    // while it writes does not count.
    bool dirty() const override { return dirtyAtOpen_ || !damage_.empty(); }
    // What the user can do about a volume found marked dirty, naming target ("card.img").
    std::vector<std::string> checkReport() const override;
    // What the open put right after a cut (recovered()), as one line naming the volume as drive.
    std::string journalNote(const std::string& drive) const override;
    bool journalLeft() const override { return journalLeft_; }
    // Besides a journal: $MFTMirr read as brought up to date (or a record of $MFT as put back from
    // it), or, on a volume not marked dirty and not damaged, clusters that no record owns or free
    // records a cut tore, which the leak reclaim of an open for writing gives back.
    bool needsRecovery() const override;
    bool hasJournal() const { return journal_ != nullptr; }
    void setCheckTarget(std::string target) { checkTarget_ = std::move(target); }

  private:
    static constexpr emulated::NodeId kRoot = 1;

    struct Stream {
        std::string name;                 // UTF-8, "" for the main stream (a directory's $I30 index)
        std::vector<std::uint16_t> wide;  // the name as stored
        std::uint32_t type = 0;           // attribute type: $DATA, or $INDEX_ALLOCATION
        bool nonResident = false;
        bool compressed = false;
        bool encrypted = false;
        std::uint64_t size = 0;
        std::vector<emulated::Extent> extents;
    };
    struct Node {
        std::string name;
        std::uint64_t mft = 0;  // record number
        emulated::NodeId parent = 0;
        bool directory = false;
        bool listed = true;     // false for the metafiles at the root
        bool readable = true;
        DWORD attributes = 0;
        std::uint64_t size = 0;
        // A directory's items, numbered [children.base, children.base + children.count) in index
        // order, with the table of their names (by nameHash).
        NameTable::Region children;
        std::vector<Stream> streams;             // main stream first when there is one
    };

    explicit NtfsVolume(std::unique_ptr<fat::BlockDevice> device);
    bool bringMirrorUpToDate();
    bool mount(bool forWriting, std::string* error);
    void unmount();
    bool load(std::string* error);
    void loadDirectory(emulated::NodeId dir, std::vector<emulated::NodeId>* pending);
    // through: the last record the caller reads next, for reading ahead (0: only this one).
    // inPlace: the record is parsed where it was read, which changes those bytes (for a record
    // not read again before the pieces held are dropped).
    bool readItem(Node* node, std::uint64_t through = 0, bool inPlace = false);
    bool readItemLibrary(Node* node);
    bool readItemDirect(Node* node, std::uint64_t through, bool inPlace);
    std::uint8_t* mftRecordBytes(std::uint64_t number, std::uint64_t through);
    bool readBitmapFromDisk(std::string* error);
    void claimRuns();
    void markDamaged(const std::string& why);
    // What the open says when the device failed a read of the volume's records or indexes.
    std::string readFailureText() const;
    // A move that could not read what it needed: the device's code when the device failed a read
    // (the volume then takes no more writes, as after a failed write), otherwise code.
    DWORD readFailureOr(DWORD code);
    const Node* node(emulated::NodeId id) const;
    Node* node(emulated::NodeId id);
    const Stream* stream(const Node& n, const std::string& name) const;
    // A name's UTF-16 units as the volume compares names (through its upper-case table).
    void fold(const std::string& name, std::vector<std::uint16_t>* out) const;
    std::uint16_t upper(std::uint16_t unit) const;
    // lookup() without the memory of the directories found last.
    std::optional<emulated::NodeId> findChild(emulated::NodeId dir, const Node& node, const std::string& name) const;
    // Whether name folds to folded (held anywhere but the second of the fold buffers).
    bool foldsTo(const std::string& name, const std::vector<std::uint16_t>& folded) const;
    bool sameName(const std::string& a, const std::string& b) const;
    static std::uint64_t nameHash(const std::vector<std::uint16_t>& folded);
    const std::vector<std::pair<std::uint64_t, emulated::NodeId>>& itemsByMft();
    // The volume bitmap (ntfs_bitmap.cpp).
    void setBits(std::int64_t lcn, std::int64_t count, bool used);
    bool rangeFree(std::int64_t lcn, std::int64_t count) const;
    bool writeBitmapSpan(std::int64_t firstLcn, std::int64_t lastLcn);
    bool writeBitmapBits(std::int64_t lcn, std::int64_t count, bool used);
    // Pieces at most joinGap clusters apart go out in one write (64 KiB of bitmap by default; a
    // group through the journal joins less, as every byte written is one its record holds).
    bool freeOldClusters(std::vector<std::pair<std::int64_t, std::int64_t>> runs,
                         std::int64_t joinGap = std::int64_t{1} << 19);
    bool writeFlags(std::uint16_t flags);
    // What a cut left for the leak reclaim: free records it tore (the number, and the sequence
    // number and update sequence number the first sector holds) and runs of clusters marked in
    // use that no record owns.
    struct Leaks {
        struct Torn {
            std::uint64_t number = 0;
            std::uint16_t sequence = 0;
            std::uint16_t usn = 0;
        };
        std::vector<Torn> torn;
        std::vector<std::pair<std::int64_t, std::int64_t>> leaked;
    };
    std::optional<Leaks> findLeaks() const;
    std::int64_t reclaimLeakedClusters();
    void setDiskBits(std::int64_t lcn, std::int64_t count, bool used);
    // Whether any of the clusters is freed by the group not yet committed.
    bool pendingFree(std::int64_t lcn, std::int64_t count) const;

    // Writing (ntfs_move.cpp).
    // The write-ahead journal, a hidden system file in the root (ntfs_journal.cpp).
    bool recoverJournal(std::string* error);
    bool finishRecovery(std::string* error);
    bool createJournal();
    bool removeJournal(bool loaded);
    template <typename Change, typename Finish>
    bool withWritableLibrary(Change change, Finish finish);
    bool locateJournal(std::vector<journal::Range>* area, std::uint64_t* record) const;
    std::vector<std::uint8_t> journalIdentity() const;
    bool groupNearlyFull() const;
    bool commitThroughJournal();

    DWORD beginWriting();
    // Writes what the moves of the group hold back: their copies flushed, their records, flushed,
    // the mirror's copies, flushed, the frees of their old clusters (flushed with what comes next).
    DWORD commitGroup();
    DWORD movePiece(std::uint64_t mft, std::uint32_t type, const std::vector<std::uint16_t>& name,
                    std::int64_t startVcn, std::int64_t endVcn, std::int64_t target, std::int64_t* stoppedAt,
                    std::int64_t* placed);
    bool copyRuns(const std::vector<std::pair<std::int64_t, std::int64_t>>& runs, std::int64_t target);
    bool flush();
    bool rereadStreams(std::uint64_t mft);
    DWORD ioFailure();

    std::unique_ptr<fat::BlockDevice> device_;  // a HoldingDevice over the one given
    HoldingDevice* held_ = nullptr;
    // The group of moves not yet committed: its record writes are held in held_, its frees are
    // made in bitmap_ and not yet in onDisk_.
    std::vector<std::pair<std::int64_t, std::int64_t>> groupFrees_;
    std::size_t groupMoves_ = 0;
    std::uint64_t groupBytes_ = 0;
    std::chrono::steady_clock::time_point groupStarted_;
    std::unique_ptr<journal::Storage> storage_;  // the device, as the journal sees it
    std::unique_ptr<journal::Journal> journal_;
    bool journalLeft_ = false;       // opened read-only over a journal a crash left
    bool journalToRemove_ = false;   // found at the open: removed once the volume is mounted
    bool journalUnusable_ = false;   // no room for it: groups are kept safe by their order alone
    std::uint64_t journalRecord_ = 0;
    std::int64_t journalClusters_ = 0;  // of the journal made by this pass
    std::uint32_t recoveredMoves_ = 0;
    bool replayed_ = false;          // recoveredMoves_ were written in place by this open
    bool dropped_ = false;           // recoveredMoves_ were an unfinished group, never in place
    bool outlived_ = false;          // a group another system's changes outlived: not applied
    bool outlivedRemoved_ = false;   // that journal removed, the volume found sound
    bool journalRemoved_ = false;    // a journal found at the open was removed by it
    std::int64_t avoidLcn_ = 0;      // the target of the move that makes the journal
    std::int64_t avoidCount_ = 0;
    std::unique_ptr<LibraryDevice> library_;
    _ntfs_volume* vol_ = nullptr;
    std::string label_;
    std::uint64_t serial_ = 0;
    std::uint32_t bytesPerSector_ = 512;
    std::uint32_t sectorsPerCluster_ = 1;
    std::uint32_t clusterBytes_ = 512;
    std::uint32_t recordBytes_ = 1024;
    std::int64_t totalClusters_ = 0;
    std::int64_t freeClusters_ = 0;
    std::int64_t mftLcn_ = 0;
    std::int64_t mftMirrorLcn_ = 0;
    std::int64_t mftZoneStart_ = 0;
    std::int64_t mftZoneEnd_ = 0;
    std::vector<std::uint8_t> bitmap_;  // $Bitmap as the moves made leave it, one bit per cluster
    std::vector<std::uint8_t> onDisk_;  // $Bitmap as the disk holds it (the group's frees not yet)
    std::uint8_t bitmapTail_ = 0;       // the bits of its last byte past the last cluster, as on disk
    std::vector<Node> nodes_;           // NodeId n lives at nodes_[n - 1]
    NameTable names_;  // every directory's table of the names in it
    std::uint16_t asciiUpper_[128] = {};  // upper(c) of every ASCII character
    std::uint64_t identity_ = 0;          // this volume among all opened in the process
    std::unordered_map<emulated::NodeId, std::string> shortNames_;  // the DOS names there are
    // (record number, item) in order, made when a move first needs it.
    std::vector<std::pair<std::uint64_t, emulated::NodeId>> byMft_;
    std::string damage_;
    std::string notice_;
    std::string recovered_;
    bool readOnly_ = false;
    bool dirtyAtOpen_ = false;
    bool mirrorHeld_ = false;  // $MFTMirr's copies brought up to date are held until the volume is read
    bool mirrorLaidOver_ = false;  // read-only, those copies are read as repaired, not written
    mutable std::optional<bool> leaksLeft_;  // read-only: whether the leak reclaim would find any
    std::size_t tornRecordsMended_ = 0;  // free records a cut tore, written anew by the leak reclaim
    std::string checkTarget_ = "the volume";
    std::uint16_t flagsAtOpen_ = 0;
    bool writing_ = false;  // the dirty flag is set on disk
    bool failed_ = false;   // a write failed: nothing more is written, the flag stays set
    DWORD failure_ = ERROR_WRITE_FAULT;  // the device's code for that failure, given to every later move
    bool closed_ = false;
    // Reading records directly while the volume opens (nothing is written then): $MFT's runs and
    // a few pieces of it held in memory.
    bool direct_ = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> mftRuns_;  // (LCN, length) from VCN 0
    std::uint64_t mftBytes_ = 0;                                   // initialized bytes of $MFT
    // Records [windowFirst_, windowFirst_ + windowCount_) of $MFT as on the disk.
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t windowFirst_ = 0;
    std::uint64_t windowCount_ = 0;
    std::vector<std::uint8_t> record_;
    DirectRecord parsed_;
    std::size_t directCount_ = 0;
    std::size_t libraryCount_ = 0;
};

}  // namespace tw::platform::ntfs
