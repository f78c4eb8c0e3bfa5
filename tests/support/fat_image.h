// FAT image fixtures made and checked by the independent tools: mkfs.fat builds the volume,
// mtools (mcopy, mmd, mdel, mshowfat) fills and reads it, fsck.fat judges it. Commands run from
// an argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/fat/boot_sector.h"

namespace tw::testing {

struct CommandResult {
    int status = -1;     // exit status, -1 when the program could not run or was killed
    std::string output;  // standard output and standard error together
};
CommandResult runCommand(const std::vector<std::string>& argv);

// A fresh directory, removed with everything in it on destruction. Lives on /dev/shm when it can
// (fsync is cheap there), else under /tmp.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

const char* fatTypeName(platform::fat::FatType type);

// mkfs.fat of an empty image: FAT12 2 MiB (1 KiB clusters), FAT16 8 MiB and FAT32 34 MiB (both
// 512-byte clusters), so each type has enough clusters to be that type.
void makeFatImage(const std::string& image, platform::fat::FatType type);

// mtools operations on "::/path" style paths inside the image; each asserts (gtest) on failure.
void putFile(const std::string& image, const std::string& path, const std::string& content);
void makeDir(const std::string& image, const std::string& path);
void deleteFile(const std::string& image, const std::string& path);
// The chain mshowfat reports for a path.
std::vector<std::uint32_t> showFat(const std::string& image, const std::string& path);

// Every file and directory of the image read back through mcopy: path ("dir/name") -> content,
// directories as "<dir>".
std::map<std::string, std::string> readTree(const std::string& image);

// fsck.fat -n: true when it finds nothing to fix; output receives its report.
bool fsckClean(const std::string& image, std::string* output = nullptr);
// fsck.fat -a: repairs what it can; returns its exit status.
int fsckRepair(const std::string& image, std::string* output = nullptr);

// Deterministic pseudo-random content of n bytes.
std::string patternContent(std::size_t n, std::uint32_t seed);

std::vector<std::uint8_t> readBytesOf(const std::string& file);
void writeBytesTo(const std::string& file, const std::vector<std::uint8_t>& bytes);
// Copies a file, leaving holes where the source has zero blocks (images are mostly empty).
void copySparse(const std::string& from, const std::string& to);
// FAT32: mtools allocates after the FSInfo next-free hint; with the hint unknown it searches from
// the start and fills the holes, as it does on FAT12/16.
void forgetNextFreeHint(const std::string& image);

// The standard fixture: fragmented files (every other small file deleted and large files copied
// into the holes), nested long-named directories, a directory whose clusters lie apart, an empty
// file. The tree is read back with readTree to compare.
struct FixtureLayout {
    std::string fragmented = "Big long name.dat";  // several fragments
    std::string nested = "Sub dir/Deeper level";   // has subdirectories and files
    std::string spread = "Spread";                 // a directory over several apart clusters
};
void makeStandardFixture(const std::string& image, platform::fat::FatType type);

// In a volume of one sector per cluster: the directory "HOLES" with 2 * holes one-cluster files
// "S<i>.BIN" written one after the other, every other one (the even ones) deleted again.
void makeSingleClusterHoles(const std::string& image, int holes);

// A FAT32 volume of one sector per cluster whose root holds one file per entry of extents, named
// "MANY<i>.DAT", in exactly that many one-cluster pieces: one-cluster files in "HOLES", every
// other one deleted, and the large files written into the holes one after the other.
void makeManyExtentFixture(const std::string& image, const std::vector<int>& extents);

}  // namespace tw::testing
