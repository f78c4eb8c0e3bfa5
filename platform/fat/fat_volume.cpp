/*
 * Opens a FAT12, FAT16 or FAT32 volume from a block device and answers questions about it from
 * memory. Loading reads the boot sector and the table, settles any journal, runs the checker, then
 * builds a cluster bitmap and a tree of nodes with a name index; the queries further down rely on
 * that state. Damage found after the journal step does not stop the opening: it is recorded, and
 * the items it touches are marked unreadable. Paths resolve through the name index to node ids,
 * ids lead to cluster chains in the table, and chains lead to device offsets. File content and raw
 * bytes are read from the device on demand, under the lock that keeps them apart from a commit.
 */
#include "platform/fat/fat_volume.h"

#include <algorithm>
#include <cstring>

#include "platform/bitmap_words.h"
#include "platform/fat/directory.h"
#include "platform/records.h"

namespace tw::platform::fat {

using emulated::DirEntry;
using emulated::Extent;
using emulated::NodeId;

// Takes ownership of the device even when opening fails. A device that is not writable forces
// read-only whatever the caller asked. On failure the half-loaded volume is destroyed on return
// and its destructor calls close(), so closed_ has to be set before that.
std::unique_ptr<FatVolume> FatVolume::open(std::unique_ptr<BlockDevice> device, bool readOnly,
                                           std::string* error) {
    if (!device) {
        if (error) *error = "no device";
        return nullptr;
    }
    std::unique_ptr<FatVolume> v(new FatVolume(std::move(device)));
    v->readOnly_ = readOnly || !v->device_->writable();
    if (!v->load(error)) {
        v->closed_ = true;  // nothing was written; nothing to put back
        return nullptr;
    }
    return v;
}

FatVolume::~FatVolume() {
    close();
}

// Returns false only when the volume cannot be understood at all: too small, unreadable boot
// sector or table, bad geometry, or a failed journal recovery. Later findings go through
// markDamaged and still return true, so a damaged volume can be opened and listed.
bool FatVolume::load(std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    if (device_->size() < kBootSectorSize) return fail("too small to hold a FAT volume");
    boot_.resize(kBootSectorSize);
    if (!device_->read(0, boot_.data(), kBootSectorSize)) return fail("cannot read the boot sector");
    std::string why;
    auto geo = parseBootSector(boot_.data(), device_->size(), &why);
    if (!geo) return fail(why);
    geo_ = *geo;

    std::vector<std::uint8_t> fatBytes(geo_.fatBytes);
    if (!device_->read(geo_.fatOffset, fatBytes.data(), fatBytes.size())) return fail("cannot read the FAT");
    fat_ = FatTable(geo_.type, geo_.bytesPerSector, geo_.clusterCount, std::move(fatBytes));
    // A full copy of the table, so a later change to fat_ does not show in disk_ unless it is made
    // there too.
    disk_ = fat_;
    // A journal left by a crash is replayed (or, read-only, laid over the reads) and removed
    // before anything else is judged.
    storage_ = std::make_unique<JournalStorage>(*device_);
    if (!recoverJournal(error)) return false;
    // The disk checker's verdict (it also compares the other FAT copies with this one).
    check_ = checkFatVolume(*device_, geo_, fat_);
    if (check_.needsRepair()) markDamaged(check_.faults.front());

    // One bit per cluster in 64-bit words, rounded up: 100 clusters need (100 + 63) / 64 = 2
    // words.
    used_.assign((std::size_t(geo_.clusterCount) + 63) / 64, 0);
    freeClusters_ = 0;
    // Data clusters are numbered from 2, so the last one is clusterCount + 1. Any nonzero entry
    // counts as used, including bad and reserved marks, which keeps those clusters out of the free
    // count.
    for (std::uint32_t c = 2; c < geo_.clusterCount + 2; ++c) {
        if (fat_.get(c) != 0)
            setUsed(c, true);
        else
            ++freeClusters_;
    }

    dirtyByteAtOpen_ = boot_[geo_.dirtyByte];
    fat1AtOpen_ = fat_.get(1);
    dirtyAtOpen_ = (dirtyByteAtOpen_ & 1) != 0;
    // The flags in entry 1 work the other way round from the boot sector bit: set means clean, so
    // the volume is dirty if either of the two is clear. FAT12 has no such flags and relies on the
    // boot sector bit alone.
    if (geo_.type == FatType::Fat16)
        dirtyAtOpen_ = dirtyAtOpen_ || (fat1AtOpen_ & (kFat16CleanShutdown | kFat16NoHardError)) !=
                                           (kFat16CleanShutdown | kFat16NoHardError);
    if (geo_.type == FatType::Fat32)
        dirtyAtOpen_ = dirtyAtOpen_ || (fat1AtOpen_ & (kFat32CleanShutdown | kFat32NoHardError)) !=
                                           (kFat32CleanShutdown | kFat32NoHardError);

    // The sector is trusted only if all three of its signatures match. A failed read or a mismatch
    // is no error; fsInfoValid_ is just not set here.
    if (geo_.type == FatType::Fat32 && geo_.fsInfoSector != 0) {
        std::uint8_t s[512];
        if (device_->read(std::uint64_t(geo_.fsInfoSector) * geo_.bytesPerSector, s, sizeof s))
            fsInfoValid_ = getLe32(s) == 0x41615252u && getLe32(s + 484) == 0x61417272u &&
                           getLe32(s + 508) == 0xAA550000u;
    }

    // The tree, breadth first. Every cluster is claimed by the first chain that reaches it.
    std::vector<std::uint32_t> owners(std::size_t(geo_.clusterCount) + 2, 0);
    // The root has to be pushed first, because a node's id is its index plus one and kRoot must
    // find it. Ids starting at 1 also let 0 in owners mean that no chain holds the cluster.
    Node root;
    root.directory = true;
    root.attributes = kAttrDirectory;
    nodes_.push_back(root);
    // Only FAT32 keeps its root in a cluster chain. On FAT12 and FAT16 it is a fixed area outside
    // the data clusters, so there is nothing to claim.
    if (geo_.type == FatType::Fat32) {
        nodes_[0].firstCluster = geo_.rootCluster;
        if (!claimChain(geo_.rootCluster, kRoot, &owners)) {
            nodes_[0].readable = false;
            markDamaged("the root directory's chain is damaged");
        }
    }
    std::vector<NodeId> pending{kRoot};
    // The list grows while it is walked, hence the index instead of an iterator. The walk ends
    // even on a looping tree: a directory entry pointing back at an ancestor's clusters fails
    // claimChain, is marked unreadable and is not queued.
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const NodeId dir = pending[i];
        if (!node(dir)->readable) continue;
        std::vector<std::uint8_t> bytes;
        if (!readDirectoryBytes(dir, &bytes)) {
            node(dir)->readable = false;
            markDamaged("a directory cannot be read");
            continue;
        }
        // A FAT directory holds at most 65536 slots; anything a damaged chain adds past them is
        // not read.
        const std::size_t slots = std::min<std::size_t>(bytes.size(), std::size_t(65536) * kDirEntrySize);
        const ParsedDirectory parsed = parseDirectory(bytes.data(), slots, geo_.type == FatType::Fat32);
        if (dir == kRoot) label_ = parsed.label;
        for (const ParsedEntry& e : parsed.entries) {
            // The journal's own file is no item to move or list.
            if (dir == kRoot && journalInTree_ && e.slot == journalSlot_) continue;
            if (e.dot || e.dotDot) {
                if (dir == kRoot) continue;
                if (e.dot) node(dir)->hasDot = true;
                if (e.dotDot) node(dir)->hasDotDot = true, node(dir)->dotDotSlot = e.slot;
                continue;
            }
            Node n;
            n.name = e.longName.empty() ? e.displayShortName : e.longName;
            // A short name is stored only beside a long one; an empty shortName means that name
            // already is the short one.
            n.shortName = e.longName.empty() ? "" : e.shortName;
            n.attributes = e.attributes;
            n.directory = (e.attributes & kAttrDirectory) != 0;
            n.size = n.directory ? 0 : e.size;
            n.firstCluster = e.firstCluster;
            n.parent = dir;
            n.slot = e.slot;
            // The id the node will get from the push_back below, needed early as the owner of its
            // clusters. Nothing may be added to nodes_ in between.
            const NodeId id = nodes_.size() + 1;
            // First cluster 0 is normal for an empty file, so it is not followed here; for a
            // directory it is damage and is handled next.
            if (n.firstCluster != 0 && !claimChain(n.firstCluster, static_cast<std::uint32_t>(id), &owners)) {
                n.readable = false;
                markDamaged(n.directory ? "a directory's chain is damaged or loops"
                                        : "a file's chain is damaged");
            }
            if (n.directory && n.firstCluster == 0) {
                n.readable = false;
                markDamaged("a directory without clusters");
            }
            nodes_.push_back(std::move(n));
            node(dir)->children.push_back(id);
            const Node& added = nodes_.back();
            // The key is the parent's id, a slash and the folded name, so equal names in different
            // directories stay apart. lookup() must build its key the same way. An item with two
            // names gets two keys to one id.
            names_.emplace(std::to_string(dir) + "/" + foldName(added.name), id);
            if (!added.shortName.empty())
                names_.emplace(std::to_string(dir) + "/" + foldName(added.shortName), id);
            // An unreadable directory stays in the tree as an item, but its contents are not read.
            if (added.directory && added.readable) pending.push_back(id);
        }
    }
    // A label entry in the root directory wins over the one in the boot sector, where "NO NAME"
    // stands for no label.
    if (label_.empty() && geo_.bootLabel != "NO NAME") label_ = geo_.bootLabel;
    return true;
}

// Follows a chain from its first cluster and records the owner of each cluster on the way. With
// links 5, 6, 5 it claims 5 and 6, finds 5 taken and returns false. Claims made before a failure
// stay, so a later chain running into those clusters fails too.
bool FatVolume::claimChain(std::uint32_t first, NodeId owner, std::vector<std::uint32_t>* owners) {
    std::uint32_t c = first;
    for (;;) {
        if (!geo_.validCluster(c)) return false;
        if ((*owners)[c] != 0) return false;  // a loop, or a cluster another chain holds
        (*owners)[c] = static_cast<std::uint32_t>(owner);
        const std::uint32_t next = fat_.get(c);
        if (fat_.isEnd(next)) return true;
        c = next;  // free, reserved and bad values fail the range check above
    }
}

// Keeps only the first reason, so a fault reported by the checker takes precedence over anything
// the tree walk finds afterwards.
void FatVolume::markDamaged(const std::string& why) {
    if (damage_.empty()) damage_ = why + "; run a disk check before changing this volume";
}

// Ids start at 1; 0 and ids past the end give null. Look the node up again after adding to nodes_
// rather than keeping the pointer.
const FatVolume::Node* FatVolume::node(NodeId id) const {
    return id >= 1 && id <= nodes_.size() ? &nodes_[id - 1] : nullptr;
}

FatVolume::Node* FatVolume::node(NodeId id) {
    return id >= 1 && id <= nodes_.size() ? &nodes_[id - 1] : nullptr;
}

// Cluster 2 is bit 0, so cluster 67 becomes 65: word 1, bit 1. The cluster is not range-checked,
// and freeClusters_ is left for the caller to adjust.
void FatVolume::setUsed(std::uint32_t cluster, bool used) {
    const std::uint32_t lcn = cluster - 2;
    const std::uint64_t bit = std::uint64_t(1) << (lcn % 64);
    if (used)
        used_[lcn / 64] |= bit;
    else
        used_[lcn / 64] &= ~bit;
}

// Takes a number counted from 0, which is the cluster number less 2. Anything outside the volume
// is reported as not in use.
bool FatVolume::clusterInUse(std::int64_t lcn) const {
    if (lcn < 0 || lcn >= geo_.clusterCount) return false;
    return (used_[std::size_t(lcn) / 64] >> (lcn % 64)) & 1;
}

// The result is empty for an unknown id, an unreadable item, the fixed root and an empty file
// alike, so a caller that must tell these apart has to check the node first.
std::vector<std::uint32_t> FatVolume::chain(NodeId id) const {
    std::vector<std::uint32_t> out;
    const Node* n = node(id);
    if (n == nullptr || !n->readable || isFixedRoot(id)) return out;
    std::uint32_t c = n->firstCluster;
    // Chains of readable items were checked when the volume opened; the bound is only a guard.
    while (geo_.validCluster(c) && out.size() < geo_.clusterCount) {
        out.push_back(c);
        const std::uint32_t next = fat_.get(c);
        if (fat_.isEnd(next)) break;
        c = next;
    }
    return out;
}

bool FatVolume::readDirectoryBytes(NodeId dir, std::vector<std::uint8_t>* out) const {
    if (isFixedRoot(dir)) {
        out->resize(geo_.rootDirBytes);
        return device_->read(geo_.rootDirOffset, out->data(), out->size());
    }
    const std::vector<std::uint32_t> clusters = chain(dir);
    out->resize(clusters.size() * std::size_t(geo_.clusterBytes));
    // Reads each run of consecutive clusters at once: 5, 6, 7, 20 takes two reads, one of three
    // clusters and one of a single cluster.
    for (std::size_t i = 0; i < clusters.size();) {
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
        if (!device_->read(geo_.clusterOffset(clusters[i]), out->data() + i * geo_.clusterBytes,
                           (j - i) * std::size_t(geo_.clusterBytes)))
            return false;
        i = j;
    }
    return true;
}

// Finds where a directory slot lies on the device, or nothing if it is past the directory's end.
// With 32-byte entries and 2048-byte clusters, slot 130 is at byte 4160, which is 64 bytes into
// the third cluster of the chain.
std::optional<std::uint64_t> FatVolume::slotOffset(NodeId dir, std::uint32_t slot) const {
    const std::uint64_t at = std::uint64_t(slot) * kDirEntrySize;
    if (isFixedRoot(dir)) {
        if (at + kDirEntrySize > geo_.rootDirBytes) return std::nullopt;
        return geo_.rootDirOffset + at;
    }
    const std::vector<std::uint32_t> clusters = chain(dir);
    const std::uint64_t vcn = at / geo_.clusterBytes;
    if (vcn >= clusters.size()) return std::nullopt;
    return geo_.clusterOffset(clusters[vcn]) + at % geo_.clusterBytes;
}

// Walks the path from the root, one part at a time. Either slash separates parts and empty parts
// are skipped, so leading, doubled and trailing slashes do no harm, and an empty path gives the
// root.
std::optional<NodeId> FatVolume::find(const std::string& path) const {
    NodeId at = kRoot;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find_first_of("/\\", i);
        if (j == std::string::npos) j = path.size();
        if (j > i) {
            auto next = lookup(at, path.substr(i, j - i));
            if (!next) return std::nullopt;
            at = *next;
        }
        i = j + 1;
    }
    return at;
}

void FatVolume::readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const {
    copyBitmapBytes(used_, geo_.clusterCount, startLcn, count, out);
}

std::optional<std::vector<DirEntry>> FatVolume::list(NodeId dir) const {
    const Node* d = node(dir);
    // A directory whose clusters could not be read or followed has no listing, not an empty one.
    if (d == nullptr || !d->directory || !d->readable) return std::nullopt;
    std::vector<DirEntry> entries;
    // The dot entries are listed only if they were found on disk; load() ignores them in the root,
    // so the root shows none.
    if (d->hasDot) entries.push_back(DirEntry{".", "", FILE_ATTRIBUTE_DIRECTORY, 0, dir});
    if (d->hasDotDot) entries.push_back(DirEntry{"..", "", FILE_ATTRIBUTE_DIRECTORY, 0, d->parent});
    for (NodeId c : d->children) {
        const Node& n = nodes_[c - 1];
        entries.push_back(DirEntry{n.name, n.shortName, n.attributes, n.size, c});
    }
    return entries;
}

// Answers "." and ".." itself, whether or not the directory holds such entries, and ".." at the
// root stays there. In an unreadable directory other names come back as simply not found.
std::optional<NodeId> FatVolume::lookup(NodeId dir, const std::string& name) const {
    const Node* d = node(dir);
    if (d == nullptr || !d->directory) return std::nullopt;
    if (name == ".") return dir;
    if (name == "..") return dir == kRoot ? dir : d->parent;
    auto it = names_.find(std::to_string(dir) + "/" + foldName(name));
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

// An unknown id gives 0, the same as an item with none of these attributes set.
DWORD FatVolume::attributes(NodeId id) const {
    const Node* n = node(id);
    if (n == nullptr) return 0;
    return n->attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
}

// Keeps the extents of the last item asked for, so repeated calls do not walk its chain again.
// Code that changes a chain must also drop this kept copy, or old positions are returned. FAT
// items have no named streams, so a stream name gives nothing.
std::optional<std::vector<Extent>> FatVolume::extents(NodeId id, const std::string& stream) const {
    const Node* n = node(id);
    if (n == nullptr || !n->readable || !stream.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(extentsMutex_);
    if (extentsId_ != id) {
        extentsKept_ = chainExtents(id);
        extentsId_ = id;
    }
    return extentsKept_;
}

// Joins consecutive clusters into one extent holding the index just past its end and its first
// cluster less 2. Clusters 5, 6, 9 give (2, 3) and (3, 7).
std::vector<Extent> FatVolume::chainExtents(NodeId id) const {
    std::vector<Extent> out;
    const std::vector<std::uint32_t> clusters = chain(id);
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        if (i > 0 && clusters[i] == clusters[i - 1] + 1) {
            out.back().nextVcn = std::int64_t(i) + 1;
            continue;
        }
        out.push_back(Extent{std::int64_t(i) + 1, std::int64_t(clusters[i]) - 2});
    }
    return out;
}

bool FatVolume::readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const {
    std::lock_guard<std::mutex> lock(mutex_);  // not while a commit writes
    return device_->read(offset, out, count);
}

std::optional<std::string> FatVolume::readContent(NodeId id) const {
    const Node* n = node(id);
    if (n == nullptr || n->directory || !n->readable) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);  // not while a commit writes
    const std::vector<std::uint32_t> clusters = chain(id);
    // A chain too short for the recorded size is a failure, not a shortened result. A longer chain
    // is accepted and the excess is not returned.
    if (std::uint64_t(clusters.size()) * geo_.clusterBytes < n->size) return std::nullopt;
    std::string content(n->size, '\0');
    std::uint64_t done = 0;
    for (std::size_t i = 0; done < n->size;) {
        // One read per run of consecutive clusters.
        std::size_t j = i + 1;
        while (j < clusters.size() && clusters[j] == clusters[j - 1] + 1) ++j;
        // The last read stops at the file's size. For 5000 bytes in 2048-byte clusters 5, 6, 9 the
        // reads are 4096 and then 904 bytes.
        const std::uint64_t part =
            std::min<std::uint64_t>(std::uint64_t(j - i) * geo_.clusterBytes, n->size - done);
        if (!device_->read(geo_.clusterOffset(clusters[i]), content.data() + done, part)) return std::nullopt;
        done += part;
        i = j;
    }
    return content;
}

// Starts with the checker's own lines and adds at most one more. Both journal states return early,
// so the advice about a dirty volume appears only when no journal is outstanding.
std::vector<std::string> FatVolume::checkReport() const {
    std::vector<std::string> lines = checkReportLines(check_, checkTarget_);
    if (recovery_ == Recovery::Refused) {
        lines.push_back("the journal TIDEWELL.JNL on the volume is not applied (" + journalProblem_ +
                        "), so nothing on it is changed: run fsck.fat -a on " + checkTarget_ +
                        ", then delete TIDEWELL.JNL from its root");
        return lines;
    }
    if (recovery_ == Recovery::Pending) {
        lines.push_back("the volume was left in the middle of a pass; its journal is recovered when it is opened "
                        "for writing, so nothing on it is changed now");
        return lines;
    }
    // Marked dirty but sound as far as the checker sees: the disk checker still has the last word.
    if (dirtyAtOpen_ && !check_.needsRepair()) {
        lines.push_back("the volume is marked dirty (it was not closed cleanly), so nothing on it is changed: run "
                        "fsck.fat -a on " + checkTarget_);
    }
    return lines;
}

}  // namespace tw::platform::fat
