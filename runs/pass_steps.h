// The steps the three runs share: the start with its preparation, one list element, the walk that
// tests StopRequested after each element (Defrag, Compact), the end of the classifying runs
// (Optimize, Compact) and the two ways a run is entered (its menu item, a command-line job).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/workbench.h"

namespace tw::runs {

using Mover = void (*)(engine::Engine&, const std::string&);
using Pass = void (*)(analysis::Workbench&);

// Hides the job window, clears StopRequested and, when the run's ready flag (VolumePrepared or
// ClassesReady) is false, prepares the volume with ClassifyFiles = classify. False when that
// preparation was stopped: the flag is then cleared and the run returns without touching the window.
bool startPass(analysis::Workbench& wb, bool& ready, bool classify);

// The start of a phase: the file box cleared, the window caption set to caption + root.
void beginPhase(analysis::Workbench& wb, const std::string& caption);

// One element of a walk: yield, take the text at i, yield again when asked, show the text in the
// file box, move it when it is not empty (the mover logs its own failures), yield. Tests no flag.
void visitElement(analysis::Workbench& wb, const std::vector<std::string>& list, std::int32_t i, Mover mover,
                  bool yieldAfterTaking);

// Elements 0 .. count - 1, each visited whole before StopRequested is tested, so a walk begun after
// a stop still handles its first element. On a stop: showStopped and the walk ends, the element
// uncounted. Otherwise the map follows the element while Affiche is ticked, and the bar counts it.
void walkTestingAfter(analysis::Workbench& wb, const std::vector<std::string>& list, std::int32_t count,
                      Mover mover, bool yieldAfterTaking);

// End of Optimize and Compact: Affiche off and unticked, the map refreshed, VolumePrepared and
// ClassesReady cleared, idle, file box and bar cleared. The caption stays as the last phase set it.
void endClassifyingRun(analysis::Workbench& wb);

// After a pass that a device failure stopped (VolumeFailure set): a message naming the volume and
// the system's text of the error. Nothing when the pass had no such failure.
void reportVolumeFailure(analysis::Workbench& wb);

// A run entered directly (a command-line job): a program that is ending starts no new pass and
// only sets StopRequested; either way a pending close ends the program afterwards.
void enterDirectly(analysis::Workbench& wb, Pass pass);

// A run started by its menu item: StopRequested cleared, the pass, VolumePrepared cleared, caption
// "Volume " + root, the debug window when debugging; with againWhenStopped the caption and the
// flag are set once more when the pass was stopped. Then a pending close ends the program.
void runFromMenu(analysis::Workbench& wb, Pass pass, bool againWhenStopped);

}  // namespace tw::runs
