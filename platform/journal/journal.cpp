#include "platform/journal/journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/records.h"

namespace tw::platform::journal {
namespace {

constexpr char kSuperMagic[8] = {'T', 'W', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr char kDoneMagic[8] = {'T', 'W', 'J', 'D', 'O', 'N', 'E', '!'};
constexpr char kGroupMagic[8] = {'T', 'W', 'J', 'G', 'R', 'O', 'U', 'P'};
constexpr char kCommitMagic[8] = {'T', 'W', 'J', 'C', 'O', 'M', 'I', 'T'};
// Version 2 records carry, for every 512-byte sector their images cover, a checksum of the
// sector as it was before the group; version 1 journals are not read (they cannot tell another
// system's writes from a crash's).
constexpr std::uint32_t kVersion = 2;

// Superblock fields.
constexpr std::size_t kSuperCrcAt = 100;
// Group header: magic, version, count, journal id, sequence, record bytes, moves, crc.
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kHeaderCrcAt = 44;
constexpr std::size_t kEntryBytes = 16;
// After the entry table: the number of sectors (4), reserved (4), then per sector its number (8)
// and the CRC-32C of its bytes before the group (4).
constexpr std::size_t kSectorTableHead = 8;
constexpr std::size_t kSectorEntryBytes = 12;
constexpr std::uint64_t kSector = 512;
// Trailer: magic, journal id, sequence, crc of the record, crc of the trailer.
constexpr std::size_t kTrailerCrcAt = 28;
constexpr std::uint64_t kRecordAt = kFixedBlocks * kBlockBytes;

std::uint64_t roundUp(std::uint64_t n) {
    return (n + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

const std::array<std::uint32_t, 256>& crcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

std::uint64_t newJournalId() {
    std::random_device device;
    std::uint64_t id = (std::uint64_t(device()) << 32) ^ device();
    id ^= std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    return id == 0 ? 1 : id;
}

}  // namespace

namespace {

std::uint32_t crc32cTable(const std::uint8_t* p, std::size_t count, std::uint32_t crc) {
    const auto& table = crcTable();
    for (std::size_t i = 0; i < count; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The processor's own CRC-32C instruction, eight bytes a step (a group's record is megabytes).
__attribute__((target("sse4.2"))) std::uint32_t crc32cWide(const std::uint8_t* p, std::size_t count,
                                                           std::uint32_t crc) {
    std::uint64_t c = crc;
    for (; count >= 8; p += 8, count -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
    }
    crc = static_cast<std::uint32_t>(c);
    for (; count > 0; ++p, --count) crc = __builtin_ia32_crc32qi(crc, *p);
    return crc;
}

bool haveWideCrc() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

}  // namespace

std::uint32_t crc32c(const void* data, std::size_t count, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
#if defined(__x86_64__) && defined(__GNUC__)
    if (haveWideCrc()) return ~crc32cWide(p, count, ~crc);
#endif
    return ~crc32cTable(p, count, ~crc);
}

void Group::add(std::uint64_t offset, const void* data, std::size_t count, std::uint16_t phase) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    images_.push_back(Image{offset, std::vector<std::uint8_t>(p, p + count), phase});
}

namespace {
std::uint64_t recordBytesOf(std::size_t entries, std::uint64_t sectors, std::uint64_t imageBytes) {
    return roundUp(kHeaderBytes + kEntryBytes * std::uint64_t(entries) + kSectorTableHead + kSectorEntryBytes * sectors) +
           roundUp(imageBytes) + kBlockBytes;
}

// The 512-byte sectors the images cover, each once, in order.
std::vector<std::uint64_t> coveredSectors(const std::vector<Image>& images) {
    std::vector<std::uint64_t> out;
    for (const Image& image : images)
        if (!image.bytes.empty())
            for (std::uint64_t s = image.offset / kSector; s <= (image.offset + image.bytes.size() - 1) / kSector; ++s)
                out.push_back(s);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}
}  // namespace

std::uint64_t Group::recordBytesFor(std::size_t entries, std::uint64_t imageBytes) {
    // An image covers at most one sector more than its bytes fill, and one more when unaligned.
    return recordBytesOf(entries, imageBytes / kSector + 2 * std::uint64_t(entries), imageBytes);
}

std::uint64_t Group::recordBytes() const {
    std::uint64_t bytes = 0;
    for (const Image& image : images_) bytes += image.bytes.size();
    return recordBytesOf(images_.size(), coveredSectors(images_).size(), bytes);
}

// Calls io(device offset, piece offset, bytes) for each piece of area bytes [at, at + count) in
// turn; false when one fails or the area ends first.
namespace {
template <typename Io>
bool forEachPiece(const std::vector<Range>& area, std::uint64_t at, std::size_t count, Io io) {
    std::size_t done = 0;
    for (const Range& r : area) {
        if (done == count) break;
        if (at >= r.length) {
            at -= r.length;
            continue;
        }
        const std::size_t part = std::size_t(std::min<std::uint64_t>(count - done, r.length - at));
        if (!io(r.offset + at, done, part)) return false;
        done += part, at = 0;
    }
    return done == count;
}
}  // namespace

bool Journal::readArea(std::uint64_t at, void* out, std::size_t count) const {
    auto* p = static_cast<std::uint8_t*>(out);
    return forEachPiece(area_, at, count, [&](std::uint64_t offset, std::size_t from, std::size_t n) {
        return storage_.read(offset, p + from, n);
    });
}

bool Journal::writeArea(std::uint64_t at, const void* data, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    return forEachPiece(area_, at, count, [&](std::uint64_t offset, std::size_t from, std::size_t n) {
        return storage_.write(offset, p + from, n);
    });
}

bool Journal::insideArea(std::uint64_t offset, std::uint64_t count) const {
    for (const Range& r : area_)
        if (offset < r.offset + r.length && r.offset < offset + count) return true;
    return false;
}

std::uint64_t Journal::capacity() const {
    return areaBytes_ > kRecordAt ? areaBytes_ - kRecordAt : 0;
}

std::unique_ptr<Journal> Journal::create(Storage& storage, std::vector<Range> area,
                                         const std::vector<std::uint8_t>& identity, std::string* error) {
    std::unique_ptr<Journal> j(new Journal(storage, std::move(area)));
    for (const Range& r : j->area_) j->areaBytes_ += r.length;
    auto fail = [&](const std::string& why) -> std::unique_ptr<Journal> {
        if (error) *error = why;
        return nullptr;
    };
    if (j->areaBytes_ < minimumAreaBytes()) return fail("the journal's area is too small");
    if (identity.size() > kIdentityBytes) return fail("the volume's identity is too long for the journal");
    std::vector<std::uint8_t> blocks(kFixedBlocks * kBlockBytes, 0);
    std::uint8_t* s = blocks.data();
    j->journalId_ = newJournalId();
    std::memcpy(s, kSuperMagic, 8);
    putLe32(s + 8, kVersion);
    putLe32(s + 12, kBlockBytes);
    putLe64(s + 16, j->journalId_);
    putLe64(s + 24, j->areaBytes_);
    putLe32(s + 32, std::uint32_t(identity.size()));
    if (!identity.empty()) std::memcpy(s + 36, identity.data(), identity.size());
    putLe32(s + kSuperCrcAt, crc32c(s, kSuperCrcAt));
    // The done block stays zero: no group is done, and no record follows it yet. The record's
    // first block is cleared too, so that a journal made over an old one finds no group in it.
    blocks.resize(blocks.size() + kBlockBytes, 0);
    if (!j->writeArea(0, blocks.data(), blocks.size())) return fail("cannot write the journal");
    return j;
}

std::unique_ptr<Journal> Journal::open(Storage& storage, std::vector<Range> area,
                                       const std::vector<std::uint8_t>& identity, std::string* error) {
    std::unique_ptr<Journal> j(new Journal(storage, std::move(area)));
    for (const Range& r : j->area_) j->areaBytes_ += r.length;
    auto judge = [&](Found found, const std::string& why) {
        j->found_ = found;
        j->why_ = why;
        return std::move(j);
    };
    if (j->areaBytes_ < minimumAreaBytes()) return judge(Found::Damaged, "the journal is too short to hold one");
    for (const Range& r : j->area_)
        if (r.offset > storage.size() || r.length > storage.size() - r.offset)
            return judge(Found::Damaged, "the journal lies outside the volume");
    std::vector<std::uint8_t> fixed(kFixedBlocks * kBlockBytes);
    if (!j->readArea(0, fixed.data(), fixed.size())) {
        if (error) *error = "cannot read the journal";
        return nullptr;
    }
    const std::uint8_t* s = fixed.data();
    if (std::memcmp(s, kSuperMagic, 8) != 0 || getLe32(s + kSuperCrcAt) != crc32c(s, kSuperCrcAt))
        return judge(Found::Damaged, "the journal's first block is damaged");
    if (getLe32(s + 8) != kVersion || getLe32(s + 12) != kBlockBytes)
        return judge(Found::Damaged, "the journal is of a version this program does not read");
    if (getLe64(s + 24) > j->areaBytes_) return judge(Found::Damaged, "the journal is shorter than it says");
    const std::uint32_t idBytes = getLe32(s + 32);
    if (idBytes > kIdentityBytes || idBytes != identity.size() ||
        (idBytes > 0 && std::memcmp(s + 36, identity.data(), idBytes) != 0))
        return judge(Found::Foreign, "the journal belongs to another volume");
    j->journalId_ = getLe64(s + 16);
    j->areaBytes_ = getLe64(s + 24);

    std::uint64_t done = 0;
    const std::uint8_t* d = s + kBlockBytes;
    if (std::memcmp(d, kDoneMagic, 8) == 0 && getLe32(d + 24) == crc32c(d, 24) && getLe64(d + 8) == j->journalId_)
        done = getLe64(d + 16);
    j->sequence_ = done;
    j->readRecord();
    if (j->found_ == Found::Pending && j->sequence_ <= done) {
        // Written in place in full already.
        j->found_ = Found::Clean;
        j->pending_ = Group{};
        j->sequence_ = done;
    }
    if (j->found_ == Found::Clean && j->unfinished_ && j->unfinishedSequence_ <= done) j->unfinished_ = false;
    if (j->found_ == Found::Pending) {
        bool readable = true;
        if (!j->coveredSectorsOurs(&readable)) {
            if (!readable) {
                if (error) *error = "cannot read the sectors the journal's group covers";
                return nullptr;
            }
            // Another writer was there after the crash: our images would undo its changes.
            j->found_ = Found::Damaged;
            j->changedAfterCrash_ = true;
            j->why_ = "the volume was changed after the crash by another system; the journal was not applied";
            j->pending_ = Group{};
            j->before_.clear();
        }
    }
    return j;
}

// Reads the record after the fixed blocks: Pending with its images when it is committed.
void Journal::readRecord() {
    std::vector<std::uint8_t> head(kBlockBytes);
    if (!readArea(kRecordAt, head.data(), head.size())) return;
    const std::uint8_t* h = head.data();
    if (std::memcmp(h, kGroupMagic, 8) != 0 || getLe32(h + kHeaderCrcAt) != crc32c(h, kHeaderCrcAt) ||
        getLe64(h + 16) != journalId_ || getLe32(h + 8) != kVersion)
        return;  // never written, or torn in its first block: nothing of it reached the volume
    const std::uint32_t count = getLe32(h + 12);
    const std::uint64_t sequence = getLe64(h + 24);
    const std::uint64_t bytes = getLe64(h + 32);
    const std::uint32_t moves = getLe32(h + 40);
    // From here on the header is whole: a record that fails is an unfinished group.
    unfinished_ = true;
    unfinishedSequence_ = sequence;
    unfinishedMoves_ = moves;
    const std::uint64_t entriesEnd = kHeaderBytes + kEntryBytes * std::uint64_t(count);
    if (bytes > capacity() || entriesEnd + kSectorTableHead > bytes || bytes < 2 * kBlockBytes ||
        bytes % kBlockBytes != 0)
        return;
    std::vector<std::uint8_t> record(bytes);
    if (!readArea(kRecordAt, record.data(), record.size())) return;
    const std::uint8_t* t = record.data() + bytes - kBlockBytes;
    if (std::memcmp(t, kCommitMagic, 8) != 0 || getLe32(t + kTrailerCrcAt) != crc32c(t, kTrailerCrcAt) ||
        getLe64(t + 8) != journalId_ || getLe64(t + 16) != sequence ||
        getLe32(t + 24) != crc32c(record.data(), bytes - kBlockBytes))
        return;
    const std::uint64_t sectors = getLe32(record.data() + entriesEnd);
    const std::uint64_t tableEnd = entriesEnd + kSectorTableHead + kSectorEntryBytes * sectors;
    if (tableEnd > bytes - kBlockBytes) return;
    std::vector<SectorBefore> before;
    for (std::uint64_t i = 0; i < sectors; ++i) {
        const std::uint8_t* e = record.data() + entriesEnd + kSectorTableHead + kSectorEntryBytes * i;
        before.push_back(SectorBefore{getLe64(e), getLe32(e + 8)});
    }
    Group group;
    std::uint64_t at = roundUp(tableEnd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = record.data() + kHeaderBytes + kEntryBytes * i;
        const std::uint64_t offset = getLe64(e);
        const std::uint32_t length = getLe32(e + 8);
        const std::uint16_t phase = getLe16(e + 12);
        if (at + length > bytes - kBlockBytes || offset > storage_.size() || length > storage_.size() - offset ||
            insideArea(offset, length)) {
            why_ = "the journal's group names bytes outside the volume";
            unfinished_ = false;
            found_ = Found::Damaged;
            return;
        }
        group.add(offset, record.data() + at, length, phase);
        at += length;
    }
    if (roundUp(at) + kBlockBytes != bytes) return;
    const std::vector<std::uint64_t> covered = coveredSectors(group.images());
    bool same = covered.size() == before.size();
    for (std::size_t i = 0; same && i < covered.size(); ++i) same = covered[i] == before[i].sector;
    if (!same) {
        why_ = "the journal's group does not list the sectors it covers";
        unfinished_ = false;
        found_ = Found::Damaged;
        return;
    }
    before_ = std::move(before);
    group.setMoves(moves);
    unfinished_ = false;
    pending_ = std::move(group);
    sequence_ = sequence;
    found_ = Found::Pending;
}

// Every sector the pending group covers is as the group found it or as one of its images leaves
// it: a crash leaves nothing else (sectors wholly old or new), another system's writes do.
bool Journal::coveredSectorsOurs(bool* readable) const {
    std::uint8_t now[kSector];
    for (const SectorBefore& s : before_) {
        if (!storage_.read(s.sector * kSector, now, kSector)) {
            *readable = false;
            return false;
        }
        if (crc32c(now, kSector) == s.crc) continue;
        bool after = false;
        const std::uint64_t from = s.sector * kSector, to = from + kSector;
        for (const Image& image : pending_.images()) {
            const std::uint64_t a = std::max(from, image.offset), b = std::min(to, image.offset + image.bytes.size());
            // An image that covers part of the sector is judged on the part it covers.
            if (a < b && std::memcmp(now + (a - from), image.bytes.data() + (a - image.offset), b - a) == 0) {
                after = true;
                break;
            }
        }
        if (!after) return false;
    }
    return true;
}

std::vector<const Image*> Group::inPlaceOrder() const {
    std::vector<const Image*> order;
    for (const Image& image : images_) order.push_back(&image);
    std::stable_sort(order.begin(), order.end(), [](const Image* a, const Image* b) { return a->phase < b->phase; });
    return order;
}

bool writeInPlace(Storage& storage, const Group& group, bool flushLast) {
    const std::vector<const Image*> order = group.inPlaceOrder();
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Image& image = *order[i];
        if (!storage.write(image.offset, image.bytes.data(), image.bytes.size())) return false;
        const bool last = i + 1 == order.size();
        const bool phaseEnds = last || order[i + 1]->phase != image.phase;
        if (phaseEnds && (!last || flushLast) && !storage.flush()) return false;
    }
    return true;
}

bool Journal::writeDone(std::uint64_t sequence) {
    std::uint8_t d[kBlockBytes] = {};
    std::memcpy(d, kDoneMagic, 8);
    putLe64(d + 8, journalId_);
    putLe64(d + 16, sequence);
    putLe32(d + 24, crc32c(d, 24));
    return writeArea(kBlockBytes, d, sizeof d);
}

bool Journal::replay() {
    if (found_ != Found::Pending) return found_ == Found::Clean;
    if (!writeInPlace(storage_, pending_) || !writeDone(sequence_) || !storage_.flush()) return false;
    found_ = Found::Clean;
    pending_ = Group{};
    before_.clear();
    return true;
}

bool Journal::commit(const Group& group, bool flushLast) {
    if (found_ == Found::Damaged || found_ == Found::Foreign || found_ == Found::Pending) return false;
    const std::uint64_t bytes = group.recordBytes();
    if (bytes > capacity()) return false;
    const std::uint64_t sequence = sequence_ + 1;
    const std::size_t count = group.images().size();
    // The sectors the images cover, as they are before the group (read in runs of adjacent ones).
    const std::vector<std::uint64_t> covered = coveredSectors(group.images());
    std::vector<std::uint32_t> beforeCrc(covered.size());
    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < covered.size();) {
        std::size_t n = 1;
        while (i + n < covered.size() && covered[i + n] == covered[i] + n && n < 256) ++n;
        run.resize(n * kSector);
        if (!storage_.read(covered[i] * kSector, run.data(), run.size())) return false;
        for (std::size_t k = 0; k < n; ++k) beforeCrc[i + k] = crc32c(run.data() + k * kSector, kSector);
        i += n;
    }
    std::vector<std::uint8_t> record(bytes, 0);
    std::uint8_t* h = record.data();
    std::memcpy(h, kGroupMagic, 8);
    putLe32(h + 8, kVersion);
    putLe32(h + 12, std::uint32_t(count));
    putLe64(h + 16, journalId_);
    putLe64(h + 24, sequence);
    putLe64(h + 32, bytes);
    putLe32(h + 40, group.moves());
    putLe32(h + kHeaderCrcAt, crc32c(h, kHeaderCrcAt));
    const std::uint64_t entriesEnd = kHeaderBytes + kEntryBytes * std::uint64_t(count);
    putLe32(h + entriesEnd, std::uint32_t(covered.size()));
    for (std::size_t i = 0; i < covered.size(); ++i) {
        std::uint8_t* e = h + entriesEnd + kSectorTableHead + kSectorEntryBytes * i;
        putLe64(e, covered[i]);
        putLe32(e + 8, beforeCrc[i]);
    }
    std::uint64_t at = roundUp(entriesEnd + kSectorTableHead + kSectorEntryBytes * covered.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Image& image = group.images()[i];
        std::uint8_t* e = h + kHeaderBytes + kEntryBytes * i;
        putLe64(e, image.offset);
        putLe32(e + 8, std::uint32_t(image.bytes.size()));
        putLe16(e + 12, image.phase);
        if (!image.bytes.empty()) std::memcpy(h + at, image.bytes.data(), image.bytes.size());
        at += image.bytes.size();
    }
    std::uint8_t* t = h + bytes - kBlockBytes;
    std::memcpy(t, kCommitMagic, 8);
    putLe64(t + 8, journalId_);
    putLe64(t + 16, sequence);
    putLe32(t + 24, crc32c(h, bytes - kBlockBytes));
    putLe32(t + kTrailerCrcAt, crc32c(t, kTrailerCrcAt));
    if (!writeArea(kRecordAt, record.data(), record.size()) || !storage_.flush()) return false;
    sequence_ = sequence;
    if (!writeInPlace(storage_, group, flushLast)) return false;
    // A done mark may only reach the disk after every image: without the last flush the group
    // stays committed and not done, and the next record (after the caller's flush) or the next
    // open's replay takes its place. With it, the mark is flushed too: the caller may then write
    // the group's sectors outside any group (the next group's allocations), and a group not done
    // is replayed only over sectors as it found or left them.
    return !flushLast || (writeDone(sequence) && storage_.flush());
}

bool Journal::markDone() {
    return sequence_ == 0 || writeDone(sequence_);
}

void Journal::overlay(std::uint64_t offset, void* data, std::size_t count) const {
    if (found_ != Found::Pending) return;
    auto* out = static_cast<std::uint8_t*>(data);
    for (const Image* at : pending_.inPlaceOrder()) {
        const Image& image = *at;
        const std::uint64_t from = std::max(offset, image.offset);
        const std::uint64_t to = std::min(offset + count, image.offset + image.bytes.size());
        if (from < to) std::memcpy(out + (from - offset), image.bytes.data() + (from - image.offset), to - from);
    }
}

}  // namespace tw::platform::journal
