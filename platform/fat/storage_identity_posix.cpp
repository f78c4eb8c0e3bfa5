// What a path reaches, and holds on it, on a POSIX system: stat, sysfs, loop devices and
// open-file-description locks.
#include "platform/fat/storage_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tw::platform::fat {
namespace {

// Loop devices over loop devices are followed this deep and no deeper.
constexpr int kMaxDepth = 8;
// The length of a range that runs to the end, however far that is (also what a lock takes as 0).
constexpr std::uint64_t kWholeLength = std::uint64_t(1) << 62;

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::optional<std::uint64_t> readNumber(const std::string& path) {
    const std::string line = readFirstLine(path);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(line);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string sysfsDir(dev_t dev) {
    return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// The device node of a block device ("/dev/sdb"), checked to be that device; "" when not found.
std::string deviceNode(dev_t dev) {
    std::ifstream in(sysfsDir(dev) + "/uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVNAME=", 0) != 0) continue;
        const std::string node = "/dev/" + line.substr(8);
        struct stat st {};
        if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev) return node;
    }
    return "";
}

// The kernel reports a file's device in its own encoding (major in bits 8..19, minor in the
// rest).
dev_t decodeKernelDev(std::uint64_t d) {
    return makedev(static_cast<unsigned>((d & 0xfff00) >> 8),
                   static_cast<unsigned>((d & 0xff) | ((d >> 12) & 0xfff00)));
}

std::optional<StorageIdentity> identifyPath(const std::string& path, int depth, std::string* error);

std::optional<StorageIdentity> identifyBlock(dev_t dev, int depth, std::string* error) {
    const std::string dir = sysfsDir(dev);
    const auto sectors = readNumber(dir + "/size");  // sysfs counts 512-byte sectors
    // Without sysfs the size is not known: the device then covers everything there is.
    const std::uint64_t bytes = sectors ? *sectors * 512 : kWholeLength;

    if (exists(dir + "/partition")) {
        // A partition: its range of the whole disk under it.
        const auto start = readNumber(dir + "/start");
        unsigned maj = 0, min = 0;
        char colon = 0;
        std::istringstream in(readFirstLine(dir + "/../dev"));
        if (start && in >> maj >> colon >> min && colon == ':' && depth < kMaxDepth) {
            auto whole = identifyBlock(makedev(maj, min), depth + 1, error);
            if (!whole) return std::nullopt;
            StorageIdentity id = whole->slice(*start * 512, bytes);
            id.partition = true;
            return id;
        }
    }

    if (exists(dir + "/loop")) {
        // A loop device: its range of the file (or device) behind it.
        const std::string backing = readFirstLine(dir + "/loop/backing_file");
        std::uint64_t offset = readNumber(dir + "/loop/offset").value_or(0);
        // The file's identity from the driver itself: the name in sysfs may be stale.
        bool haveStatus = false;
        loop_info64 info {};
        const std::string node = deviceNode(dev);
        if (!node.empty()) {
            const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) {
                haveStatus = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
                ::close(fd);
            }
        }
        if (haveStatus) offset = info.lo_offset;
        struct stat st {};
        const bool named = !backing.empty() && ::stat(backing.c_str(), &st) == 0;
        if (named && S_ISBLK(st.st_mode) && depth < kMaxDepth) {
            auto under = identifyPath(backing, depth + 1, error);
            if (!under) return std::nullopt;
            StorageIdentity id = under->slice(offset, bytes);
            return id;
        }
        const bool nameIsFile = named && S_ISREG(st.st_mode) &&
                                (!haveStatus || (decodeKernelDev(info.lo_device) == st.st_dev &&
                                                 info.lo_inode == st.st_ino));
        if (nameIsFile || haveStatus) {
            StorageIdentity id;
            id.kind = StorageIdentity::Kind::File;
            id.device = nameIsFile ? st.st_dev : decodeKernelDev(info.lo_device);
            id.inode = nameIsFile ? st.st_ino : info.lo_inode;
            id.offset = offset;
            id.length = bytes;
            if (nameIsFile) id.lockPath = backing;
            return id;
        }
        // The file is gone from sight: the loop device stands for itself.
    }

    StorageIdentity id;
    id.kind = StorageIdentity::Kind::Disk;
    id.device = dev;
    id.length = bytes;
    id.lockPath = deviceNode(dev);
    return id;
}

std::optional<StorageIdentity> identifyPath(const std::string& path, int depth, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISBLK(st.st_mode)) return identifyBlock(st.st_rdev, depth, error);
    if (!S_ISREG(st.st_mode)) {
        if (error) *error = path + " is neither an image file nor a block device";
        return std::nullopt;
    }
    StorageIdentity id;
    id.kind = StorageIdentity::Kind::File;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.length = static_cast<std::uint64_t>(st.st_size);
    id.lockPath = path;
    return id;
}

bool sameObject(const struct stat& a, const struct stat& b) {
    if (S_ISBLK(a.st_mode) || S_ISBLK(b.st_mode))
        return S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The lock fd is checked to reach the identity's file or disk (the name may have changed hands).
bool reaches(int fd, const StorageIdentity& id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (id.kind == StorageIdentity::Kind::Disk) return S_ISBLK(st.st_mode) && st.st_rdev == id.device;
    return S_ISREG(st.st_mode) && st.st_dev == id.device && st.st_ino == id.inode;
}

// Calls found(pid, fd path, what it reaches) for every open file of every other process this user
// may look into, until found returns true; "process 812, dd" of that process, or "".
template <typename Found>
std::string findOpenFile(Found found) {
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return "";
    std::string who;
    while (const dirent* p = ::readdir(proc)) {
        const std::string pid = p->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue;
        while (const dirent* f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st {};
            if (::stat((fdDir + "/" + f->d_name).c_str(), &st) != 0 || !found(pid, f->d_name, st)) continue;
            who = "process " + pid;
            const std::string name = readFirstLine("/proc/" + pid + "/comm");
            if (!name.empty()) who += ", " + name;
            break;
        }
        ::closedir(fds);
        if (!who.empty()) break;
    }
    ::closedir(proc);
    return who;
}

// Mount table sources are escaped: a space is "\040" and so on.
std::string unescapeMountField(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(oct, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The loop devices whose bytes share a byte with storage (over its file, or over a loop device or
// partition over it), as device numbers.
std::vector<dev_t> loopDevicesOver(const StorageIdentity& storage) {
    std::vector<dev_t> found;
    DIR* dir = ::opendir("/sys/block");
    if (dir == nullptr) return found;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        const std::string base = std::string("/sys/block/") + name;
        if (!exists(base + "/loop")) continue;  // not bound to a file
        unsigned maj = 0, min = 0;
        char colon = 0;
        std::istringstream in(readFirstLine(base + "/dev"));
        if (!(in >> maj >> colon >> min) || colon != ':') continue;
        const dev_t dev = makedev(maj, min);
        const auto id = identifyBlock(dev, 0, nullptr);
        if (!id || !id->overlaps(storage)) continue;
        found.push_back(dev);
        // Its partitions ("loop3p1") reach the same bytes.
        DIR* parts = ::opendir(base.c_str());
        while (const dirent* q = parts != nullptr ? ::readdir(parts) : nullptr) {
            const std::string part = q->d_name;
            if (part.rfind(name, 0) != 0 || !exists(base + "/" + part + "/partition")) continue;
            std::istringstream pin(readFirstLine(base + "/" + part + "/dev"));
            if (pin >> maj >> colon >> min && colon == ':') found.push_back(makedev(maj, min));
        }
        if (parts != nullptr) ::closedir(parts);
    }
    ::closedir(dir);
    return found;
}

// Another process with one of devices open for writing: "process 812, dd has /dev/loop3 open for
// writing", or "" when none is seen. Only the processes this user may look into are seen.
std::string loopWriter(const std::vector<dev_t>& devices, const std::string& onlyPid = "") {
    if (devices.empty()) return "";
    dev_t writing = 0;
    std::string writer;
    std::string who = findOpenFile([&](const std::string& pid, const char* fd, const struct stat& st) {
        if (!S_ISBLK(st.st_mode) || std::find(devices.begin(), devices.end(), st.st_rdev) == devices.end())
            return false;
        if (!onlyPid.empty() && pid != onlyPid) return false;
        // The open's flags, in octal, tell a writer from a reader.
        std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("flags:", 0) != 0) continue;
            unsigned long flags = 0;
            if (!(std::istringstream(line.substr(6)) >> std::oct >> flags) || (flags & O_ACCMODE) == O_RDONLY)
                return false;
            writing = st.st_rdev;
            writer = pid;
            return true;
        }
        return false;
    });
    if (who.empty()) return "";
    // Tools that set up loop devices open them for writing for a moment; a program that holds
    // one is still there a little later.
    if (onlyPid.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return loopWriter({writing}, writer);
    }
    const std::string node = deviceNode(writing);
    return who + " has " + (node.empty() ? std::string("a loop device over it") : node) + " open for writing";
}

}  // namespace

std::optional<StorageIdentity> identifyStorage(const std::string& path, std::string* error) {
    return identifyPath(path, 0, error);
}

std::optional<StorageIdentity> identifyDevice(std::uint64_t device, std::string* error) {
    return identifyBlock(static_cast<dev_t>(device), 0, error);
}

std::unique_ptr<StorageClaim> StorageClaim::acquire(const StorageIdentity& storage, bool write,
                                                    const std::string& path, const std::string& drive,
                                                    std::string* error) {
    auto fail = [&](const std::string& message) -> std::unique_ptr<StorageClaim> {
        if (error) *error = message;
        return nullptr;
    };
    std::unique_ptr<StorageClaim> claim(new StorageClaim());
    claim->storage_ = storage;
    claim->write_ = write;
    claim->path_ = path;
    claim->drive_ = drive;

    const std::unique_lock<std::mutex> lock = lockHolds();
    if (const std::string clash = clashHere(storage, write, path, drive); !clash.empty()) return fail(clash);

    if (!storage.lockPath.empty()) {
        int fd = ::open(storage.lockPath.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY);
        bool exclusive = write;
        if (fd < 0 && write && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            // A file this user may only read still takes a read lock, which keeps writers out.
            fd = ::open(storage.lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            exclusive = false;
        }
        if (fd >= 0 && !reaches(fd, storage)) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            struct flock range {};
            range.l_type = exclusive ? F_WRLCK : F_RDLCK;
            range.l_whence = SEEK_SET;
            range.l_start = static_cast<off_t>(storage.offset);
            range.l_len = storage.length >= kWholeLength ? 0 : static_cast<off_t>(storage.length);
            if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
                const int err = errno;
                ::close(fd);
                if (err == EAGAIN || err == EACCES) {
                    const std::string who = processHolding(storage.lockPath);
                    std::string detail;
                    if (!who.empty())
                        detail = storage.lockPath == path ? " (" + who + ")"
                                                          : " (" + who + " has " + storage.lockPath + " open)";
                    return fail(path + " is in use by another program" + detail);
                }
                // A file system without locks (some network and FUSE ones): the hold in this
                // process still stands.
                fd = -1;
            }
        }
        claim->lockFd_ = fd;
    }
    // A program writing through a loop device over these bytes takes no lock a claim would meet
    // (and holds the device without excluding others): its open file is looked for itself.
    if (write) {
        if (const std::string who = loopWriter(loopDevicesOver(storage)); !who.empty()) {
            return fail(path + " is in use by another program (" + who + ")");
        }
    }
    claim->enterHold();
    return claim;
}

StorageClaim::~StorageClaim() {
    leaveHold();
    if (lockFd_ >= 0) ::close(lockFd_);  // closing drops the lock
}

// Mounts are followed down as target was: a disk counts as mounted when one of its partitions
// is and a partition when its whole disk is; an image when a loop device over it is mounted or a
// driver mounted it straight (a FUSE mount names the file), and a loop device when the file
// behind it is mounted in either way.
std::string mountPointOf(const StorageIdentity& target, const HostSources& sources) {
    // By major:minor first: mountinfo names the device of every mount, even where the source
    // text is no path ("/dev/root").
    {
        std::ifstream in(sources.mountInfo);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, majMin, root, where;
            if (!(fields >> id >> parent >> majMin >> root >> where)) continue;
            unsigned maj = 0, min = 0;
            char colon = 0;
            std::istringstream mm(majMin);
            if (!(mm >> maj >> colon >> min) || colon != ':' || maj == 0) continue;
            const auto mounted = identifyDevice(makedev(maj, min), nullptr);
            if (mounted && mounted->overlaps(target)) return unescapeMountField(where);
        }
    }
    // Then by the source's path, for the mounts whose device is no block device.
    for (const std::string& table : sources.mountTables) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string source, where;
            if (!(fields >> source >> where)) continue;
            source = unescapeMountField(source);
            if (source.empty() || source[0] != '/') continue;
            const auto mounted = identifyStorage(source, nullptr);
            if (mounted && mounted->overlaps(target)) return unescapeMountField(where);
        }
    }
    return "";
}

bool refusesWrites(int fd, const HostSources& sources) {
    if (sources.readOnly) return sources.readOnly(fd);
    struct stat st {};
    int readOnlyDevice = 0;
    return ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::ioctl(fd, BLKROGET, &readOnlyDevice) == 0 &&
           readOnlyDevice != 0;
}

std::string processHolding(const std::string& path) {
    struct stat target {};
    if (path.empty() || ::stat(path.c_str(), &target) != 0) return "";
    return findOpenFile([&](const std::string&, const char*, const struct stat& st) { return sameObject(st, target); });
}

}  // namespace tw::platform::fat
