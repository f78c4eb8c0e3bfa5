// Where the debug log may go. It is written from the start, so a log named like a mapped volume
// (the image itself, a link to it, its device, a loop device over it) would destroy that volume,
// and one on a device that takes no log (/dev/full, a disk) or a kernel file (/proc, /sys) would
// fail or do harm. Checked before anything is opened for writing.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tw::platform::emulated {

// Why the log may not be written to path: "" when it may. volumes are the drive mappings as
// (drive, "PATH" or "PATH@N"), e.g. ("C:", "card.img"). Opens nothing; a path that does not exist
// yet is fine here (creating it may still fail, which the caller reports).
std::string logTargetProblem(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& volumes);

}  // namespace tw::platform::emulated
