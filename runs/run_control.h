// Run control: what acts on a pass from outside while it yields (Stop with its question, which is
// also the pause; the close request; Drive; Minimize; the scan counters), the window states the
// passes share, and the wiring of every handler of this layer onto the working window.
#pragma once

#include <string>

#include "analysis/workbench.h"

namespace tw::runs {

// "C:\" and "C:" of DriveRoot (shorter when DriveRoot is shorter).
std::string rootOf(const engine::VolumeState& vs);
std::string driveOf(const engine::VolumeState& vs);

// Running state of a run: the six command items off, Stop on, map box on, temperature timer on,
// LblIco(0) green, LblIco(2) dark green, Label6 green and empty, Affiche enabled and unticked.
void enterRunState(analysis::Workbench& wb);
// Idle with a volume: the six command items on, Stop off, map box on, temperature timer off,
// LblIco(0) dark green, LblIco(2) green, Label6 dark green. Caption, file box and bar untouched.
void enterIdleState(analysis::Workbench& wb);
// No volume (after "Drive"): as idle, but Analyze and the three runs and the map box off; Exit
// keeps its state.
void enterNoVolumeState(analysis::Workbench& wb);
// What a run does when it notices StopRequested: bar to 0, file box cleared, caption
// "Volume " + root.
void showStopped(analysis::Workbench& wb);

void Arretdefrag_Click(analysis::Workbench& wb);
// Close request of the working window. While idle every window is unloaded in the quit order,
// the volume is closed and the program ends (the working window itself is unloaded by the
// request that is not cancelled). While a pass runs the request is always cancelled, so the
// window never goes away under the pass; a request that the user did not make from the close box
// (session end, task manager, program code) also stops the pass and ends the program once the
// pass has wound down (finishPendingQuit).
void Form_QueryUnload(analysis::Workbench& wb, bool& cancel, int unloadMode);
void exitmnu_Click(analysis::Workbench& wb);
void Quitter_Click(analysis::Workbench& wb);
void minmnu_Click(analysis::Workbench& wb);
void Form_Resize(analysis::Workbench& wb);
void UpdateTimer_Timer(analysis::Workbench& wb);

// Ends the program when a close request arrived during the pass that has just returned: the
// idle close (tray icon removed, windows unloaded in order, volume closed) and EndProgram. Does
// nothing when no such request is pending. The menu handlers call it after their pass; the run
// procedures call it when they are entered directly (a command-line job).
void finishPendingQuit(analysis::Workbench& wb);

// Assigns every handler of this layer to the working window: the menu items Drive, Stop, Defrag,
// Optimize, Compact, Minimize and Exit, the close request, the resize event and UpdateTimer. The
// Analyze item keeps its handler, followed by finishPendingQuit. Call after the window's own
// attach.
void attachRunControl(analysis::Workbench& wb);

}  // namespace tw::runs
