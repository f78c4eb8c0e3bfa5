// Opening an NTFS volume: the library mounted over our device, the geometry and flags, the checks
// that decide whether it may be written, and the walk of the tree from the root.
#include "platform/ntfs/ntfs_volume.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_device.h"
#include "platform/ntfs/ntfs_records.h"
#include "platform/ntfs/ntfs_volume_internal.h"
#include "platform/records.h"

namespace tw::platform::ntfs {

using emulated::NodeId;
using namespace internal;

namespace {

// The library's messages would reach the user's terminal for every damaged record met.
void quietLibrary() {
    static const bool done = [] {
        ntfs_log_set_levels(0);
        ntfs_log_clear_levels(~0u);
        return true;
    }();
    (void)done;
}

// The update sequence number a record was last written with, when its fixups verify (the last
// two bytes of every 512-byte stride hold it) and it is the record `number`; nullopt otherwise.
std::optional<std::uint16_t> writtenSequence(const std::vector<std::uint8_t>& r, std::uint32_t number) {
    if (r.size() < 512 || std::memcmp(r.data(), "FILE", 4) != 0) return std::nullopt;
    const std::size_t usaOffset = getLe16(r.data() + 4), usaCount = getLe16(r.data() + 6);
    if (usaCount != r.size() / 512 + 1 || usaOffset < 0x28 || usaOffset + 2 * usaCount > 510) return std::nullopt;
    if (getLe16(r.data() + 4) >= 0x30 && getLe32(r.data() + 0x2C) != number) return std::nullopt;
    const std::uint16_t usn = getLe16(r.data() + usaOffset);
    for (std::size_t i = 1; i < usaCount; ++i)
        if (getLe16(r.data() + i * 512 - 2) != usn) return std::nullopt;
    return usn;
}

// The number the library gives the next write of a record last written with usn.
std::uint16_t nextSequence(std::uint16_t usn) {
    const auto next = static_cast<std::uint16_t>(usn + 1);
    return next == 0 || next == 0xFFFF ? 1 : next;
}

// A record `number` whose write was torn between its sectors: its header and the tail of every
// 512-byte stride carry the update sequence number of one of two writes in a row, and both occur.
// The two (older, newer); nullopt for anything else.
std::optional<std::pair<std::uint16_t, std::uint16_t>> tornSequences(const std::vector<std::uint8_t>& r,
                                                                     std::uint32_t number) {
    if (r.size() < 1024 || std::memcmp(r.data(), "FILE", 4) != 0) return std::nullopt;
    const std::size_t usaOffset = getLe16(r.data() + 4), usaCount = getLe16(r.data() + 6);
    if (usaCount != r.size() / 512 + 1 || usaOffset < 0x28 || usaOffset + 2 * usaCount > 510) return std::nullopt;
    if (usaOffset >= 0x30 && getLe32(r.data() + 0x2C) != number) return std::nullopt;
    const std::uint16_t header = getLe16(r.data() + usaOffset);
    std::optional<std::uint16_t> other;
    for (std::size_t i = 1; i < usaCount; ++i) {
        const std::uint16_t tail = getLe16(r.data() + i * 512 - 2);
        if (tail == header) continue;
        if (other && *other != tail) return std::nullopt;
        other = tail;
    }
    if (!other) return std::nullopt;
    if (nextSequence(header) == *other) return std::make_pair(header, *other);
    if (nextSequence(*other) == header) return std::make_pair(*other, header);
    return std::nullopt;
}

}  // namespace

NtfsVolume::NtfsVolume(std::unique_ptr<fat::BlockDevice> device) {
    auto holding = std::make_unique<HoldingDevice>(std::move(device));
    held_ = holding.get();
    device_ = std::move(holding);
    static std::atomic<std::uint64_t> opened{0};
    identity_ = ++opened;
}

NtfsVolume::~NtfsVolume() {
    close();
    unmount();
}


std::unique_ptr<NtfsVolume> NtfsVolume::open(std::unique_ptr<fat::BlockDevice> device, bool readOnly,
                                             std::string* error, bool directRecords) {
    quietLibrary();
    if (!device) {
        if (error) *error = "no device";
        return nullptr;
    }
    std::unique_ptr<NtfsVolume> v(new NtfsVolume(std::move(device)));
    v->readOnly_ = readOnly || !v->device_->writable();
    if (!v->recoverJournal(error)) return nullptr;
    if (!v->bringMirrorUpToDate()) {
        if (error) *error = "cannot write to the volume to bring $MFTMirr up to date";
        return nullptr;
    }
    if (!v->mount(false, error) || !v->finishRecovery(error)) return nullptr;
    v->direct_ = directRecords;
    const bool loaded = v->load(error);
    // Moves change records: from here on every one is read through the library.
    v->direct_ = false;
    v->window_.reset();
    v->windowCount_ = 0;
    v->record_.clear();
    v->record_.shrink_to_fit();
    v->parsed_ = DirectRecord{};
    // A read the device failed is no damage of the volume: it is not opened at all.
    if (v->library_ && v->library_->failed) {
        if (error) *error = v->readFailureText();
        return nullptr;
    }
    if (!loaded) return nullptr;
    // The mirror's copies are written only to a volume that may be written: not to a damaged
    // one, nor to one found hibernated or with a journal to replay.
    if (v->mirrorHeld_) {
        v->mirrorHeld_ = false;
        if (v->readOnly_ || !v->damage_.empty()) {
            v->held_->drop();
            v->recovered_.clear();
        } else if (!v->held_->release(1) || !v->device_->flush()) {
            if (error) *error = "cannot write to the volume to bring $MFTMirr up to date";
            return nullptr;
        }
    }
    // A journal another system's changes outlived goes once the volume is read and found sound.
    if (v->outlived_ && !v->readOnly_ && v->damage_.empty() && !v->dirtyAtOpen_) {
        if (!v->removeJournal(true)) {
            if (error) *error = "the journal TIDEWELL.JNL could not be removed (a write failed)";
            return nullptr;
        }
        v->outlivedRemoved_ = true;
    }
    return v;
}

// A record of the first four is written to $MFT, flushed, and only then to $MFTMirr, so a cut
// between the two leaves $MFT's copy the newer: one write ahead of the mirror's. Such a mirror is
// brought up to date from $MFT before the library sees it (it refuses copies that differ). A cut
// that tore one of the two writes between its sectors leaves the other copy whole: the mirror
// torn by the write that followed $MFT's is brought up to date from $MFT, and $MFT's copy torn
// by its write (the mirror not yet written) is put back from the mirror, as it was before that
// write. Any other difference is left alone, for the library to refuse and the disk checker to
// judge.
bool NtfsVolume::bringMirrorUpToDate() {
    std::uint8_t boot[512];
    if (!device_->read(0, boot, sizeof boot)) return true;
    const std::uint64_t clusterBytes = std::uint64_t{getLe16(boot + 0x0B)} * boot[0x0D];
    const auto field = static_cast<std::int8_t>(boot[0x40]);
    const std::uint64_t recordBytes = field < 0 ? (field >= -31 ? std::uint64_t{1} << -field : 0)
                                                : static_cast<std::uint64_t>(field) * clusterBytes;
    if (clusterBytes == 0 || recordBytes < 512 || recordBytes > 65536) return true;
    const std::uint64_t mft = getLe64(boot + 0x30) * clusterBytes, mirror = getLe64(boot + 0x38) * clusterBytes;
    if (mft / clusterBytes != getLe64(boot + 0x30) || mirror / clusterBytes != getLe64(boot + 0x38)) return true;
    struct Repair {
        std::uint64_t at = 0;  // where the sound copy goes
        std::vector<std::uint8_t> bytes;
        std::uint32_t record = 0;
        bool mftTorn = false;  // $MFT's copy put back from the mirror
    };
    std::vector<Repair> repairs;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> a(recordBytes), b(recordBytes);
        if (!device_->read(mft + i * recordBytes, a.data(), a.size()) ||
            !device_->read(mirror + i * recordBytes, b.data(), b.size()))
            return true;
        if (a == b) continue;
        const auto ours = writtenSequence(a, i), copy = writtenSequence(b, i);
        if (ours && copy && *ours == nextSequence(*copy)) {
            repairs.push_back({mirror + i * recordBytes, std::move(a), i, false});
        } else if (const auto torn = ours ? tornSequences(b, i) : std::nullopt; torn && torn->second == *ours) {
            repairs.push_back({mirror + i * recordBytes, std::move(a), i, false});
        } else if (const auto tornOurs = copy ? tornSequences(a, i) : std::nullopt;
                   tornOurs && tornOurs->first == *copy) {
            repairs.push_back({mft + i * recordBytes, std::move(b), i, true});
        } else {
            return true;
        }
    }
    if (repairs.empty()) return true;
    // The copies are held: the volume reads as the repair leaves it. Read-only they are laid over
    // the reads and never written; otherwise they are once the volume is read and found sound
    // (open()).
    if (readOnly_) {
        held_->layOverReads();
    } else {
        held_->hold(1);
    }
    bool ok = true;
    for (std::size_t k = 0; k < repairs.size() && ok; ++k)
        ok = device_->write(repairs[k].at, repairs[k].bytes.data(), repairs[k].bytes.size());
    held_->stopHolding();
    const Repair& first = repairs.front();
    const std::string record = std::to_string(first.record);
    if (readOnly_) {
        mirrorLaidOver_ = ok;
        notice_ = first.mftTorn ? "record " + record + " of $MFT is torn (a write cut short); it is read as its copy in "
                                  "$MFTMirr leaves it (open the volume for writing to put it back)"
                                : "$MFTMirr is one write behind $MFT (record " + record +
                                      ", a write cut short); it is read as bringing the mirror up to date would "
                                      "leave it (open the volume for writing to do so)";
        return ok;
    }
    if (!ok) return false;
    mirrorHeld_ = true;
    recovered_ = first.mftTorn ? "record " + record + " of $MFT, torn by a write cut short, was put back from $MFTMirr"
                               : "$MFTMirr was brought up to date from $MFT (a write cut short on record " + record + ")";
    return true;
}

bool NtfsVolume::needsRecovery() const {
    if (journalLeft_ || (mirrorLaidOver_ && damage_.empty())) return true;
    // The open for writing reclaims only on a volume found clean and sound.
    if (!readOnly_ || dirtyAtOpen_ || !damage_.empty() || vol_ == nullptr) return false;
    if (!leaksLeft_) {
        const std::optional<Leaks> found = findLeaks();
        leaksLeft_ = found && (!found->torn.empty() || !found->leaked.empty());
    }
    return *leaksLeft_;
}

bool NtfsVolume::mount(bool, std::string* error) {
    library_ = std::make_unique<LibraryDevice>(device_.get(), readOnly_, "volume");
    if (library_->handle() == nullptr) {
        if (error) *error = "out of memory";
        return false;
    }
    // Always read-only to the library: it then changes nothing on its own (no journal reset, no
    // flags); the writes of a move are this model's, through the same device.
    errno = 0;
    vol_ = ntfs_device_mount(library_->handle(), NTFS_MNT_RDONLY);
    if (vol_ == nullptr) {
        const int why = errno;
        if (error)
            *error = std::string("not an NTFS volume that can be read") +
                     (why != 0 ? std::string(" (") + std::strerror(why) + ")" : std::string());
        return false;
    }
    library_->release();  // unmounting frees the library's handle
    return true;
}

void NtfsVolume::unmount() {
    if (vol_ != nullptr) ntfs_umount(vol_, static_cast<::BOOL>(0));
    vol_ = nullptr;
}

void NtfsVolume::markDamaged(const std::string& why) {
    if (damage_.empty()) damage_ = why;
}

std::string NtfsVolume::readFailureText() const {
    const DWORD code = device_->lastError();
    return "a read from the device failed while the volume was read (" +
           std::string(code == ERROR_CRC ? "a data error" : code == ERROR_DEVICE_NOT_CONNECTED ? "the device went away"
                                                                                             : "an I/O error") +
           ")";
}

DWORD NtfsVolume::readFailureOr(DWORD code) {
    return library_ && library_->failed ? ioFailure() : code;
}

bool NtfsVolume::load(std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    ntfs_volume* v = vol_;
    if (v->sector_size < 256 || v->cluster_size < v->sector_size || v->cluster_size % v->sector_size != 0 ||
        v->nr_clusters <= 0 || v->nr_clusters > (std::int64_t{1} << 40))
        return fail("the NTFS boot sector gives an impossible geometry");
    bytesPerSector_ = v->sector_size;
    clusterBytes_ = v->cluster_size;
    sectorsPerCluster_ = v->cluster_size / v->sector_size;
    recordBytes_ = v->mft_record_size;
    totalClusters_ = v->nr_clusters;
    mftLcn_ = v->mft_lcn;
    mftMirrorLcn_ = v->mftmirr_lcn;
    mftZoneStart_ = std::clamp<std::int64_t>(v->mft_zone_start, 0, totalClusters_);
    mftZoneEnd_ = std::clamp<std::int64_t>(v->mft_zone_end, mftZoneStart_, totalClusters_);
    label_ = v->vol_name != nullptr ? v->vol_name : "";
    for (std::uint16_t c = 0; c < 128; ++c) asciiUpper_[c] = upper(c);
    flagsAtOpen_ = le16_to_cpu(v->flags);
    dirtyAtOpen_ = (flagsAtOpen_ & le16_to_cpu(VOLUME_IS_DIRTY)) != 0;
    std::uint8_t boot[512];
    if (!device_->read(0, boot, sizeof boot)) return fail("cannot read the boot sector");
    serial_ = getLe64(boot + 72);

    if (!readBitmapFromDisk(error)) return false;
    // $MFT's own bitmap says which records are in use: one that does not cover every record of
    // $MFT is damaged, and a change made through it could give a record in use away.
    {
        const ntfs_attr* records = v->mft_na;
        const ntfs_attr* bits = v->mftbmp_na;
        if (records == nullptr || bits == nullptr || bits->data_size < 0 || bits->initialized_size < 0 ||
            static_cast<std::uint64_t>(std::min(bits->data_size, bits->initialized_size)) * 8 <
                static_cast<std::uint64_t>(std::max<s64>(0, records->initialized_size)) / recordBytes_)
            markDamaged("$MFT's bitmap is shorter than $MFT");
    }

    // $MFT's own runs, for reading records directly; any doubt about them and the library reads
    // every record.
    if (direct_) {
        ntfs_attr* mft = v->mft_na;
        direct_ = mft != nullptr && recordBytes_ >= 512 && kMftPieceBytes % recordBytes_ == 0 &&
                  ntfs_attr_map_whole_runlist(mft) == 0 && mft->rl != nullptr && mft->initialized_size > 0;
        std::int64_t vcn = 0;
        for (const runlist_element* r = direct_ ? mft->rl : nullptr; r != nullptr && r->length != 0; ++r) {
            if (r->vcn != vcn || r->length < 0 || r->lcn < 0 || r->lcn >= totalClusters_ ||
                r->length > totalClusters_ - r->lcn) {
                direct_ = false;
                break;
            }
            mftRuns_.emplace_back(r->lcn, r->length);
            vcn += r->length;
        }
        if (direct_) {
            mftBytes_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(mft->initialized_size),
                                                static_cast<std::uint64_t>(vcn) * clusterBytes_);
        }
        if (!direct_) mftRuns_.clear();
    }
    if (const std::uint64_t records = direct_ ? mftBytes_ / recordBytes_ : 0; records > 0 && records < (1u << 26)) {
        nodes_.reserve(static_cast<std::size_t>(records));
    }

    // A volume Windows left hibernated, or with a journal still to replay, holds changes that are
    // not on the disk yet: it is only read.
    if (!readOnly_) {
        if (ntfs_volume_check_hiberfile(v, 0) != 0) {
            notice_ = "Windows is hibernated or was shut down with fast start-up on this volume; it is "
                      "opened read-only (start Windows and shut it down fully to write to it)";
        } else if (ntfs_inode* log = ntfs_inode_open(v, FILE_LogFile)) {
            bool clean = false;
            if (ntfs_attr* na = ntfs_attr_open(log, AT_DATA, AT_UNNAMED, 0)) {
                RESTART_PAGE_HEADER* rp = nullptr;
                clean = ntfs_check_logfile(na, &rp) && ntfs_is_logfile_clean(na, rp);
                std::free(rp);
                ntfs_attr_close(na);
            }
            ntfs_inode_close(log);
            if (!clean)
                notice_ = "the volume's journal ($LogFile) is not clean (Windows did not shut down "
                          "cleanly); it is opened read-only (let Windows check it first)";
        } else {
            notice_ = "the volume's journal ($LogFile) cannot be read; it is opened read-only";
        }
        if (!notice_.empty()) readOnly_ = true;
    }

    // The upper-case table folds names for lookups as the volume compares them.
    nodes_.clear();
    Node root;
    root.mft = FILE_root;
    root.directory = true;
    nodes_.push_back(root);
    if (!readItem(&nodes_[0]) || !nodes_[0].directory) return fail("the root directory cannot be read");
    std::vector<NodeId> pending{kRoot};
    std::unordered_set<std::uint64_t> seenDirs{FILE_root};
    while (!pending.empty()) {
        const NodeId dir = pending.back();
        pending.pop_back();
        loadDirectory(dir, &pending);
        // A directory named twice would be walked twice and could loop: only its first name is
        // descended into.
        const NameTable::Region& children = nodes_[dir - 1].children;
        for (NodeId c = children.base; c < children.base + children.count; ++c) {
            Node& n = nodes_[c - 1];
            if (!n.directory || !n.readable || !n.listed) continue;
            if (!seenDirs.insert(n.mft).second) {
                markDamaged("a directory is named in two places");
                n.readable = false;
                continue;
            }
            pending.push_back(c);
        }
    }
    claimRuns();
    // Clusters a cut left marked in use are given back before anything reads the bitmap; a volume
    // marked dirty or found damaged is left as it is, for the disk checker (whose check then
    // stops every job on it, and every move is refused).
    if (!readOnly_ && !dirtyAtOpen_ && damage_.empty()) {
        const std::int64_t freed = reclaimLeakedClusters();
        if (freed < 0 && failed_) {
            return fail("cannot write to the volume bitmap");
        }
        if (tornRecordsMended_ > 0) {
            if (!recovered_.empty()) recovered_ += "; ";
            recovered_ += std::to_string(tornRecordsMended_) + " free record" + (tornRecordsMended_ == 1 ? "" : "s") +
                          " of $MFT torn by a write cut short " + (tornRecordsMended_ == 1 ? "was" : "were") +
                          " written anew";
        }
        if (freed > 0) {
            if (!recovered_.empty()) recovered_ += "; ";
            recovered_ += std::to_string(freed) + " clusters marked in use that no file owns were freed";
        }
    }
    return true;
}


const NtfsVolume::Node* NtfsVolume::node(NodeId id) const {
    return id >= 1 && id <= nodes_.size() ? &nodes_[id - 1] : nullptr;
}

NtfsVolume::Node* NtfsVolume::node(NodeId id) {
    return id >= 1 && id <= nodes_.size() ? &nodes_[id - 1] : nullptr;
}


bool NtfsVolume::ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const {
    if (zoneStart != nullptr) *zoneStart = mftZoneStart_;
    if (zoneEnd != nullptr) *zoneEnd = mftZoneEnd_;
    return true;
}

std::vector<std::string> NtfsVolume::checkReport() const {
    if (!damage_.empty())
        return {"the volume is damaged (" + damage_ + "), so nothing on it is changed: let Windows repair it "
                "(chkdsk /f), or run ntfsfix on " + checkTarget_};
    if (!dirtyAtOpen_) return {};
    // ntfsfix clears the mark without checking; the volume's own system checks and repairs it.
    return {"the volume is marked dirty (it was not closed cleanly), so nothing on it is changed: let Windows "
            "check it (chkdsk), or clear the mark with ntfsfix -d on " + checkTarget_};
}

bool NtfsVolume::ntfsFigures(emulated::NtfsFigures* out) const {
    if (out == nullptr) return false;
    out->mftStartLcn = mftLcn_;
    out->mftMirrorLcn = mftMirrorLcn_;
    out->recordBytes = recordBytes_;
    out->mftValidBytes = 0;
    if (vol_ != nullptr && vol_->mft_na != nullptr && vol_->mft_na->initialized_size > 0)
        out->mftValidBytes = static_cast<std::uint64_t>(vol_->mft_na->initialized_size);
    return true;
}

}  // namespace tw::platform::ntfs
