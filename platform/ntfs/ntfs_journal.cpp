// The write-ahead journal of an NTFS volume (docs/journal.md): a hidden system file in the root,
// TIDEWELL.JNL, made by the NTFS library at the first move of a pass and deleted by it at the
// pass's clean end. Its clusters are the journal's area. A group of moves puts every record and
// bitmap byte it changes into one record there before any of them is written in place, so a cut
// or a torn write anywhere in place is finished by the next open for writing.
//
// The journal is found before the library mounts the volume (a torn record may keep it from
// mounting): $MFT's runs from its first record (or the mirror's copy), then the records in order
// until the one named TIDEWELL.JNL in the root, hidden and system.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "platform/fat/journal_storage.h"
#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_device.h"
#include "platform/ntfs/ntfs_records.h"
#include "platform/ntfs/ntfs_volume.h"
#include "platform/records.h"

namespace tw::platform::ntfs {

namespace {

const char kJournalName[] = "TIDEWELL.JNL";
// The journal takes a 64th of the volume, within these bounds.
constexpr std::uint64_t kJournalMinBytes = 1u << 20;
constexpr std::uint64_t kJournalMaxBytes = 16u << 20;
// A group through the journal joins frees of the bitmap at most this many clusters apart (512
// bytes of bitmap), since every byte written in place is also one its record holds.
constexpr std::int64_t kJournalJoinGap = 4096;
constexpr std::uint32_t kHiddenSystem = 0x2 | 0x4;

std::vector<ntfschar> journalName() {
    std::vector<ntfschar> out;
    for (const char* c = kJournalName; *c != '\0'; ++c) out.push_back(static_cast<ntfschar>(cpu_to_le16(*c)));
    return out;
}

// What the library writes while it makes or deletes the journal, kept in memory (its reads see
// it) and written out when it is done, in steps each flushed: for a file made, first what no
// record names yet (the volume bitmap, $LogFile, the new clusters), then the records of $MFT,
// then the mirror's copies of its first records, then $MFT's bitmap, then the root's record and
// index blocks, which name the file; for one deleted, the root first, then $MFT's bitmap, the
// records and the mirror, and what no record names last. The mirror always follows
// $MFT, as every write of those records here does.
// A cut then leaves at worst a record or clusters in use that nothing names. The library's own
// flushes wait for that.
class SessionDevice : public fat::BlockDevice {
  public:
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // [from, to) in bytes
    SessionDevice(fat::BlockDevice& inner, Ranges mft, Ranges mirror, Ranges recordBits, Ranges root)
        : inner_(inner), mft_(std::move(mft)), mirror_(std::move(mirror)), recordBits_(std::move(recordBits)),
          root_(std::move(root)) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        if (!inner_.read(offset, out, count)) return false;
        auto it = held_.upper_bound(offset);
        if (it != held_.begin()) --it;
        for (; it != held_.end() && it->first < offset + count; ++it) {
            const std::uint64_t at = it->first, end = at + it->second.size();
            const std::uint64_t from = std::max(at, offset), to = std::min<std::uint64_t>(end, offset + count);
            if (from < to)
                std::memcpy(static_cast<std::uint8_t*>(out) + (from - offset), it->second.data() + (from - at), to - from);
        }
        return true;
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        if (count == 0) return true;
        // Joined with every held write it overlaps.
        std::uint64_t start = offset, end = offset + count;
        auto first = held_.upper_bound(offset);
        // Writes that only touch stay apart: a write joined with its neighbour would take the
        // neighbour's place in the order the library's writes go out, and be copied again at
        // every write beside it.
        if (first != held_.begin() && std::prev(first)->first + std::prev(first)->second.size() > offset) --first;
        auto last = first;
        for (; last != held_.end() && last->first < end; ++last) {
            start = std::min(start, last->first);
            end = std::max<std::uint64_t>(end, last->first + last->second.size());
        }
        std::vector<std::uint8_t> joined(end - start);
        for (auto it = first; it != last; ++it)
            std::memcpy(joined.data() + (it->first - start), it->second.data(), it->second.size());
        std::memcpy(joined.data() + (offset - start), data, count);
        held_.erase(first, last);
        held_.emplace(start, std::move(joined));
        return true;
    }
    bool flush() override { return true; }
    std::uint64_t size() const override { return inner_.size(); }
    bool writable() const override { return true; }

    // The steps, in order, of a file made or deleted.
    static constexpr int kSteps = 5;
    static constexpr int kRootStep = 4;  // of a file made: the root's record and index blocks
    // Writes the held writes of steps [from, to), each step flushed, and forgets them.
    bool release(bool made, int from = 0, int to = kSteps) {
        for (int step = from; step < to; ++step) {
            bool any = false;
            for (auto it = held_.begin(); it != held_.end();) {
                if (rankOf(it->first, it->second.size()) != rankAt(made, step)) {
                    ++it;
                    continue;
                }
                if (!inner_.write(it->first, it->second.data(), it->second.size())) return false;
                any = true;
                it = held_.erase(it);
            }
            if (any && !inner_.flush()) return false;
        }
        return true;
    }
    // The held writes of the steps from `from` on as one group, each step a phase in its order,
    // for a journal to commit.
    journal::Group group(bool made, int from) const {
        journal::Group g;
        for (int step = from; step < kSteps; ++step)
            for (const auto& [offset, bytes] : held_)
                if (rankOf(offset, bytes.size()) == rankAt(made, step))
                    g.add(offset, bytes.data(), bytes.size(), static_cast<std::uint16_t>(step - from + 1));
        return g;
    }

  private:
    static bool meets(const Ranges& ranges, std::uint64_t offset, std::uint64_t count) {
        for (const auto& [from, to] : ranges)
            if (offset < to && offset + count > from) return true;
        return false;
    }
    static int rankAt(bool made, int step) {
        static const int kMade[] = {0, 1, 2, 3, 4}, kDeleted[] = {4, 3, 1, 2, 0};
        return made ? kMade[step] : kDeleted[step];
    }
    int rankOf(std::uint64_t offset, std::uint64_t count) const {
        if (meets(root_, offset, count)) return 4;
        if (meets(recordBits_, offset, count)) return 3;
        if (meets(mirror_, offset, count)) return 2;
        return meets(mft_, offset, count) ? 1 : 0;
    }
    fat::BlockDevice& inner_;
    Ranges mft_, mirror_, recordBits_, root_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> held_;
};

// $MFT read straight from the device, as far as finding a few records by number or by name.
struct RawMft {
    std::uint8_t boot[512] = {};
    std::uint64_t clusterBytes = 0;
    std::uint64_t recordBytes = 0;
    std::int64_t totalClusters = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    std::uint64_t bytes = 0;

    bool load(const fat::BlockDevice& device) {
        if (!device.read(0, boot, sizeof boot) || std::memcmp(boot + 3, "NTFS    ", 8) != 0) return false;
        clusterBytes = std::uint64_t{getLe16(boot + 0x0B)} * boot[0x0D];
        const auto field = static_cast<std::int8_t>(boot[0x40]);
        recordBytes = field < 0 ? (field >= -31 ? std::uint64_t{1} << -field : 0)
                                : static_cast<std::uint64_t>(field) * clusterBytes;
        if (clusterBytes == 0 || boot[0x0D] == 0 || recordBytes < 512 || recordBytes > 65536) return false;
        totalClusters = static_cast<std::int64_t>(getLe64(boot + 0x28) / boot[0x0D]);
        const std::uint64_t lcns[2] = {getLe64(boot + 0x30), getLe64(boot + 0x38)};
        for (const std::uint64_t lcn : lcns) {
            if (lcn >= static_cast<std::uint64_t>(totalClusters)) continue;
            std::vector<std::uint8_t> r(recordBytes);
            if (!device.read(lcn * clusterBytes, r.data(), r.size())) continue;
            const auto rec = parseMftRecord(r.data(), r.size(), 0, totalClusters, static_cast<std::uint32_t>(clusterBytes));
            if (!rec) continue;
            for (const DirectStream& s : rec->streams)
                if (s.type == 0x80 && s.name.empty() && s.nonResident && !s.runs.empty()) {
                    runs = s.runs;
                    bytes = s.size;
                    return true;
                }
        }
        return false;
    }

    // Visits records from `first` on, in pieces, until visit returns true; the records are raw
    // (fixups not applied). False when none was taken.
    template <typename Visit>
    bool scan(const fat::BlockDevice& device, std::uint64_t first, std::uint64_t last, Visit visit) const {
        constexpr std::uint64_t kPiece = 256u << 10;
        std::vector<std::uint8_t> piece;
        std::uint64_t number = 0;  // of the run's first record
        for (const auto& [lcn, length] : runs) {
            const std::uint64_t runBytes = static_cast<std::uint64_t>(length) * clusterBytes;
            for (std::uint64_t at = 0; at < runBytes; at += kPiece) {
                const std::uint64_t n = std::min(kPiece, runBytes - at) / recordBytes;
                const std::uint64_t from = number + at / recordBytes;
                if (from + n <= first) continue;
                if (from >= last) return false;
                piece.resize(n * recordBytes);
                if (!device.read(static_cast<std::uint64_t>(lcn) * clusterBytes + at, piece.data(), piece.size()))
                    return false;
                for (std::uint64_t k = 0; k < n; ++k)
                    if (from + k >= first && from + k < last && visit(from + k, piece.data() + k * recordBytes))
                        return true;
            }
            number += runBytes / recordBytes;
        }
        return false;
    }

    std::optional<std::vector<std::uint8_t>> record(const fat::BlockDevice& device, std::uint64_t number) const {
        std::optional<std::vector<std::uint8_t>> out;
        scan(device, number, number + 1, [&](std::uint64_t, const std::uint8_t* r) {
            out.emplace(r, r + recordBytes);
            return true;
        });
        return out;
    }
};

// The value of the first resident attribute of a type in a record whose fixups are applied.
std::optional<std::pair<const std::uint8_t*, std::uint32_t>> residentValue(const std::vector<std::uint8_t>& r,
                                                                         std::uint32_t type,
                                                                         std::size_t from = 0) {
    std::size_t at = from != 0 ? from : getLe16(r.data() + 0x14);
    while (at + 24 <= r.size()) {
        const std::uint32_t t = getLe32(r.data() + at), length = getLe32(r.data() + at + 4);
        if (t == 0xFFFFFFFFu || length < 24 || at + length > r.size()) break;
        if (t == type && r[at + 8] == 0) {
            const std::uint32_t valueLength = getLe32(r.data() + at + 0x10);
            const std::uint16_t valueOffset = getLe16(r.data() + at + 0x14);
            if (valueOffset + std::uint64_t{valueLength} <= length)
                return std::make_pair(r.data() + at + valueOffset, valueLength);
        }
        at += length;
    }
    return std::nullopt;
}

// Whether a record (fixups applied) names itself TIDEWELL.JNL in the root.
bool namedJournal(const std::vector<std::uint8_t>& r) {
    std::size_t at = getLe16(r.data() + 0x14);
    while (at + 24 <= r.size()) {
        const std::uint32_t t = getLe32(r.data() + at), length = getLe32(r.data() + at + 4);
        if (t == 0xFFFFFFFFu || length < 24 || at + length > r.size()) break;
        if (t == 0x30 && r[at + 8] == 0) {
            const std::uint32_t valueLength = getLe32(r.data() + at + 0x10);
            const std::uint16_t valueOffset = getLe16(r.data() + at + 0x14);
            const std::uint8_t* v = r.data() + at + valueOffset;
            if (valueOffset + std::uint64_t{valueLength} <= length && valueLength >= 0x42 &&
                (getLe64(v) & 0x0000FFFFFFFFFFFFull) == FILE_root &&
                0x42 + 2u * v[0x40] <= valueLength && v[0x40] == sizeof kJournalName - 1) {
                bool same = true;
                for (std::size_t i = 0; i + 1 < sizeof kJournalName && same; ++i) {
                    const std::uint16_t c = getLe16(v + 0x42 + 2 * i);
                    same = c < 128 && std::toupper(c) == kJournalName[i];
                }
                if (same) return true;
            }
        }
        at += length;
    }
    return false;
}

// Applies a raw record's fixups to a copy; nullopt when they do not verify.
std::optional<std::vector<std::uint8_t>> fixedUp(const std::uint8_t* raw, std::size_t bytes) {
    if (std::memcmp(raw, "FILE", 4) != 0) return std::nullopt;
    std::vector<std::uint8_t> r(raw, raw + bytes);
    const std::size_t usaOffset = getLe16(r.data() + 4), usaCount = getLe16(r.data() + 6);
    if (usaCount != bytes / 512 + 1 || usaOffset < 0x28 || usaOffset + 2 * usaCount > 510) return std::nullopt;
    const std::uint16_t usn = getLe16(r.data() + usaOffset);
    for (std::size_t i = 1; i < usaCount; ++i) {
        if (getLe16(r.data() + i * 512 - 2) != usn) return std::nullopt;
        r[i * 512 - 2] = r[usaOffset + 2 * i];
        r[i * 512 - 1] = r[usaOffset + 2 * i + 1];
    }
    if (getLe16(r.data() + 0x14) >= bytes) return std::nullopt;
    return r;
}

}  // namespace

// The journal's area: the runs of TIDEWELL.JNL's data, up to its size, when there is one.
bool NtfsVolume::locateJournal(std::vector<journal::Range>* area, std::uint64_t* number) const {
    RawMft mft;
    if (!mft.load(*device_)) return false;
    bool found = false;
    mft.scan(*device_, FILE_first_user, mft.bytes / mft.recordBytes, [&](std::uint64_t n, const std::uint8_t* raw) {
        // In use, a base record.
        if (std::memcmp(raw, "FILE", 4) != 0 || (getLe16(raw + 0x16) & 1) == 0 || getLe64(raw + 0x20) != 0) return false;
        auto r = fixedUp(raw, mft.recordBytes);
        if (!r || !namedJournal(*r)) return false;
        std::vector<std::uint8_t> copy(raw, raw + mft.recordBytes);
        const auto rec = parseMftRecord(copy.data(), copy.size(), 0, mft.totalClusters,
                                        static_cast<std::uint32_t>(mft.clusterBytes));
        if (!rec || (rec->fileAttributes & kHiddenSystem) != kHiddenSystem) return false;
        area->clear();
        for (const DirectStream& s : rec->streams) {
            if (s.type != 0x80 || !s.name.empty() || !s.nonResident) continue;
            std::uint64_t left = s.size;
            for (const auto& [lcn, length] : s.runs) {
                const std::uint64_t bytes = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(length) * mft.clusterBytes);
                if (bytes == 0) break;
                if (lcn < 0) {  // a hole holds nothing of a journal: the file is not one
                    area->clear();
                    return false;
                }
                area->push_back({static_cast<std::uint64_t>(lcn) * mft.clusterBytes, bytes});
                left -= bytes;
            }
        }
        *number = n;
        found = true;
        return true;
    });
    return found;
}

// Serial number, geometry, $MFT and mirror positions, and a checksum of $LogFile's restart pages
// as the library's last mount left them: another system that writes to the volume rewrites them,
// and the journal is then never applied over its changes.
std::vector<std::uint8_t> NtfsVolume::journalIdentity() const {
    std::vector<std::uint8_t> id{'N', 'T', 'F', 'S'};
    RawMft mft;
    if (!device_->read(0, mft.boot, sizeof mft.boot)) return id;
    id.insert(id.end(), mft.boot + 0x0B, mft.boot + 0x0E);
    id.insert(id.end(), mft.boot + 0x28, mft.boot + 0x40);
    id.insert(id.end(), mft.boot + 0x48, mft.boot + 0x50);
    std::uint32_t crc = 0;
    if (mft.load(*device_)) {
        if (auto raw = mft.record(*device_, FILE_LogFile)) {
            const auto rec = parseMftRecord(raw->data(), raw->size(), 0, mft.totalClusters,
                                            static_cast<std::uint32_t>(mft.clusterBytes));
            for (const DirectStream& s : rec ? rec->streams : std::vector<DirectStream>{})
                if (s.type == 0x80 && s.name.empty() && s.nonResident && !s.runs.empty() && s.runs[0].first >= 0) {
                    std::vector<std::uint8_t> pages(std::min<std::uint64_t>(
                        8192, static_cast<std::uint64_t>(s.runs[0].second) * mft.clusterBytes));
                    if (device_->read(static_cast<std::uint64_t>(s.runs[0].first) * mft.clusterBytes, pages.data(),
                                      pages.size()))
                        crc = journal::crc32c(pages.data(), pages.size());
                }
        }
    }
    for (int i = 0; i < 4; ++i) id.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return id;
}

// Unmounts the volume, mounts it for writing for `change`, and mounts it read-only again. A
// mount for writing empties $LogFile (as every mount of the library does), which leaves the
// volume as clean as before for Windows and the disk checkers. What the library wrote is held
// until it has unmounted; `finish` then writes it out (given the session), unless the change was
// refused: then none of it reaches the disk.
template <typename Change, typename Finish>
bool NtfsVolume::withWritableLibrary(Change change, Finish finish) {
    // Where $MFT, the root's record and the root's index blocks lie, to order the library's writes.
    SessionDevice::Ranges mftBytes, mirrorBytes, recordBitsBytes, rootBytes;
    RawMft mft;
    if (mft.load(*device_)) {
        const std::uint64_t mirror = getLe64(mft.boot + 0x38) * mft.clusterBytes;
        mirrorBytes.emplace_back(mirror, mirror + std::max(4 * mft.recordBytes, mft.clusterBytes));
        for (const auto& [lcn, length] : mft.runs)
            mftBytes.emplace_back(lcn * mft.clusterBytes, (lcn + length) * mft.clusterBytes);
        std::uint64_t vcnBytes = 0, rootAt = FILE_root * mft.recordBytes;
        for (const auto& [lcn, length] : mft.runs) {
            const std::uint64_t runBytes = length * mft.clusterBytes;
            if (rootAt >= vcnBytes && rootAt < vcnBytes + runBytes) {
                const std::uint64_t at = lcn * mft.clusterBytes + (rootAt - vcnBytes);
                rootBytes.emplace_back(at, at + mft.recordBytes);
            }
            vcnBytes += runBytes;
        }
    }
    // $MFT's own bitmap marks a record in use only once it is written, and no longer before it
    // is written free: the next open reads every record marked in use to find leaked clusters.
    if (vol_ != nullptr && vol_->mftbmp_na != nullptr && ntfs_attr_map_whole_runlist(vol_->mftbmp_na) == 0 &&
        vol_->mftbmp_na->rl != nullptr && NAttrNonResident(vol_->mftbmp_na))
        for (const runlist_element* r = vol_->mftbmp_na->rl; r->length != 0; ++r)
            if (r->lcn >= 0)
                recordBitsBytes.emplace_back(static_cast<std::uint64_t>(r->lcn) * vol_->cluster_size,
                                             static_cast<std::uint64_t>(r->lcn + r->length) * vol_->cluster_size);
    if (ntfs_inode* root = vol_ != nullptr ? ntfs_inode_open(vol_, FILE_root) : nullptr) {
        if (ntfs_attr* na = ntfs_attr_open(root, AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4)) {
            if (ntfs_attr_map_whole_runlist(na) == 0 && na->rl != nullptr)
                for (const runlist_element* r = na->rl; r->length != 0; ++r)
                    if (r->lcn >= 0)
                        rootBytes.emplace_back(static_cast<std::uint64_t>(r->lcn) * vol_->cluster_size,
                                               static_cast<std::uint64_t>(r->lcn + r->length) * vol_->cluster_size);
            ntfs_attr_close(na);
        }
        ntfs_inode_close(root);
        ntfs_inode_invalidate(vol_, FILE_root);
    }
    unmount();
    bool ok = false;
    SessionDevice session(*device_, std::move(mftBytes), std::move(mirrorBytes), std::move(recordBitsBytes),
                          std::move(rootBytes));
    {
        LibraryDevice writable(&session, false, "volume");
        if (writable.handle() != nullptr) {
            if (ntfs_volume* rw = ntfs_device_mount(writable.handle(), NTFS_MNT_NONE)) {
                writable.release();
                ok = change(rw);
                ok = ntfs_umount(rw, static_cast<::BOOL>(0)) == 0 && ok;
            }
        }
        ok = ok && !writable.failed;
    }
    ok = ok && finish(session);
    std::string why;
    if (!mount(false, &why)) {
        failed_ = true;
        readOnly_ = true;
        return false;
    }
    return ok;
}

// Opens the journal a crash left, before the library mounts the volume: a committed group is
// written in place (or, read-only, laid over the reads), and the journal is removed once the
// volume is mounted (finishRecovery). One that is damaged or another volume's is never applied.
bool NtfsVolume::recoverJournal(std::string* error) {
    storage_ = std::make_unique<fat::JournalStorage>(*device_);
    std::vector<journal::Range> area;
    if (!locateJournal(&area, &journalRecord_)) return true;
    std::string why;
    auto j = journal::Journal::open(*storage_, area, journalIdentity(), &why);
    if (!j) {
        if (error) *error = "cannot read the journal TIDEWELL.JNL: " + why;
        return false;
    }
    // The dirty flag is set only once the journal is made: without it, a journal that does not
    // verify is one whose making was cut short, with nothing of a pass written yet.
    bool markedDirty = true;
    RawMft mft;
    if (mft.load(*device_))
        if (auto raw = mft.record(*device_, FILE_Volume))
            if (auto r = fixedUp(raw->data(), raw->size()))
                if (auto info = residentValue(*r, 0x70); info && info->second >= 12)
                    markedDirty = (getLe16(info->first + 0x0A) & 0x0001) != 0;
    // A committed group exists only once the pass has marked the volume dirty: found changed by
    // another system on a volume no longer marked so, the other system (or its disk checker)
    // cleared the mark after the crash. Nothing of the journal is applied; it is removed once the
    // volume has been read and found sound (open()), and the user is told.
    if (j->found() == journal::Found::Damaged && j->changedAfterCrash() && !markedDirty) {
        outlived_ = true;
        if (readOnly_) {
            journalLeft_ = true;
            notice_ = "the journal of a pass cut short is not applied: another system changed the volume after the "
                      "crash and cleared its dirty mark; open it for writing to remove the journal";
        }
        return true;
    }
    const bool madeHalf = j->found() == journal::Found::Damaged && !markedDirty;
    if (!madeHalf && (j->found() == journal::Found::Damaged || j->found() == journal::Found::Foreign)) {
        markDamaged("the journal TIDEWELL.JNL is not applied (" + j->why() +
                    "): let Windows check the volume (chkdsk), or check it with ntfsfix");
        readOnly_ = true;
        return true;
    }
    if (j->found() == journal::Found::Pending) {
        recoveredMoves_ = j->pending().moves();
        if (readOnly_) {
            // Read as recovery will leave it; nothing is written.
            held_->layOverReads();
            bool ok = true;
            for (const journal::Image* image : j->pending().inPlaceOrder())
                ok = device_->write(image->offset, image->bytes.data(), image->bytes.size()) && ok;
            held_->stopHolding();
            if (!ok) {
                if (error) *error = "cannot read the volume as its journal leaves it";
                return false;
            }
            journalLeft_ = true;
            notice_ = recoveredMoves_ > 0
                          ? "a journal holds " + std::to_string(recoveredMoves_) +
                                " moves not yet written in place; open it for writing to recover them"
                          : "the journal of a pass cut short holds writes of its own making or removal not yet in "
                            "place; open it for writing to finish them";
            return true;
        }
        if (!j->replay()) {
            if (error) *error = "the journal's group could not be written in place (a write failed)";
            return false;
        }
        replayed_ = recoveredMoves_ > 0;
        // The group may have been the journal's own deletion: then nothing is left to remove.
        std::vector<journal::Range> still;
        std::uint64_t number = 0;
        if (!locateJournal(&still, &number)) {
            journalRecord_ = 0;
            journalRemoved_ = true;
            return true;
        }
    } else if (j->unfinished()) {
        recoveredMoves_ = j->unfinishedMoves();
        dropped_ = recoveredMoves_ > 0;
    }
    if (readOnly_) {
        journalLeft_ = true;
        notice_ = "the journal of a pass cut short is on the volume, with nothing left to write in place; open "
                  "it for writing to remove it";
        return true;
    }
    journalToRemove_ = true;
    if (j->found() == journal::Found::Clean) journal_ = std::move(j);  // the removal goes through it
    return true;
}

// The volume mounted after a recovery, before it is read: marked clean (the pass that left the
// journal set the flag on a clean volume), then the journal removed, as the clean end of that pass
// would have done; the volume is then read and checked as on any open (the leak reclaim
// included). Mirror copies an earlier cut left behind go out first: the recovery writes anyway.
bool NtfsVolume::finishRecovery(std::string* error) {
    if (!journalToRemove_) return true;
    journalToRemove_ = false;
    auto fail = [&] {
        if (error) *error = "the journal TIDEWELL.JNL could not be removed (a write failed)";
        return false;
    };
    if (mirrorHeld_) {
        mirrorHeld_ = false;
        if (!held_->release(1) || !flush()) return fail();
    }
    const std::uint16_t flags = le16_to_cpu(vol_->flags);
    const std::uint16_t dirty = le16_to_cpu(VOLUME_IS_DIRTY);
    if (((flags & dirty) != 0 && (!writeFlags(static_cast<std::uint16_t>(flags & ~dirty)) || !flush())) ||
        !removeJournal(false))
        return fail();
    journalRemoved_ = true;
    return true;
}

bool NtfsVolume::createJournal() {
    if (journal_ || journalUnusable_) return true;
    const std::uint64_t volumeBytes = static_cast<std::uint64_t>(totalClusters_) * clusterBytes_;
    std::uint64_t bytes = std::clamp<std::uint64_t>(volumeBytes / 64, kJournalMinBytes, kJournalMaxBytes);
    bytes = std::max(bytes, journal::Journal::minimumAreaBytes());
    const std::uint64_t unit = std::max<std::uint64_t>(clusterBytes_, journal::kBlockBytes);
    bytes = (bytes + unit - 1) / unit * unit;
    // A volume with little room keeps it for the files: its groups are safe by their order alone.
    if (static_cast<std::uint64_t>(freeClusters_) * clusterBytes_ < 4 * bytes) {
        journalUnusable_ = true;
        return true;
    }
    // Its place: the end of the last free run that holds it, away from where passes gather files
    // and from the target of the move that makes it, on a 4 KiB boundary of the device (clusters
    // of less than 4 KiB), so that no block of it straddles one. A run outside the MFT zone comes
    // first; failing that one inside the zone, which Full keeps free of files: a journal the
    // library spread over the small runs among the files would leave holes in a packed layout.
    const auto clusters = static_cast<std::int64_t>(bytes / clusterBytes_);
    const std::int64_t perBlock = std::max<std::int64_t>(1, journal::kBlockBytes / clusterBytes_);
    auto lastRunThatHolds = [&](bool inZone) -> std::int64_t {
        for (std::int64_t end = totalClusters_, lcn = totalClusters_ - 1; lcn >= 0; --lcn) {
            const bool zone = lcn >= mftZoneStart_ && lcn < mftZoneEnd_;
            if (clusterInUse(lcn) || (lcn >= avoidLcn_ && lcn < avoidLcn_ + avoidCount_) || zone != inZone) {
                end = lcn;
            } else if (end - lcn >= clusters) {
                // [lcn, end) is free.
                const std::int64_t aligned = (end - clusters) / perBlock * perBlock;
                if (aligned >= lcn) return aligned;
            }
        }
        return -1;
    };
    std::int64_t place = lastRunThatHolds(false);
    if (place < 0) place = lastRunThatHolds(true);
    const std::vector<ntfschar> name = journalName();
    bool ready = false;  // the journal made in the file and durable
    auto finish = [&](SessionDevice& session) {
        // Everything but the root's writes: the file is then whole on the disk, every cluster of
        // it written, though no directory names it yet.
        if (!session.release(true, 0, SessionDevice::kRootStep)) return false;
        std::vector<journal::Range> area;
        std::uint64_t total = 0;
        if (locateJournal(&area, &journalRecord_))
            for (const journal::Range& r : area) total += r.length;
        std::string why;
        if (total >= bytes) journal_ = journal::Journal::create(*storage_, area, journalIdentity(), &why);
        journalClusters_ = static_cast<std::int64_t>(total / clusterBytes_);
        ready = journal_ && flush();
        // The root's record and index blocks, which name the file, go through the journal: a
        // write of them torn is written again by the next open.
        if (ready) {
            const journal::Group g = session.group(true, SessionDevice::kRootStep);
            if (g.empty()) return true;
            if (g.recordBytes() <= journal_->capacity()) return journal_->commit(g, true);
        }
        return session.release(true, SessionDevice::kRootStep);
    };
    const bool made = withWritableLibrary([&](ntfs_volume* rw) {
        // The library's allocator takes no data from the MFT zone: a place inside it ends the zone
        // there, for this mount only (the MFT itself still grows in front of it).
        if (place >= rw->mft_zone_start && place < rw->mft_zone_end) rw->mft_zone_end = place;
        if (place >= rw->mft_zone_end) rw->data1_zone_pos = place;
        ntfs_inode* root = ntfs_inode_open(rw, FILE_root);
        if (root == nullptr) return false;
        ntfs_inode* ni = ntfs_create(root, const_cpu_to_le32(0), const_cast<ntfschar*>(name.data()),
                                     static_cast<u8>(name.size()), S_IFREG);
        if (ni == nullptr) {
            ntfs_inode_close(root);
            return false;
        }
        ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM);
        NInoFileNameSetDirty(ni);
        ntfs_inode_mark_dirty(ni);
        bool ok = false;
        // Zeros written over the whole size: every cluster is a real one, none a hole.
        if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
            const std::vector<std::uint8_t> zeros(1u << 20);
            ok = true;
            for (std::uint64_t done = 0; ok && done < bytes;) {
                const s64 n = ntfs_attr_pwrite(na, static_cast<s64>(done),
                                               static_cast<s64>(std::min<std::uint64_t>(zeros.size(), bytes - done)),
                                               zeros.data());
                ok = n > 0;
                done += ok ? static_cast<std::uint64_t>(n) : 0;
            }
            ntfs_attr_close(na);
        }
        ok = ntfs_inode_close_in_dir(ni, root) == 0 && ok;
        ntfs_inode_close(root);
        return ok;
    }, finish);
    if (failed_) {
        journal_.reset();  // the volume takes no more writes
        return false;
    }
    if (!made || !ready) {
        journal_.reset();
        journalUnusable_ = true;
        std::vector<journal::Range> area;
        journalRecord_ = 0;
        if (locateJournal(&area, &journalRecord_)) removeJournal(true);
        return !failed_;
    }
    // The library took clusters and may have grown the root's index.
    return readBitmapFromDisk(nullptr) && rereadStreams(FILE_root);
}

bool NtfsVolume::removeJournal(bool loaded) {
    const std::vector<ntfschar> name = journalName();
    const std::uint64_t number = journalRecord_;
    const std::unique_ptr<journal::Journal> through = std::move(journal_);
    // The deletion goes through the journal itself when it is sound and has room: a cut anywhere
    // in it is finished by the next open, which finds the journal by its record until that is
    // written free (and a record torn then is written anew by the leak reclaim).
    auto finish = [&](SessionDevice& session) {
        if (through && through->found() == journal::Found::Clean) {
            const journal::Group g = session.group(false, 0);
            if (g.empty()) return true;
            if (g.recordBytes() <= through->capacity()) return through->commit(g, true);
        }
        return session.release(false);
    };
    bool ok = number >= FILE_first_user && withWritableLibrary([&](ntfs_volume* rw) {
        ntfs_inode* root = ntfs_inode_open(rw, FILE_root);
        ntfs_inode* ni = root != nullptr ? ntfs_inode_open(rw, number) : nullptr;
        if (ni == nullptr) {
            if (root != nullptr) ntfs_inode_close(root);
            return false;
        }
        const u64 named = ntfs_inode_lookup_by_name(root, name.data(), static_cast<int>(name.size()));
        if (named != static_cast<u64>(-1) && MREF(named) == number) {
            // The library closes both.
            static const char path[] = "/TIDEWELL.JNL";
            return ntfs_delete(rw, path, ni, root, const_cast<ntfschar*>(name.data()), static_cast<u8>(name.size())) == 0;
        }
        // A journal whose making or deleting was cut short before the root named it (or after
        // it no longer did): its clusters and its record are given back.
        ntfs_inode_close(root);
        bool ok = true;
        if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)) {
            if (NAttrNonResident(na))
                ok = ntfs_attr_map_whole_runlist(na) == 0 && na->rl != nullptr && ntfs_cluster_free_from_rl(rw, na->rl) == 0;
            ntfs_attr_close(na);
        }
        if (!ok) {
            ntfs_inode_close(ni);
            return false;
        }
        return ntfs_mft_record_free(rw, ni) == 0;
    }, finish);
    journalRecord_ = 0;
    if (failed_ || vol_ == nullptr) return false;
    if (loaded) ok = readBitmapFromDisk(nullptr) && rereadStreams(FILE_root) && ok;
    return ok;
}

// Whether the group's record may not have room for one more move.
bool NtfsVolume::groupNearlyFull() const {
    if (!journal_ || groupMoves_ == 0) return false;
    std::uint64_t bitmapBytes = 0;
    for (const auto& [lcn, length] : groupFrees_)
        bitmapBytes += static_cast<std::uint64_t>(length) / 8 + 2 + kJournalJoinGap / 8;
    const std::size_t entries = held_->count() + groupFrees_.size() + 8;
    const std::uint64_t bytes = held_->bytes() + bitmapBytes + 8 * std::uint64_t{recordBytes_} + clusterBytes_;
    return journal::Group::recordBytesFor(entries, bytes) > journal_->capacity();
}

// The group's records and the bitmap bytes of its frees (phase 1) and the mirror's copies of any
// of the first records (phase 2) go to the journal's record, then in place. The copies
// were flushed before.
bool NtfsVolume::commitThroughJournal() {
    const auto records = held_->take(1);
    const auto mirror = held_->take(2);
    held_->hold(3);
    const bool freed = freeOldClusters(std::move(groupFrees_), kJournalJoinGap);
    held_->stopHolding();
    const auto frees = held_->take(3);
    if (!freed) {
        held_->drop();
        return false;
    }
    // Through the journal, replay writes every image again, so in place they need no order among
    // themselves but the mirror's after $MFT's (kept for a check made without the journal). A
    // group larger than the journal (a move of many pieces) keeps its order alone: records, then
    // the mirror, then the frees, each flushed before the next, so no cluster is free on the disk
    // while a record there still maps it.
    auto group = [&](std::uint16_t freesPhase) {
        journal::Group g;
        for (const auto& [offset, bytes] : records) g.add(offset, bytes.data(), bytes.size(), 1);
        for (const auto& [offset, bytes] : mirror) g.add(offset, bytes.data(), bytes.size(), 2);
        for (const auto& [offset, bytes] : frees) g.add(offset, bytes.data(), bytes.size(), freesPhase);
        g.setMoves(static_cast<std::uint32_t>(groupMoves_));
        return g;
    };
    journal::Group g = group(1);
    if (g.empty()) return true;
    if (g.recordBytes() > journal_->capacity()) return journal::writeInPlace(*storage_, group(3), true);
    return journal_->commit(g, true);
}

std::string NtfsVolume::journalNote(const std::string& drive) const {
    std::string note;
    if (outlived_)
        note = "the journal on " + drive + " was not applied: another system changed the volume after the crash and "
               "cleared its dirty mark" + (outlivedRemoved_ ? "; the journal was removed" : "");
    else if (replayed_)
        note = "recovered a group of " + std::to_string(recoveredMoves_) + " moves on " + drive + " from the journal";
    else if (dropped_)
        note = "an unfinished group of " + std::to_string(recoveredMoves_) + " moves on " + drive +
               " was dropped; none of it had been written in place";
    else if (journalRemoved_)
        note = volume::journalRemovedNote(drive);
    if (!recovered_.empty()) note += (note.empty() ? "" : "; ") + ("on " + drive + " " + recovered_);
    return note;
}

}  // namespace tw::platform::ntfs
