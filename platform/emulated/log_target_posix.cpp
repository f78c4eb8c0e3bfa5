#include "platform/emulated/log_target.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "platform/fat/open_volume.h"
#include "platform/fat/storage_identity.h"

namespace tw::platform::emulated {
namespace {

// The null device and terminals take a log; every other character device is refused, since
// even opening some has effects (a watchdog starts, a tape rewinds).
bool takesLog(dev_t dev) {
    const unsigned maj = major(dev), min = minor(dev);
    if (maj == 1 && min == 3) return true;               // /dev/null
    if (maj == 4 || (maj >= 136 && maj <= 143)) return true;  // virtual consoles, pseudo-terminals
    return maj == 5 && min == 0;                         // /dev/tty
}

// The kernel's own file systems: their files are settings and triggers, not storage.
bool kernelFileSystem(const std::string& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case EFIVARFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string logTargetProblem(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& volumes) {
    const std::string what = "the log file " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (const auto log = fat::identifyStorage(path, nullptr)) {
            for (const auto& [drive, mapping] : volumes) {
                const auto volume = fat::identifyStorage(fat::parseDriveMapping(mapping).path, nullptr);
                if (volume && volume->sameStorage(*log))
                    return what + " is the " + volume->noun() + " of drive " + drive +
                           "; writing the log would destroy it";
            }
        }
    }
    if (S_ISDIR(st.st_mode)) return what + " is a directory";
    if (S_ISBLK(st.st_mode)) return what + " is a block device; writing the log would destroy what it holds";
    if (S_ISCHR(st.st_mode) && !takesLog(st.st_rdev)) return what + " is a device that cannot take a log";
    if (S_ISREG(st.st_mode) && kernelFileSystem(path))
        return what + " is a file of the kernel (/proc, /sys), not a place for a log";
    return "";
}

}  // namespace tw::platform::emulated
