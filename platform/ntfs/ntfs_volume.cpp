#include "platform/ntfs/ntfs_volume.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_device.h"
#include "platform/ntfs/ntfs_records.h"
#include "platform/records.h"

namespace tw::platform::ntfs {

using emulated::DirEntry;
using emulated::Extent;
using emulated::NodeId;

namespace {

constexpr DWORD kDirectoryBit = 0x10;
// The standard attribute bits an item reports (the library's copy of $STANDARD_INFORMATION also
// carries index bits of its own above them).
constexpr DWORD kStandardAttributeBits = 0x0000FFFF;

// The library's messages would reach the user's terminal for every damaged record met.
void quietLibrary() {
    static const bool done = [] {
        ntfs_log_set_levels(0);
        ntfs_log_clear_levels(~0u);
        return true;
    }();
    (void)done;
}

// A directory's entries as the library lists them: the names side by side in one vector.
struct RawEntries {
    struct Entry {
        std::size_t first = 0;  // of the name's units in units
        std::size_t length = 0;
        int nameType = 0;
        std::uint64_t mref = 0;
    };
    std::vector<Entry> entries;
    std::vector<std::uint16_t> units;

    const std::uint16_t* name(const Entry& e) const { return units.data() + e.first; }
    bool isDotName(const Entry& e) const {
        const std::uint16_t* n = name(e);
        return (e.length == 1 && n[0] == '.') || (e.length == 2 && n[0] == '.' && n[1] == '.');
    }
    std::string utf8(const Entry& e) const {
        return utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(name(e)), e.length);
    }
};

int collectEntry(void* out, const ntfschar* name, const int nameLength, const int nameType, const s64,
                 const MFT_REF mref, const unsigned) {
    auto* raw = static_cast<RawEntries*>(out);
    RawEntries::Entry e;
    e.first = raw->units.size();
    if (name != nullptr && nameLength > 0) {
        raw->units.insert(raw->units.end(), name, name + nameLength);
        e.length = static_cast<std::size_t>(nameLength);
    }
    e.nameType = nameType;
    e.mref = static_cast<std::uint64_t>(mref);
    raw->entries.push_back(e);
    return 0;
}

// Adds a run to a stream's extents, joined to the last one when it follows it on the disk (or is
// a hole after a hole).
void appendRun(std::vector<Extent>* extents, std::int64_t nextVcn, std::int64_t lcn) {
    if (!extents->empty()) {
        Extent& last = extents->back();
        const std::int64_t lastStart = extents->size() > 1 ? (*extents)[extents->size() - 2].nextVcn : 0;
        const bool joins = (last.lcn < 0 && lcn < 0) ||
                           (last.lcn >= 0 && lcn >= 0 && last.lcn + (last.nextVcn - lastStart) == lcn);
        if (joins) {
            last.nextVcn = nextVcn;
            return;
        }
    }
    extents->push_back(Extent{nextVcn, lcn});
}

// $MFT is read in pieces of at most this size while the volume opens (small enough to stay in the
// processor's cache while their records are parsed). The records of a directory's items are read
// in the order of their numbers; a piece runs on over records that are not needed only across
// short gaps.
constexpr std::uint64_t kMftPieceBytes = 256u << 10;
constexpr std::uint64_t kMftGapBytes = 16u << 10;

// The folded names of lookups, kept from one call to the next (each thread its own).
std::vector<std::uint16_t>& foldBuffer(int which) {
    thread_local std::vector<std::uint16_t> buffers[2];
    return buffers[which];
}

}  // namespace

NtfsVolume::NtfsVolume(std::unique_ptr<fat::BlockDevice> device) : device_(std::move(device)) {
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
    if (!v->mount(false, error)) return nullptr;
    v->direct_ = directRecords;
    const bool loaded = v->load(error);
    // Moves change records: from here on every one is read through the library.
    v->direct_ = false;
    v->window_.reset();
    v->windowCount_ = 0;
    v->record_.clear();
    v->record_.shrink_to_fit();
    v->parsed_ = DirectRecord{};
    if (!loaded) return nullptr;
    return v;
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
    if (!damage_.empty()) readOnly_ = true;
    return true;
}

bool NtfsVolume::readBitmapFromDisk(std::string* error) {
    const std::int64_t bytes = (totalClusters_ + 7) / 8;
    ntfs_attr* na = vol_->lcnbmp_na;
    if (na == nullptr || na->data_size < bytes) {
        if (error) *error = "the volume bitmap is shorter than the volume";
        return false;
    }
    bitmap_.assign(static_cast<std::size_t>(bytes), 0);
    if (ntfs_attr_pread(na, 0, bytes, bitmap_.data()) != bytes) {
        if (error) *error = "cannot read the volume bitmap";
        return false;
    }
    // Bits past the last cluster play no part.
    if (totalClusters_ % 8 != 0) bitmap_.back() &= static_cast<std::uint8_t>((1u << (totalClusters_ % 8)) - 1);
    std::int64_t used = 0;
    for (std::uint8_t b : bitmap_) used += std::popcount(b);
    freeClusters_ = totalClusters_ - used;
    return true;
}

void NtfsVolume::loadDirectory(NodeId dirId, std::vector<NodeId>*) {
    const std::uint64_t dirMft = nodes_[dirId - 1].mft;
    ntfs_inode* ni = ntfs_inode_open(vol_, dirMft);
    if (ni == nullptr) {
        nodes_[dirId - 1].readable = false;
        markDamaged("a directory record cannot be read");
        return;
    }
    RawEntries raw;
    s64 pos = 0;
    const int rc = ntfs_readdir(ni, &pos, &raw, collectEntry);
    ntfs_inode_close(ni);
    if (rc != 0) {
        nodes_[dirId - 1].readable = false;
        markDamaged("a directory index cannot be read");
        // What was listed before the fault is still shown.
    }
    // DOS names stand beside the long name of the same record.
    std::unordered_map<std::uint64_t, std::string> shortNames;
    for (const RawEntries::Entry& e : raw.entries)
        if (e.nameType == FILE_NAME_DOS) shortNames[MREF(e.mref)] = raw.utf8(e);
    const NodeId firstId = nodes_.size() + 1;
    for (const RawEntries::Entry& e : raw.entries) {
        if (e.nameType == FILE_NAME_DOS || e.length == 0 || raw.isDotName(e)) continue;
        if (MREF(e.mref) == dirMft) continue;
        Node& n = nodes_.emplace_back();
        n.name = raw.utf8(e);
        if (!shortNames.empty())
            if (const auto s = shortNames.find(MREF(e.mref)); s != shortNames.end())
                shortNames_.emplace(nodes_.size(), s->second);
        n.mft = e.mref;  // with its sequence number, so a stale entry does not open a reused record
        n.parent = dirId;
        n.listed = !(dirId == kRoot && MREF(e.mref) < FILE_first_user);
    }
    const NodeId endId = nodes_.size() + 1;
    if (firstId == endId) return;
    // The records are read in the order of their numbers, each piece of $MFT once; what each
    // read found is taken in the order of the index.
    std::vector<std::pair<std::uint64_t, NodeId>> order;
    order.reserve(static_cast<std::size_t>(endId - firstId));
    for (NodeId id = firstId; id < endId; ++id) order.emplace_back(MREF(nodes_[id - 1].mft), id);
    std::sort(order.begin(), order.end());
    std::vector<bool> readOk(static_cast<std::size_t>(endId - firstId));
    const std::uint64_t pieceRecords = kMftPieceBytes / recordBytes_;
    const std::uint64_t gapRecords = kMftGapBytes / recordBytes_;
    std::size_t last = 0;  // the last item whose record the read ahead of the current one covers
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (last < k) last = k;
        while (last + 1 < order.size() && order[last + 1].first - order[last].first <= gapRecords &&
               order[last + 1].first < order[k].first + pieceRecords)
            ++last;
        // A record listed twice here (a file linked twice in one directory) is parsed from a copy.
        const bool again = k + 1 < order.size() && order[k + 1].first == order[k].first;
        readOk[static_cast<std::size_t>(order[k].second - firstId)] =
            readItem(&nodes_[order[k].second - 1], order[last].first, !again);
    }
    // The records parsed in place are no longer as on the disk.
    windowCount_ = 0;
    Node& dir = nodes_[dirId - 1];
    dir.children = names_.addRegion(firstId, static_cast<std::size_t>(endId - firstId));
    std::vector<std::uint16_t>& folded = foldBuffer(0);
    for (NodeId id = firstId; id < endId; ++id) {
        Node& added = nodes_[id - 1];
        if (!readOk[static_cast<std::size_t>(id - firstId)])
            markDamaged("the record of " + added.name + " cannot be read");
        added.mft = MREF(added.mft);
        fold(added.name, &folded);
        names_.add(dir.children, nameHash(folded), id);
    }
}

// Reads one record: attributes, sizes and the streams with their runs. False when the record
// cannot be read (the node is then unreadable).
bool NtfsVolume::readItem(Node* n, std::uint64_t through, bool inPlace) {
    if (direct_ && readItemDirect(n, through, inPlace)) {
        ++directCount_;
        return true;
    }
    ++libraryCount_;
    return readItemLibrary(n);
}

// The bytes of one record of $MFT as on the disk (fixups not applied); nullptr when it lies past
// $MFT's initialized data or cannot be read. When it is not held, it is read with the records after
// it up to through (within one piece).
std::uint8_t* NtfsVolume::mftRecordBytes(std::uint64_t number, std::uint64_t through) {
    const std::uint64_t records = mftBytes_ / recordBytes_;
    if (number >= records) return nullptr;
    if (number >= windowFirst_ && number - windowFirst_ < windowCount_)
        return window_.get() + (number - windowFirst_) * recordBytes_;
    const std::uint64_t pieceRecords = kMftPieceBytes / recordBytes_;
    if (!window_) window_ = std::make_unique_for_overwrite<std::uint8_t[]>(kMftPieceBytes);
    windowCount_ = 0;
    const std::uint64_t count = std::min({std::max(through, number) - number + 1, pieceRecords, records - number});
    const std::uint64_t start = number * recordBytes_;
    const std::uint64_t end = start + count * recordBytes_;
    std::uint8_t* piece = window_.get();
    // Through $MFT's runs: each stretch of the piece from the clusters that hold it.
    std::uint64_t runStart = 0;  // byte offset in $MFT of the current run
    for (const auto& [lcn, length] : mftRuns_) {
        const std::uint64_t runEnd = runStart + static_cast<std::uint64_t>(length) * clusterBytes_;
        const std::uint64_t from = std::max(runStart, start);
        const std::uint64_t to = std::min(runEnd, end);
        if (from < to && !device_->read(static_cast<std::uint64_t>(lcn) * clusterBytes_ + (from - runStart),
                                        piece + (from - start), static_cast<std::size_t>(to - from)))
            return nullptr;
        runStart = runEnd;
        if (runStart >= end) break;
    }
    windowFirst_ = number;
    windowCount_ = count;
    return piece;
}

// The common record read from $MFT's bytes; false when it is not that, for the library to read.
bool NtfsVolume::readItemDirect(Node* n, std::uint64_t through, bool inPlace) {
    std::uint8_t* bytes = mftRecordBytes(MREF(n->mft), through);
    if (bytes == nullptr) return false;
    if (!inPlace) {
        record_.assign(bytes, bytes + recordBytes_);
        bytes = record_.data();
    }
    if (!parseMftRecord(bytes, recordBytes_, static_cast<std::uint16_t>(MSEQNO(n->mft)), totalClusters_, clusterBytes_,
                        &parsed_))
        return false;
    const DirectRecord* parsed = &parsed_;
    n->directory = parsed->directory;
    n->attributes = (parsed->fileAttributes & kStandardAttributeBits) & ~kDirectoryBit;
    if (n->directory) n->attributes |= kDirectoryBit;
    n->streams.clear();
    n->streams.reserve(parsed->streams.size());
    for (const DirectStream& d : parsed->streams) {
        Stream s;
        s.type = d.type;
        s.wide = d.name;
        const bool index = d.type == le32_to_cpu(AT_INDEX_ALLOCATION);
        s.name = index ? "" : utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(d.name.data()), d.name.size());
        s.nonResident = d.nonResident;
        s.size = d.size;
        std::int64_t vcn = 0;
        for (const auto& [lcn, length] : d.runs) {
            vcn += length;
            appendRun(&s.extents, vcn, lcn);
        }
        if (s.name.empty()) {
            n->streams.insert(n->streams.begin(), std::move(s));
        } else {
            n->streams.push_back(std::move(s));
        }
    }
    if (!n->directory && !n->streams.empty() && n->streams[0].name.empty()) n->size = n->streams[0].size;
    return true;
}

bool NtfsVolume::readItemLibrary(Node* n) {
    ntfs_inode* ni = ntfs_inode_open(vol_, n->mft);
    if (ni == nullptr) {
        n->readable = false;
        return false;
    }
    // The library reads past a damaged attribute of a record it does not need: such a record is
    // never moved (it would be written back as it is).
    if (!recordAttributesSound(reinterpret_cast<const std::uint8_t*>(ni->mrec), recordBytes_)) {
        ntfs_inode_close(ni);
        n->readable = false;
        return false;
    }
    n->directory = (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
    n->attributes = (le32_to_cpu(ni->flags) & kStandardAttributeBits) & ~kDirectoryBit;
    if (n->directory) n->attributes |= kDirectoryBit;
    struct Found {
        std::uint32_t type;
        std::vector<std::uint16_t> name;
    };
    std::vector<Found> found;
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
    bool ok = ctx != nullptr;
    errno = 0;
    while (ok && ntfs_attrs_walk(ctx) == 0) {
        const ATTR_RECORD* a = ctx->attr;
        const std::uint32_t type = le32_to_cpu(a->type);
        if (type != le32_to_cpu(AT_DATA) && type != le32_to_cpu(AT_INDEX_ALLOCATION)) continue;
        if (a->non_resident && sle64_to_cpu(a->lowest_vcn) != 0) continue;  // a later piece of one seen
        const ntfschar* name =
            reinterpret_cast<const ntfschar*>(reinterpret_cast<const std::uint8_t*>(a) + le16_to_cpu(a->name_offset));
        Found f{type, {}};
        if (a->name_length > 0) f.name.assign(name, name + a->name_length);
        if (type == le32_to_cpu(AT_INDEX_ALLOCATION)) {
            // Only the directory's own index of names is its main stream.
            if (!(f.name.size() == 4 && f.name[0] == '$' && f.name[1] == 'I' && f.name[2] == '3' && f.name[3] == '0'))
                continue;
        }
        found.push_back(std::move(f));
    }
    // The walk ends with ENOENT after the last attribute; anything else is a fault in the record.
    if (ok && errno != ENOENT) ok = false;
    if (ctx != nullptr) ntfs_attr_put_search_ctx(ctx);
    n->streams.clear();
    for (const Found& f : found) {
        Stream s;
        s.type = f.type;
        s.wide = f.name;
        const bool index = f.type == le32_to_cpu(AT_INDEX_ALLOCATION);
        s.name = index ? "" : utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(f.name.data()), f.name.size());
        ntfs_attr* na = ntfs_attr_open(ni, static_cast<ATTR_TYPES>(cpu_to_le32(f.type)),
                                       f.name.empty() ? AT_UNNAMED : const_cast<ntfschar*>(f.name.data()),
                                       static_cast<u32>(f.name.size()));
        if (na == nullptr) {
            ok = false;
            continue;
        }
        s.nonResident = NAttrNonResident(na);
        s.compressed = NAttrCompressed(na);
        s.encrypted = NAttrEncrypted(na);
        s.size = na->data_size < 0 ? 0 : static_cast<std::uint64_t>(na->data_size);
        if (s.nonResident) {
            if (ntfs_attr_map_whole_runlist(na) != 0 || na->rl == nullptr) {
                ok = false;
            } else {
                std::int64_t vcn = 0;
                for (const runlist_element* r = na->rl; r->length != 0 || r->lcn >= LCN_HOLE; ++r) {
                    if (r->length == 0) break;
                    if (r->vcn != vcn || r->length < 0 || (r->lcn < 0 && r->lcn != LCN_HOLE) ||
                        (r->lcn >= 0 && (r->lcn >= totalClusters_ || r->length > totalClusters_ - r->lcn))) {
                        ok = false;
                        s.extents.clear();
                        break;
                    }
                    vcn += r->length;
                    appendRun(&s.extents, vcn, r->lcn < 0 ? -1 : r->lcn);
                }
            }
        }
        ntfs_attr_close(na);
        const bool main = s.name.empty();
        if (main) {
            n->streams.insert(n->streams.begin(), std::move(s));
        } else {
            n->streams.push_back(std::move(s));
        }
    }
    if (!n->directory && !n->streams.empty() && n->streams[0].name.empty()) n->size = n->streams[0].size;
    ntfs_inode_close(ni);
    if (!ok) n->readable = false;
    return ok;
}

void NtfsVolume::claimRuns() {
    std::vector<std::uint64_t> owned(static_cast<std::size_t>((totalClusters_ + 63) / 64), 0);
    // Only readable items claim, and those have records the volume holds: their numbers are few.
    std::uint64_t highest = 0;
    for (const Node& n : nodes_)
        if (n.readable) highest = std::max(highest, n.mft);
    std::vector<bool> done(static_cast<std::size_t>(highest) + 1);
    auto claim = [&](Node& n) {
        if (done[static_cast<std::size_t>(n.mft)]) return;
        done[static_cast<std::size_t>(n.mft)] = true;
        for (const Stream& s : n.streams) {
            std::int64_t vcn = 0;
            for (const Extent& e : s.extents) {
                const std::int64_t len = e.nextVcn - vcn;
                vcn = e.nextVcn;
                if (e.lcn < 0) continue;
                for (std::int64_t c = e.lcn; c < e.lcn + len; ++c) {
                    std::uint64_t& w = owned[static_cast<std::size_t>(c / 64)];
                    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
                    if ((w & bit) != 0) {
                        markDamaged("clusters are claimed by two items (" + n.name + ")");
                        n.readable = false;
                        return;
                    }
                    w |= bit;
                    if (!clusterInUse(c)) {
                        markDamaged("clusters of " + n.name + " are free in the volume bitmap");
                        n.readable = false;
                        return;
                    }
                }
            }
        }
    };
    for (Node& n : nodes_)
        if (n.readable) claim(n);
}

const NtfsVolume::Node* NtfsVolume::node(NodeId id) const {
    return id >= 1 && id <= nodes_.size() ? &nodes_[id - 1] : nullptr;
}

NtfsVolume::Node* NtfsVolume::node(NodeId id) {
    return id >= 1 && id <= nodes_.size() ? &nodes_[id - 1] : nullptr;
}

std::uint16_t NtfsVolume::upper(std::uint16_t u) const {
    if (vol_ != nullptr && vol_->upcase != nullptr && u < vol_->upcase_len) return le16_to_cpu(vol_->upcase[u]);
    if (u >= 'a' && u <= 'z') return static_cast<std::uint16_t>(u - 'a' + 'A');
    return u;
}

void NtfsVolume::fold(const std::string& name, std::vector<std::uint16_t>* out) const {
    out->resize(name.size());
    std::size_t n = 0;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) break;
        (*out)[n++] = asciiUpper_[static_cast<unsigned char>(c)];
    }
    if (n == name.size()) return;
    // Beyond ASCII: UTF-8 to UTF-16 first, as the volume stores names.
    const std::string wide = utf8ToUtf16le(name);
    out->resize(wide.size() / 2);
    for (std::size_t i = 0; i < out->size(); ++i)
        (*out)[i] = upper(static_cast<std::uint16_t>(static_cast<std::uint8_t>(wide[2 * i]) |
                                                     (static_cast<std::uint8_t>(wide[2 * i + 1]) << 8)));
}

bool NtfsVolume::foldsTo(const std::string& name, const std::vector<std::uint16_t>& folded) const {
    // An ASCII name folds unit for unit, so the first unit that differs settles it.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            std::vector<std::uint16_t>& other = foldBuffer(1);
            fold(name, &other);
            return other == folded;
        }
        if (i >= folded.size() || asciiUpper_[c] != folded[i]) return false;
    }
    return name.size() == folded.size();
}

bool NtfsVolume::sameName(const std::string& a, const std::string& b) const {
    std::vector<std::uint16_t>& fa = foldBuffer(0);
    std::vector<std::uint16_t>& fb = foldBuffer(1);
    fold(a, &fa);
    fold(b, &fb);
    return fa == fb;
}

// The folded name, mixed into one hash whose upper and lower halves both vary (four units at a
// step).
std::uint64_t NtfsVolume::nameHash(const std::vector<std::uint16_t>& folded) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ folded.size();
    for (std::size_t i = 0; i < folded.size(); i += 4) {
        std::uint64_t word = 0;
        for (std::size_t k = 0; k < 4 && i + k < folded.size(); ++k)
            word |= static_cast<std::uint64_t>(folded[i + k]) << (16 * k);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 32;
    return h;
}

const NtfsVolume::Stream* NtfsVolume::stream(const Node& n, const std::string& name) const {
    for (const Stream& s : n.streams)
        if (s.name.empty() ? name.empty() : (!name.empty() && sameName(s.name, name))) return &s;
    return nullptr;
}

std::optional<NodeId> NtfsVolume::find(const std::string& path) const {
    NodeId id = kRoot;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            const auto next = lookup(id, path.substr(start, end - start));
            if (!next) return std::nullopt;
            id = *next;
        }
        start = end + 1;
    }
    return id;
}

const std::vector<std::pair<std::uint64_t, NodeId>>& NtfsVolume::itemsByMft() {
    if (byMft_.empty() && nodes_.size() > 1) {
        byMft_.reserve(nodes_.size() - 1);
        // The root is found by its number apart (it is no directory's entry).
        for (NodeId id = kRoot + 1; id <= nodes_.size(); ++id) byMft_.emplace_back(nodes_[id - 1].mft, id);
        std::sort(byMft_.begin(), byMft_.end());
    }
    return byMft_;
}

std::uint64_t NtfsVolume::mftNumber(NodeId id) const {
    const Node* n = node(id);
    return n == nullptr ? 0 : n->mft;
}

std::vector<std::pair<std::string, NodeId>> NtfsVolume::allItems() const {
    std::vector<std::pair<std::string, NodeId>> out;
    std::vector<std::pair<std::string, NodeId>> stack{{"", kRoot}};
    while (!stack.empty()) {
        auto [path, id] = stack.back();
        stack.pop_back();
        out.emplace_back(path.empty() ? "/" : path, id);
        const Node& n = nodes_[id - 1];
        for (NodeId child = n.children.base + n.children.count; child-- > n.children.base;) {
            const Node& c = nodes_[child - 1];
            if (!c.listed) continue;
            if (c.directory) stack.emplace_back(path + "/" + c.name, child);
            else out.emplace_back(path + "/" + c.name, child);
        }
    }
    return out;
}

bool NtfsVolume::clusterInUse(std::int64_t lcn) const {
    if (lcn < 0 || lcn >= totalClusters_) return false;
    return (bitmap_[static_cast<std::size_t>(lcn / 8)] >> (lcn % 8)) & 1;
}

void NtfsVolume::setBits(std::int64_t lcn, std::int64_t count, bool used) {
    for (std::int64_t c = lcn; c < lcn + count; ++c) {
        std::uint8_t& b = bitmap_[static_cast<std::size_t>(c / 8)];
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (c % 8));
        if (((b & bit) != 0) == used) continue;
        b ^= bit;
        freeClusters_ += used ? -1 : 1;
    }
}

bool NtfsVolume::rangeFree(std::int64_t lcn, std::int64_t count) const {
    if (lcn < 0 || count < 0 || lcn > totalClusters_ || count > totalClusters_ - lcn) return false;
    for (std::int64_t c = lcn; c < lcn + count; ++c)
        if (clusterInUse(c)) return false;
    return true;
}

void NtfsVolume::readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const {
    const std::int64_t bytes = (count + 7) / 8;
    std::memset(out, 0, static_cast<std::size_t>(bytes));
    if (startLcn < 0 || startLcn % 8 != 0) return;
    const std::int64_t first = startLcn / 8;
    const std::int64_t have = static_cast<std::int64_t>(bitmap_.size());
    if (first >= have) return;
    const std::int64_t n = std::min(bytes, have - first);
    std::memcpy(out, bitmap_.data() + first, static_cast<std::size_t>(n));
    // Bits past count are not the caller's.
    if (count % 8 != 0 && n == bytes) out[bytes - 1] &= static_cast<std::uint8_t>((1u << (count % 8)) - 1);
}

std::optional<std::vector<DirEntry>> NtfsVolume::list(NodeId dir) const {
    const Node* d = node(dir);
    if (d == nullptr || !d->directory) return std::nullopt;
    std::vector<DirEntry> entries;
    if (dir != kRoot) {
        entries.push_back(DirEntry{".", "", kDirectoryBit, 0, dir});
        entries.push_back(DirEntry{"..", "", kDirectoryBit, 0, d->parent});
    }
    entries.reserve(entries.size() + d->children.count);
    for (NodeId c = d->children.base; c < d->children.base + d->children.count; ++c) {
        const Node& n = nodes_[c - 1];
        if (!n.listed) continue;
        std::string shortName;
        if (!shortNames_.empty())
            if (const auto s = shortNames_.find(c); s != shortNames_.end()) shortName = s->second;
        entries.push_back(DirEntry{n.name, std::move(shortName), n.attributes, n.directory ? 0 : n.size, c});
    }
    return entries;
}

std::optional<NodeId> NtfsVolume::lookup(NodeId dir, const std::string& name) const {
    const Node* d = node(dir);
    if (d == nullptr || !d->directory) return std::nullopt;
    // The directories found last (each thread its own): every path below one names it again, and
    // names never change once the volume is open.
    struct Found {
        std::uint64_t volume = 0;
        NodeId dir = 0;
        NodeId item = 0;
        std::string name;
    };
    thread_local std::array<Found, 8> directories;
    thread_local std::size_t nextDirectory = 0;
    for (const Found& f : directories)
        if (f.volume == identity_ && f.dir == dir && f.name == name) return f.item;
    const std::optional<NodeId> item = findChild(dir, *d, name);
    if (item && nodes_[*item - 1].directory) {
        Found& f = directories[nextDirectory++ % directories.size()];
        f.volume = identity_;
        f.dir = dir;
        f.item = *item;
        f.name = name;
    }
    return item;
}

std::optional<NodeId> NtfsVolume::findChild(NodeId dir, const Node& node, const std::string& name) const {
    const Node* d = &node;
    std::vector<std::uint16_t>& wanted = foldBuffer(0);
    fold(name, &wanted);
    const std::uint64_t found =
        names_.find(d->children, nameHash(wanted), [&](NodeId id) { return foldsTo(nodes_[id - 1].name, wanted); });
    if (found != 0) return found;
    // A DOS name finds its item too (the first in index order).
    if (shortNames_.empty()) return std::nullopt;
    for (NodeId c = d->children.base; c < d->children.base + d->children.count; ++c)
        if (const auto s = shortNames_.find(c); s != shortNames_.end() && foldsTo(s->second, wanted)) return c;
    return std::nullopt;
}

DWORD NtfsVolume::attributes(NodeId id) const {
    const Node* n = node(id);
    return n == nullptr ? 0 : n->attributes;
}

std::vector<std::string> NtfsVolume::streams(NodeId id) const {
    std::vector<std::string> names;
    const Node* n = node(id);
    if (n == nullptr) return names;
    for (const Stream& s : n->streams)
        if (!s.name.empty()) names.push_back(s.name);
    return names;
}

std::optional<std::vector<Extent>> NtfsVolume::extents(NodeId id, const std::string& name) const {
    const Node* n = node(id);
    if (n == nullptr || !n->readable) return std::nullopt;
    const Stream* s = stream(*n, name);
    if (s == nullptr) {
        // A directory without an index allocation (all its names in the record) has no clusters.
        if (name.empty()) return std::vector<Extent>{};
        return std::nullopt;
    }
    return s->extents;
}

bool NtfsVolume::readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const {
    return out != nullptr && device_->read(offset, out, count);
}

std::optional<std::string> NtfsVolume::readStream(NodeId id, const std::string& name) const {
    const Node* n = node(id);
    if (n == nullptr || !n->readable || vol_ == nullptr) return std::nullopt;
    const Stream* s = stream(*n, name);
    if (s == nullptr || s->type != le32_to_cpu(AT_DATA)) {
        if (name.empty() && !n->directory) return std::string{};
        return std::nullopt;
    }
    ntfs_inode* ni = ntfs_inode_open(vol_, n->mft);
    if (ni == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, s->wide.empty() ? AT_UNNAMED : const_cast<ntfschar*>(s->wide.data()),
                                       static_cast<u32>(s->wide.size()))) {
        std::string data(static_cast<std::size_t>(std::max<s64>(0, na->data_size)), '\0');
        s64 done = 0;
        while (done < static_cast<s64>(data.size())) {
            const s64 got = ntfs_attr_pread(na, done, static_cast<s64>(data.size()) - done, data.data() + done);
            if (got <= 0) break;
            done += got;
        }
        if (done == static_cast<s64>(data.size())) out = std::move(data);
        ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
    return out;
}

std::optional<std::string> NtfsVolume::readContent(NodeId id) const {
    const Node* n = node(id);
    if (n == nullptr || n->directory) return std::nullopt;
    return readStream(id, "");
}

bool NtfsVolume::ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const {
    if (zoneStart != nullptr) *zoneStart = mftZoneStart_;
    if (zoneEnd != nullptr) *zoneEnd = mftZoneEnd_;
    return true;
}

std::vector<std::string> NtfsVolume::checkReport() const {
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
