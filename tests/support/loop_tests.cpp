#include "tests/support/loop_tests.h"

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
    if (runCommand({"losetup", "-f"}).status != 0) {
        *why = "TIDEWELL_LOOP_TESTS is set, but no loop device is free (losetup -f failed)";
        return false;
    }
    return true;
}

}  // namespace tw::testing
