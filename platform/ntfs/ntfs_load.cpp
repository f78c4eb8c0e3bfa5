// Reading the tree while the volume opens: every directory listed through the library, and the
// records of its items read in the order of their numbers, directly from $MFT's bytes where they
// are of the common case and through the library otherwise.
#include "platform/ntfs/ntfs_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_records.h"
#include "platform/ntfs/ntfs_volume_internal.h"
#include "platform/records.h"

namespace tw::platform::ntfs {

using emulated::Extent;
using emulated::NodeId;
using namespace internal;

namespace {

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

}  // namespace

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
        // The journal is not listed: no pass moves it.
        n.listed = !(dirId == kRoot && (MREF(e.mref) < FILE_first_user ||
                                        (journalRecord_ != 0 && MREF(e.mref) == journalRecord_)));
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

}  // namespace tw::platform::ntfs
