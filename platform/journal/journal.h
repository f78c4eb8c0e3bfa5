// The write-ahead journal the FAT and NTFS backends keep on the volume (docs/journal.md). It knows
// no file system: it reads and writes its own area, a list of byte ranges on a storage with read,
// write and flush, and writes other bytes only when it applies a group's after-images in place.
//
// A group is the after-images of every metadata block some moves change, each with the phase in
// which it is written in place, and the checksums of the data its moves copied. commit() writes
// the record and flushes, writes the images in place phase by phase with a flush after each, and
// marks the group done. A record whose data checksums fail at the next open was cut short with
// its copies (they share the record's flush) and is dropped; nothing of it was written in place.
// A record is written after the one before it while that one's last phase may still be on its
// way, so the next open replays every record not yet done, in order, which gives the same bytes
// however often it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tw::platform::journal {

// The storage the journal and the volume lie on.
class Storage {
  public:
    virtual ~Storage() = default;
    virtual bool read(std::uint64_t offset, void* out, std::size_t count) const = 0;
    virtual bool write(std::uint64_t offset, const void* data, std::size_t count) = 0;
    // Makes every write so far durable.
    virtual bool flush() = 0;
    virtual std::uint64_t size() const = 0;
};

// Bytes [offset, offset + length) of the storage; the journal's area is a list of them, read and
// written as one run in their order.
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

inline constexpr std::uint32_t kBlockBytes = 4096;
// The area holds the superblock, the done block and the records, one after another.
inline constexpr std::uint64_t kFixedBlocks = 2;
// The identity of the volume a journal belongs to, at most this many bytes.
inline constexpr std::size_t kIdentityBytes = 64;

// CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
std::uint32_t crc32c(const void* data, std::size_t count, std::uint32_t crc = 0);

// The checksum of a run of data a group copied, given in pieces of any length: three CRC-32Cs
// over its 8-byte words in turn (word i to lane i % 3; a last piece of fewer than 8 bytes to the
// lane whose turn it is), so that the processor computes three at once, and then the CRC-32C of
// the three lanes' values (little-endian, 12 bytes). A pass copies gigabytes: one CRC-32C chain
// would cost it a tenth of its time.
class DataSum {
  public:
    void add(const void* data, std::size_t count);
    std::uint32_t value() const;

  private:
    void words(const std::uint8_t* p, std::size_t n);
    std::uint32_t lane_[3] = {~0u, ~0u, ~0u};
    std::uint64_t words_ = 0;
    std::uint8_t carry_[8] = {};
    std::size_t carried_ = 0;
};

// One metadata block as the group leaves it.
struct Image {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::uint16_t phase = 0;  // written in place after every lower phase is flushed
};

// Data a group's moves copied: count bytes at offset, whose DataSum as the group leaves them (its
// images laid over the copy) must be crc for the group to be applied (the copies go to the disk
// with the record, in one flush). commit() works the sum out again where an image overlaps.
struct DataCheck {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
};

class Group {
  public:
    // The after-image of count bytes at offset, written in place in phase `phase`. Images of one
    // phase are written in the order added, so a later image of the same bytes wins.
    void add(std::uint64_t offset, const void* data, std::size_t count, std::uint16_t phase = 0);
    // The data copied to count bytes at offset, whose checksum is crc: written since the last
    // flush, and made durable by the record's.
    void check(std::uint64_t offset, std::uint64_t count, std::uint32_t crc) { checks_.push_back({offset, count, crc}); }
    const std::vector<DataCheck>& checks() const { return checks_; }
    void setMoves(std::uint32_t moves) { moves_ = moves; }
    std::uint32_t moves() const { return moves_; }
    const std::vector<Image>& images() const { return images_; }
    bool empty() const { return images_.empty(); }
    // The bytes its record takes in the area (header, table, images, trailer, in whole blocks).
    std::uint64_t recordBytes() const;
    // What a record of images of these sizes (and that many data checks) would take.
    static std::uint64_t recordBytesFor(std::size_t entries, std::uint64_t imageBytes, std::size_t checks = 0);
    // The images in the order they are written in place: by phase, then as added.
    std::vector<const Image*> inPlaceOrder() const;

  private:
    std::vector<Image> images_;
    std::vector<DataCheck> checks_;
    std::uint32_t moves_ = 0;
};

// What open() found.
enum class Found {
    Clean,    // a journal with nothing to replay (no record, a record done, or one not committed)
    Pending,  // committed groups not yet done: replay() writes them in place
    Damaged,  // the superblock does not verify, the area is too short, or the volume was changed
              // after the crash by another system (changedAfterCrash()): never applied
    Foreign,  // the superblock is another volume's: never applied
};

// Writes a group's images in place by phase, flushing after each phase (a volume without a
// journal, or a group too large for it, keeps that order alone); after the last one only when
// flushLast (else the caller's next flush makes it durable), with alongFirst() (a write), when
// given, before the first phase's flush. False on an I/O error.
bool writeInPlace(Storage& storage, const Group& group, bool flushLast = true,
                  const std::function<bool()>& alongFirst = {});

class Journal {
  public:
    // Writes a new journal's superblock and empty done block to area (at least minimumAreaBytes()
    // bytes), not flushed: the caller flushes before anything points at the area. nullptr and a
    // message when the area is too short or the write fails.
    static std::unique_ptr<Journal> create(Storage& storage, std::vector<Range> area,
                                           const std::vector<std::uint8_t>& identity, std::string* error);
    // Reads a journal from area and judges it against the identity of the volume it lies on.
    // nullptr only when the area cannot be read (an I/O error: message in error).
    static std::unique_ptr<Journal> open(Storage& storage, std::vector<Range> area,
                                         const std::vector<std::uint8_t>& identity, std::string* error);
    static std::uint64_t minimumAreaBytes() { return (kFixedBlocks + 2) * kBlockBytes; }

    Found found() const { return found_; }
    // Why a journal is Damaged or Foreign, or why its record was not committed ("" otherwise).
    const std::string& why() const { return why_; }
    // A committed group not yet done whose sectors another writer changed after the crash (a
    // sector neither as the group found it nor as one of its images leaves it): found() is
    // Damaged, nothing is applied, and the volume needs its disk check.
    bool changedAfterCrash() const { return changedAfterCrash_; }
    // What is pending (Found::Pending): the images of every committed group not yet done, the
    // later groups' in later phases, and their number of moves.
    const Group& pending() const { return pending_; }
    std::uint64_t sequence() const { return sequence_; }
    // A group whose record was begun but not committed (a crash while it was written, or its
    // copies not all on the disk): none of it was written in place. Its number of moves, as its
    // header gave it.
    bool unfinished() const { return unfinished_; }
    std::uint32_t unfinishedMoves() const { return unfinishedMoves_; }
    // Bytes available to one record (a group's recordBytes() must not exceed it).
    std::uint64_t capacity() const;

    // Writes the pending groups in place, flushes, marks them done, flushes. A crash anywhere in
    // it leaves the journal Pending for the next open. False on an I/O error.
    bool replay();
    // Commits a group: its record (after the last one while that one's last phase may not be on
    // the disk yet, else from the first record block; the done block with it), flush, the images
    // in place by phase with a flush after each, the done mark, flush (before it, the record
    // holds the state of every sector the group covers: see open()). The copies its data checks
    // name may still be unflushed: the record's flush makes them durable with it; anything else
    // the group's images rely on the caller has flushed. Without flushLast the last phase is not
    // flushed and no done mark written: the group stays committed and not done, so a crash
    // before the caller's next flush (the next commit's) has the next open write it again. False
    // on an I/O error or a group larger than capacity(); the caller stops writing then. Not for a
    // Damaged or Foreign journal.
    bool commit(const Group& group, bool flushLast = true);
    // Marks the last group committed done (not flushed): once the caller has made its in-place
    // writes durable. False on an I/O error.
    bool markDone();
    // Lays the pending group's images over bytes [offset, offset + count) just read from the
    // storage, as replay() would leave them (a read-only open of a volume that needs recovery).
    void overlay(std::uint64_t offset, void* data, std::size_t count) const;

  private:
    Journal(Storage& storage, std::vector<Range> area) : storage_(storage), area_(std::move(area)) {}
    bool readArea(std::uint64_t at, void* out, std::size_t count) const;
    bool writeArea(std::uint64_t at, const void* data, std::size_t count);
    bool insideArea(std::uint64_t offset, std::uint64_t count) const;
    bool writeDone(std::uint64_t sequence, std::uint64_t next);
    struct SectorBefore {
        std::uint64_t sector = 0;  // of 512 bytes
        std::uint32_t crc = 0;     // of its bytes before the group
    };
    struct Record {
        std::uint64_t sequence = 0;
        std::uint64_t at = 0, bytes = 0;  // in the area
        std::uint32_t moves = 0;
        Group group;
        std::vector<SectorBefore> before;
    };
    enum class Read { None, Unfinished, Committed, Damaged };
    Read readRecordAt(std::uint64_t at, Record* record);
    bool copiesOnDisk(const Group& group, bool* readable) const;
    bool coveredSectorsOurs(bool* readable) const;

    Storage& storage_;
    std::vector<Range> area_;
    std::uint64_t areaBytes_ = 0;
    std::uint64_t journalId_ = 0;
    std::uint64_t sequence_ = 0;  // the last group committed (or found)
    std::uint64_t complete_ = 0;  // the last group whose in-place writes are known to be durable
    std::uint64_t lastAt_ = 0, lastBytes_ = 0;  // where the last record lies in the area
    bool lastDoneDurable_ = true;  // the done block written with the last group's first phase was flushed
    Found found_ = Found::Clean;
    std::string why_;
    Group pending_;
    std::vector<SectorBefore> before_;  // of the pending groups' sectors, by sector (a sector once a group)
    bool changedAfterCrash_ = false;
    bool unfinished_ = false;
    std::uint64_t unfinishedSequence_ = 0;
    std::uint32_t unfinishedMoves_ = 0;
};

}  // namespace tw::platform::journal
