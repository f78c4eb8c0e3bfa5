#include "engine/piece_forecast.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "engine/layout.h"

namespace tw::engine {

namespace {

struct Stretch {
    std::int64_t vcn = 0;
    std::int64_t length = 0;
    std::int64_t lcn = -1;  // -1: no clusters
};

std::vector<Stretch> stretchesOf(const FileLayout& layout) {
    std::vector<Stretch> out;
    out.reserve(layout.Extents.size());
    std::int64_t vcn = 0;
    for (const FileExtent& x : layout.Extents) {
        if (x.NextVcn > vcn) out.push_back({vcn, x.NextVcn - vcn, x.Lcn < 0 ? -1 : x.Lcn});
        vcn = std::max(vcn, x.NextVcn);
    }
    return out;
}

// Counts pieces as clusters are appended in file order.
struct PieceTally {
    static constexpr std::int64_t kNowhere = std::numeric_limits<std::int64_t>::min();
    std::int32_t pieces = 0;
    std::int64_t end = kNowhere;
    void add(std::int64_t lcn, std::int64_t length) {
        if (lcn < 0 || length <= 0) return;
        if (lcn != end) ++pieces;
        end = lcn + length;
    }
};

// The free runs as the play changes them: by start, and by size for the first of the largest.
class FreeSpace {
  public:
    explicit FreeSpace(const FreeRuns& runs) {
        for (const FreeRun& r : runs) {
            const std::int64_t start = static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.StartHigh)) << 32) |
                static_cast<std::uint32_t>(r.Start));
            if (r.Length > 0) put(start, r.Length);
        }
    }
    // The first of the largest runs (start, length); length 0 when nothing is free.
    std::pair<std::int64_t, std::int32_t> largest() const {
        if (bySize_.empty()) return {0, 0};
        const auto& [negLength, start] = *bySize_.begin();
        return {start, static_cast<std::int32_t>(
                           std::min<std::int64_t>(-negLength, std::numeric_limits<std::int32_t>::max()))};
    }
    // Takes [start, start + length) out of the run that holds it; false when no run holds it.
    bool take(std::int64_t start, std::int64_t length) {
        auto it = byStart_.upper_bound(start);
        if (it == byStart_.begin()) return false;
        --it;
        const std::int64_t runStart = it->first;
        const std::int64_t runEnd = it->first + it->second;
        if (start + length > runEnd) return false;
        erase(it);
        if (start > runStart) put(runStart, start - runStart);
        if (runEnd > start + length) put(start + length, runEnd - (start + length));
        return true;
    }
    // Frees [start, start + length), joined with the runs it touches.
    void give(std::int64_t start, std::int64_t length) {
        auto next = byStart_.lower_bound(start);
        if (next != byStart_.end() && next->first == start + length) {
            length += next->second;
            next = erase(next);
        }
        if (next != byStart_.begin()) {
            auto before = std::prev(next);
            if (before->first + before->second == start) {
                start = before->first;
                length += before->second;
                erase(before);
            }
        }
        put(start, length);
    }

  private:
    void put(std::int64_t start, std::int64_t length) {
        byStart_.emplace(start, length);
        bySize_.emplace(-length, start);
    }
    std::map<std::int64_t, std::int64_t>::iterator erase(std::map<std::int64_t, std::int64_t>::iterator it) {
        bySize_.erase({-it->second, it->first});
        return byStart_.erase(it);
    }

    std::map<std::int64_t, std::int64_t> byStart_;
    std::set<std::pair<std::int64_t, std::int64_t>> bySize_;
};

// Walks the file's own stretches forward, in file order, a range at a time.
class StretchCursor {
  public:
    explicit StretchCursor(const std::vector<Stretch>& s) : s_(s) {}
    // The cluster that holds file cluster vcn (vcn at or after the cursor): -1 in a stretch
    // without clusters or past the end.
    std::int64_t lcnAt(std::int64_t vcn) {
        skipTo(vcn);
        if (at_ == s_.size() || s_[at_].lcn < 0) return -1;
        return s_[at_].lcn + (vcn - s_[at_].vcn);
    }
    // Calls fn(lcn or -1, length) for each part of [from, to) in file order.
    template <typename Fn>
    void walk(std::int64_t from, std::int64_t to, Fn fn) {
        skipTo(from);
        for (std::size_t i = at_; i < s_.size() && s_[i].vcn < to; ++i) {
            const std::int64_t a = std::max(from, s_[i].vcn);
            const std::int64_t b = std::min(to, s_[i].vcn + s_[i].length);
            if (b > a) fn(s_[i].lcn < 0 ? -1 : s_[i].lcn + (a - s_[i].vcn), b - a);
        }
    }

  private:
    void skipTo(std::int64_t vcn) {
        while (at_ < s_.size() && s_[at_].vcn + s_[at_].length <= vcn) ++at_;
    }
    const std::vector<Stretch>& s_;
    std::size_t at_ = 0;
};

}  // namespace

std::int32_t PieceCount(const FileLayout& layout) {
    PieceTally tally;
    for (const Stretch& s : stretchesOf(layout)) tally.add(s.lcn, s.length);
    return tally.pieces;
}

PieceForecast ForecastPieceByPiece(const FileLayout& layout, const FreeRuns& runs, std::int64_t firstVcn,
                                   const AlignmentRule& align) {
    PieceForecast forecast;
    const std::vector<Stretch> stretches = stretchesOf(layout);
    forecast.piecesBefore = PieceCount(layout);
    if (stretches.empty()) return forecast;
    const std::int64_t n = low32(layout.Extents.back().NextVcn);

    FreeSpace free(runs);
    StretchCursor cursor(stretches);
    PieceTally placed;
    // What stays in front of the first piece (the kept head) is part of the result.
    cursor.walk(0, firstVcn, [&](std::int64_t lcn, std::int64_t length) { placed.add(lcn, length); });

    std::int64_t vcn = firstVcn;
    auto [bestStart, bestLength] = free.largest();
    bool movedAny = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> freed;
    for (;;) {
        if (bestLength == 0) break;
        const std::int32_t current = low32(cursor.lcnAt(vcn));
        const std::int32_t a = align(current, low32(bestStart), bestLength);
        if (a >= 1 && a <= 3) break;
        std::int64_t target = bestStart;
        std::int32_t count = bestLength;
        if (a >= 4) {
            target += a - 3;
            count -= a - 3;
            if (align(current, low32(target), count) != 0) break;
        }
        // Only the clusters that exist move, in file order, to the front of the target.
        std::int64_t clusters = 0;
        freed.clear();
        cursor.walk(vcn, std::min<std::int64_t>(vcn + count, n), [&](std::int64_t lcn, std::int64_t length) {
            if (lcn < 0) return;
            freed.emplace_back(lcn, length);
            clusters += length;
        });
        // A target that is not free makes the move fail, and the move ends there.
        if (clusters > 0 && !free.take(target, clusters)) break;
        movedAny = true;
        placed.add(target, clusters);
        for (const auto& [lcn, length] : freed) free.give(lcn, length);
        if (placed.pieces >= forecast.piecesBefore) {
            forecast.piecesAfter = placed.pieces;
            return forecast;
        }
        vcn += count;
        std::tie(bestStart, bestLength) = free.largest();
        if (vcn >= n) break;
    }
    if (!movedAny) return forecast;
    if (vcn < n) cursor.walk(vcn, n, [&](std::int64_t lcn, std::int64_t length) { placed.add(lcn, length); });
    forecast.piecesAfter = placed.pieces;
    return forecast;
}

}  // namespace tw::engine
