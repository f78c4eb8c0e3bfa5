#include "runs/full_plan.h"

#include <algorithm>
#include <cassert>
#include <map>

namespace tw::runs {

namespace {

// Owners of a stretch of clusters besides the items (whose owners are their indices).
constexpr std::int32_t kFree = -1;
constexpr std::int32_t kFixed = -2;
constexpr std::int32_t kReserved = -3;  // free, but in a zone that takes no file
constexpr std::int32_t kLeftInWave = -4;  // left by a move of the wave being planned: free in the next

// Rounds of moving the pieces of an item whose target is free into place, each round freeing
// room for the next (an item that slides over part of itself), before its rest goes to scratch.
constexpr int kSlideRounds = 16;
// Planned in waves, a piece whose place is partly free moves there by those parts when they are
// at least about this many times the mean misplaced item (a power of two, 16 or more): a large
// piece need not wait for the last item in its place, and a small one is not cut into many small
// moves, each part of which would wait for its own wave. On the 1 and 4 GiB bench images (mean
// items of 19 and 78 clusters) the parts of 64 and 256 clusters this gives took the least time.
constexpr std::int64_t kLeastPartPerItem = 4;
constexpr std::int64_t kLeastPartMin = 16;
// A wave of moves ends in a group commit (flushes, and the map's sectors through the journal) on
// a volume that commits in groups: on disk images about the time it takes to move this many
// clusters of 4 KiB.
constexpr std::int64_t kWaveCost = 1024;

// Clusters as disjoint stretches keyed by their first cluster (start -> end), neighbours joined.
class ClusterSet {
  public:
    void add(std::int64_t a, std::int64_t b) {
        if (a >= b) return;
        auto it = set_.upper_bound(a);
        if (it != set_.begin() && std::prev(it)->second >= a) {
            --it;
            a = it->first;
        }
        while (it != set_.end() && it->first <= b) {
            b = std::max(b, it->second);
            it = set_.erase(it);
        }
        set_.emplace(a, b);
    }

    void remove(std::int64_t a, std::int64_t b) {
        if (a >= b) return;
        auto it = set_.upper_bound(a);
        if (it != set_.begin()) --it;
        while (it != set_.end() && it->first < b) {
            const std::int64_t s = it->first, e = it->second;
            if (e <= a) {
                ++it;
                continue;
            }
            it = set_.erase(it);
            if (s < a) set_.emplace(s, a);
            if (e > b) {
                set_.emplace(b, e);
                break;
            }
        }
    }

    bool holds(std::int64_t a, std::int64_t b) const {
        auto it = set_.upper_bound(a);
        if (it == set_.begin()) return false;
        --it;
        return it->first <= a && it->second >= b;
    }

    bool meets(std::int64_t a, std::int64_t b) const {
        auto it = set_.lower_bound(b);
        if (it == set_.begin()) return false;
        --it;
        return it->second > a;
    }

    const std::map<std::int64_t, std::int64_t>& spans() const { return set_; }

  private:
    std::map<std::int64_t, std::int64_t> set_;
};

// Who holds each cluster, as stretches keyed by their first cluster; neighbours with the same
// owner are always joined, so a free entry is a whole free run.
class Occupancy {
  public:
    struct Span {
        std::int64_t end = 0;
        std::int32_t owner = kFixed;
    };
    using Map = std::map<std::int64_t, Span>;

    explicit Occupancy(std::int64_t total) : total_(total) {
        if (total > 0) map_[0] = {total, kFixed};
    }

    void assign(std::int64_t a, std::int64_t b, std::int32_t owner) {
        if (a >= b) return;
        split(a);
        split(b);
        auto it = map_.lower_bound(a);
        while (it != map_.end() && it->first < b) {
            if (it->second.owner == kFree) free_ -= it->second.end - it->first;
            it = map_.erase(it);
        }
        if (owner == kFree) {
            free_ += b - a;
            freeRuns_.add(a, b);
        } else {
            freeRuns_.remove(a, b);
        }
        it = map_.emplace(a, Span{b, owner}).first;
        if (it != map_.begin()) {
            auto prev = std::prev(it);
            if (prev->second.end == a && prev->second.owner == owner) {
                prev->second.end = b;
                map_.erase(it);
                it = prev;
            }
        }
        auto next = std::next(it);
        if (next != map_.end() && next->first == it->second.end && next->second.owner == owner) {
            it->second.end = next->second.end;
            map_.erase(next);
        }
    }

    // f(start, end, owner) for every stretch that meets [a, b), clipped to it, in volume order.
    template <class F>
    void visit(std::int64_t a, std::int64_t b, F f) const {
        if (a >= b || map_.empty()) return;
        auto it = map_.upper_bound(a);
        if (it != map_.begin()) --it;
        for (; it != map_.end() && it->first < b; ++it) {
            const std::int64_t s = std::max(a, it->first);
            const std::int64_t e = std::min(b, it->second.end);
            if (s < e) f(s, e, it->second.owner);
        }
    }

    bool all(std::int64_t a, std::int64_t b, std::int32_t owner) const {
        if (a < 0 || b > total_) return false;
        bool ok = true;
        visit(a, b, [&](std::int64_t, std::int64_t, std::int32_t o) { ok = ok && o == owner; });
        return ok;
    }

    std::int64_t largestFree() const {
        std::int64_t best = 0;
        for (const auto& [start, span] : map_)
            if (span.owner == kFree) best = std::max(best, span.end - start);
        return best;
    }

    const Map& map() const { return map_; }
    std::int64_t total() const { return total_; }
    std::int64_t freeClusters() const { return free_; }
    // The free runs alone, start -> end.
    const std::map<std::int64_t, std::int64_t>& freeRuns() const { return freeRuns_.spans(); }

  private:
    void split(std::int64_t at) {
        if (at <= 0 || at >= total_) return;
        auto it = map_.upper_bound(at);
        --it;
        if (it->first == at) return;
        const Span rest{it->second.end, it->second.owner};
        it->second.end = at;
        map_.emplace(at, rest);
    }

    std::int64_t total_ = 0;
    std::int64_t free_ = 0;  // clusters owned by kFree
    ClusterSet freeRuns_;    // the same clusters as runs
    Map map_;
};

struct ItemState {
    std::vector<ItemPiece> pieces;
    std::int64_t length = 0;
    std::int64_t target = -1;
    std::int64_t residue = 0;  // first cluster modulo the alignment unit
    bool settled = false;      // placed, or staying where it is
    bool placed = false;
    bool whole = false;        // moved only whole
};

bool inRange(std::int64_t a, std::int64_t b, std::int64_t x0, std::int64_t x1) {
    return a < x1 && x0 < b;
}


// Where each move takes its clusters from, found by carrying the moves out in the plan's order
// on each item's pieces (an item's moves keep that order in every wave, so the sources hold).
std::vector<std::vector<ClusterSpan>> sourcesOf(const FullPlanInput& in, const std::vector<FullMove>& moves) {
    std::vector<std::map<std::int64_t, ItemPiece>> pieces(in.items.size());  // vcn -> piece
    for (std::size_t i = 0; i < in.items.size(); ++i)
        for (const ItemPiece& p : in.items[i].pieces) pieces[i][p.vcn] = p;
    std::vector<std::vector<ClusterSpan>> sources(moves.size());
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const FullMove& m = moves[k];
        auto& map = pieces[m.item];
        const std::int64_t a = m.vcn, b = m.vcn + m.count;
        auto it = map.upper_bound(a);
        if (it != map.begin() && std::prev(it)->second.vcn + std::prev(it)->second.count > a) --it;
        std::vector<ItemPiece> kept;
        while (it != map.end() && it->first < b) {
            const ItemPiece p = it->second;
            it = map.erase(it);
            const std::int64_t s = std::max(a, p.vcn), e = std::min(b, p.vcn + p.count);
            if (s < e) sources[k].push_back({p.lcn + (s - p.vcn), e - s});
            if (p.vcn < a) kept.push_back({p.vcn, p.lcn, a - p.vcn});
            if (p.vcn + p.count > b) kept.push_back({b, p.lcn + (b - p.vcn), p.vcn + p.count - b});
        }
        for (const ItemPiece& p : kept) map[p.vcn] = p;
        map[a] = {a, m.lcn, m.count};
    }
    return sources;
}

class Planner {
  public:
    explicit Planner(const FullPlanInput& in) : in_(in), occ_(in.totalClusters) {
        for (const ClusterSpan& r : in.freeRuns) occ_.assign(clip(r.start), clip(r.start + r.count), kFree);
        for (const ClusterSpan& r : in.reserved) {
            const std::int64_t a = clip(r.start), b = clip(r.start + r.count);
            if (a < b) reserved_.push_back({a, b - a});
            std::vector<ClusterSpan> freeThere;
            occ_.visit(a, b, [&](std::int64_t s, std::int64_t e, std::int32_t o) {
                if (o == kFree) freeThere.push_back({s, e - s});
            });
            for (const ClusterSpan& f : freeThere) occ_.assign(f.start, f.start + f.count, kReserved);
        }
        std::sort(reserved_.begin(), reserved_.end(),
                  [](const ClusterSpan& x, const ClusterSpan& y) { return x.start < y.start; });

        largestFreeRead_ = occ_.largestFree();
        items_.resize(in.items.size());
        plan_.target.assign(in.items.size(), -1);
        for (std::size_t i = 0; i < in.items.size(); ++i) adopt(i);
    }

    // The plan made wave by wave. In each wave every misplaced piece whose place is free when the
    // wave begins goes straight there (a large one also by the parts of its place that are free),
    // and what a move leaves serves only the next wave, so a cluster moves once and a volume that
    // commits moves in groups commits once a wave. When a wave can move nothing (items stand in
    // each other's places), what stands in the first waiting item's place goes to scratch. False,
    // with the planner spent, when an item cannot be placed so (the layout leaves one out, scratch
    // runs out, the waves run long) or the moves must keep an alignment or be whole: the caller
    // then plans item by item, which works around such items.
    bool runInWaves(FullPlan& out) {
        if (aligned()) return false;
        for (const ItemState& st : items_)
            if (st.whole && !st.settled) return false;
        layoutUntilEveryItemFits();
        if (!plan_.leftInPieces.empty()) return false;
        // The waiting items by target; their targets do not meet, so the items a freed stretch
        // may let in are found by a search.
        std::vector<std::size_t> byTarget;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].settled) continue;
            if (inPlace(i)) {
                items_[i].settled = items_[i].placed = true;
                continue;
            }
            plan_.misplacedClusters += items_[i].length;
            byTarget.push_back(i);
        }
        std::sort(byTarget.begin(), byTarget.end(),
                  [&](std::size_t a, std::size_t b) { return items_[a].target < items_[b].target; });
        std::size_t waiting = byTarget.size(), first = 0;
        if (waiting > 0) {
            const std::int64_t mean = plan_.misplacedClusters / static_cast<std::int64_t>(waiting);
            leastPart_ = kLeastPartMin;
            while (leastPart_ * 2 <= kLeastPartPerItem * mean) leastPart_ *= 2;
        }
        std::vector<std::size_t> candidates = byTarget;
        std::vector<char> listed(items_.size(), 0);
        leftInWave_ = true;
        const std::size_t mostWaves = 2 * waiting + 64;
        for (std::size_t wave = 0; waiting > 0; ++wave) {
            if (wave == mostWaves) return false;
            std::int64_t home = 0;
            for (const std::size_t x : candidates) {
                listed[x] = 0;
                if (items_[x].settled) continue;
                home += homeWhatIsFree(x);
            }
            if (home == 0 && leftSpans_.empty()) {
                // Nothing can go home and nothing frees by itself: what stands in the first
                // waiting item's place goes to scratch (its own misplaced pieces too).
                while (items_[byTarget[first]].settled) ++first;
                if (!clearForScratch(byTarget[first])) return false;
            }
            // What the wave left is free for the next one, and the items whose places it meets
            // are looked at again.
            candidates.clear();
            for (const ClusterSpan& s : endWave()) {
                auto it = std::upper_bound(byTarget.begin(), byTarget.end(), s.start, [&](std::int64_t c, std::size_t i) {
                    return c < items_[i].target + items_[i].length;
                });
                for (; it != byTarget.end() && items_[*it].target < s.start + s.count; ++it)
                    if (!items_[*it].settled && !listed[*it]) {
                        listed[*it] = 1;
                        candidates.push_back(*it);
                    }
            }
            std::sort(candidates.begin(), candidates.end(),
                      [&](std::size_t a, std::size_t b) { return items_[a].target < items_[b].target; });
            for (const std::size_t x : byTarget)
                if (!items_[x].settled && inPlace(x)) {
                    items_[x].settled = items_[x].placed = true;
                    --waiting;
                }
        }
        leftInWave_ = false;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].placed) plan_.target[i] = items_[i].target;
        out = std::move(plan_);
        return true;
    }

    FullPlan run() {
        layoutUntilEveryItemFits();
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!items_[i].settled && !inPlace(i)) plan_.misplacedClusters += items_[i].length;
        for (;;) {
            std::vector<std::size_t> order;
            for (std::size_t i = 0; i < items_.size(); ++i)
                if (!items_[i].settled) order.push_back(i);
            std::sort(order.begin(), order.end(),
                      [&](std::size_t a, std::size_t b) { return items_[a].target < items_[b].target; });
            bool relayout = false;
            for (std::size_t x : order) {
                if (items_[x].settled) continue;
                if (!place(x)) {
                    leave(x);
                    retargetAround(x);
                    relayout = true;
                    break;
                }
                items_[x].settled = true;
                items_[x].placed = true;
            }
            if (!relayout) break;
        }
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i].placed) plan_.target[i] = items_[i].target;
        return std::move(plan_);
    }

  private:
    std::int64_t clip(std::int64_t c) const { return std::clamp<std::int64_t>(c, 0, in_.totalClusters); }
    bool aligned() const { return in_.alignUnit > 0; }
    std::int64_t mod(std::int64_t v) const {
        const std::int64_t r = v % in_.alignUnit;
        return r < 0 ? r + in_.alignUnit : r;
    }

    // Takes an item into the plan when its pieces are whole and lie on clusters that the bitmap
    // calls used and no other item claims; anything else stays as it is and is worked around.
    void adopt(std::size_t i) {
        const FullItem& item = in_.items[i];
        ItemState& st = items_[i];
        st.settled = true;
        if (item.stays || item.pieces.empty()) return;
        std::int64_t vcn = 0;
        for (const ItemPiece& p : item.pieces) {
            if (p.vcn != vcn || p.count <= 0 || p.lcn < 0 || p.lcn + p.count > in_.totalClusters) return;
            if (!occ_.all(p.lcn, p.lcn + p.count, kFixed)) return;
            vcn += p.count;
        }
        // A piece may repeat clusters of an earlier one: claim them one piece at a time.
        for (const ItemPiece& p : item.pieces) {
            if (!occ_.all(p.lcn, p.lcn + p.count, kFixed)) {
                for (const ItemPiece& q : item.pieces) {
                    if (&q == &p) break;
                    occ_.assign(q.lcn, q.lcn + q.count, kFixed);
                }
                return;
            }
            occ_.assign(p.lcn, p.lcn + p.count, static_cast<std::int32_t>(i));
        }
        // Pieces that follow each other on the volume are one.
        for (const ItemPiece& p : item.pieces) {
            if (!st.pieces.empty() && st.pieces.back().lcn + st.pieces.back().count == p.lcn) {
                st.pieces.back().count += p.count;
                continue;
            }
            st.pieces.push_back(p);
        }
        st.length = vcn;
        st.whole = item.wholeMoves || aligned();
        if (aligned()) {
            if (st.length <= in_.minMoveClusters) {
                release(st.pieces);
                return;
            }
            st.residue = mod(st.pieces.front().lcn);
        }
        st.settled = false;
    }

    // Gives an item's clusters back to the owner they fall to when it is not worked on: fixed.
    void release(const std::vector<ItemPiece>& pieces) {
        for (const ItemPiece& p : pieces) occ_.assign(p.lcn, p.lcn + p.count, kFixed);
    }

    bool inPlace(std::size_t i) const {
        const ItemState& st = items_[i];
        return st.pieces.size() == 1 && st.pieces[0].lcn == st.target;
    }

    // An item that cannot be put where the layout wants it: it stays as it now is, and the plan
    // goes around it. Only one in pieces is named.
    void leave(std::size_t i) {
        ItemState& st = items_[i];
        if (st.pieces.size() > 1)
            plan_.leftInPieces.push_back({i, "needs " + groupedNumber(st.length) +
                                                 " contiguous clusters, the largest free run is " +
                                                 groupedNumber(largestFreeRead_)});
        st.settled = true;
        release(st.pieces);
    }

    // --- the layout ------------------------------------------------------------------------------

    // An item that fits nowhere once the items before it are placed (room cut up by what cannot
    // move) is placed before them on the next try, with the others of its kind largest first; one
    // that fits nowhere even so stays.
    void layoutUntilEveryItemFits() {
        for (;;) {
            const std::size_t misfit = layout();
            if (misfit == items_.size()) return;
            if (std::find(first_.begin(), first_.end(), misfit) == first_.end())
                first_.push_back(misfit);
            else
                leave(misfit);
        }
    }

    struct Room {
        std::int64_t cursor, end;
    };

    // The stretches that are free or held by an unsettled item, outside the reserved zones.
    std::vector<Room> openRooms() const {
        std::vector<Room> rooms;
        auto addRoom = [&](std::int64_t a, std::int64_t b) {
            // Less the reserved zones.
            for (const ClusterSpan& r : reserved_) {
                if (r.start + r.count <= a || r.start >= b) continue;
                if (r.start > a) rooms.push_back({a, r.start});
                a = std::max(a, r.start + r.count);
                if (a >= b) return;
            }
            if (a < b) rooms.push_back({a, b});
        };
        std::int64_t open = -1;
        for (const auto& [start, span] : occ_.map()) {
            const bool usable = span.owner == kFree || (span.owner >= 0 && !items_[static_cast<std::size_t>(span.owner)].settled);
            if (usable && open < 0) open = start;
            if (!usable && open >= 0) {
                addRoom(open, start);
                open = -1;
            }
        }
        if (open >= 0) addRoom(open, occ_.total());
        return rooms;
    }

    // First fit of item i into rooms (from the first one that has room left); false when none
    // holds it.
    bool fitInto(std::vector<Room>& rooms, std::size_t& firstOpen, std::size_t i) {
        ItemState& st = items_[i];
        while (firstOpen < rooms.size() && rooms[firstOpen].cursor >= rooms[firstOpen].end) ++firstOpen;
        for (std::size_t k = firstOpen; k < rooms.size(); ++k) {
            std::int64_t at = rooms[k].cursor;
            if (aligned()) at += mod(st.residue - at);
            if (at + st.length > rooms[k].end) continue;
            st.target = at;
            rooms[k].cursor = at + st.length;
            layoutEnd_ = std::max(layoutEnd_, at + st.length);
            return true;
        }
        return false;
    }

    // After an item had to stay where it is: the items whose targets its clusters cut into are
    // placed anew in the room that no other target takes; every other target stays, so what is
    // placed already keeps its place. One that fits nowhere stays too, and so on.
    void retargetAround(std::size_t x) {
        std::vector<std::size_t> work{x};
        while (!work.empty()) {
            const std::size_t f = work.back();
            work.pop_back();
            std::vector<std::size_t> moved;
            for (std::size_t i = 0; i < items_.size(); ++i) {
                const ItemState& st = items_[i];
                if (st.settled) continue;
                for (const ItemPiece& p : items_[f].pieces)
                    if (inRange(p.lcn, p.lcn + p.count, st.target, st.target + st.length)) {
                        moved.push_back(i);
                        break;
                    }
            }
            if (moved.empty()) continue;
            // The room less every target that stays.
            std::vector<ClusterSpan> kept;
            for (std::size_t i = 0; i < items_.size(); ++i)
                if (!items_[i].settled && std::find(moved.begin(), moved.end(), i) == moved.end())
                    kept.push_back({items_[i].target, items_[i].length});
            std::sort(kept.begin(), kept.end(), [](const ClusterSpan& a, const ClusterSpan& b) { return a.start < b.start; });
            std::vector<Room> rooms;
            std::size_t k = 0;
            for (Room r : openRooms()) {
                while (k < kept.size() && kept[k].start + kept[k].count <= r.cursor) ++k;
                for (std::size_t j = k; j < kept.size() && kept[j].start < r.end; ++j) {
                    if (kept[j].start > r.cursor) rooms.push_back({r.cursor, kept[j].start});
                    r.cursor = std::max(r.cursor, kept[j].start + kept[j].count);
                }
                if (r.cursor < r.end) rooms.push_back(r);
            }
            std::stable_sort(moved.begin(), moved.end(),
                             [&](std::size_t a, std::size_t b) { return items_[a].length > items_[b].length; });
            std::size_t firstOpen = 0;
            for (std::size_t i : moved)
                if (!fitInto(rooms, firstOpen, i)) {
                    leave(i);
                    work.push_back(i);
                }
        }
    }

    // First fit, in the planned order, over the stretches that are free or held by an unsettled
    // item and lie outside the reserved zones. The index of the first item that fits nowhere, or
    // the item count.
    std::size_t layout() {
        std::vector<Room> rooms = openRooms();
        std::size_t firstOpen = 0;
        layoutEnd_ = 0;
        // The items that need room first, largest first, then all the others in the planned order.
        std::vector<std::size_t> order = first_;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return items_[a].length > items_[b].length; });
        std::vector<bool> early(items_.size(), false);
        for (std::size_t i : first_) early[i] = true;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!early[i]) order.push_back(i);
        for (std::size_t i : order)
            if (!items_[i].settled && !fitInto(rooms, firstOpen, i)) return i;
        return items_.size();
    }

    // --- the moves -------------------------------------------------------------------------------

    // Moves vcn .. vcn + count - 1 of item i to lcn, whose clusters are free.
    void move(std::size_t i, std::int64_t vcn, std::int64_t count, std::int64_t lcn) {
        assert(occ_.all(lcn, lcn + count, kFree) && "a move goes to free clusters only");
        ItemState& st = items_[i];
        std::vector<ItemPiece> kept;
        for (const ItemPiece& p : st.pieces) {
            const std::int64_t a = std::max(p.vcn, vcn), b = std::min(p.vcn + p.count, vcn + count);
            if (a >= b) {
                kept.push_back(p);
                continue;
            }
            freeClusters(p.lcn + (a - p.vcn), p.lcn + (b - p.vcn));
            if (p.vcn < a) kept.push_back({p.vcn, p.lcn, a - p.vcn});
            if (b < p.vcn + p.count) kept.push_back({b, p.lcn + (b - p.vcn), p.vcn + p.count - b});
        }
        kept.push_back({vcn, lcn, count});
        std::sort(kept.begin(), kept.end(), [](const ItemPiece& x, const ItemPiece& y) { return x.vcn < y.vcn; });
        st.pieces.clear();
        for (const ItemPiece& p : kept) {
            if (!st.pieces.empty()) {
                ItemPiece& last = st.pieces.back();
                if (last.vcn + last.count == p.vcn && last.lcn + last.count == p.lcn) {
                    last.count += p.count;
                    continue;
                }
            }
            st.pieces.push_back(p);
        }
        occ_.assign(lcn, lcn + count, static_cast<std::int32_t>(i));
        if (lcn >= layoutEnd_ && lcn != st.target + vcn) scratchCursor_ = lcn + count;
        plan_.moves.push_back({i, vcn, count, lcn});
    }

    // What the wave's moves left becomes free for the next wave; the stretches freed.
    std::vector<ClusterSpan> endWave() {
        std::vector<ClusterSpan> spans = std::move(leftSpans_), freed;
        leftSpans_.clear();
        leftInWave_ = false;
        for (const ClusterSpan& s : spans) {
            std::vector<ClusterSpan> left;
            occ_.visit(s.start, s.start + s.count, [&](std::int64_t a, std::int64_t b, std::int32_t o) {
                if (o == kLeftInWave) left.push_back({a, b - a});
            });
            for (const ClusterSpan& l : left) freeClusters(l.start, l.start + l.count);
            freed.insert(freed.end(), left.begin(), left.end());
        }
        leftInWave_ = true;
        return freed;
    }

    // Moves home every misplaced piece of item x whose place is free, and of a larger piece the
    // free parts of its place of at least leastPart_ clusters; the clusters moved.
    std::int64_t homeWhatIsFree(std::size_t x) {
        const ItemState& st = items_[x];
        std::vector<ItemPiece> ready;  // vcn and count
        for (const ItemPiece& p : st.pieces) {
            if (p.lcn == st.target + p.vcn) continue;
            occ_.visit(st.target + p.vcn, st.target + p.vcn + p.count, [&](std::int64_t a, std::int64_t b, std::int32_t o) {
                if (o == kFree && (b - a == p.count || b - a >= leastPart_)) ready.push_back({a - st.target, a, b - a});
            });
        }
        std::int64_t moved = 0;
        for (const ItemPiece& p : ready) {
            move(x, p.vcn, p.count, p.lcn);
            moved += p.count;
        }
        return moved;
    }

    // What stands in item x's place goes to scratch, x's own misplaced pieces there too; false
    // when the room runs out.
    bool clearForScratch(std::size_t x) {
        const std::int64_t r0 = items_[x].target, r1 = r0 + items_[x].length;
        std::vector<std::size_t> owners;
        occ_.visit(r0, r1, [&](std::int64_t, std::int64_t, std::int32_t o) {
            if (o >= 0 && std::find(owners.begin(), owners.end(), static_cast<std::size_t>(o)) == owners.end())
                owners.push_back(static_cast<std::size_t>(o));
        });
        std::vector<std::pair<std::size_t, ItemPiece>> inTheWay;
        for (const std::size_t y : owners)
            for (const ItemPiece& p : piecesIn(y, r0, r1))
                if (y != x || p.lcn != r0 + p.vcn) inTheWay.push_back({y, p});
        for (const auto& [y, p] : inTheWay)
            if (!toScratch(y, p.vcn, p.count, r0, r1)) return false;
        return !inTheWay.empty();
    }

    void freeClusters(std::int64_t a, std::int64_t b) {
        if (leftInWave_) {
            occ_.assign(a, b, kLeftInWave);
            leftSpans_.push_back({a, b - a});
            return;
        }
        occ_.assign(a, b, kFree);
        for (const ClusterSpan& r : reserved_) {
            const std::int64_t s = std::max(a, r.start), e = std::min(b, r.start + r.count);
            if (s < e) occ_.assign(s, e, kReserved);
        }
    }

    // The free run [a, b) outside [r0, r1), as pieces behind the layout and in front of it.
    void scratchPieces(std::int64_t a, std::int64_t b, std::int64_t r0, std::int64_t r1,
                       std::vector<ClusterSpan>& behind, std::vector<ClusterSpan>& before) const {
        if (inRange(a, b, r0, r1)) {
            if (a < r0) (a < layoutEnd_ ? before : behind).push_back({a, r0 - a});
            if (r1 < b) (r1 < layoutEnd_ ? before : behind).push_back({r1, b - r1});
        } else if (b <= layoutEnd_) {
            before.push_back({a, b - a});
        } else if (a >= layoutEnd_) {
            behind.push_back({a, b - a});
        } else {
            before.push_back({a, layoutEnd_ - a});
            behind.push_back({layoutEnd_, b - layoutEnd_});
        }
    }

    // f(run) for the free runs outside [r0, r1) where scratch goes, best first, until f says
    // true: behind the layout, nearest first (room that no target needs, so what lands there
    // moves once more only to its target), then in front of it, farthest first. Only the runs
    // looked at are visited, so a scratch run found near the layout's end costs little.
    template <class F>
    void eachScratchRun(std::int64_t r0, std::int64_t r1, F f) const {
        const std::map<std::int64_t, std::int64_t>& runs = occ_.freeRuns();
        std::vector<ClusterSpan> behind, before;
        // Behind the layout, from where the last scratch went on to the end, then from the
        // layout's end up to there: room just left by an item that went home is taken again only
        // when the rest is used, so a move into scratch seldom waits for the one before it.
        const std::int64_t cursor = std::max(scratchCursor_, layoutEnd_);
        for (int lap = 0; lap < 2; ++lap) {
            const std::int64_t from = lap == 0 ? cursor : layoutEnd_, to = lap == 0 ? occ_.total() : cursor;
            auto it = runs.upper_bound(from);
            if (it != runs.begin()) --it;
            for (; it != runs.end() && it->first < to; ++it) {
                const std::int64_t a = std::max(from, it->first), b = std::min(to, it->second);
                if (a >= b) continue;
                behind.clear();
                before.clear();
                scratchPieces(a, b, r0, r1, behind, before);
                for (const ClusterSpan& run : behind)
                    if (f(run)) return;
            }
        }
        for (auto back = runs.lower_bound(layoutEnd_); back != runs.begin();) {
            --back;
            behind.clear();
            before.clear();
            scratchPieces(back->first, back->second, r0, r1, behind, before);
            for (auto run = before.rbegin(); run != before.rend(); ++run)
                if (f(*run)) return;
        }
    }

    std::vector<ClusterSpan> scratchRuns(std::int64_t r0, std::int64_t r1) const {
        std::vector<ClusterSpan> runs;
        eachScratchRun(r0, r1, [&](const ClusterSpan& run) {
            runs.push_back(run);
            return false;
        });
        return runs;
    }

    std::int64_t freeOutside(std::int64_t r0, std::int64_t r1) const {
        std::int64_t n = occ_.freeClusters();
        occ_.visit(r0, r1, [&](std::int64_t a, std::int64_t b, std::int32_t o) {
            if (o == kFree) n -= b - a;
        });
        return n;
    }

    // Moves vcn .. vcn + count - 1 of item i out of [r0, r1): whole into the first scratch run
    // that holds it, else spread over the runs in their order. False when the room runs out.
    bool toScratch(std::size_t i, std::int64_t vcn, std::int64_t count, std::int64_t r0, std::int64_t r1) {
        std::int64_t at = -1;
        eachScratchRun(r0, r1, [&](const ClusterSpan& s) {
            if (s.count >= count) at = s.start;
            return at >= 0;
        });
        if (at >= 0) {
            move(i, vcn, count, at);
            return true;
        }
        for (const ClusterSpan& s : scratchRuns(r0, r1)) {
            if (count == 0) break;
            const std::int64_t n = std::min(count, s.count);
            move(i, vcn, n, s.start);
            vcn += n;
            count -= n;
        }
        return count == 0;
    }

    // The item ranges inside [r0, r1) that belong to another item, in volume order.
    std::vector<std::size_t> blockersIn(std::size_t x, std::int64_t r0, std::int64_t r1, std::int64_t& clusters) const {
        std::vector<std::size_t> who;
        clusters = 0;
        occ_.visit(r0, r1, [&](std::int64_t a, std::int64_t b, std::int32_t o) {
            if (o < 0 || static_cast<std::size_t>(o) == x) return;
            clusters += b - a;
            if (std::find(who.begin(), who.end(), static_cast<std::size_t>(o)) == who.end())
                who.push_back(static_cast<std::size_t>(o));
        });
        return who;
    }

    // The vcn ranges of item i that lie inside [r0, r1).
    std::vector<ItemPiece> piecesIn(std::size_t i, std::int64_t r0, std::int64_t r1) const {
        std::vector<ItemPiece> out;
        for (const ItemPiece& p : items_[i].pieces) {
            const std::int64_t a = std::max(p.lcn, r0), b = std::min(p.lcn + p.count, r1);
            if (a < b) out.push_back({p.vcn + (a - p.lcn), a, b - a});
        }
        return out;
    }

    // The vcn ranges of item i that are not at target + vcn and whose place there is free now.
    std::vector<ItemPiece> freeToPlace(std::size_t i, std::int64_t target) const {
        std::vector<ItemPiece> out;
        for (const ItemPiece& p : items_[i].pieces) {
            if (p.lcn == target + p.vcn) continue;
            occ_.visit(target + p.vcn, target + p.vcn + p.count, [&](std::int64_t a, std::int64_t b, std::int32_t o) {
                if (o != kFree) return;
                const std::int64_t v = a - target;
                if (!out.empty() && out.back().vcn + out.back().count == v)
                    out.back().count += b - a;
                else
                    out.push_back({v, a, b - a});
            });
        }
        return out;
    }

    // An item in the way whose own target, outside [r0, r1), is free goes there whole, for good.
    bool straightToTarget(std::size_t y, std::int64_t r0, std::int64_t r1) {
        ItemState& other = items_[y];
        const std::int64_t t = other.target;
        if (inRange(t, t + other.length, r0, r1) || !occ_.all(t, t + other.length, kFree)) return false;
        move(y, 0, other.length, t);
        other.settled = other.placed = true;
        return true;
    }

    bool place(std::size_t x) {
        ItemState& st = items_[x];
        if (inPlace(x)) return true;
        const std::int64_t r0 = st.target, r1 = st.target + st.length;
        std::int64_t inTheWay = 0;
        const std::vector<std::size_t> blockers = blockersIn(x, r0, r1, inTheWay);
        // Scratch is needed for what stands in the way and, unless the item is one piece that can
        // slide over itself, for its own pieces that lie in the target at the wrong place.
        std::int64_t needed = inTheWay;
        if (st.pieces.size() > 1 || st.whole)
            for (const ItemPiece& p : piecesIn(x, r0, r1))
                if (p.lcn != r0 + p.vcn) needed += p.count;
        if (needed > freeOutside(r0, r1)) return false;
        if (st.whole) return placeWhole(x, blockers, r0, r1);

        // 1. What stands in the target goes out of the way once: straight to its own target when
        // that is free, else to scratch.
        for (std::size_t y : blockers) {
            if (straightToTarget(y, r0, r1)) continue;
            if (items_[y].whole) {
                if (!toScratchWhole(y, r0, r1)) return false;
                continue;
            }
            const std::int64_t t = items_[y].target;
            for (const ItemPiece& p : piecesIn(y, r0, r1)) {
                const std::int64_t d = t + p.vcn;
                if (!inRange(d, d + p.count, r0, r1) && occ_.all(d, d + p.count, kFree)) {
                    move(y, p.vcn, p.count, d);
                    continue;
                }
                if (!toScratch(y, p.vcn, p.count, r0, r1)) return false;
            }
        }
        // 2. The item's pieces go to their places as those become free; a piece that sits on the
        // place of another piece of the same item frees that place when it moves.
        for (int round = 0; round < kSlideRounds; ++round) {
            const std::vector<ItemPiece> ready = freeToPlace(x, r0);
            if (ready.empty()) break;
            for (const ItemPiece& p : ready) move(x, p.vcn, p.count, r0 + p.vcn);
        }
        // 3. Pieces still in the way of their own item go to scratch, and then all take their place.
        for (const ItemPiece& p : piecesIn(x, r0, r1))
            if (p.lcn != r0 + p.vcn && !toScratch(x, p.vcn, p.count, r0, r1)) return false;
        for (const ItemPiece& p : freeToPlace(x, r0)) move(x, p.vcn, p.count, r0 + p.vcn);
        return inPlace(x);
    }

    // The start of a free run outside [r0, r1) that holds item i whole (at a start of its residue
    // when moves keep an alignment); -1 if none.
    std::int64_t wholeScratch(std::size_t i, std::int64_t r0, std::int64_t r1) const {
        const ItemState& st = items_[i];
        std::int64_t found = -1;
        eachScratchRun(r0, r1, [&](const ClusterSpan& s) {
            const std::int64_t at = aligned() ? s.start + mod(st.residue - s.start) : s.start;
            if (at + st.length <= s.start + s.count) found = at;
            return found >= 0;
        });
        return found;
    }

    bool toScratchWhole(std::size_t i, std::int64_t r0, std::int64_t r1) {
        const std::int64_t at = wholeScratch(i, r0, r1);
        if (at < 0) return false;
        move(i, 0, items_[i].length, at);
        return true;
    }

    // Whole moves only (shadow-copy safe, or an item whose parts the volume will not move): what
    // stands in the way goes whole to its target or to scratch, the item whole to scratch first
    // when it overlaps its own target, then whole into it.
    bool placeWhole(std::size_t x, const std::vector<std::size_t>& blockers, std::int64_t r0, std::int64_t r1) {
        for (std::size_t y : blockers)
            if (!straightToTarget(y, r0, r1) && !toScratchWhole(y, r0, r1)) return false;
        if (!piecesIn(x, r0, r1).empty() && !toScratchWhole(x, r0, r1)) return false;
        move(x, 0, items_[x].length, r0);
        return true;
    }

    const FullPlanInput& in_;
    Occupancy occ_;
    std::vector<ClusterSpan> reserved_;
    std::vector<ItemState> items_;
    std::int64_t layoutEnd_ = 0;
    std::int64_t scratchCursor_ = 0;
    std::int64_t leastPart_ = kLeastPartMin;  // planning in waves: the least part of a piece moved home
    bool leftInWave_ = false;             // planning wave by wave: what a move leaves waits for the next wave
    std::vector<ClusterSpan> leftSpans_;  // what the moves of the wave being planned left  // behind the layout: where the next scratch is looked for first
    std::int64_t largestFreeRead_ = 0;  // as the analysis read the volume
    std::vector<std::size_t> first_;      // items the layout places before the others
    FullPlan plan_;
};

}  // namespace

std::int64_t FullPlan::movedClusters() const {
    std::int64_t n = 0;
    for (const FullMove& m : moves) n += m.count;
    return n;
}

FullPlan PlanFull(const FullPlanInput& in) {
    FullPlan byItem = Planner(in).run();
    byItem.waves = MoveWaves(in, byItem.moves);
    FullPlan inWaves;
    if (!Planner(in).runInWaves(inWaves)) return byItem;
    inWaves.waves = MoveWaves(in, inWaves.moves);
    // The plan that costs less: a wave ends in a group commit, which takes about as long as
    // moving kWaveCost clusters.
    auto cost = [](const FullPlan& p) {
        return p.movedClusters() + kWaveCost * static_cast<std::int64_t>(p.waves.size());
    };
    return cost(inWaves) < cost(byItem) ? std::move(inWaves) : std::move(byItem);
}

std::vector<std::vector<std::size_t>> MoveWaves(const FullPlanInput& in, const std::vector<FullMove>& moves) {
    const std::vector<std::vector<ClusterSpan>> sources = sourcesOf(in, moves);
    ClusterSet free;
    for (const ClusterSpan& r : in.freeRuns) free.add(r.start, r.start + r.count);
    std::vector<std::size_t> left(moves.size());
    for (std::size_t k = 0; k < moves.size(); ++k) left[k] = k;
    std::vector<char> waiting(in.items.size(), 0);  // an item with a move left behind in this wave
    std::vector<std::vector<std::size_t>> waves;
    while (!left.empty()) {
        std::vector<std::size_t> wave, later, waitingItems;
        // The targets of the moves left for later: a move after them in the plan that took their
        // clusters now would take what they need (the plan frees those clusters for it later).
        ClusterSet held;
        for (const std::size_t k : left) {
            const FullMove& m = moves[k];
            const std::int64_t a = m.lcn, b = m.lcn + m.count;
            if (!waiting[m.item] && free.holds(a, b) && !held.meets(a, b)) {
                free.remove(a, b);
                wave.push_back(k);
                continue;
            }
            if (!waiting[m.item]) waitingItems.push_back(m.item);
            waiting[m.item] = 1;
            held.add(a, b);
            later.push_back(k);
        }
        // A plan whose moves do not follow one another (a target never free): the rest in its order.
        if (wave.empty()) {
            waves.push_back(std::move(later));
            break;
        }
        // What the wave's moves freed serves the next wave, once the volume has them as free.
        for (const std::size_t k : wave)
            for (const ClusterSpan& s : sources[k]) free.add(s.start, s.start + s.count);
        for (const std::size_t i : waitingItems) waiting[i] = 0;
        waves.push_back(std::move(wave));
        left = std::move(later);
    }
    return waves;
}

std::string groupedNumber(std::int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

}  // namespace tw::runs
