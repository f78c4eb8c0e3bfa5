// Image files and block devices on a POSIX system.
#include "platform/fat/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace tw::platform::fat {
namespace {

// Writes of at least this many bytes (the movers' copies) start their write back at once.
constexpr std::size_t kStartWriteBack = 1u << 20;

std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string sysfsDir(dev_t dev) {
    return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

DWORD removableOrFixed(dev_t dev) {
    std::string dir = sysfsDir(dev);
    if (std::filesystem::exists(dir + "/partition")) dir += "/..";
    return readFirstLine(dir + "/removable") == "1" ? DRIVE_REMOVABLE : DRIVE_FIXED;
}

// The exclusive descriptors of block devices open in this process, by device: O_EXCL admits one
// open at a time, so a second partition of a device opened here shares the first one's.
struct SharedDescriptors {
    std::mutex mutex;
    std::map<dev_t, std::weak_ptr<void>> open;
};
SharedDescriptors& sharedDescriptors() {
    static SharedDescriptors s;
    return s;
}

}  // namespace

DWORD errorFromErrno(int err, bool reading) {
    switch (err) {
        case EIO:
            // A bad sector under a read is a read that failed, as the system's own read says it.
            return reading ? ERROR_READ_FAULT : ERROR_IO_DEVICE;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EROFS:
        case EPERM:
        case EACCES:
            return ERROR_WRITE_PROTECT;
        case ENODEV:
        case ENXIO:
            return ERROR_DEVICE_NOT_CONNECTED;
        case ENOMEDIUM:
            return ERROR_NOT_READY;
        default:
            return reading ? ERROR_READ_FAULT : ERROR_WRITE_FAULT;
    }
}

struct FileBlockDevice::Descriptor {
    int fd = -1;
    bool writable = false;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::unique_ptr<FileBlockDevice> FileBlockDevice::open(const std::string& path, bool readOnly,
                                                       std::string* error, bool claimWhole,
                                                       const HostSources& sources) {
    auto fail = [&](const std::string& message) -> std::unique_ptr<FileBlockDevice> {
        if (error) *error = message;
        return nullptr;
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(path + ": " + std::strerror(errno));
    const bool isBlock = S_ISBLK(st.st_mode);
    if (!isBlock && !S_ISREG(st.st_mode)) return fail(path + " is neither an image file nor a block device");

    std::string why;
    auto storage = identifyStorage(path, &why);
    if (!storage) return fail(why);
    const std::string mountedOn = mountPointOf(*storage, sources);
    if (!mountedOn.empty())
        return fail(path + " is mounted on " + mountedOn + "; unmount it before using it here");

    std::unique_ptr<FileBlockDevice> dev(new FileBlockDevice());
    dev->path_ = path;
    dev->storage_ = *storage;
    SharedDescriptors& shared = sharedDescriptors();
    std::unique_lock<std::mutex> sharing(shared.mutex, std::defer_lock);
    if (isBlock) {
        sharing.lock();
        auto it = shared.open.find(st.st_rdev);
        if (it != shared.open.end()) {
            auto held = std::static_pointer_cast<Descriptor>(it->second.lock());
            if (held && (held->writable || readOnly)) dev->descriptor_ = std::move(held);
        }
    }
    if (!dev->descriptor_) {
        int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
        // On a block device O_EXCL fails while the kernel or another program holds it exclusively
        // (mounted, or opened by another copy of this program).
        if (isBlock) flags |= O_EXCL;
        int fd = ::open(path.c_str(), flags);
        bool writable = !readOnly;
        if (fd < 0 && !readOnly && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            // Not ours to write: the volume is still there to analyse, and reports itself read-only.
            fd = ::open(path.c_str(), (flags & ~O_RDWR) | O_RDONLY);
            writable = false;
        }
        if (fd < 0) {
            if (errno == EBUSY) {
                const std::string who = processHolding(path);
                return fail(path + " is in use (mounted or held by another program" +
                            (who.empty() ? std::string() : ": " + who) + ")");
            }
            return fail(path + ": " + std::strerror(errno));
        }
        auto descriptor = std::make_shared<Descriptor>();
        descriptor->fd = fd;
        // A read-only block device opens for writing and then refuses every write.
        if (writable && refusesWrites(fd, sources)) writable = false;
        descriptor->writable = writable;
        dev->descriptor_ = std::move(descriptor);
        if (isBlock) shared.open[st.st_rdev] = dev->descriptor_;
    }
    if (sharing.owns_lock()) sharing.unlock();
    dev->fd_ = dev->descriptor_->fd;
    dev->writable_ = !readOnly && dev->descriptor_->writable;
    const int fd = dev->fd_;
    if (isBlock) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return fail(path + ": cannot read the device size");
        dev->size_ = bytes;
        int sector = 512;
        if (::ioctl(fd, BLKSSZGET, &sector) == 0 && sector >= 512)
            dev->logicalSector_ = static_cast<std::uint32_t>(sector);
        dev->driveType_ = removableOrFixed(st.st_rdev);
        dev->blockPath_ = path;
    } else {
        struct stat now {};
        if (::fstat(fd, &now) != 0) return fail(path + ": " + std::strerror(errno));
        // The file opened is the one identified (the name did not change hands in between).
        if (now.st_dev != dev->storage_.device || now.st_ino != dev->storage_.inode)
            return fail(path + " changed while it was being opened");
        dev->size_ = static_cast<std::uint64_t>(now.st_size);
        dev->storage_.length = dev->size_;
    }
    if (claimWhole && !dev->claim(0, dev->size_, false, "", error)) return nullptr;
    return dev;
}

FileBlockDevice::~FileBlockDevice() {
    claim_.reset();
    // The descriptor closes with its last device; the entry of a block device goes stale with it.
    descriptor_.reset();
}

bool FileBlockDevice::read(std::uint64_t offset, void* out, std::size_t count) const {
    if (offset > size_ || count > size_ - offset) {
        error_ = ERROR_READ_FAULT;
        return false;
    }
    auto* p = static_cast<std::uint8_t*>(out);
    while (count > 0) {
        const ssize_t n = ::pread(fd_, p, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file inside the range: the file shrank under the volume.
            error_ = n < 0 ? errorFromErrno(errno, true) : ERROR_READ_FAULT;
            return false;
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FileBlockDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    if (!writable_) {
        error_ = ERROR_WRITE_PROTECT;
        return false;
    }
    if (offset > size_ || count > size_ - offset) {
        error_ = ERROR_WRITE_FAULT;
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::uint64_t start = offset;
    const std::size_t total = count;
    while (count > 0) {
        const ssize_t n = ::pwrite(fd_, p, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing: a full file system reports it so before ENOSPC.
            error_ = n < 0 ? errorFromErrno(errno, false) : ERROR_DISK_FULL;
            return false;
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
#ifdef __linux__
    // A large write starts on its way to the disk now, so that the group's flush finds most of it
    // there instead of writing it all while the mover waits. Only a hint: an error of the write
    // back reaches the flush, which reports it.
    if (total >= kStartWriteBack)
        ::sync_file_range(fd_, static_cast<off_t>(start), static_cast<off_t>(total), SYNC_FILE_RANGE_WRITE);
#endif
    return true;
}

bool FileBlockDevice::flush() {
    if (!writable_) return true;
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR) {
            error_ = errorFromErrno(errno, false);
            return false;
        }
    }
    return true;
}

}  // namespace tw::platform::fat
