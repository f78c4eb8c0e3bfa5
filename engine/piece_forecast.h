// What a piece-by-piece move would leave, worked out before the first cluster moves, so that a
// move that cannot lower a file's number of pieces is not made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/volume.h"

namespace tw::engine {

// The file's pieces: stretches that lie on the volume, a stretch that begins where the one before
// it ended being part of the same piece (stretches without clusters are passed over).
std::int32_t PieceCount(const FileLayout& layout);

// The shadow-copy rule as the movers apply it: (current first cluster, target, count) -> code.
using AlignmentRule = std::function<std::int32_t(std::int32_t, std::int32_t, std::int32_t)>;

struct PieceForecast {
    std::int32_t piecesBefore = 0;
    // The pieces the file would be in afterwards; empty when the move would move nothing (no free
    // run, or the first piece refused by the shadow-copy rule).
    std::optional<std::int32_t> piecesAfter;
};

// Plays the piece-by-piece move on a copy of the free runs: from file cluster firstVcn on, each
// piece fills the first of the largest runs of the moment (shifted and shortened as the rule
// says), the clusters it leaves become free and join their neighbours, and the play ends when the
// file is through or the rule refuses a piece. It stops early once the pieces already placed are
// as many as the file has now, since no later piece can make them fewer.
PieceForecast ForecastPieceByPiece(const FileLayout& layout, const FreeRuns& runs, std::int64_t firstVcn,
                                   const AlignmentRule& align);

}  // namespace tw::engine
