// The compact run: the directories into the reserved front area, then the files beyond the
// optimize area forward. Prefetch files, the master file table and fragmentation are left alone.
#pragma once

#include "analysis/workbench.h"

namespace tw::runs {

// The whole pass, synchronously; classifies the volume first when its classes are not ready.
// When a close request is pending it starts nothing and ends the program (finishPendingQuit).
void compactquick(analysis::Workbench& wb);
// "Compact".
void cmdCompact_Click(analysis::Workbench& wb);

}  // namespace tw::runs
