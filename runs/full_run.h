// The Full pass: every movable file and directory in one piece, packed from the front of the
// volume (directories, then the prefetch-listed files, then the rest in the walk's order), and the
// free space in one run after them. It reads the volume, plans (runs/full_plan.h) and hands the
// plan's moves one at a time to the move call that the other passes use; a move the system
// refuses sends it back to a fresh read and a new plan for the rest.
#pragma once

#include <string>
#include <vector>

#include "analysis/workbench.h"
#include "runs/full_plan.h"

namespace tw::runs {

// What a fresh read of the pass knows from its earlier plans.
struct FullReadOptions {
    std::vector<std::string> stays;  // items to leave where they are
    std::vector<std::string> whole;  // items to move only whole
    bool directoriesStay = false;    // the volume does not move directories
};

// The planner's input for the volume as it is now: every item under the job's root that opens,
// with its clusters, in the planned order; the free runs; the MFT zone on NTFS; the alignment rule
// in VSS safe-mode.
FullPlanInput ReadFullPlanInput(analysis::Workbench& wb, const FullReadOptions& options = {});

// The whole pass, synchronously; classifies the volume first when its classes are not ready.
// When a close request is pending it starts nothing and ends the program (finishPendingQuit).
void fullquick(analysis::Workbench& wb);
// "Full".
void cmdFull_Click(analysis::Workbench& wb);

}  // namespace tw::runs
