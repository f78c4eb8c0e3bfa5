// The defragment run: every fragmented file of the last analysis made contiguous, one at a time,
// in the order of the FragmentedList; on NTFS the master file table first.
#pragma once

#include "analysis/workbench.h"

namespace tw::runs {

// The whole pass, synchronously; prepares the volume first when it is not prepared. When a close
// request is pending it starts nothing and ends the program (finishPendingQuit).
void defrag(analysis::Workbench& wb);
// "Defrag": the pass, then caption "Volume " + root and the debug window when debugging.
void cmdDefrag_Click(analysis::Workbench& wb);

}  // namespace tw::runs
