// The tree as read: names folded as the volume compares them, lookups through each directory's
// table of names, listings and paths.
#include "platform/ntfs/ntfs_volume.h"

#include <algorithm>
#include <array>

#include "platform/ntfs/libntfs.h"
#include "platform/ntfs/ntfs_volume_internal.h"
#include "platform/records.h"

namespace tw::platform::ntfs {

using emulated::DirEntry;
using emulated::NodeId;
using namespace internal;

// The table's entries are little-endian on disk and in memory, hence the conversion. Without a
// table, or past its end, only a to z are changed.
std::uint16_t NtfsVolume::upper(std::uint16_t u) const {
    if (vol_ != nullptr && vol_->upcase != nullptr && u < vol_->upcase_len) return le16_to_cpu(vol_->upcase[u]);
    if (u >= 'a' && u <= 'z') return static_cast<std::uint16_t>(u - 'a' + 'A');
    return u;
}

// Tries the cheap way first, one unit per byte through the ASCII table. At the first byte of 0x80
// or more that work is dropped and the whole name is converted again from its start.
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
    // The count of units can differ from the count of bytes: the UTF-8 bytes C3 A9 become the
    // single unit 0x00E9. The casts below keep a signed char from spreading its sign into the high
    // byte.
    out->resize(wide.size() / 2);
    for (std::size_t i = 0; i < out->size(); ++i)
        (*out)[i] = upper(static_cast<std::uint16_t>(static_cast<std::uint8_t>(wide[2 * i]) |
                                                     (static_cast<std::uint8_t>(wide[2 * i + 1]) << 8)));
}

// Compares without building the folded form of an ASCII name, which suits checking many
// candidates. Other names are folded into buffer 1, so folded may be buffer 0 but must not be
// buffer 1.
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
    // The loop ends with name, but folded may go on: "ab" agrees with the first two units of "ABC"
    // and still differs.
    return name.size() == folded.size();
}

// Uses both fold buffers, so a caller can't keep a folded name in either across this call.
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
    // The length goes in because the last word is padded with zeros; without it a name and the
    // same name followed by a zero unit would hash alike.
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ folded.size();
    for (std::size_t i = 0; i < folded.size(); i += 4) {
        std::uint64_t word = 0;
        // Unit k goes to bits 16k and up: a name of 6 units makes one full word and one with 2
        // units.
        for (std::size_t k = 0; k < 4 && i + k < folded.size(); ++k)
            word |= static_cast<std::uint64_t>(folded[i + k]) << (16 * k);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 29;
    }
    h *= 0xC4CEB9FE1A85EC53ull;
    // Multiplication carries differences only towards the high bits; this brings them back into
    // the low half.
    h ^= h >> 32;
    return h;
}


// Goes down from the root one component at a time. Empty components are skipped, so "/a//b/" finds
// the same item as "a/b", and an empty path is the root. "." and ".." get no special treatment.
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

// Built and sorted at the first call, then reused. The order is by record number and then by id,
// so the names of one hard-linked record lie next to each other. Ids count from 1, which is why id
// n is nodes_[n - 1].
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

// Uses its own stack, so deep trees don't deepen the call stack. A directory comes before what it
// contains, and its files before its subdirectories. With children a (directory), b, c (files) and
// d (directory), the order is c, b, a and all below it, then d.
std::vector<std::pair<std::string, NodeId>> NtfsVolume::allItems() const {
    std::vector<std::pair<std::string, NodeId>> out;
    std::vector<std::pair<std::string, NodeId>> stack{{"", kRoot}};
    while (!stack.empty()) {
        auto [path, id] = stack.back();
        stack.pop_back();
        // The root's path stays empty on the stack so that its children become "/name" and not
        // "//name".
        out.emplace_back(path.empty() ? "/" : path, id);
        const Node& n = nodes_[id - 1];
        // The test comes before the decrement: with base 3 and count 2 the body sees 4, then 3.
        // Going backwards puts the first directory on top of the stack, so directories are taken
        // in index order.
        for (NodeId child = n.children.base + n.children.count; child-- > n.children.base;) {
            const Node& c = nodes_[child - 1];
            // Skipping a directory here leaves out all that lies below it as well.
            if (!c.listed) continue;
            if (c.directory) stack.emplace_back(path + "/" + c.name, child);
            else out.emplace_back(path + "/" + c.name, child);
        }
    }
    return out;
}


// The root gets no "." and ".." entries. Directories report a size of 0.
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
        // The cache is shared by all volumes a thread uses, so the volume's identity is part of
        // the key.
        std::uint64_t volume = 0;
        NodeId dir = 0;
        NodeId item = 0;
        std::string name;
    };
    thread_local std::array<Found, 8> directories;
    thread_local std::size_t nextDirectory = 0;
    // Names are compared byte for byte, without folding: "Docs" and "docs" take an entry each, and
    // a hit costs no folding or hashing.
    for (const Found& f : directories)
        if (f.volume == identity_ && f.dir == dir && f.name == name) return f.item;
    const std::optional<NodeId> item = findChild(dir, *d, name);
    // Only directories are remembered. Files and failed lookups would soon push out the few
    // entries that paths share.
    if (item && nodes_[*item - 1].directory) {
        // Slots are filled in turn, so the ninth directory replaces the first.
        Found& f = directories[nextDirectory++ % directories.size()];
        f.volume = identity_;
        f.dir = dir;
        f.item = *item;
        f.name = name;
    }
    return item;
}

// The wanted name stays in buffer 0 throughout, which works because foldsTo writes only to buffer
// 1.
std::optional<NodeId> NtfsVolume::findChild(NodeId dir, const Node& node, const std::string& name) const {
    const Node* d = &node;
    std::vector<std::uint16_t>& wanted = foldBuffer(0);
    fold(name, &wanted);
    // Different names can share a hash, so the callback compares the names themselves. 0 is no
    // item's id and means nothing was found.
    const std::uint64_t found =
        names_.find(d->children, nameHash(wanted), [&](NodeId id) { return foldsTo(nodes_[id - 1].name, wanted); });
    if (found != 0) return found;
    // A DOS name finds its item too (the first in index order).
    if (shortNames_.empty()) return std::nullopt;
    // Tried only after the long names, so a long name wins over another item's equal DOS name.
    // This is a scan of all the directory's children, avoided when the volume has no short names.
    for (NodeId c = d->children.base; c < d->children.base + d->children.count; ++c)
        if (const auto s = shortNames_.find(c); s != shortNames_.end() && foldsTo(s->second, wanted)) return c;
    return std::nullopt;
}

DWORD NtfsVolume::attributes(NodeId id) const {
    const Node* n = node(id);
    return n == nullptr ? 0 : n->attributes;
}

}  // namespace tw::platform::ntfs
