// The disk checker of a FAT volume: it judges, before anything is written, whether the volume is
// sound enough to move clusters on. It reads the FAT copies once and every directory once, in
// time linear in the volume and in memory bounded by the FAT (two bits per cluster besides the
// table the backend already holds). Every byte it reads is untrusted: a looped chain ends at the
// first cluster seen twice.
//
// Faults (the volume needs a repair, and nothing is written to it):
// - the FAT copies differ;
// - a chain loops, or two chains share a cluster (a cross-link);
// - a chain runs into a free or a bad cluster, or a FAT entry points outside the data area;
// - an entry's first cluster lies outside the data area, or a directory has no cluster;
// - a file's chain is shorter or longer than its size needs (directories have no size);
// - a directory's "." or ".." is missing or names the wrong cluster, or a dot entry is out of place;
// - the FSInfo free count is more than the volume has clusters;
// - the first FAT entry (the media byte and ones above it) is damaged in every copy;
// - a directory or FAT copy cannot be read.
// Findings that need no repair before a move, reported all the same:
// - lost clusters: allocated, but reached from no entry (as an interrupted write leaves them);
//   moves never touch them;
// - an FSInfo free count that is plausible but not the FAT's: it is only a hint, rewritten by the
//   disk checker (and by this program whenever it writes);
// - a directory entry with a size of its own;
// - a short name holding a character no short name may hold, or two entries of one name in a
//   directory (the disk checker renames them; moves change no name);
// - long-name slots that belong to no entry (moves carry them with their directory);
// - a FAT32 backup boot sector that differs from the boot sector (the disk checker leaves it);
// - an FSInfo sector without its signatures (its count is then neither used nor written).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fat/block_device.h"
#include "platform/fat/boot_sector.h"
#include "platform/fat/fat_table.h"

namespace tw::platform::fat {

// At most this many faults are kept as text; the rest are only counted.
inline constexpr std::size_t kReportedFaults = 20;

struct CheckReport {
    std::vector<std::string> faults;  // the first kReportedFaults, in the order found
    std::uint64_t faultCount = 0;     // every fault
    bool unreadable = false;          // part of the volume could not be read (an I/O error)
    bool fatsCorrupt = false;         // no FAT copy has a sound first entry: the repair tool must be told which to use
    std::uint32_t lostClusters = 0;
    std::uint32_t freeClusters = 0;           // free entries in the FAT
    std::optional<std::uint32_t> fsInfoFree;  // the FSInfo free count, when the sector gives one
    std::vector<std::string> notes;           // other findings that need no repair (the first few)
    // FAT entries followed along chains (at most one per cluster of the volume: the check stops
    // with a fault past that), and those walked again to tell a loop from a cross-link (at most
    // the length of the chain at fault, once per chain).
    std::uint64_t chainSteps = 0;
    std::uint64_t loopSteps = 0;

    bool needsRepair() const { return faultCount != 0; }
};

// Checks the volume on device described by geo, whose first FAT copy is fat.
CheckReport checkFatVolume(const BlockDevice& device, const Geometry& geo, const FatTable& fat);

// The checker's text: one line per fault and finding, then what to do. target names the volume
// for the repair tool ("card.img", "partition 2 of card.img"). Empty for a sound volume.
std::vector<std::string> checkReportLines(const CheckReport& report, const std::string& target);

}  // namespace tw::platform::fat
