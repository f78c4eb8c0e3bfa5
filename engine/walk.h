// The directory walk that counts, collects fragmented items and classifies candidates, and the
// scan that reads the complete layouts of the fragmented items.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

namespace tw::engine {

// dir ends with "\". list is the fragmented list (index 0 stays empty).
void WalkDirectory(Engine& e, const std::string& dir, std::vector<std::string>& list, bool topLevel);
// root ends with "\". An empty result when stopped; otherwise one layout per fragmented-list slot
// (first and last slots empty). progress drives the progress bar.
std::vector<FileLayout> ScanVolume(Engine& e, const std::string& root, bool progress);

}  // namespace tw::engine
