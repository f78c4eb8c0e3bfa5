// An item's streams: their runs as extents (each cluster claimed by one item only), and their
// content read through the library.
#include "platform/ntfs/ntfs_volume.h"

#include <algorithm>

#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_volume_internal.h"

namespace tw::platform::ntfs {

using emulated::DirEntry;
using emulated::Extent;
using emulated::NodeId;
using namespace internal;

// Walks the items in the order of nodes_ and sets one bit for each cluster they hold. An item that
// meets a bit already set, or a cluster the volume bitmap calls free, becomes unreadable, and the
// volume is marked damaged. Extents must already lie within totalClusters_, because the cluster
// number indexes the bits directly.
void NtfsVolume::claimRuns() {
    // Rounded up to whole words: 100 clusters need 2.
    std::vector<std::uint64_t> owned(static_cast<std::size_t>((totalClusters_ + 63) / 64), 0);
    // Only readable items claim, and those have records the volume holds: their numbers are few.
    std::uint64_t highest = 0;
    for (const Node& n : nodes_)
        if (n.readable) highest = std::max(highest, n.mft);
    std::vector<bool> done(static_cast<std::size_t>(highest) + 1);
    auto claim = [&](Node& n) {
        // One record can appear under several names (hard links). It claims once, or its second
        // name would collide with its own clusters.
        if (done[static_cast<std::size_t>(n.mft)]) return;
        done[static_cast<std::size_t>(n.mft)] = true;
        for (const Stream& s : n.streams) {
            std::int64_t vcn = 0;
            for (const Extent& e : s.extents) {
                // Extents store where they end, not their length: ends of 16 and 24 mean lengths
                // of 16 and 8. vcn has to advance before holes are skipped, or the next extent
                // would count the hole as its own.
                const std::int64_t len = e.nextVcn - vcn;
                vcn = e.nextVcn;
                if (e.lcn < 0) continue;
                for (std::int64_t c = e.lcn; c < e.lcn + len; ++c) {
                    std::uint64_t& w = owned[static_cast<std::size_t>(c / 64)];
                    const std::uint64_t bit = std::uint64_t{1} << (c % 64);
                    // The earlier claimant stays readable and this item loses out. Bits it has set
                    // so far remain set.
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


// An empty name matches only the unnamed stream. The type isn't compared, so callers that need
// $DATA check it themselves. sameName overwrites both fold buffers.
const NtfsVolume::Stream* NtfsVolume::stream(const Node& n, const std::string& name) const {
    for (const Stream& s : n.streams)
        if (s.name.empty() ? name.empty() : (!name.empty() && sameName(s.name, name))) return &s;
    return nullptr;
}


// Unreadable items still list their names here, while extents and readStream refuse them.
std::vector<std::string> NtfsVolume::streams(NodeId id) const {
    std::vector<std::string> names;
    const Node* n = node(id);
    if (n == nullptr) return names;
    for (const Stream& s : n->streams)
        if (!s.name.empty()) names.push_back(s.name);
    return names;
}

// No value means an unknown or unreadable item or a missing named stream; an empty list means
// there are no clusters to report.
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
    // A file without an unnamed $DATA reads as empty, while a directory or a missing named stream
    // gives no value.
    if (s == nullptr || s->type != le32_to_cpu(AT_DATA)) {
        if (name.empty() && !n->directory) return std::string{};
        return std::nullopt;
    }
    ntfs_inode* ni = ntfs_inode_open(vol_, n->mft);
    if (ni == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, s->wide.empty() ? AT_UNNAMED : const_cast<ntfschar*>(s->wide.data()),
                                       static_cast<u32>(s->wide.size()))) {
        // A negative size would turn into a huge length when cast, so it is raised to 0.
        std::string data(static_cast<std::size_t>(std::max<s64>(0, na->data_size)), '\0');
        s64 done = 0;
        // The library may return less than asked for, so reading goes on until the size is
        // reached. An error or early end leaves done short, and then no value is returned rather
        // than partial content.
        while (done < static_cast<s64>(data.size())) {
            const s64 got = ntfs_attr_pread(na, done, static_cast<s64>(data.size()) - done, data.data() + done);
            if (got <= 0) break;
            done += got;
        }
        if (done == static_cast<s64>(data.size())) out = std::move(data);
        // The attribute was opened on the inode, so it is closed first.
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

}  // namespace tw::platform::ntfs
