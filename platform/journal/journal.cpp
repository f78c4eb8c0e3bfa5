#include "platform/journal/journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include "platform/records.h"

namespace tw::platform::journal {
namespace {

constexpr char kSuperMagic[8] = {'T', 'W', 'J', 'O', 'U', 'R', 'N', 'L'};
constexpr char kDoneMagic[8] = {'T', 'W', 'J', 'D', 'O', 'N', 'E', '!'};
constexpr char kGroupMagic[8] = {'T', 'W', 'J', 'G', 'R', 'O', 'U', 'P'};
constexpr char kCommitMagic[8] = {'T', 'W', 'J', 'C', 'O', 'M', 'I', 'T'};
// Version 3 records carry, for every 512-byte sector their images cover, a checksum of the
// sector as it was before the group, and the checksums of the data the group copied; they lie
// one after another from where the done block says. Versions 1 and 2 are not read (a version 2
// record's copies were flushed before it, which version 3 does not wait for).
constexpr std::uint32_t kVersion = 3;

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
// After the sector table: the number of data checks (4), reserved (4), then per check the offset
// (8), the length (8), the CRC-32C of the bytes (4) and reserved (4).
constexpr std::size_t kCheckTableHead = 8;
constexpr std::size_t kCheckEntryBytes = 24;
// Done block: magic, journal id, sequence number, where the next record lies, crc.
constexpr std::size_t kDoneCrcAt = 32;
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

// Three lanes of whole words, starting with lane 0.
__attribute__((target("sse4.2"))) void crc32cLanes(const std::uint8_t* p, std::size_t words, std::uint32_t* lane) {
    std::uint64_t a = lane[0], b = lane[1], c = lane[2];
    for (; words >= 3; p += 24, words -= 3) {
        std::uint64_t x, y, z;
        std::memcpy(&x, p, 8);
        std::memcpy(&y, p + 8, 8);
        std::memcpy(&z, p + 16, 8);
        a = __builtin_ia32_crc32di(a, x);
        b = __builtin_ia32_crc32di(b, y);
        c = __builtin_ia32_crc32di(c, z);
    }
    lane[0] = static_cast<std::uint32_t>(a), lane[1] = static_cast<std::uint32_t>(b), lane[2] = static_cast<std::uint32_t>(c);
    for (std::size_t k = 0; k < words; ++k, p += 8) lane[k] = crc32cWide(p, 8, lane[k]);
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

// The lanes hold the running CRC state (inverted, as the table and the instruction keep it).
void DataSum::words(const std::uint8_t* p, std::size_t n) {
    // Single words up to lane 0's turn, then three at a time.
    while (n > 0 && words_ % 3 != 0) {
        std::uint32_t& l = lane_[words_ % 3];
        l = crc32cTable(p, 8, l);
        p += 8, --n, ++words_;
    }
#if defined(__x86_64__) && defined(__GNUC__)
    if (haveWideCrc()) {
        crc32cLanes(p, n, lane_);
        words_ += n;
        return;
    }
#endif
    for (; n > 0; p += 8, --n, ++words_) lane_[words_ % 3] = crc32cTable(p, 8, lane_[words_ % 3]);
}

void DataSum::add(const void* data, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (carried_ > 0) {
        const std::size_t take = std::min(count, sizeof carry_ - carried_);
        std::memcpy(carry_ + carried_, p, take);
        carried_ += take, p += take, count -= take;
        if (carried_ < sizeof carry_) return;
        words(carry_, 1);
        carried_ = 0;
    }
    words(p, count / 8);
    p += count / 8 * 8;
    carried_ = count % 8;
    std::memcpy(carry_, p, carried_);
}

std::uint32_t DataSum::value() const {
    std::uint32_t lanes[3] = {lane_[0], lane_[1], lane_[2]};
    if (carried_ > 0) lanes[words_ % 3] = crc32cTable(carry_, carried_, lanes[words_ % 3]);
    std::uint8_t out[12];
    for (int k = 0; k < 3; ++k) putLe32(out + 4 * k, ~lanes[k]);
    return crc32c(out, sizeof out);
}

void Group::add(std::uint64_t offset, const void* data, std::size_t count, std::uint16_t phase) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    images_.push_back(Image{offset, std::vector<std::uint8_t>(p, p + count), phase});
}

namespace {
// The bytes before the images: header, entry table, sector table, data table.
std::uint64_t tablesBytesOf(std::size_t entries, std::uint64_t sectors, std::size_t checks) {
    return kHeaderBytes + kEntryBytes * std::uint64_t(entries) + kSectorTableHead + kSectorEntryBytes * sectors +
           kCheckTableHead + kCheckEntryBytes * std::uint64_t(checks);
}

std::uint64_t recordBytesOf(std::size_t entries, std::uint64_t sectors, std::uint64_t imageBytes, std::size_t checks) {
    return roundUp(tablesBytesOf(entries, sectors, checks)) + roundUp(imageBytes) + kBlockBytes;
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

std::uint64_t Group::recordBytesFor(std::size_t entries, std::uint64_t imageBytes, std::size_t checks) {
    // An image covers at most one sector more than its bytes fill, and one more when unaligned.
    return recordBytesOf(entries, imageBytes / kSector + 2 * std::uint64_t(entries), imageBytes, checks);
}

std::uint64_t Group::recordBytes() const {
    std::uint64_t bytes = 0;
    for (const Image& image : images_) bytes += image.bytes.size();
    return recordBytesOf(images_.size(), coveredSectors(images_).size(), bytes, checks_.size());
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
    j->lastAt_ = kRecordAt;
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

    // The done block names the last group done and where the records after it begin. Without
    // one (a new journal, or one torn while it was written), every record from the first record
    // block on is read, and replaying those already done gives the same bytes again.
    std::uint64_t done = 0, next = kRecordAt;
    bool doneKnown = false;
    const std::uint8_t* d = s + kBlockBytes;
    if (std::memcmp(d, kDoneMagic, 8) == 0 && getLe32(d + kDoneCrcAt) == crc32c(d, kDoneCrcAt) &&
        getLe64(d + 8) == j->journalId_) {
        const std::uint64_t at = getLe64(d + 24);
        if (at >= kRecordAt && at % kBlockBytes == 0 && at < j->areaBytes_) {
            done = getLe64(d + 16);
            next = at;
            doneKnown = true;
        }
    }
    // The records from there on, with numbers one apart, each right after the one before or at
    // the first record block: a record of another number is older than the records before it
    // (the area was written again since), and a torn one ends them.
    std::vector<Record> chain;
    std::uint64_t unfinishedSequence = 0;
    std::uint32_t unfinishedMoves = 0;
    bool unfinished = false;
    for (std::vector<std::uint64_t> places{next}; !places.empty();) {
        const std::uint64_t want = !chain.empty() ? chain.back().sequence + 1 : doneKnown ? done + 1 : 0;
        Record found;
        Read read = Read::None;
        for (const std::uint64_t at : places) {
            if (at + 2 * kBlockBytes > j->areaBytes_) continue;
            Record record;
            const Read r = j->readRecordAt(at, &record);
            if (r == Read::Damaged) {
                j->found_ = Found::Damaged;
                return j;
            }
            if (r == Read::None || (want != 0 && record.sequence != want)) continue;
            read = r;
            found = std::move(record);
            break;
        }
        if (read == Read::None) break;
        if (read == Read::Unfinished) {
            unfinished = true;
            unfinishedSequence = found.sequence;
            unfinishedMoves = found.moves;
            break;
        }
        places = {found.at + found.bytes};
        if (found.at != kRecordAt) places.push_back(kRecordAt);
        chain.push_back(std::move(found));
    }
    j->sequence_ = std::max(done, chain.empty() ? 0 : chain.back().sequence);
    if (unfinished) j->sequence_ = std::max(j->sequence_, unfinishedSequence);
    std::vector<Record> pending;
    for (Record& record : chain)
        if (!doneKnown || record.sequence > done) pending.push_back(std::move(record));
    // The last record's copies went to the disk with it: a record whose copies are not all there
    // was cut short with them, and none of it was written in place. (The copies of the records
    // before it were on the disk before the next record was written, and may have been moved on
    // since.)
    if (!pending.empty()) {
        bool readable = true;
        if (!j->copiesOnDisk(pending.back().group, &readable)) {
            if (!readable) {
                if (error) *error = "cannot read the data the journal's group copied";
                return nullptr;
            }
            unfinished = true;
            unfinishedSequence = pending.back().sequence;
            unfinishedMoves = pending.back().moves;
            pending.pop_back();
        }
    }
    if (unfinished && (!doneKnown || unfinishedSequence > done)) {
        j->unfinished_ = true;
        j->unfinishedSequence_ = unfinishedSequence;
        j->unfinishedMoves_ = unfinishedMoves;
    }
    if (pending.empty()) return j;
    // One group of every pending one: each later group's phases after the earlier group's.
    std::uint32_t moves = 0;
    std::uint32_t base = 0;
    for (const Record& record : pending) {
        std::uint32_t top = 0;
        for (const Image& image : record.group.images()) {
            j->pending_.add(image.offset, image.bytes.data(), image.bytes.size(),
                            static_cast<std::uint16_t>(base + image.phase));
            top = std::max<std::uint32_t>(top, image.phase);
        }
        base += top + 1;
        moves += record.moves;
        j->before_.insert(j->before_.end(), record.before.begin(), record.before.end());
    }
    std::stable_sort(j->before_.begin(), j->before_.end(),
                     [](const SectorBefore& a, const SectorBefore& b) { return a.sector < b.sector; });
    j->pending_.setMoves(moves);
    j->found_ = Found::Pending;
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
    return j;
}

// Reads the record at area offset `at`: Committed with its images when it verifies, Unfinished
// when its header does and the rest does not, None when no record of this journal begins there,
// Damaged when it verifies but names bytes outside the volume or inside the journal.
Journal::Read Journal::readRecordAt(std::uint64_t at, Record* out) {
    std::vector<std::uint8_t> head(kBlockBytes);
    if (!readArea(at, head.data(), head.size())) return Read::None;
    const std::uint8_t* h = head.data();
    if (std::memcmp(h, kGroupMagic, 8) != 0 || getLe32(h + kHeaderCrcAt) != crc32c(h, kHeaderCrcAt) ||
        getLe64(h + 16) != journalId_ || getLe32(h + 8) != kVersion)
        return Read::None;  // never written, or torn in its first block: nothing of it reached the volume
    const std::uint32_t count = getLe32(h + 12);
    const std::uint64_t sequence = getLe64(h + 24);
    const std::uint64_t bytes = getLe64(h + 32);
    const std::uint32_t moves = getLe32(h + 40);
    // From here on the header is whole: a record that fails is an unfinished group.
    out->sequence = sequence;
    out->moves = moves;
    out->at = at;
    out->bytes = bytes;
    const std::uint64_t entriesEnd = kHeaderBytes + kEntryBytes * std::uint64_t(count);
    if (bytes > areaBytes_ - at || entriesEnd + kSectorTableHead > bytes || bytes < 2 * kBlockBytes ||
        bytes % kBlockBytes != 0)
        return Read::Unfinished;
    std::vector<std::uint8_t> record(bytes);
    if (!readArea(at, record.data(), record.size())) return Read::Unfinished;
    const std::uint8_t* t = record.data() + bytes - kBlockBytes;
    if (std::memcmp(t, kCommitMagic, 8) != 0 || getLe32(t + kTrailerCrcAt) != crc32c(t, kTrailerCrcAt) ||
        getLe64(t + 8) != journalId_ || getLe64(t + 16) != sequence ||
        getLe32(t + 24) != crc32c(record.data(), bytes - kBlockBytes))
        return Read::Unfinished;
    auto damaged = [&](const char* why) {
        why_ = why;
        return Read::Damaged;
    };
    const std::uint64_t sectors = getLe32(record.data() + entriesEnd);
    const std::uint64_t checksAt = entriesEnd + kSectorTableHead + kSectorEntryBytes * sectors;
    if (checksAt + kCheckTableHead > bytes - kBlockBytes) return damaged("the journal's group has no room for its tables");
    const std::uint64_t checks = getLe32(record.data() + checksAt);
    const std::uint64_t tableEnd = checksAt + kCheckTableHead + kCheckEntryBytes * checks;
    if (tableEnd > bytes - kBlockBytes) return damaged("the journal's group has no room for its tables");
    for (std::uint64_t i = 0; i < sectors; ++i) {
        const std::uint8_t* e = record.data() + entriesEnd + kSectorTableHead + kSectorEntryBytes * i;
        out->before.push_back(SectorBefore{getLe64(e), getLe32(e + 8)});
    }
    for (std::uint64_t i = 0; i < checks; ++i) {
        const std::uint8_t* e = record.data() + checksAt + kCheckTableHead + kCheckEntryBytes * i;
        const std::uint64_t offset = getLe64(e), length = getLe64(e + 8);
        if (offset > storage_.size() || length > storage_.size() - offset)
            return damaged("the journal's group names bytes outside the volume");
        out->group.check(offset, length, getLe32(e + 16));
    }
    std::uint64_t from = roundUp(tableEnd);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = record.data() + kHeaderBytes + kEntryBytes * i;
        const std::uint64_t offset = getLe64(e);
        const std::uint32_t length = getLe32(e + 8);
        const std::uint16_t phase = getLe16(e + 12);
        if (from + length > bytes - kBlockBytes || offset > storage_.size() || length > storage_.size() - offset ||
            insideArea(offset, length))
            return damaged("the journal's group names bytes outside the volume");
        out->group.add(offset, record.data() + from, length, phase);
        from += length;
    }
    if (roundUp(from) + kBlockBytes != bytes) return Read::Unfinished;
    const std::vector<std::uint64_t> covered = coveredSectors(out->group.images());
    bool same = covered.size() == out->before.size();
    for (std::size_t i = 0; same && i < covered.size(); ++i) same = covered[i] == out->before[i].sector;
    if (!same) return damaged("the journal's group does not list the sectors it covers");
    out->group.setMoves(moves);
    return Read::Committed;
}

namespace {
// The CRC-32C of count bytes at offset as the group leaves them: read, with its images laid over
// (a directory copied by a group may take entries the same group switches).
bool checksumAsLeft(const Storage& storage, const Group& group, std::uint64_t offset, std::uint64_t count,
                    std::uint32_t* crc) {
    std::vector<std::uint8_t> buffer;
    const std::vector<const Image*> order = group.inPlaceOrder();
    DataSum sum;
    for (std::uint64_t done = 0; done < count;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count - done, 1u << 20));
        buffer.resize(n);
        const std::uint64_t at = offset + done;
        if (!storage.read(at, buffer.data(), n)) return false;
        for (const Image* image : order) {
            const std::uint64_t a = std::max(at, image->offset), b = std::min(at + n, image->offset + image->bytes.size());
            if (a < b) std::memcpy(buffer.data() + (a - at), image->bytes.data() + (a - image->offset), b - a);
        }
        sum.add(buffer.data(), n);
        done += n;
    }
    *crc = sum.value();
    return true;
}

bool overlapsImage(const Group& group, const DataCheck& c) {
    for (const Image& image : group.images())
        if (image.offset < c.offset + c.length && c.offset < image.offset + image.bytes.size()) return true;
    return false;
}
}  // namespace

// Every copy the group's data checks name reads back with its checksum (as the group leaves it).
bool Journal::copiesOnDisk(const Group& group, bool* readable) const {
    for (const DataCheck& c : group.checks()) {
        std::uint32_t crc = 0;
        if (!checksumAsLeft(storage_, group, c.offset, c.length, &crc)) {
            *readable = false;
            return false;
        }
        if (crc != c.crc) return false;
    }
    return true;
}

// Every sector the pending groups cover is as one of them found it or as one of their images
// leaves it: a crash leaves nothing else (sectors wholly old or new), another system's writes do.
bool Journal::coveredSectorsOurs(bool* readable) const {
    std::uint8_t now[kSector];
    for (std::size_t i = 0; i < before_.size();) {
        const std::uint64_t sector = before_[i].sector;
        std::size_t end = i;
        while (end < before_.size() && before_[end].sector == sector) ++end;
        if (!storage_.read(sector * kSector, now, kSector)) {
            *readable = false;
            return false;
        }
        const std::uint32_t crc = crc32c(now, kSector);
        bool ours = false;
        for (std::size_t k = i; k < end && !ours; ++k) ours = before_[k].crc == crc;
        const std::uint64_t from = sector * kSector, to = from + kSector;
        for (const Image& image : pending_.images()) {
            if (ours) break;
            const std::uint64_t a = std::max(from, image.offset), b = std::min(to, image.offset + image.bytes.size());
            // An image that covers part of the sector is judged on the part it covers.
            ours = a < b && std::memcmp(now + (a - from), image.bytes.data() + (a - image.offset), b - a) == 0;
        }
        if (!ours) return false;
        i = end;
    }
    return true;
}

std::vector<const Image*> Group::inPlaceOrder() const {
    std::vector<const Image*> order;
    for (const Image& image : images_) order.push_back(&image);
    std::stable_sort(order.begin(), order.end(), [](const Image* a, const Image* b) { return a->phase < b->phase; });
    return order;
}

bool writeInPlace(Storage& storage, const Group& group, bool flushLast, const std::function<bool()>& alongFirst) {
    const std::vector<const Image*> order = group.inPlaceOrder();
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Image& image = *order[i];
        if (!storage.write(image.offset, image.bytes.data(), image.bytes.size())) return false;
        const bool last = i + 1 == order.size();
        const bool phaseEnds = last || order[i + 1]->phase != image.phase;
        if (!phaseEnds) continue;
        if (first && alongFirst && !alongFirst()) return false;
        first = false;
        if ((!last || flushLast) && !storage.flush()) return false;
    }
    return !first || !alongFirst || alongFirst();
}

bool Journal::writeDone(std::uint64_t sequence, std::uint64_t next) {
    std::uint8_t d[kBlockBytes] = {};
    std::memcpy(d, kDoneMagic, 8);
    putLe64(d + 8, journalId_);
    putLe64(d + 16, sequence);
    putLe64(d + 24, next);
    putLe32(d + kDoneCrcAt, crc32c(d, kDoneCrcAt));
    return writeArea(kBlockBytes, d, sizeof d);
}

bool Journal::replay() {
    if (found_ != Found::Pending) return found_ == Found::Clean;
    if (!writeInPlace(storage_, pending_) || !writeDone(sequence_, kRecordAt) || !storage_.flush()) return false;
    found_ = Found::Clean;
    pending_ = Group{};
    before_.clear();
    complete_ = sequence_;
    lastAt_ = kRecordAt;
    lastBytes_ = 0;
    lastDoneDurable_ = true;
    return true;
}

bool Journal::commit(const Group& group, bool flushLast) {
    if (found_ == Found::Damaged || found_ == Found::Foreign || found_ == Found::Pending) return false;
    const std::uint64_t bytes = group.recordBytes();
    if (bytes > capacity()) return false;
    const std::uint64_t sequence = sequence_ + 1;
    const std::size_t count = group.images().size();
    // Where the record goes. While the last group's last phase may not be on the disk yet, its
    // record must stay: this one goes before it from the first record block when it fits there
    // (the records before the last one are done, and the done block on the disk, written with the
    // last group's first phase, leads past them), else right after it; and the done block, written
    // with this group's first phase (once the record's flush has made the last group's last phase
    // durable), names the last group done and this record as the first to replay. Until that
    // phase's flush the done block on the disk names the last record first. When this one fits
    // neither way, the last phase is flushed, and then the done block that names it done, before
    // the records begin again at the first record block over records the done block on the disk
    // may still lead through. Otherwise the records begin again there, the done block written
    // with them. (So the records take the first blocks of the area over and over, not all of it.)
    std::uint64_t at = kRecordAt, done = sequence_, next = kRecordAt;
    bool doneWritten = false, keepLast = false;
    // (A last group of one phase wrote its done block with that phase, not yet flushed: the done
    // block on the disk may lead through any record before it, so it is treated as having no room.)
    if (complete_ < sequence_) {
        if (lastDoneDurable_ && lastBytes_ > 0 && lastAt_ > kRecordAt && kRecordAt + bytes <= lastAt_) {
            keepLast = true;
        } else if (lastDoneDurable_ && lastBytes_ > 0 && lastAt_ + lastBytes_ + bytes <= areaBytes_) {
            at = lastAt_ + lastBytes_;
            keepLast = true;
        }
        if (!keepLast) {
            if (!storage_.flush() || !writeDone(sequence_, kRecordAt) || !storage_.flush()) return false;
            complete_ = sequence_;
            doneWritten = true;
        }
    }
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
    const std::uint64_t checksAt = entriesEnd + kSectorTableHead + kSectorEntryBytes * covered.size();
    putLe32(h + checksAt, std::uint32_t(group.checks().size()));
    for (std::size_t i = 0; i < group.checks().size(); ++i) {
        DataCheck c = group.checks()[i];
        // A copy some of whose bytes the group's own images change is checked as they leave it.
        if (overlapsImage(group, c) && !checksumAsLeft(storage_, group, c.offset, c.length, &c.crc)) return false;
        std::uint8_t* e = h + checksAt + kCheckTableHead + kCheckEntryBytes * i;
        putLe64(e, c.offset);
        putLe64(e + 8, c.length);
        putLe32(e + 16, c.crc);
    }
    std::uint64_t from = roundUp(checksAt + kCheckTableHead + kCheckEntryBytes * group.checks().size());
    for (std::size_t i = 0; i < count; ++i) {
        const Image& image = group.images()[i];
        std::uint8_t* e = h + kHeaderBytes + kEntryBytes * i;
        putLe64(e, image.offset);
        putLe32(e + 8, std::uint32_t(image.bytes.size()));
        putLe16(e + 12, image.phase);
        if (!image.bytes.empty()) std::memcpy(h + from, image.bytes.data(), image.bytes.size());
        from += image.bytes.size();
    }
    std::uint8_t* t = h + bytes - kBlockBytes;
    std::memcpy(t, kCommitMagic, 8);
    putLe64(t + 8, journalId_);
    putLe64(t + 16, sequence);
    putLe32(t + 24, crc32c(h, bytes - kBlockBytes));
    putLe32(t + kTrailerCrcAt, crc32c(t, kTrailerCrcAt));
    if (keepLast) next = at;
    // The record shares its flush with the group's copies and the last group's last phase.
    if ((!keepLast && !doneWritten && !writeDone(done, next)) || !writeArea(at, record.data(), record.size()) ||
        !storage_.flush())
        return false;
    sequence_ = sequence;
    lastAt_ = at;
    lastBytes_ = bytes;
    // The done block that names the last group done goes with the first phase: it is durable
    // before the next group's copies are written, which may take clusters this group frees (the
    // last group's sectors among them, which a replay of the last group would write over).
    if (!writeInPlace(storage_, group, flushLast, keepLast ? [&] { return writeDone(done, next); } : std::function<bool()>{}))
        return false;
    const std::vector<const Image*> order = group.inPlaceOrder();
    lastDoneDurable_ = !keepLast || flushLast || (!order.empty() && order.front()->phase != order.back()->phase);
    // A done mark may only reach the disk after every image: without the last flush the group
    // stays committed and not done, and the next record (after the caller's flush) or the next
    // open's replay takes its place. With it, the mark is flushed too: the caller may then write
    // the group's sectors outside any group (the next group's allocations), and a group not done
    // is replayed only over sectors as it found or left them.
    if (!flushLast) return true;
    if (!writeDone(sequence, kRecordAt) || !storage_.flush()) return false;
    complete_ = sequence;
    return true;
}

bool Journal::markDone() {
    if (sequence_ == 0) return true;
    if (!writeDone(sequence_, kRecordAt)) return false;
    complete_ = sequence_;
    return true;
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
