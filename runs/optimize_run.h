// The optimize run in five phases: clear the reserved front area, the master file table (NTFS),
// the prefetch-listed files and the directories into the front area, far-away files forward,
// then every fragmented file.
#pragma once

#include "analysis/workbench.h"

namespace tw::runs {

// The whole pass, synchronously; classifies the volume first when its classes are not ready.
// When a close request is pending it starts nothing and ends the program (finishPendingQuit).
void optimizequick(analysis::Workbench& wb);
// "Optimize".
void SmartOptimize_Click(analysis::Workbench& wb);

}  // namespace tw::runs
