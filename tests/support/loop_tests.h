// Whether the tests that change the machine (attach loop devices, mount through FUSE) may run:
// asked for with TIDEWELL_LOOP_TESTS=1 (scripts/test.sh sets it when it runs as root with a free
// loop device), as root, with a loop device free. why receives the reason when they may not.
#pragma once

#include <string>

namespace tw::testing {

bool loopTestsWanted(std::string* why);

}  // namespace tw::testing
