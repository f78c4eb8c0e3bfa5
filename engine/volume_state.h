// The shared state of the volume being worked on: the open volume, its figures, the free runs,
// layouts, candidate lists, counters and run flags. One instance lives in each App; nothing here
// is global, so two Apps in one test binary never see each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/api.h"

namespace tw::engine {

// 12 bytes: three int32 fields in this order.
struct FreeRun {
    std::int32_t Start = 0;
    std::int32_t StartHigh = 0;  // high half of the starting cluster of the window that closed the run
    std::int32_t Length = 0;
    bool operator==(const FreeRun&) const = default;
};

// What a slot of a list is made from when it is to be written afterwards, all at once. Where a
// record is made from one by other means than the list's allocator, it is an empty record.
struct UnwrittenSlot {
    operator FreeRun() const { return {}; }
};

// The allocator of the free-run list: constructs as the standard one does, except that a slot
// made from an UnwrittenSlot is left as the allocation gave it. The scan grows the list by a
// window's runs that way and then writes the records in blocks; growing by zeros first would
// write every slot twice, and the zeros cost as much as the records.
template <class T>
struct RunListAllocator : std::allocator<T> {
    // Said here, so that no standard library's rebind of its own allocator is inherited instead.
    template <class U>
    struct rebind {
        using other = RunListAllocator<U>;
    };
    RunListAllocator() = default;
    template <class U>
    RunListAllocator(const RunListAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
    template <class U>
    void construct(U*, UnwrittenSlot) noexcept {}
};

using FreeRunList = std::vector<FreeRun, RunListAllocator<FreeRun>>;

// Grows the list by n slots whose contents are left open, for the caller to write before anything
// reads them. The slots count as records (trivial ones) from their allocation on.
inline void growUnwritten(FreeRunList& list, std::size_t n) {
    struct Slots {
        using iterator_category = std::random_access_iterator_tag;
        using value_type = UnwrittenSlot;
        using difference_type = std::ptrdiff_t;
        using pointer = const UnwrittenSlot*;
        using reference = UnwrittenSlot;
        std::ptrdiff_t at = 0;
        UnwrittenSlot operator*() const { return {}; }
        Slots& operator++() {
            ++at;
            return *this;
        }
        Slots& operator--() {
            --at;
            return *this;
        }
        Slots& operator+=(difference_type n) {
            at += n;
            return *this;
        }
        difference_type operator-(const Slots& other) const { return at - other.at; }
        bool operator==(const Slots& other) const { return at == other.at; }
    };
    list.insert(list.end(), Slots{0}, Slots{static_cast<std::ptrdiff_t>(n)});
}

// 16 bytes, copied byte for byte from one retrieval-pointer pair.
struct FileExtent {
    std::int64_t NextVcn = 0;
    std::int64_t Lcn = -1;  // -1: a stretch of the file without clusters
    bool operator==(const FileExtent&) const = default;
};

struct FileLayout {
    std::string Path;     // empty when the file was not opened (ReadFileLayout)
    bool Opened = false;  // opened and at least one extent
    std::int32_t ExtentCount = 0;
    std::vector<FileExtent> Extents;
};

// Two parallel columns: full path and the extent count as text with one leading blank. Holds one
// empty row more than there are candidates.
struct FragmentedRows {
    std::vector<std::string> path;
    std::vector<std::string> count;
    std::size_t size() const { return path.size(); }
    void clear() {
        path.clear();
        count.clear();
    }
};

struct VolumeState {
    // The open volume.
    std::string DriveRoot;         // "C:\" form
    std::string VolumeDevicePath;  // "\\.\C:"
    std::string FileSystemName;    // "NTFS", "FAT", "FAT32"
    platform::Handle VolumeHandle = platform::INVALID_HANDLE_VALUE;
    std::int32_t BytesPerSector = 0;
    std::string PrefetchDir;  // Windows directory + "\Prefetch"
    std::string
        JobDirectory;  // below the drive root, no drive and no leading backslash; empty = whole volume

    // VolumeConstants.
    std::int32_t TotalClusters = 0;
    std::int32_t FreeClusters = 0;
    std::int32_t SectorsPerCluster = 0;
    std::int32_t MftZoneStart = 0;
    std::int32_t MftZoneEnd = 0;
    std::int32_t EndReserved = 0;
    std::int32_t OptimizeArea = 0;

    // 0: length of the open free run; 1: cursor; 2: fragmented items found by the walk.
    std::array<std::int32_t, 3> ScanCounters{};

    // Candidate lists: entries at 0 .. count - 1, empty strings past the count.
    std::vector<std::string> DirsToMove;
    std::vector<std::string> MoveOutFiles;
    std::vector<std::string> OptimizeFiles;
    std::vector<std::string> PrefetchFiles;
    std::int32_t DirsToMoveCount = 0;
    std::int32_t MoveOutFilesCount = 0;
    std::int32_t OptimizeFilesCount = 0;
    std::int32_t PrefetchFilesCount = 0;

    // Named streams of the last file listed: path:name entries, then one empty slot.
    std::vector<std::string> StreamPaths;

    // Counters of the walk.
    std::int32_t FileCount = 0;
    std::int32_t DirectoryCount = 0;
    std::int32_t LockedFileCount = 0;
    // Directories the last walk could not list (damaged, unreadable, refused): what they hold is
    // missing from the figures and the lists.
    std::int32_t UnreadItemCount = 0;

    // The fragmented files of the last analysis (built by the analysis pass).
    FragmentedRows FragmentedList;

    // Flags.
    bool StopRequested = false;
    bool ClassifyFiles = false;
    bool VolumePrepared = false;
    bool ClassesReady = false;
    bool DebugEnabled = false;
    bool VssSafeMode = false;
    bool DiskCheckFailed = false;
    bool CloseWhenDone = false;
    bool ShutdownWhenDone = false;
    // The first device failure of the pass (a write, flush or read the storage refused), 0 when
    // none: the pass stops and says so, and a job ends with its own status.
    platform::DWORD VolumeFailure = platform::ERROR_SUCCESS;
    // The volume's map could not be read ("Error reading the drive information.") since the
    // job's drive was prepared: a job ends with the status of a volume that cannot be read.
    bool MapReadFailed = false;

    // Raw sector read.
    platform::Handle SectorIoHandle = platform::INVALID_HANDLE_VALUE;
    std::uint64_t SectorNumber = 0;
    std::vector<std::uint8_t> SectorReadBuffer;
    bool SectorIoFailed = false;
};

}  // namespace tw::engine
