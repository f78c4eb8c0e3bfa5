// The figures and zones of a volume (VolumeConstants) and their "Volume constants" log block.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace tw::analysis {

// Fills TotalClusters, FreeClusters, SectorsPerCluster, EndReserved and OptimizeArea for drive
// ("C:"), writes the low-space warnings when DebugEnabled is set, and returns the cluster
// count. Returns 0 and leaves every figure as it was when the free-space query fails or
// reports zero sectors per cluster or zero clusters: the drive cannot be read.
std::int32_t ComputeVolumeZones(engine::Engine& e, const std::string& drive);

// Appends the six-line "Volume constants" block; the caller tests DebugEnabled.
void LogVolumeConstants(engine::Engine& e, const std::string& drive);

}  // namespace tw::analysis
