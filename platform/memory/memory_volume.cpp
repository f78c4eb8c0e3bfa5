/*
 * Keeps an NTFS or FAT volume in memory: a tree of nodes under kRoot, cluster runs for each
 * stream, and a bitmap with one bit per cluster. The add calls build the tree and claim clusters
 * through allocate; moveClusters later trades old clusters for new ones, so runs and bitmap have
 * to change together. Queries subject to the fault plan ask it before anything else, so a planned
 * failure changes only the call count. Building calls throw std::invalid_argument on bad input,
 * while queries answer with an empty result or an error code.
 */
#include "platform/memory/memory_volume.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "platform/bitmap_words.h"
#include "platform/records.h"

namespace tw::platform::emulated {
namespace {

// Bytes other than a to z pass unchanged, so letters outside ASCII must match exactly.
char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Names compare as the file systems compare them: without regard to ASCII case.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperAscii(a[i]) != upperAscii(b[i])) return false;
    return true;
}

// Folds case just as sameName does, so the sorted order and the equality test agree on which names
// are the same.
bool nameBefore(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return upperAscii(x) < upperAscii(y); });
}

// Splits at backslashes: "a\b" gives "a" and "b", and an empty path gives no parts, which callers
// take as the root. A leading, trailing or doubled backslash leaves an empty part and is thrown
// out with the other bad names.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    if (path.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('\\', start);
        parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const std::string& p : parts)
        if (p.empty() || p == "." || p == ".." || p.find_first_of(":*?\"<>|/") != std::string::npos)
            throw std::invalid_argument("memory volume: bad path \"" + path + "\"");
    return parts;
}

// Holes count too, so this is the length in file clusters, not the number of clusters taken on the
// volume: 4 clusters at 100 and a hole of 2 make 6.
std::int64_t lengthOf(const std::vector<Run>& runs) {
    std::int64_t n = 0;
    for (const Run& r : runs) n += r.length;
    return n;
}

// Adjacent runs that became contiguous are one extent, as NTFS reports them.
std::vector<Run> merged(const std::vector<Run>& runs) {
    std::vector<Run> out;
    for (const Run& r : runs) {
        // Dropping empty runs first lets the neighbours on either side of one still join.
        if (r.length <= 0) continue;
        if (!out.empty()) {
            Run& last = out.back();
            const bool bothHoles = last.lcn < 0 && r.lcn < 0;
            // Order in the file matters: 4 clusters at 100 followed by a run at 104 join, but the
            // same two the other way round stay apart.
            const bool contiguous = last.lcn >= 0 && r.lcn >= 0 && last.lcn + last.length == r.lcn;
            if (bothHoles || contiguous) {
                last.length += r.length;
                continue;
            }
        }
        // Any negative start means a hole and is stored as -1, so readers of the runs see one
        // value for it.
        out.push_back(Run{r.lcn < 0 ? -1 : r.lcn, r.length});
    }
    return out;
}

}  // namespace

// Replaces unusable sizes with working ones, makes the root, and on NTFS adds the MFT as an
// ordinary file that listings leave out. The bitmap and the root have to be ready before addFile
// is called.
MemoryVolume::MemoryVolume(MemoryVolumeOptions options) : options_(std::move(options)) {
    if (options_.totalClusters < 0) options_.totalClusters = 0;
    if (options_.sectorsPerCluster == 0) options_.sectorsPerCluster = 1;
    if (options_.bytesPerSector == 0) options_.bytesPerSector = 512;
    // Rounded up to whole words: 100 clusters need 2 words of 64 bits. The spare bits past the
    // last cluster are kept out of use by the range checks in allocate, markUsed and moveClusters.
    bitmap_.assign(static_cast<std::size_t>((options_.totalClusters + 63) / 64), 0);
    Node root;
    root.directory = true;
    root.attributes = FILE_ATTRIBUTE_DIRECTORY;
    root.streams.push_back(Stream{});
    nodes_.emplace(kRoot, std::move(root));

    if (!isNtfs() || !options_.withMft) return;
    std::vector<Run> mft = options_.mftRuns;
    const std::int64_t total = options_.totalClusters;
    // The default MFT starts a quarter into the volume, rounded down to a multiple of 8: with 1000
    // clusters it takes 62 clusters at 248. Below 16 clusters the length would come out as 0, so
    // the file gets no clusters.
    if (mft.empty() && total >= 16)
        mft.push_back(Run{(total / 4) / 8 * 8, std::min<std::int64_t>(64, total / 16)});
    const NodeId id = addFile("$MFT", mft);
    Node& n = nodes_.at(id);
    // This affects list only; lookup and find still reach the file by name.
    n.listed = false;
    n.attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (!mft.empty() && mft.front().lcn >= 0) {
        // The zone begins right after the first MFT run and spans an eighth of the volume, cut at
        // its end: for the 1000-cluster example, from 310 up to but not including 435.
        mftZoneStart_ = mft.front().lcn + mft.front().length;
        mftZoneEnd_ = std::min(total, mftZoneStart_ + total / 8);
    }
}

const MemoryVolume::Node* MemoryVolume::node(NodeId id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

MemoryVolume::Node* MemoryVolume::node(NodeId id) {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Walks the path from the root, creating the directories that are missing, and returns the last
// item. An existing directory is accepted when a directory is asked for, but an existing file, or
// a directory where a file is wanted, throws. Once one part had to be created, the rest lie in a
// new, empty directory and cannot clash, so a throw never leaves half a path behind.
NodeId MemoryVolume::addNode(const std::string& path, bool directory) {
    const std::vector<std::string> parts = splitPath(path);
    if (parts.empty()) {
        if (!directory) throw std::invalid_argument("memory volume: a file needs a name");
        return kRoot;
    }
    NodeId dir = kRoot;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (const auto existing = lookup(dir, parts[i])) {
            const Node& n = nodes_.at(*existing);
            if (!n.directory || (last && !directory))
                throw std::invalid_argument("memory volume: \"" + path + "\" is already there");
            dir = *existing;
            continue;
        }
        const bool isDir = !last || directory;
        const NodeId id = nextNode_++;
        Node n;
        n.name = parts[i];
        n.parent = dir;
        n.directory = isDir;
        n.attributes = isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
        // The first stream is the unnamed one. Other methods use streams[0] without checking, so
        // every node must have it.
        n.streams.push_back(Stream{});
        nodes_.emplace(id, std::move(n));
        std::vector<NodeId>& children = nodes_.at(dir).children;
        // NTFS keeps a directory's index sorted by name; FAT keeps the order of creation.
        auto at = children.end();
        if (isNtfs())
            at = std::find_if(children.begin(), children.end(),
                              [&](NodeId c) { return nameBefore(parts[i], nodes_.at(c).name); });
        children.insert(at, id);
        dir = id;
    }
    return dir;
}

NodeId MemoryVolume::addDirectory(const std::string& path, const std::vector<Run>& runs) {
    const NodeId id = addNode(path, true);
    if (runs.empty()) return id;
    Node& n = nodes_.at(id);
    // Replacing runs that are already there would leave their old clusters marked as used with no
    // owner.
    if (lengthOf(n.streams[0].runs) != 0)
        throw std::invalid_argument("memory volume: directory \"" + path + "\" already has clusters");
    allocate(runs);
    n.streams[0].runs = merged(runs);
    return id;
}

// Claims the clusters first and makes the node second; a path that addNode rejects gives the
// clusters back before the exception goes on. Missing parent directories are created on the way.
NodeId MemoryVolume::addFile(const std::string& path, const std::vector<Run>& runs, std::uint64_t size) {
    allocate(runs);  // before the node exists, so a rejected allocation leaves no trace
    NodeId id = 0;
    try {
        id = addNode(path, false);
    } catch (const std::invalid_argument&) {
        for (const Run& r : runs)
            if (r.lcn >= 0) setBits(r.lcn, r.length, false);
        throw;
    }
    Node& n = nodes_.at(id);
    n.streams[0].runs = merged(runs);
    const std::uint64_t clusterBytes = std::uint64_t{options_.sectorsPerCluster} * options_.bytesPerSector;
    // A size of 0 means the full length of the runs, holes included: 3 clusters of 8 sectors of
    // 512 bytes give 12288 bytes.
    n.size = size != 0 ? size : static_cast<std::uint64_t>(lengthOf(runs)) * clusterBytes;
    return id;
}

void MemoryVolume::addStream(NodeId id, const std::string& name, const std::vector<Run>& runs) {
    Node* n = node(id);
    if (n == nullptr) throw std::invalid_argument("memory volume: no such item");
    if (!isNtfs()) throw std::invalid_argument("memory volume: FAT has no named streams");
    // An empty name would collide with the unnamed stream that each node starts with.
    if (name.empty() || name.find_first_of(":\\/") != std::string::npos)
        throw std::invalid_argument("memory volume: bad stream name \"" + name + "\"");
    for (const Stream& s : n->streams)
        if (sameName(s.name, name))
            throw std::invalid_argument("memory volume: stream \"" + name + "\" exists");
    // Clusters are claimed only after all the other checks, so none of those has anything to give
    // back.
    allocate(runs);
    n->streams.push_back(Stream{name, merged(runs)});
}

void MemoryVolume::setRefusal(NodeId id, OpenRefusal refusal) {
    if (Node* n = node(id)) n->refusal = refusal;
}

void MemoryVolume::setReparsePoint(NodeId id) {
    if (Node* n = node(id)) n->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
}

void MemoryVolume::setAttributes(NodeId id, DWORD attributes) {
    Node* n = node(id);
    if (n == nullptr) return;
    // The directory bit follows what the item is, not what a test writes.
    n->attributes = (attributes & ~FILE_ATTRIBUTE_DIRECTORY) | (n->directory ? FILE_ATTRIBUTE_DIRECTORY : 0);
}

// Sets what readContent returns and the size that list reports. The runs stay as they are, so the
// content need not match the clusters.
void MemoryVolume::setContent(NodeId id, std::string content) {
    Node* n = node(id);
    if (n == nullptr || n->directory) throw std::invalid_argument("memory volume: content needs a file");
    // The size has to be read before the string is moved from.
    n->size = content.size();
    n->content = std::move(content);
}

// Takes clusters that belong to no node. Ones already in use may be marked again; setBits counts
// only the bits that change.
void MemoryVolume::markUsed(std::int64_t lcn, std::int64_t count) {
    if (lcn < 0 || count < 0 || lcn + count > options_.totalClusters)
        throw std::invalid_argument("memory volume: markUsed outside the volume");
    setBits(lcn, count, true);
}

void MemoryVolume::setMftZone(std::int64_t start, std::int64_t end) {
    mftZoneStart_ = start;
    mftZoneEnd_ = end;
}

// Null removes the data, after which smartAttributes answers false. Otherwise the caller's buffer
// must hold 512 bytes, which are copied.
void MemoryVolume::setSmart(const std::uint8_t* attributes512) {
    if (attributes512 == nullptr) {
        smart_.reset();
        return;
    }
    std::array<std::uint8_t, 512> data{};
    std::memcpy(data.data(), attributes512, data.size());
    smart_ = data;
}

// Either claims the clusters of all the runs or throws and claims none. For 5 clusters at 10 and
// then 2 at 12, the second run finds its bits set by the first, and clusters 10 to 14 are freed
// again. Holes take nothing.
void MemoryVolume::allocate(const std::vector<Run>& runs) {
    // Runs are taken one by one, so runs of one call that overlap each other are caught too; a
    // rejected call gives back what it took.
    std::size_t taken = 0;
    auto undo = [&] {
        for (std::size_t j = 0; j < taken; ++j)
            if (runs[j].lcn >= 0) setBits(runs[j].lcn, runs[j].length, false);
    };
    for (; taken < runs.size(); ++taken) {
        const Run& r = runs[taken];
        // The bounds are tested before rangeFree, which indexes the bitmap without checks of its
        // own.
        const char* fault = nullptr;
        if (r.length < 0)
            fault = "negative run length";
        else if (r.lcn >= 0 && r.lcn + r.length > options_.totalClusters)
            fault = "run past the end of the volume";
        else if (r.lcn >= 0 && !rangeFree(r.lcn, r.length))
            fault = "run overlaps clusters in use";
        if (fault != nullptr) {
            undo();
            throw std::invalid_argument(std::string("memory volume: ") + fault + " (run at " +
                                        std::to_string(r.lcn) + ")");
        }
        if (r.lcn >= 0) setBits(r.lcn, r.length, true);
    }
}

// Whole 64-bit words at a time: test volumes of millions of clusters stay quick to build.
void MemoryVolume::setBits(std::int64_t lcn, std::int64_t count, bool used) {
    std::int64_t c = lcn;
    const std::int64_t end = lcn + count;
    while (c < end) {
        const int shift = static_cast<int>(c % 64);
        // A step ends at the word boundary: 10 clusters from 60 are done as 4 in the first word
        // and 6 in the next.
        const std::int64_t n = std::min<std::int64_t>(64 - shift, end - c);
        // A full word needs its own case, because shifting a 64-bit value by 64 is undefined.
        const std::uint64_t mask = (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1)) << shift;
        std::uint64_t& w = bitmap_[static_cast<std::size_t>(c / 64)];
        const std::uint64_t changed = used ? (mask & ~w) : (mask & w);
        // Counting only the flipped bits keeps usedClusters_ equal to the number of set bits, even
        // when ranges overlap.
        usedClusters_ += (used ? 1 : -1) * std::popcount(changed);
        w ^= changed;
        c += n;
    }
}

// Steps through the words as setBits does and stops at the first one with a used cluster. An empty
// range counts as free.
bool MemoryVolume::rangeFree(std::int64_t lcn, std::int64_t count) const {
    std::int64_t c = lcn;
    const std::int64_t end = lcn + count;
    while (c < end) {
        const int shift = static_cast<int>(c % 64);
        const std::int64_t n = std::min<std::int64_t>(64 - shift, end - c);
        const std::uint64_t mask = (n == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << n) - 1)) << shift;
        if ((bitmap_[static_cast<std::size_t>(c / 64)] & mask) != 0) return false;
        c += n;
    }
    return true;
}

bool MemoryVolume::clusterInUse(std::int64_t lcn) const {
    // A cluster outside the volume is reported as not in use rather than as an error.
    if (lcn < 0 || lcn >= options_.totalClusters) return false;
    return (bitmap_[static_cast<std::size_t>(lcn / 64)] >> (lcn % 64)) & 1;
}

// Gives the stored runs without asking the fault plan, so looking at them does not use up a
// planned extents failure. An unknown item or stream gives the same empty list as a stream without
// clusters.
std::vector<Run> MemoryVolume::runsOf(NodeId id, const std::string& stream) const {
    const Node* n = node(id);
    if (n == nullptr) return {};
    for (const Stream& s : n->streams)
        if (sameName(s.name, stream)) return s.runs;
    return {};
}

// A malformed path is simply not found, where the add calls would throw. The empty path finds the
// root.
std::optional<NodeId> MemoryVolume::find(const std::string& path) const {
    NodeId id = kRoot;
    std::vector<std::string> parts;
    try {
        parts = splitPath(path);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    for (const std::string& p : parts) {
        const auto next = lookup(id, p);
        if (!next) return std::nullopt;
        id = *next;
    }
    return id;
}

// Does not pass through the fault plan; only readBitmapChecked counts as a bitmap read.
void MemoryVolume::readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const {
    copyBitmapBytes(bitmap_, options_.totalClusters, startLcn, count, out);
}

DWORD MemoryVolume::readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) {
    DWORD error = ERROR_SUCCESS;
    if (faults_.failsNow(Call::ReadBitmap, &error)) return error;
    readBitmap(startLcn, count, out);
    return ERROR_SUCCESS;
}

// An unknown id or a file gives no list at all, which differs from the list of an empty directory.
// Children come in stored order, so addNode decides how listings are sorted.
std::optional<std::vector<DirEntry>> MemoryVolume::list(NodeId dir) const {
    const Node* d = node(dir);
    if (d == nullptr || !d->directory) return std::nullopt;
    std::vector<DirEntry> entries;
    // The root has no parent, so it lists neither of the dot entries.
    if (dir != kRoot) {
        entries.push_back(DirEntry{".", "", FILE_ATTRIBUTE_DIRECTORY, 0, dir});
        entries.push_back(DirEntry{"..", "", FILE_ATTRIBUTE_DIRECTORY, 0, d->parent});
    }
    for (NodeId c : d->children) {
        const Node& n = nodes_.at(c);
        if (!n.listed) continue;
        entries.push_back(DirEntry{n.name, "", n.attributes, n.directory ? 0 : n.size, c});
    }
    return entries;
}

// Also finds children that list leaves out. The dot entries are made up by list and are not found
// here.
std::optional<NodeId> MemoryVolume::lookup(NodeId dir, const std::string& name) const {
    const Node* d = node(dir);
    if (d == nullptr || !d->directory) return std::nullopt;
    for (NodeId c : d->children)
        if (sameName(nodes_.at(c).name, name)) return c;
    return std::nullopt;
}

DWORD MemoryVolume::attributes(NodeId id) const {
    const Node* n = node(id);
    return n == nullptr ? 0 : n->attributes;
}

std::vector<std::string> MemoryVolume::streams(NodeId id) const {
    std::vector<std::string> names;
    const Node* n = node(id);
    if (n == nullptr) return names;
    // Starts at 1 to pass over the unnamed stream.
    for (std::size_t i = 1; i < n->streams.size(); ++i) names.push_back(n->streams[i].name);
    return names;
}

// A stream without clusters gives an empty list, while an unknown item or stream gives nothing.
std::optional<std::vector<Extent>> MemoryVolume::extents(NodeId id, const std::string& stream) const {
    if (faults_.failsNow(Call::Extents, nullptr)) return std::nullopt;
    const Node* n = node(id);
    if (n == nullptr) return std::nullopt;
    for (const Stream& s : n->streams) {
        if (!sameName(s.name, stream)) continue;
        std::vector<Extent> out;
        std::int64_t vcn = 0;
        for (const Run& r : s.runs) {
            // Added before the push because an extent carries the file cluster where it ends, not
            // where it starts: 4 clusters at 100, a hole of 2 and 3 clusters at 50 become (4,
            // 100), (6, -1) and (9, 50).
            vcn += r.length;
            out.push_back(Extent{vcn, r.lcn});
        }
        return out;
    }
    return std::nullopt;
}

OpenRefusal MemoryVolume::openRefusal(NodeId id) const {
    const Node* n = node(id);
    return n == nullptr ? OpenRefusal::None : n->refusal;
}

// Works out the new run list and the clusters to free in local variables, and touches the stream
// and bitmap only after the last check has passed, so each error return leaves the volume as it
// was.
DWORD MemoryVolume::moveClusters(NodeId id, const std::string& streamName, std::int64_t startVcn,
                                 std::int64_t count, std::int64_t targetLcn) {
    DWORD error = ERROR_SUCCESS;
    if (faults_.failsNow(Call::MoveClusters, &error)) return error;
    Node* n = node(id);
    if (n == nullptr) return ERROR_FILE_NOT_FOUND;
    if (n->refusal == OpenRefusal::SharingViolation) return ERROR_SHARING_VIOLATION;
    if (n->refusal == OpenRefusal::AccessDenied) return ERROR_ACCESS_DENIED;
    Stream* stream = nullptr;
    for (Stream& s : n->streams)
        if (sameName(s.name, streamName)) stream = &s;
    if (stream == nullptr) return ERROR_INVALID_PARAMETER;
    const std::int64_t length = lengthOf(stream->runs);
    // Written as a subtraction because startVcn + count could overflow for huge arguments. It also
    // keeps endVcn within the stream.
    if (startVcn < 0 || count <= 0 || targetLcn < 0 || startVcn > length - count)
        return ERROR_INVALID_PARAMETER;

    // Split the runs at the range's edges; the allocated clusters inside it go to the target in
    // file order, holes keep their place.
    std::vector<Run> next;
    // Example: 4 clusters at 100, a hole of 2, 3 clusters at 50; move 5 from file cluster 2 to
    // 200. The result is 2 at 100, 2 at 200, the hole, 1 at 202 and 2 at 51; freed are 2 at 102
    // and 1 at 50.
    std::vector<Run> freed;
    std::int64_t vcn = 0;
    std::int64_t placed = 0;
    const std::int64_t endVcn = startVcn + count;
    for (const Run& r : stream->runs) {
        // The part of this run inside the moved range, in file clusters; b <= a means that they do
        // not meet and the run is kept whole.
        const std::int64_t a = std::max(vcn, startVcn);
        const std::int64_t b = std::min(vcn + r.length, endVcn);
        if (b <= a) {
            next.push_back(r);
            vcn += r.length;
            continue;
        }
        // Cuts part of the run by file cluster. It captures vcn by value, so it has to be made
        // anew for each run.
        auto piece = [&r, vcn](std::int64_t from, std::int64_t to) {
            return Run{r.lcn < 0 ? -1 : r.lcn + (from - vcn), to - from};
        };
        if (a > vcn) next.push_back(piece(vcn, a));
        if (r.lcn < 0) {
            next.push_back(Run{-1, b - a});
        } else {
            freed.push_back(piece(a, b));
            // Only allocated clusters advance placed, so the moved pieces lie back to back at the
            // target even when holes separate them in the file.
            next.push_back(Run{targetLcn + placed, b - a});
            placed += b - a;
        }
        if (vcn + r.length > b) next.push_back(piece(b, vcn + r.length));
        vcn += r.length;
    }
    // The range held only holes, so there is nothing to move and the target is not checked.
    if (placed == 0) return ERROR_SUCCESS;
    if (targetLcn + placed > options_.totalClusters) return ERROR_INVALID_PARAMETER;
    // Tested while the old clusters are still marked, so a target that overlaps the clusters being
    // moved is refused too.
    if (!rangeFree(targetLcn, placed)) return ERROR_ACCESS_DENIED;
    for (const Run& f : freed) setBits(f.lcn, f.length, false);
    setBits(targetLcn, placed, true);
    // A piece that lands right behind its neighbour joins it here, which is how moves reduce the
    // number of extents.
    stream->runs = merged(next);
    return ERROR_SUCCESS;
}

// Built afresh from the options on each call, so it cannot go stale. Fields not written stay 0
// from the initialisation.
std::array<std::uint8_t, 512> MemoryVolume::bootSector() const {
    std::array<std::uint8_t, 512> s{};
    std::uint8_t* p = s.data();
    const std::uint64_t sectors =
        static_cast<std::uint64_t>(options_.totalClusters) * options_.sectorsPerCluster;
    auto text = [p](std::size_t at, const char* t, std::size_t width) {
        // Fills the field with spaces first, so short text is padded and long text cut: "NTFS" in
        // a width of 8 is followed by 4 spaces.
        std::memset(p + at, ' ', width);
        std::memcpy(p + at, t, std::min(width, std::strlen(t)));
    };
    putLe16(p + 11, static_cast<std::uint16_t>(options_.bytesPerSector));
    p[13] = static_cast<std::uint8_t>(options_.sectorsPerCluster);
    p[21] = 0xF8;
    if (isNtfs()) {
        p[0] = 0xEB, p[1] = 0x52, p[2] = 0x90;
        text(3, "NTFS", 8);
        putLe64(p + 40, sectors);
        // Looks the MFT up by name among the root's unlisted children, so a move of its first run
        // shows in the next boot sector.
        const std::vector<Run> mft = [&] {
            for (const auto& [id, n] : nodes_)
                if (n.parent == kRoot && !n.listed && n.name == "$MFT") return n.streams[0].runs;
            return std::vector<Run>{};
        }();
        putLe64(p + 48, mft.empty() ? 0 : static_cast<std::uint64_t>(mft.front().lcn));
        putLe64(p + 72, options_.serialNumber);
    } else if (options_.fileSystem == "FAT32") {
        p[0] = 0xEB, p[1] = 0x58, p[2] = 0x90;
        text(3, "MSWIN4.1", 8);
        putLe32(p + 32, static_cast<std::uint32_t>(sectors));
        p[66] = 0x29;
        putLe32(p + 67, options_.serialNumber);
        text(71, options_.label.c_str(), 11);
        text(82, "FAT32", 8);
    } else {
        p[0] = 0xEB, p[1] = 0x3C, p[2] = 0x90;
        text(3, "MSWIN4.1", 8);
        // The sector count goes into the 16-bit field if it fits and into the 32-bit one
        // otherwise, with the other left at 0: 65535 sectors use the first, 65536 the second.
        if (sectors < 0x10000)
            putLe16(p + 19, static_cast<std::uint16_t>(sectors));
        else
            putLe32(p + 32, static_cast<std::uint32_t>(sectors));
        p[38] = 0x29;
        putLe32(p + 39, options_.serialNumber);
        text(43, options_.label.c_str(), 11);
        // The name depends on the cluster count alone: 4084 clusters give FAT12, 4085 give FAT16.
        text(54, options_.totalClusters < 4085 ? "FAT12" : "FAT16", 8);
    }
    p[510] = 0x55;
    p[511] = 0xAA;
    return s;
}

// Only the first 512 bytes have content, taken from bootSector; everything after them reads as
// zeros, file clusters included.
bool MemoryVolume::readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const {
    if (faults_.failsNow(Call::ReadBytes, nullptr)) return false;
    const std::uint64_t size = static_cast<std::uint64_t>(options_.totalClusters) *
                               options_.sectorsPerCluster * options_.bytesPerSector;
    // With offset already known to be within size, the subtraction cannot wrap, whereas offset +
    // count could.
    if (out == nullptr || offset > size || count > size - offset) return false;
    std::memset(out, 0, count);
    if (offset < 512) {
        const auto boot = bootSector();
        // A read of 100 bytes at 500 takes 12 from the boot sector and leaves 88 zeros.
        const std::uint64_t n = std::min<std::uint64_t>(count, 512 - offset);
        std::memcpy(out, boot.data() + offset, static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> MemoryVolume::readContent(NodeId id) const {
    if (faults_.failsNow(Call::ReadContent, nullptr)) return std::nullopt;
    const Node* n = node(id);
    if (n == nullptr || n->directory) return std::nullopt;
    // A file that never had content set reads as an empty string, even if its size is not 0.
    return n->content.value_or(std::string{});
}

// Either pointer may be null when the caller wants only one end of the zone.
bool MemoryVolume::ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const {
    if (!isNtfs()) return false;
    if (zoneStart != nullptr) *zoneStart = mftZoneStart_;
    if (zoneEnd != nullptr) *zoneEnd = mftZoneEnd_;
    return true;
}

bool MemoryVolume::smartAttributes(std::uint8_t* out512) const {
    // False tells the caller that no data was set; the buffer is then untouched. Otherwise it must
    // have room for 512 bytes.
    if (!smart_ || out512 == nullptr) return false;
    std::memcpy(out512, smart_->data(), smart_->size());
    return true;
}

}  // namespace tw::platform::emulated
