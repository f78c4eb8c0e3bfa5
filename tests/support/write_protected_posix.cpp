/*
 * Makes a file refuse writers between construction and destruction, by mode bits and, for root,
 * the inode's immutable flag, and probes the result with a real open.
 */
#include "tests/support/write_protected.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace tw::testing {
namespace {

// Sets or clears the immutable flag; false when the file system or the process may not.
bool setImmutable(const std::string& path, bool on) {
    // Read-only is enough for the flag ioctls, and still opens the file once its write bits are
    // gone.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Changes one bit of the flags just read, so the file's other attributes survive.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

}  // namespace

WriteProtected::WriteProtected(std::string path) : path_(std::move(path)) {
    namespace fs = std::filesystem;
    fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Comes after the mode change, since an immutable file refuses chmod even from root.
    if (::geteuid() == 0) immutable_ = setImmutable(path_, true);
}

WriteProtected::~WriteProtected() {
    // The flag goes first, or the chmod below would fail.
    if (immutable_) setImmutable(path_, false);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

bool WriteProtected::holds() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0;
}

}  // namespace tw::testing
