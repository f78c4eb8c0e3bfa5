// Shared pieces of the NTFS tests: one standard image made once per test program by mkntfs and
// filled through the NTFS library's own write calls, with what was written kept to compare; the
// independent tools (ntfsls, ntfscat, ntfsinfo, ntfsfix) to read and judge an image.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fat/block_device.h"
#include "platform/ntfs/ntfs_volume.h"
#include "tests/support/fat_image.h"

namespace tw::testing {

struct NtfsPristine {
    std::string image;
    std::vector<std::uint8_t> bytes;
    // Every file and named stream written: "/dir/name" or "/dir/name:stream" -> content.
    std::map<std::string, std::string> content;
    std::vector<std::string> directories;  // "/dir/sub"
};

// The standard image (16 MiB, 4 KiB clusters): nested and non-ASCII names, a file with a named
// stream, a sparse file, a compressed folder, two files of hundreds of fragments with attribute
// lists (appends to them interleaved), a directory with enough names for an index allocation.
const NtfsPristine& ntfsPristine();

// The standard names in it.
inline constexpr const char* kFragmented = "/frag1.bin";  // attribute list, hundreds of runs
inline constexpr const char* kSmall = "/Docs/Inner/a.txt";
inline constexpr const char* kStreamFile = "/Docs/s.txt";  // has the stream "meta"
inline constexpr const char* kSparse = "/sparse.bin";
inline constexpr const char* kCompressed = "/Packed/c.txt";
inline constexpr const char* kIndexed = "/Many";  // a directory with an index allocation

// A nearly full volume of bytes (4 KiB clusters, at least 16 MiB): a filler, then a directory "/d"
// of 1800 names whose index allocation and a file "/gap.bin" of 90 clusters grew in turn, so that
// both lie in dozens of pieces; what is free beyond 16 MiB lies at the end. content receives every
// file written. Asserts (gtest) on failure.
void makeNearlyFullNtfs(const std::string& image, std::uint64_t bytes, std::map<std::string, std::string>& content);

// Opens bytes held in memory (a device the test keeps a pointer to when it wants).
std::unique_ptr<platform::ntfs::NtfsVolume> openNtfsBytes(std::unique_ptr<platform::fat::BlockDevice> device,
                                                          bool readOnly = false);

// Overwrites the record of the item at path (4 KiB clusters, 1 KiB records) with 0xA5: the volume
// is then damaged, the rest of it still reads. Asserts (gtest) when the item is not found.
void overwriteRecordOf(std::vector<std::uint8_t>& bytes, const std::string& path);

// Record 3 of $MFT as a write after its mirror's copy leaves it: the standard image with the same
// bytes under the next update sequence number in $MFT (or, with ahead, in the mirror's copy).
std::vector<std::uint8_t> mirrorApart(bool ahead);

// The standard image with clusters marked in use that no record owns, as a cut leaves them.
struct Leaked {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int64_t> clusters;  // marked in use in bytes, owned by nothing
    std::int64_t freeBefore = 0;         // the pristine volume's free clusters
};
// `count` free clusters near its end (and one far from them) marked in use.
Leaked leak(std::int64_t count);

// ntfscat of a path (with ":stream" for a named stream); status -1 when it failed.
CommandResult ntfsCat(const std::string& image, const std::string& path);
// ntfsfix -n: true when it finds nothing to fix.
bool ntfsfixClean(const std::string& image, std::string* report = nullptr);
// Every path below the root as ntfsls -R lists it (system files and DOS names left out).
std::vector<std::string> ntfsLsTree(const std::string& image);
// Every path below the root as the model lists it, in the same form.
std::vector<std::string> modelTree(const platform::ntfs::NtfsVolume& v);
// The runs ntfsinfo shows for a stream's non-resident attribute pieces, as next-VCN / LCN pairs.
std::vector<platform::emulated::Extent> ntfsInfoRuns(const std::string& image, const std::string& path,
                                                     const std::string& attribute = "$DATA");

// Every file and stream of the pristine image read through ntfscat from image; the first
// difference found, or "".
std::string firstChangedFile(const std::string& image);

}  // namespace tw::testing
