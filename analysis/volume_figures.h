// A read-only count of what is on a volume, or below one of its folders: every file and
// directory, the fragments of each, and the free space. It changes nothing on the volume and no
// shared state beyond what reading the free runs carries (the scan cursor): the contiguity report
// and the figures shown after a pass are made from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tw::analysis {

struct ItemFigures {
    std::string path;
    bool directory = false;
    // Bytes: a file's size, a directory's allocated clusters times the cluster size.
    std::uint64_t size = 0;
    std::int32_t fragments = 0;
    std::int64_t firstCluster = -1;  // the volume cluster of its first allocated cluster, -1: none
};

struct VolumeFigures {
    std::int64_t files = 0;
    std::int64_t directories = 0;
    std::int64_t unreadable = 0;        // items whose layout could not be read (counted above too)
    std::vector<ItemFigures> fragmented;  // items of more than one fragment, most fragments first
    std::int64_t fragments = 0;         // fragments of the fragmented items together
    std::int32_t mostFragments = 0;     // of one item
    std::int64_t totalClusters = 0;
    std::int64_t freeClusters = 0;
    std::int64_t largestFreeRun = 0;
    std::uint32_t clusterBytes = 0;
    bool stopped = false;  // the count ended at the rules' stop: the item figures are partial
};

// The six figures of the working window's statistics labels.
struct StatisticsFigures {
    std::int64_t files = 0;
    std::int64_t directories = 0;
    std::int32_t freeClusters = 0;
    std::int32_t totalClusters = 0;
    std::int64_t fragmented = 0;
    std::int64_t fragments = 0;
    std::int32_t mostFragments = 0;
    // The count was stopped before it ended: only the free space is known.
    bool countStopped = false;
};

struct CountRules {
    // Directories whose names begin with "." are entered (the analysis walk leaves them out).
    bool dotDirectories = true;
    // The fragments of a layout; by default the runs of clusters that follow each other on the
    // volume (stretches without clusters stepped over).
    std::function<std::int32_t(const engine::FileLayout&)> fragmentsOf;
    // Items left out of the fragmented list and its totals (still counted as files).
    std::function<bool(const std::string& path)> excluded;
    // Asked at every yield; true ends the count there (VolumeFigures::stopped).
    std::function<bool()> stop;
};

// Pieces of clusters that follow each other on the volume; a stretch without clusters is
// stepped over. 0 for a layout without allocated clusters.
std::int32_t ContiguousPieces(const engine::FileLayout& layout);

// Counts below root ("C:\" or "C:\FOLDER\"); the free space is that of the volume behind
// VolumeHandle (zero when it is not open). Yields after every directory entry; StopRequested is
// not looked at (a count begun ends) unless the rules' stop asks it.
VolumeFigures CountVolumeFigures(engine::Engine& e, const std::string& root, const CountRules& rules = {});

}  // namespace tw::analysis
