// The write-ahead journal the FAT and NTFS backends keep on the volume (docs/journal.md). It knows
// no file system: it reads and writes its own area, a list of byte ranges on a storage with read,
// write and flush, and writes other bytes only when it applies a group's after-images in place.
//
// A group is the after-images of every metadata block some moves change, each with the phase in
// which it is written in place. commit() writes the record and flushes, writes the images in place
// phase by phase with a flush after each, and marks the group done (durable with the next flush).
// A crash anywhere leaves the record either not committed (its checksum fails: nothing of the
// group was written in place) or committed; open() finds a committed group not yet done, and
// replay() writes it again, which gives the same bytes however often it is done.
#pragma once

#include <cstddef>
#include <cstdint>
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
// The area holds the superblock, the done block and one record.
inline constexpr std::uint64_t kFixedBlocks = 2;
// The identity of the volume a journal belongs to, at most this many bytes.
inline constexpr std::size_t kIdentityBytes = 64;

// CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
std::uint32_t crc32c(const void* data, std::size_t count, std::uint32_t crc = 0);

// One metadata block as the group leaves it.
struct Image {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::uint16_t phase = 0;  // written in place after every lower phase is flushed
};

class Group {
  public:
    // The after-image of count bytes at offset, written in place in phase `phase`. Images of one
    // phase are written in the order added, so a later image of the same bytes wins.
    void add(std::uint64_t offset, const void* data, std::size_t count, std::uint16_t phase = 0);
    void setMoves(std::uint32_t moves) { moves_ = moves; }
    std::uint32_t moves() const { return moves_; }
    const std::vector<Image>& images() const { return images_; }
    bool empty() const { return images_.empty(); }
    // The bytes its record takes in the area (header, table, images, trailer, in whole blocks).
    std::uint64_t recordBytes() const;
    // What a record of images of these sizes would take.
    static std::uint64_t recordBytesFor(std::size_t entries, std::uint64_t imageBytes);
    // The images in the order they are written in place: by phase, then as added.
    std::vector<const Image*> inPlaceOrder() const;

  private:
    std::vector<Image> images_;
    std::uint32_t moves_ = 0;
};

// What open() found.
enum class Found {
    Clean,    // a journal with nothing to replay (no record, a record done, or one not committed)
    Pending,  // a committed group not yet done: replay() writes it in place
    Damaged,  // the superblock does not verify, the area is too short, or the volume was changed
              // after the crash by another system (changedAfterCrash()): never applied
    Foreign,  // the superblock is another volume's: never applied
};

// Writes a group's images in place by phase, flushing after each phase (a volume without a
// journal, or a group too large for it, keeps that order alone); after the last one only when
// flushLast (else the caller's next flush makes it durable). False on an I/O error.
bool writeInPlace(Storage& storage, const Group& group, bool flushLast = true);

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
    // The pending group (Found::Pending): its images and its number of moves.
    const Group& pending() const { return pending_; }
    std::uint64_t sequence() const { return sequence_; }
    // A group whose record was begun but not committed (a crash while it was written): none of it
    // was written in place. Its number of moves, as its header gave it.
    bool unfinished() const { return unfinished_; }
    std::uint32_t unfinishedMoves() const { return unfinishedMoves_; }
    // Bytes available to one record (a group's recordBytes() must not exceed it).
    std::uint64_t capacity() const;

    // Writes the pending group in place, flushes, marks it done, flushes. A crash anywhere in it
    // leaves the journal Pending for the next open. False on an I/O error.
    bool replay();
    // Commits a group: the record over the last one (whose in-place writes the caller has
    // flushed since), flush, the images in place by phase with a flush after each, the done mark,
    // flush (before it, the record holds the state of every sector the group covers: see open()). Without flushLast the last phase is not flushed and no done
    // mark written: the group stays committed and not done, so a crash before the caller's next
    // flush has the next open write it again. False on an I/O error or a group larger than capacity(); the
    // caller stops writing then. Not for a Damaged or Foreign journal.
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
    bool writeDone(std::uint64_t sequence);
    void readRecord();
    bool coveredSectorsOurs(bool* readable) const;

    struct SectorBefore {
        std::uint64_t sector = 0;  // of 512 bytes
        std::uint32_t crc = 0;     // of its bytes before the group
    };

    Storage& storage_;
    std::vector<Range> area_;
    std::uint64_t areaBytes_ = 0;
    std::uint64_t journalId_ = 0;
    std::uint64_t sequence_ = 0;  // the last group committed (or found)
    Found found_ = Found::Clean;
    std::string why_;
    Group pending_;
    std::vector<SectorBefore> before_;  // of the pending group's sectors
    bool changedAfterCrash_ = false;
    bool unfinished_ = false;
    std::uint64_t unfinishedSequence_ = 0;
    std::uint32_t unfinishedMoves_ = 0;
};

}  // namespace tw::platform::journal
