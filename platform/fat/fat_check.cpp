#include "platform/fat/fat_check.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "platform/fat/directory.h"
#include "platform/records.h"

namespace tw::platform::fat {
namespace {

// Directories and FAT copies are read in pieces of at most this many bytes.
constexpr std::size_t kReadChunk = std::size_t(1) << 20;
// A FAT directory holds at most this many slots; what a damaged chain adds past them is not read
// (the backend does not read it either).
constexpr std::uint64_t kMaxDirectorySlots = 65536;
constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();
// Paths in messages are cut at this length (a deep tree must not cost more than its depth once).
constexpr std::size_t kMaxPathText = 1024;

const std::uint8_t kDotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const std::uint8_t kDotDotName[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

std::uint32_t badValue(FatType type) {
    return type == FatType::Fat12 ? 0xFF7u : type == FatType::Fat16 ? 0xFFF7u : 0x0FFFFFF7u;
}

// Every bit of an entry: 12, 16 or 28.
std::uint32_t entryMask(FatType type) {
    return type == FatType::Fat12 ? 0xFFFu : type == FatType::Fat16 ? 0xFFFFu : 0x0FFFFFFFu;
}

// The first FAT entry holds the media byte in its low byte and ones above it; the disk checker
// tells a FAT from stray bytes by it, and looks only at the bits above the lowest four.
bool mediaEntrySound(FatType type, std::uint32_t entry) {
    return ((entry | 0xFu) & entryMask(type)) == entryMask(type);
}

// A first entry read from raw FAT bytes.
std::uint32_t firstEntry(FatType type, const std::uint8_t* bytes) {
    return type == FatType::Fat12   ? (bytes[0] | (std::uint32_t(bytes[1]) << 8)) & 0xFFFu
           : type == FatType::Fat16 ? getLe16(bytes)
                                    : getLe32(bytes) & 0x0FFFFFFFu;
}

// Characters that no short name holds (the disk checker renames an entry that has one).
bool badShortNameByte(std::size_t i, std::uint8_t b) {
    if (b < 0x20) return !(i == 0 && b == 0x05);  // 0x05 stands for a first byte of 0xE5
    if (b == 0x7F) return true;
    return std::strchr("*?<>|\"\\/:.", b) != nullptr;
}

bool badShortName(const std::uint8_t* name11) {
    if (name11[0] == ' ') return true;
    for (std::size_t i = 0; i < 11; ++i)
        if (badShortNameByte(i, name11[i])) return true;
    return false;
}

// The checksum of a short name that the long-name slots before it carry.
std::uint8_t shortNameChecksum(const std::uint8_t* name11) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// An 8.3 name as text for a message: "README.TXT"; bytes outside printable ASCII become '?', so
// the text is the same in every code page.
std::string shortNameText(const std::uint8_t* name11) {
    auto part = [](const std::uint8_t* p, int n) {
        while (n > 0 && p[n - 1] == ' ') --n;
        std::string s;
        for (int i = 0; i < n; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '?';
        return s;
    };
    std::string s = part(name11, 8);
    const std::string ext = part(name11 + 8, 3);
    if (!ext.empty()) s += "." + ext;
    return s;
}

class Checker {
  public:
    Checker(const BlockDevice& device, const Geometry& geo, const FatTable& fat)
        : device_(device), geo_(geo), fat_(fat), bad_(badValue(geo.type)) {}

    CheckReport run() {
        const std::size_t words = (std::size_t(geo_.clusterCount) + 2 + 63) / 64;
        claimed_.assign(words, 0);
        compareCopies();
        checkMediaEntries();
        readFsInfo();
        compareBackupBoot();
        walkTree();
        countClusters();
        judgeFsInfo();
        return std::move(report_);
    }

  private:
    // A directory met in the walk: where it lies and how it is named, for its own entries' checks
    // and for messages.
    struct Dir {
        std::uint32_t first = 0;        // 0 for the FAT12/16 fixed root
        std::uint32_t clusters = 0;     // length of its (checked) chain
        std::uint32_t parentFirst = 0;  // what its ".." must hold: 0 when the parent is the root
        std::size_t parent = kNoParent;
        std::uint8_t name[11] = {};
    };

    // The item a message is about: an entry of a directory, or the root itself.
    struct Who {
        std::size_t dir = kNoParent;
        const std::uint8_t* name = nullptr;
    };

    void note(const std::string& text) {
        if (report_.notes.size() < kReportedFaults) report_.notes.push_back(text);
    }

    void fault(const std::string& text) {
        if (report_.faults.size() < kReportedFaults) report_.faults.push_back(text);
        ++report_.faultCount;
    }

    void unreadable(const std::string& text) {
        report_.unreadable = true;
        fault(text);
    }

    std::string dirPath(std::size_t index) const {
        if (index == 0) return "";
        std::vector<std::size_t> up;
        std::size_t length = 0;
        for (std::size_t i = index; i != 0 && i != kNoParent && length < kMaxPathText; i = dirs_[i].parent) {
            up.push_back(i);
            length += 13;
        }
        std::string path;
        if (length >= kMaxPathText) path = "/...";
        for (auto it = up.rbegin(); it != up.rend(); ++it) path += "/" + shortNameText(dirs_[*it].name);
        return path;
    }

    std::string dirText(std::size_t index) const {
        return index == 0 ? "the root directory" : dirPath(index);
    }

    std::string whoText(const Who& who) const {
        if (who.name == nullptr) return dirText(who.dir);
        return dirPath(who.dir) + "/" + shortNameText(who.name);
    }

    bool isClaimed(std::uint32_t c) const { return (claimed_[c / 64] >> (c % 64)) & 1; }
    void setClaimed(std::uint32_t c) { claimed_[c / 64] |= std::uint64_t(1) << (c % 64); }

    // Follows a chain from first (a cluster of the data area), claiming each cluster. False after a
    // fault, which is reported; *length receives the clusters claimed.
    bool claimChain(std::uint32_t first, const Who& who, std::uint32_t* length) {
        std::uint32_t c = first;
        std::uint32_t n = 0;
        *length = 0;
        if (stopped_) return false;
        for (;;) {
            if (isClaimed(c)) {
                // Seen before: in this very chain it is a loop, otherwise a cross-link.
                bool loop = false;
                std::uint32_t k = first;
                for (std::uint32_t i = 0; i < n && !loop; ++i) {
                    loop = k == c;
                    k = fat_.get(k);
                    ++report_.loopSteps;
                }
                fault(whoText(who) +
                      (loop ? ": its chain loops back to cluster " : ": its chain runs into cluster ") +
                      std::to_string(c) + (loop ? "" : ", which another chain holds (a cross-link)"));
                *length = n;
                return false;
            }
            // Each step claims a cluster not claimed before, so the steps of all chains together
            // never pass the clusters of the volume; past them the check is stuck, and says so.
            if (++report_.chainSteps > geo_.clusterCount) {
                fault(whoText(who) + ": the check followed more chain steps than the volume has clusters, and "
                                     "stopped");
                stopped_ = true;
                *length = n;
                return false;
            }
            setClaimed(c);
            ++n;
            const std::uint32_t next = fat_.get(c);
            if (fat_.isEnd(next)) break;
            if (!geo_.validCluster(next)) {
                const std::string at = " at cluster " + std::to_string(c);
                fault(whoText(who) + (next == 0 ? ": its chain runs into a free FAT entry" + at
                                      : next == bad_
                                          ? ": its chain runs into a bad-cluster mark" + at
                                          : ": its chain leaves the data area" + at +
                                                " (the FAT entry holds " + std::to_string(next) + ")"));
                *length = n;
                return false;
            }
            c = next;
        }
        *length = n;
        return true;
    }

    void compareCopies() {
        const std::uint64_t entries = std::uint64_t(geo_.clusterCount) + 2;
        // The bytes that hold entries; a FAT12 table of an odd number of entries ends in half a byte.
        const std::uint64_t whole = geo_.type == FatType::Fat12   ? entries * 3 / 2
                                    : geo_.type == FatType::Fat16 ? entries * 2
                                                                  : entries * 4;
        const bool halfByte = geo_.type == FatType::Fat12 && (entries & 1);
        const std::uint64_t span = whole + (halfByte ? 1 : 0);
        const std::uint8_t* mine = fat_.bytes();
        std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(kReadChunk, span));
        for (std::uint32_t copy = 1; copy < geo_.fatCount; ++copy) {
            const std::uint64_t base = geo_.fatOffset + copy * geo_.fatBytes;
            for (std::uint64_t at = 0; at < span;) {
                const std::size_t n = std::min<std::uint64_t>(buffer.size(), span - at);
                if (!device_.read(base + at, buffer.data(), n)) {
                    unreadable("FAT copy " + std::to_string(copy + 1) + " cannot be read");
                    break;
                }
                const std::size_t full = std::min<std::uint64_t>(n, whole > at ? whole - at : 0);
                std::optional<std::size_t> differs;
                if (std::memcmp(buffer.data(), mine + at, full) != 0) {
                    std::size_t i = 0;
                    while (buffer[i] == mine[at + i]) ++i;
                    differs = i;
                } else if (full < n && ((buffer[full] ^ mine[at + full]) & 0x0F) != 0) {
                    differs = full;  // the low half of the last byte holds the last entry
                }
                if (differs) {
                    const std::uint64_t byte = at + *differs;
                    const std::uint64_t cluster = geo_.type == FatType::Fat12   ? byte * 2 / 3
                                                  : geo_.type == FatType::Fat16 ? byte / 2
                                                                                : byte / 4;
                    fault("FAT copy " + std::to_string(copy + 1) +
                          " differs from the first at the entry of cluster " + std::to_string(cluster));
                    break;
                }
                at += n;
            }
        }
    }

    // A FAT whose first entry has lost its ones in every copy cannot be told from stray bytes: the
    // disk checker gives up on it unless told which copy to trust. One sound copy is enough (the
    // copies then differ, which is a fault of its own).
    void checkMediaEntries() {
        const std::uint32_t first = fat_.get(0);
        if (mediaEntrySound(geo_.type, first)) return;
        for (std::uint32_t copy = 1; copy < geo_.fatCount; ++copy) {
            std::uint8_t bytes[4];
            if (!device_.read(geo_.fatOffset + copy * geo_.fatBytes, bytes, sizeof bytes)) return;  // said above
            if (mediaEntrySound(geo_.type, firstEntry(geo_.type, bytes))) return;
        }
        char text[16];
        std::snprintf(text, sizeof text, "0x%0*X", geo_.type == FatType::Fat12 ? 3 : geo_.type == FatType::Fat16 ? 4 : 8,
                      unsigned(first));
        fault(std::string(geo_.fatCount > 1 ? "every FAT copy" : "the FAT") +
              " begins with a damaged first entry (" + text +
              "; it carries the media byte and ones above it), so no copy can be told from stray bytes");
        report_.fatsCorrupt = true;
    }

    // FAT32 keeps a copy of the boot sector; one that differs is only reported (the disk checker
    // leaves it as it is, and a move of the root directory keeps its root cluster in step).
    void compareBackupBoot() {
        if (geo_.type != FatType::Fat32 || geo_.backupBootSector == 0) return;
        std::uint8_t boot[kBootSectorSize], backup[kBootSectorSize];
        if (!device_.read(0, boot, sizeof boot) ||
            !device_.read(std::uint64_t(geo_.backupBootSector) * geo_.bytesPerSector, backup, sizeof backup)) {
            note("the backup boot sector (sector " + std::to_string(geo_.backupBootSector) + ") cannot be read");
            return;
        }
        std::string at;
        std::size_t differing = 0;
        // The dirty flag is set in the boot sector alone while a volume is in use, and is judged
        // on its own.
        boot[geo_.dirtyByte] &= 0xFE;
        backup[geo_.dirtyByte] &= 0xFE;
        for (std::size_t i = 0; i < kBootSectorSize; ++i) {
            if (boot[i] == backup[i]) continue;
            if (++differing <= 4) at += (at.empty() ? "" : ", ") + std::to_string(i);
        }
        if (differing == 0) return;
        note("the backup boot sector (sector " + std::to_string(geo_.backupBootSector) + ") differs from the boot "
             "sector in " + std::to_string(differing) + (differing == 1 ? " byte" : " bytes") + " (at byte " + at +
             (differing > 4 ? ", ..." : "") + ")");
    }

    void readFsInfo() {
        if (geo_.type != FatType::Fat32 || geo_.fsInfoSector == 0) return;
        std::uint8_t s[512];
        if (!device_.read(std::uint64_t(geo_.fsInfoSector) * geo_.bytesPerSector, s, sizeof s)) return;
        if (getLe32(s) != 0x41615252u || getLe32(s + 484) != 0x61417272u || getLe32(s + 508) != 0xAA550000u) {
            // Its free count is then neither trusted nor written; the disk checker rewrites it.
            note("the FSInfo sector (sector " + std::to_string(geo_.fsInfoSector) +
                 ") lacks its signatures, so its free count is neither read nor kept up to date");
            return;
        }
        const std::uint32_t free = getLe32(s + 488);
        if (free != 0xFFFFFFFFu) report_.fsInfoFree = free;  // all ones: unknown
    }

    void walkTree() {
        Dir root;
        if (geo_.type == FatType::Fat32) {
            root.first = geo_.rootCluster;  // inside the data area: the boot sector was checked
            if (!claimChain(root.first, Who{0, nullptr}, &root.clusters)) return;
        }
        dirs_.push_back(root);
        for (std::size_t i = 0; i < dirs_.size(); ++i) scanDirectory(i);
    }

    // Reads a directory once, in runs of consecutive clusters, and checks every entry.
    void scanDirectory(std::size_t index) {
        const Dir d = dirs_[index];  // a copy: entries found here grow the list
        slot_ = 0;
        ended_ = false;
        names_.clear();
        longRun_ = 0;
        orphanSlots_ = 0;
        firstOrphan_ = 0;
        readDirectory(index, d);
        endLongRun(false);
        if (orphanSlots_ != 0)
            note(dirText(index) + ": " + std::to_string(orphanSlots_) +
                 (orphanSlots_ == 1 ? " long-name slot belongs" : " long-name slots belong") +
                 " to no entry (the first in slot " + std::to_string(firstOrphan_) + ")");
    }

    void readDirectory(std::size_t index, const Dir& d) {
        if (index == 0 && geo_.type != FatType::Fat32) {
            for (std::uint64_t at = 0; at < geo_.rootDirBytes && !ended_;) {
                const std::size_t n = std::min<std::uint64_t>(kReadChunk, geo_.rootDirBytes - at);
                if (buffer_.size() < n) buffer_.resize(n);
                if (!device_.read(geo_.rootDirOffset + at, buffer_.data(), n)) {
                    unreadable("the root directory cannot be read");
                    return;
                }
                scanSlots(index, d, n);
                at += n;
            }
            return;
        }
        const std::size_t perRead = std::max<std::size_t>(1, kReadChunk / geo_.clusterBytes);
        std::uint32_t c = d.first;
        for (std::uint32_t done = 0; done < d.clusters && !ended_;) {
            // The chain was checked when the directory was claimed: every step stays inside it.
            const std::uint32_t start = c;
            std::size_t run = 1;
            for (;;) {
                ++done;
                if (done >= d.clusters) break;
                const std::uint32_t next = fat_.get(c);
                c = next;
                if (next != start + run || run == perRead) break;
                ++run;
            }
            const std::size_t bytes = run * std::size_t(geo_.clusterBytes);
            if (buffer_.size() < bytes) buffer_.resize(bytes);
            if (!device_.read(geo_.clusterOffset(start), buffer_.data(), bytes)) {
                unreadable(dirText(index) + " cannot be read");
                return;
            }
            scanSlots(index, d, bytes);
        }
    }

    void scanSlots(std::size_t index, const Dir& d, std::size_t bytes) {
        const bool fat32 = geo_.type == FatType::Fat32;
        for (std::size_t off = 0; off + kDirEntrySize <= bytes; off += kDirEntrySize, ++slot_) {
            if (slot_ >= kMaxDirectorySlots) {
                ended_ = true;
                return;
            }
            const std::uint8_t* e = buffer_.data() + off;
            const std::uint8_t attr = e[11];
            const std::uint32_t first = getLe16(e + 26) | (fat32 ? std::uint32_t(getLe16(e + 20)) << 16 : 0u);
            if (index != 0 && slot_ < 2) {
                // A directory begins with "." naming itself and ".." naming its parent.
                const bool dot = slot_ == 0;
                const bool named = std::memcmp(e, dot ? kDotName : kDotDotName, 11) == 0 &&
                                   (attr & kAttrDirectory) && (attr & 0x3F) != kAttrLongName;
                const std::uint32_t want = dot ? d.first : d.parentFirst;
                if (!named)
                    fault(dirPath(index) + ": the directory's " + (dot ? "first" : "second") +
                          " entry is not its " + (dot ? "\".\"" : "\"..\"") + " entry");
                else if (first != want)
                    fault(dirPath(index) + ": its " + (dot ? "\".\"" : "\"..\"") + " entry names cluster " +
                          std::to_string(first) + " instead of " + std::to_string(want));
                if (e[0] == 0x00) {
                    ended_ = true;
                    return;
                }
                continue;
            }
            if (e[0] == 0x00) {
                ended_ = true;
                return;
            }
            if (e[0] != 0xE5 && (attr & 0x3F) == kAttrLongName) {
                longNameSlot(e);
                continue;
            }
            if (e[0] == 0xE5 || (attr & kAttrVolumeLabel)) {
                endLongRun(false);
                continue;
            }
            endLongRun(shortNameChecksum(e) == longSum_);
            const Who who{index, e};
            if (std::memcmp(e, kDotName, 11) == 0 || std::memcmp(e, kDotDotName, 11) == 0) {
                fault(dirText(index) + ": a \"" + shortNameText(e) + "\" entry out of place, in slot " +
                      std::to_string(slot_));
                continue;
            }
            // Names are only reported: the disk checker renames such an entry, and moves change no
            // name (every entry is written back through its own place in its directory).
            if (badShortName(e))
                note(whoText(who) + ": a short name with a character no short name holds");
            else if (!names_.insert(std::string(reinterpret_cast<const char*>(e), 11)).second)
                note(whoText(who) + ": a second entry of that name in its directory");
            checkEntry(index, who, e, attr, first);
        }
    }

    // Long-name slots come before their short entry, the last part first (marked 0x40), counting
    // down to part 1, each with the short name's checksum. Slots that do not end so belong to no
    // entry; they are counted and reported, and moves carry them along with their directory.
    void longNameSlot(const std::uint8_t* e) {
        const unsigned part = e[0] & 0x1Fu;
        if (e[0] & 0x40) {
            endLongRun(false);
            longRun_ = 1;
            longStart_ = slot_;
            longNext_ = part == 0 ? 0 : part - 1;
            longSum_ = e[13];
            if (part == 0) endLongRun(false);
            return;
        }
        if (longRun_ != 0 && longNext_ != 0 && part == longNext_ && e[13] == longSum_) {
            ++longRun_;
            --longNext_;
            return;
        }
        endLongRun(false);
        orphan(slot_, 1);
    }

    // The slots of the long name read so far end here; owned says whether a short entry whose
    // checksum matches follows them.
    void endLongRun(bool owned) {
        if (longRun_ != 0 && !(owned && longNext_ == 0)) orphan(longStart_, longRun_);
        longRun_ = 0;
    }

    void orphan(std::uint64_t firstSlot, std::uint64_t slots) {
        if (orphanSlots_ == 0) firstOrphan_ = firstSlot;
        orphanSlots_ += slots;
    }

    void checkEntry(std::size_t index, const Who& who, const std::uint8_t* e, std::uint8_t attr,
                    std::uint32_t first) {
        const bool directory = attr & kAttrDirectory;
        const std::uint32_t size = getLe32(e + 28);
        if (first == 0) {
            if (directory)
                fault(whoText(who) + ": a directory without a cluster");
            else if (size != 0)
                fault(whoText(who) + ": " + std::to_string(size) + " bytes, but no cluster");
            return;
        }
        if (!geo_.validCluster(first)) {
            fault(whoText(who) + ": its first cluster " + std::to_string(first) +
                  " lies outside the data area");
            return;
        }
        std::uint32_t length = 0;
        if (!claimChain(first, who, &length)) return;
        if (directory) {
            if (size != 0)
                note(whoText(who) + ": a directory with a size (" + std::to_string(size) +
                     " bytes) of its own");
            Dir child;
            child.first = first;
            child.clusters = length;
            child.parentFirst = index == 0 ? 0 : dirs_[index].first;
            child.parent = index;
            std::memcpy(child.name, e, 11);
            dirs_.push_back(child);
            return;
        }
        const std::uint64_t needed = (std::uint64_t(size) + geo_.clusterBytes - 1) / geo_.clusterBytes;
        if (length != needed)
            fault(whoText(who) + ": " + std::to_string(size) + " bytes need " + std::to_string(needed) +
                  (needed == 1 ? " cluster" : " clusters") + ", its chain holds " + std::to_string(length));
    }

    // One pass over the FAT: free entries, lost clusters, and entries no chain reached that point
    // outside the data area.
    void countClusters() {
        std::uint32_t free = 0, lost = 0;
        const std::uint32_t end = geo_.clusterCount + 2;
        for (std::uint32_t c = 2; c < end; ++c) {
            const std::uint32_t v = fat_.get(c);
            if (v == 0) {
                ++free;
                continue;
            }
            if (v == bad_ || isClaimed(c)) continue;
            ++lost;
            if (!fat_.isEnd(v) && !geo_.validCluster(v))
                fault("the FAT entry of cluster " + std::to_string(c) + " holds " + std::to_string(v) +
                      ", outside the data area");
        }
        report_.freeClusters = free;
        report_.lostClusters = lost;
    }

    void judgeFsInfo() {
        if (!report_.fsInfoFree) return;
        const std::uint32_t said = *report_.fsInfoFree;
        if (said > geo_.clusterCount) {
            fault("the FSInfo free count " + std::to_string(said) + " is more than the " +
                  std::to_string(geo_.clusterCount) + " clusters of the volume");
            return;
        }
        // The disk checker counts lost clusters as free once it has freed them.
        if (said != report_.freeClusters &&
            said != std::uint64_t(report_.freeClusters) + report_.lostClusters)
            note("the FSInfo free count " + std::to_string(said) + " is not the " +
                 std::to_string(report_.freeClusters) + " free clusters of the FAT");
    }

    const BlockDevice& device_;
    const Geometry& geo_;
    const FatTable& fat_;
    const std::uint32_t bad_;
    CheckReport report_;
    std::vector<std::uint64_t> claimed_;  // bit per cluster number
    std::vector<Dir> dirs_;               // breadth first; [0] is the root
    std::vector<std::uint8_t> buffer_;    // grows to the largest read, at most kReadChunk
    std::uint64_t slot_ = 0;              // slot index within the directory being scanned
    bool ended_ = false;                  // its end marker was met
    bool stopped_ = false;                // the step bound was reached: no chain is followed any more
    std::unordered_set<std::string> names_;  // the short names of the directory being scanned
    std::uint64_t longRun_ = 0;              // long-name slots read since the last short entry
    std::uint64_t longStart_ = 0;            // the slot of the first of them
    unsigned longNext_ = 0;                  // the part the next of them must be
    std::uint8_t longSum_ = 0;               // the checksum they carry
    std::uint64_t orphanSlots_ = 0;          // slots of the directory that belong to no entry
    std::uint64_t firstOrphan_ = 0;
};

}  // namespace

CheckReport checkFatVolume(const BlockDevice& device, const Geometry& geo, const FatTable& fat) {
    return Checker(device, geo, fat).run();
}

std::vector<std::string> checkReportLines(const CheckReport& report, const std::string& target) {
    std::vector<std::string> lines;
    for (const std::string& f : report.faults) lines.push_back(f);
    if (report.faultCount > report.faults.size())
        lines.push_back("and " + std::to_string(report.faultCount - report.faults.size()) + " more faults");
    const std::string lost =
        std::to_string(report.lostClusters) + (report.lostClusters == 1 ? " lost cluster" : " lost clusters");
    if (report.lostClusters != 0 && report.needsRepair())
        lines.push_back(lost + " (allocated, in no file or directory)");
    else if (report.lostClusters != 0)
        lines.push_back(lost +
                        " (allocated, in no file or directory, as an interrupted write leaves them): "
                        "moves leave them alone; fsck.fat -a keeps them as FSCKnnnn.REC files in the root, "
                        "which can then be deleted");
    for (const std::string& n : report.notes) lines.push_back(n);
    if (report.needsRepair()) {
        if (report.unreadable)
            lines.push_back(
                "the volume could not be checked whole, so nothing on it is changed; check the "
                "device, then run fsck.fat -a on " +
                target);
        else if (report.fatsCorrupt)
            // fsck.fat -a alone gives up on such a FAT; -F 1 tells it to trust the first copy.
            lines.push_back("the volume needs repair, so nothing on it is changed: run fsck.fat -a -F 1 on " +
                            target);
        else
            lines.push_back("the volume needs repair, so nothing on it is changed: run fsck.fat -a on " +
                            target);
    }
    return lines;
}

}  // namespace tw::platform::fat
