// The console's closing lines of every pass: the volume's figures from before the pass beside a
// fresh count after it, the time the pass took, what it moved and what it made contiguous.
#pragma once

#include <functional>
#include <string>

#include "analysis/volume_figures.h"
#include "engine/engine.h"

namespace tw::frontend {

class App;

// The lines for one pass; seconds is the time it took. A count after the pass that was stopped
// shows "stopped" for what it did not finish, and says so.
std::string PassFiguresText(const analysis::StatisticsFigures& before, const analysis::StatisticsFigures& now,
                            const engine::MoveTally& moved, std::int64_t madeContiguous, double seconds);

// Wraps the job window's three passes so that each ends with PassFiguresText given to print. A
// pass that ends in its preparation (stopped, or the volume unreadable) prints nothing.
void attachPassFigures(App& app, std::function<void(const std::string&)> print);

}  // namespace tw::frontend
