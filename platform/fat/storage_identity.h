// What a volume's bytes really are, and a hold on them. A path may reach the same bytes as
// another path in many ways: a symlink or a hard link to an image, a loop device over it, two
// loop devices over one file, a partition's own device node and "disk@N". Each is followed down
// to what holds the bytes, a regular file or a whole disk, with the byte range the path covers,
// so that two paths can be told to overlap or not. A StorageClaim holds such a range for its
// lifetime: within this process in a table of holds, and against other processes with an
// open-file-description lock on that range of the file or disk. Two partitions of one image are
// two ranges and may be held at once; an image and a loop device over it are one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::platform::fat {

struct StorageIdentity {
    enum class Kind { File, Disk };
    Kind kind = Kind::File;
    std::uint64_t device = 0;  // File: the file system's device (st_dev); Disk: the disk (st_rdev)
    std::uint64_t inode = 0;   // File: st_ino; Disk: 0
    std::uint64_t offset = 0;  // where the path's first byte lies in the file or disk
    std::uint64_t length = 0;  // how many bytes the path covers
    // A range the caller chose inside the path (a partition of its table, a partition device).
    bool partition = false;
    // The file or disk node the lock between processes is taken on; "" when it cannot be reached
    // (the file behind a loop device was deleted).
    std::string lockPath;

    // "image" or "device", for messages.
    const char* noun() const { return kind == Kind::File ? "image" : "device"; }
    // The same file or disk, whatever the ranges.
    bool sameStorage(const StorageIdentity& other) const;
    // The same file or disk, and the ranges share a byte.
    bool overlaps(const StorageIdentity& other) const;
    // This identity narrowed to bytes [offset, offset + length) of the path (a partition).
    StorageIdentity slice(std::uint64_t offset, std::uint64_t length) const;
};

// Follows path (symlinks, loop devices, partitions) down to the file or disk that holds its
// bytes. Opens nothing for writing. nullopt and a message when it does not exist or is neither a
// regular file nor a block device.
std::optional<StorageIdentity> identifyStorage(const std::string& path, std::string* error);

// The same for a block device given by its number (what mount tables name); POSIX systems only.
std::optional<StorageIdentity> identifyDevice(std::uint64_t device, std::string* error);

// Where the checks before a volume is opened read the system's state: the mount tables, and
// whether an open device refuses writes. The system's own by default; tests give their own.
struct HostSources {
    std::string mountInfo = "/proc/self/mountinfo";                         // mounts by device number
    std::vector<std::string> mountTables = {"/proc/self/mounts", "/proc/mounts"};  // mounts by source path
    // True when the opened descriptor refuses writes (a read-only block device); empty: the system
    // is asked (a block device's read-only flag; a file opened for writing is writable).
    std::function<bool(int fd)> readOnly;
};

// Where the bytes of target are mounted according to sources ("/mnt/card"), or "" when they are
// not. Every mounted device and every mounted path is followed down to the file or disk that
// holds its bytes, as target was, so a mount is found under any name. POSIX systems only.
std::string mountPointOf(const StorageIdentity& target, const HostSources& sources);

// Whether the descriptor fd, opened for writing, refuses writes according to sources. POSIX
// systems only.
bool refusesWrites(int fd, const HostSources& sources);

// A hold on an identity's range. Writers exclude every other holder; readers exclude writers.
class StorageClaim {
  public:
    // drive names the holder in messages ("C:"; "" when there is none, then path does). nullptr
    // and a message when the range is held in this process ("drive D: maps the same image as C:")
    // or by another program ("... is in use by another program (process 812, tidewell)").
    static std::unique_ptr<StorageClaim> acquire(const StorageIdentity& storage, bool write,
                                                 const std::string& path, const std::string& drive,
                                                 std::string* error);
    ~StorageClaim();
    StorageClaim(const StorageClaim&) = delete;
    StorageClaim& operator=(const StorageClaim&) = delete;

    const StorageIdentity& storage() const { return storage_; }

  private:
    StorageClaim() = default;
    // The holds of this process, the same on every system: the lock taken while a claim is
    // judged and entered; what a claim of `storage` would clash with ("" when nothing), asked
    // under that lock; entering this claim, under it; and leaving, which takes it.
    static std::unique_lock<std::mutex> lockHolds();
    static std::string clashHere(const StorageIdentity& storage, bool write, const std::string& path,
                                 const std::string& drive);
    void enterHold();
    void leaveHold();
    StorageIdentity storage_;
    bool write_ = false;
    std::string path_, drive_;
    int lockFd_ = -1;
};

// Another process that has path's file or device open (a file descriptor on the same file or
// device node): "process 812, tidewell", or "" when none is found.
std::string processHolding(const std::string& path);

}  // namespace tw::platform::fat
