// Preparation of a volume (the Analyze sequence and Analyze_This) and the analysis pass that
// builds the FragmentedList and publishes the statistics.
#pragma once

#include <cstdint>
#include <string>

#include "engine/volume_state.h"

namespace tw::analysis {

struct Workbench;

// The Analyze menu item: hides the job window, never classifies.
void AnalyzeFromMenu(Workbench& wb);
// The preparation the runs call: keeps the job window and ClassifyFiles as they are. Ends with
// StopRequested set when it was stopped or the drive could not be read.
void Analyze_This(Workbench& wb);
// The walk, the fragment counts, the FragmentedList, the sort, the prefetch list, the
// statistics. The caller tests StopRequested afterwards.
void AnalysisPass(Workbench& wb);

// After a pass: the statistics labels (and FileCount, DirectoryCount) from a fresh read-only
// count by the same rules as the analysis pass. The fragmented list, the candidate lists and the
// flags stay as the analysis left them; passFigures and madeContiguous of the Workbench are set.
void RecountStatistics(Workbench& wb);

// Real fragments of an NTFS layout: extents that follow each other on the volume count once,
// and one stretch without clusters between two extents is stepped over. Yields every step.
std::int32_t NtfsFragmentCount(Workbench& wb, const engine::FileLayout& layout);

// True when path is excluded by the exclusion text ("*.tmp; *.vhd", "*.tmp,*.vhd"): the text is
// split at ";", "," and blanks into patterns, and a pattern must equal "*" + the path's extension,
// case-insensitively (letters of every script upperUtf8 folds, so "*.CAFÉ" takes "x.café"). A path
// without "." is never excluded; an empty text excludes nothing.
bool IsExcluded(const std::string& exclusionText, const std::string& path);

// The statistics label "free: " text for the given figures.
std::string FreeStatsText(std::int32_t freeClusters, std::int32_t totalClusters);

}  // namespace tw::analysis
