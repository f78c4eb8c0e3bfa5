// The Full pass's plan: the target layout of a volume and the moves that reach it, computed from
// what an analysis read (every movable item with its clusters, the free clusters, the zones that
// take no file) and nothing else, so a test can hold a plan against its invariants like a sort.
//
// The layout: the items in the order given (directories, then the prefetch-listed files, then the
// rest in the walk's order), each in one piece, placed first-fit from the front of the volume
// around what cannot move; the free space after them. The moves: an item already in place is left
// alone. Two plans are made and the one that costs less is taken (clusters moved, and waves, each
// of which ends in a group commit): item by item in the order of their target, where what stands
// in an item's target is moved out of the way once, straight to its own target when that is free,
// otherwise to scratch room taken from the free space behind the layout first, and the item then
// moves only the pieces that are not yet where they belong; or wave by wave, where every piece
// goes straight to its place as soon as that is free, and scratch only breaks the circles of items
// that stand in each other's places.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::runs {

// A stretch of volume clusters.
struct ClusterSpan {
    std::int64_t start = 0;
    std::int64_t count = 0;
};

// One piece of an item: its clusters vcn .. vcn + count - 1 at lcn .. lcn + count - 1.
struct ItemPiece {
    std::int64_t vcn = 0;
    std::int64_t lcn = 0;
    std::int64_t count = 0;
};

struct FullItem {
    std::string path;
    bool directory = false;
    // In VCN order, without stretches that have no clusters.
    std::vector<ItemPiece> pieces;
    // Stays where it is and is worked around (in use, or settled by an earlier plan of this pass).
    bool stays = false;
    // Moved only whole: the volume refused to move a part of it (its map of pieces had no room
    // to grow).
    bool wholeMoves = false;
};

struct FullPlanInput {
    std::int64_t totalClusters = 0;
    // Free clusters as the bitmap gives them, in volume order. Every cluster that is neither free
    // nor a movable item's is fixed (system area, metafiles, locked and unlisted items).
    std::vector<ClusterSpan> freeRuns;
    // Zones that hold no target and no scratch (the MFT zone); items in them move out.
    std::vector<ClusterSpan> reserved;
    // In the planned order.
    std::vector<FullItem> items;
    // Shadow-copy safe moves: when above 0, every move keeps the distance it moves an item a
    // multiple of this many clusters and moves the item whole; items of no more than
    // minMoveClusters stay.
    std::int64_t alignUnit = 0;
    std::int64_t minMoveClusters = 0;
};

struct FullMove {
    std::size_t item = 0;
    std::int64_t vcn = 0;
    std::int64_t count = 0;
    std::int64_t lcn = 0;
};

// An item that cannot be put in one piece, and why.
struct LeftInPieces {
    std::size_t item = 0;
    std::string reason;
};

struct FullPlan {
    // Per item: its first cluster once the plan is done, -1 when it stays where it is.
    std::vector<std::int64_t> target;
    std::vector<FullMove> moves;
    std::vector<LeftInPieces> leftInPieces;
    // Clusters of the items that were not where the first layout put them.
    std::int64_t misplacedClusters = 0;
    // The moves (indices into moves) in the order to run them, as MoveWaves gives them.
    std::vector<std::vector<std::size_t>> waves;
    std::int64_t movedClusters() const;
};

FullPlan PlanFull(const FullPlanInput& in);

// The plan's moves (indices into moves) in the order to run them, in waves: a wave's moves go
// only to clusters that were free when the wave began, so none lands on clusters another move of
// the same wave freed, and a volume that commits its moves in groups need not end a group before
// each one. Each item's moves keep their order, no move takes clusters a move before it in the
// plan still needs, and the moves end in the layout the plan gives. Every wave takes at least
// the first move left, so there are no more waves than moves.
std::vector<std::vector<std::size_t>> MoveWaves(const FullPlanInput& in, const std::vector<FullMove>& moves);

// 1204 -> "1,204".
std::string groupedNumber(std::int64_t n);

}  // namespace tw::runs
