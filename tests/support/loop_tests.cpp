#include "tests/support/loop_tests.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/fat_image.h"

namespace tw::testing {

bool loopTestsWanted(std::string* why) {
    const char* asked = std::getenv("TIDEWELL_LOOP_TESTS");
    if (asked == nullptr || *asked == '\0') {
        *why = "they attach loop devices: set TIDEWELL_LOOP_TESTS=1 and run as root (scripts/test.sh does when it can)";
        return false;
    }
    if (::geteuid() != 0) {
        *why = "TIDEWELL_LOOP_TESTS is set, but attaching loop devices needs root";
        return false;
    }
    // One such test at a time on the machine: losetup opens loop devices exclusively while it sets
    // one up, which another test's program would take for a holder. The lock is the process's
    // (each test runs in a process of its own) and ends with it.
    static const int lock = [] {
        const int fd = ::open("/tmp/tidewell-loop-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::flock(fd, LOCK_EX);
        return fd;
    }();
    (void)lock;
    if (runCommand({"losetup", "-f"}).status != 0) {
        *why = "TIDEWELL_LOOP_TESTS is set, but no loop device is free (losetup -f failed)";
        return false;
    }
    return true;
}

}  // namespace tw::testing
