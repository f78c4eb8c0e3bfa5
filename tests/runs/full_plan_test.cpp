// The Full pass's planner, held against its invariants on random volumes: the plan's moves are
// carried out on a volume of tagged clusters (each cluster knows which item and which of its
// clusters it holds), every move checked to go to free clusters only, and the result read back.
#include "runs/full_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tw::runs {
namespace {

constexpr std::int64_t kFreeTag = -1;
constexpr std::int64_t kFixedTag = -2;

std::int64_t tagOf(std::size_t item, std::int64_t vcn) {
    return static_cast<std::int64_t>(item) << 32 | vcn;
}

// A volume of tagged clusters built from the planner's input.
struct TaggedVolume {
    std::vector<std::int64_t> tag;
    std::vector<bool> reserved;

    explicit TaggedVolume(const FullPlanInput& in)
        : tag(static_cast<std::size_t>(in.totalClusters), kFixedTag),
          reserved(static_cast<std::size_t>(in.totalClusters), false) {
        for (const ClusterSpan& r : in.freeRuns)
            for (std::int64_t c = r.start; c < r.start + r.count; ++c) tag[static_cast<std::size_t>(c)] = kFreeTag;
        for (const ClusterSpan& r : in.reserved)
            for (std::int64_t c = r.start; c < r.start + r.count; ++c) reserved[static_cast<std::size_t>(c)] = true;
        for (std::size_t i = 0; i < in.items.size(); ++i)
            for (const ItemPiece& p : in.items[i].pieces)
                for (std::int64_t k = 0; k < p.count; ++k) tag[static_cast<std::size_t>(p.lcn + k)] = tagOf(i, p.vcn + k);
    }

    // Carries out one move as the file system would: refused unless every target cluster is free.
    ::testing::AssertionResult apply(const FullMove& m) {
        if (m.count <= 0 || m.lcn < 0 || m.lcn + m.count > static_cast<std::int64_t>(tag.size()))
            return ::testing::AssertionFailure() << "move out of the volume";
        for (std::int64_t k = 0; k < m.count; ++k) {
            if (tag[static_cast<std::size_t>(m.lcn + k)] != kFreeTag)
                return ::testing::AssertionFailure() << "move of item " << m.item << " onto a used cluster " << m.lcn + k;
            if (reserved[static_cast<std::size_t>(m.lcn + k)])
                return ::testing::AssertionFailure() << "move into the reserved zone at " << m.lcn + k;
        }
        for (std::int64_t k = 0; k < m.count; ++k) {
            const auto from = std::find(tag.begin(), tag.end(), tagOf(m.item, m.vcn + k));
            if (from == tag.end()) return ::testing::AssertionFailure() << "item " << m.item << " has no vcn " << m.vcn + k;
            *from = kFreeTag;
            tag[static_cast<std::size_t>(m.lcn + k)] = tagOf(m.item, m.vcn + k);
        }
        return ::testing::AssertionSuccess();
    }

    // The planner's input for a second pass over this volume.
    FullPlanInput reread(const FullPlanInput& before) const {
        FullPlanInput in = before;
        in.freeRuns.clear();
        for (auto& item : in.items) item.pieces.clear();
        std::map<std::size_t, std::map<std::int64_t, std::int64_t>> at;  // item -> vcn -> lcn
        for (std::size_t c = 0; c < tag.size(); ++c) {
            const std::int64_t t = tag[c];
            if (t == kFreeTag) {
                if (!in.freeRuns.empty() && in.freeRuns.back().start + in.freeRuns.back().count == static_cast<std::int64_t>(c))
                    ++in.freeRuns.back().count;
                else
                    in.freeRuns.push_back({static_cast<std::int64_t>(c), 1});
            } else if (t >= 0) {
                at[static_cast<std::size_t>(t >> 32)][t & 0xFFFFFFFF] = static_cast<std::int64_t>(c);
            }
        }
        for (auto& [item, vcns] : at)
            for (auto [vcn, lcn] : vcns) {
                auto& pieces = in.items[item].pieces;
                if (!pieces.empty() && pieces.back().vcn + pieces.back().count == vcn &&
                    pieces.back().lcn + pieces.back().count == lcn)
                    ++pieces.back().count;
                else
                    pieces.push_back({vcn, lcn, 1});
            }
        return in;
    }

    std::int64_t freeRunCount() const {
        std::int64_t runs = 0;
        for (std::size_t c = 0; c < tag.size(); ++c)
            if (tag[c] == kFreeTag && !reserved[c] && (c == 0 || tag[c - 1] != kFreeTag || reserved[c - 1])) ++runs;
        return runs;
    }
};

std::int64_t lengthOf(const FullItem& item) {
    std::int64_t n = 0;
    for (const ItemPiece& p : item.pieces) n += p.count;
    return n;
}

struct Shape {
    double freeShare;     // free clusters per item cluster
    int fixedBlocks;      // stretches that no item holds and nothing moves
    bool reservedZone;    // a zone that takes no file
    bool walkOrder;       // items lie mostly in their planned order, as files written one by one do
};

// A random volume: items of 1 to 4 pieces, free gaps and fixed stretches in random order.
FullPlanInput randomVolume(std::uint32_t seed, const Shape& shape) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct Block {
        std::int64_t length;
        int owner;  // item index, -1 free, -2 fixed
        std::int64_t vcn;
    };
    std::vector<Block> blocks;
    FullPlanInput in;
    const int n = pick(1, 40);
    std::int64_t itemClusters = 0;
    std::vector<std::vector<Block>> itemBlocks(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        FullItem item;
        item.path = "C:\\item" + std::to_string(i);
        item.directory = i < n / 5;
        const std::int64_t length = pick(1, pick(0, 3) == 0 ? 120 : 24);
        const int pieces = pick(0, 2) == 0 ? pick(2, 4) : 1;
        std::int64_t vcn = 0;
        for (int k = 0; k < pieces && vcn < length; ++k) {
            const std::int64_t rest = length - vcn;
            const std::int64_t len = k + 1 == pieces ? rest : std::max<std::int64_t>(1, rest / pick(2, 3));
            itemBlocks[static_cast<std::size_t>(i)].push_back({len, i, vcn});
            vcn += len;
        }
        itemClusters += length;
        in.items.push_back(item);
    }
    std::int64_t freeLeft = std::max<std::int64_t>(1, static_cast<std::int64_t>(shape.freeShare * itemClusters));
    std::vector<Block> gaps;
    while (freeLeft > 0) {
        const std::int64_t len = std::min<std::int64_t>(freeLeft, pick(1, 30));
        gaps.push_back({len, -1, 0});
        freeLeft -= len;
    }
    for (int f = 0; f < shape.fixedBlocks; ++f) gaps.push_back({pick(1, 6), -2, 0});
    if (shape.walkOrder) {
        // Files written in order, a gap here and there, some pieces landing later.
        std::vector<Block> late;
        for (auto& pieces : itemBlocks) {
            for (std::size_t k = 0; k < pieces.size(); ++k) (k == 0 ? blocks : late).push_back(pieces[k]);
            if (!late.empty() && pick(0, 2) == 0) {
                blocks.push_back(late.front());
                late.erase(late.begin());
            }
            if (!gaps.empty() && pick(0, 1) == 0) {
                blocks.push_back(gaps.back());
                gaps.pop_back();
            }
        }
        blocks.insert(blocks.end(), late.begin(), late.end());
        std::shuffle(gaps.begin(), gaps.end(), rng);
        for (const Block& g : gaps) blocks.insert(blocks.begin() + pick(0, static_cast<int>(blocks.size())), g);
    } else {
        for (auto& pieces : itemBlocks) blocks.insert(blocks.end(), pieces.begin(), pieces.end());
        blocks.insert(blocks.end(), gaps.begin(), gaps.end());
        std::shuffle(blocks.begin(), blocks.end(), rng);
    }
    std::int64_t at = 0;
    for (const Block& b : blocks) {
        if (b.owner == -1) {
            if (!in.freeRuns.empty() && in.freeRuns.back().start + in.freeRuns.back().count == at)
                in.freeRuns.back().count += b.length;
            else
                in.freeRuns.push_back({at, b.length});
        } else if (b.owner >= 0) {
            auto& pieces = in.items[static_cast<std::size_t>(b.owner)].pieces;
            pieces.push_back({b.vcn, at, b.length});
        }
        at += b.length;
    }
    for (auto& item : in.items)
        std::sort(item.pieces.begin(), item.pieces.end(),
                  [](const ItemPiece& a, const ItemPiece& b) { return a.vcn < b.vcn; });
    in.totalClusters = at;
    if (shape.reservedZone) {
        const std::int64_t start = pick(0, static_cast<int>(at / 2));
        in.reserved.push_back({start, std::max<std::int64_t>(1, at / 10)});
    }
    return in;
}

struct Outcome {
    FullPlan plan;
    TaggedVolume volume;
};

// Plans, carries the plan out, and checks what holds on every volume: the moves go to free
// clusters outside the reserved zone, every cluster of every item is still there exactly once,
// every placed item lies whole at its target, the others are named with a reason.
Outcome planAndApply(const FullPlanInput& in) {
    Outcome out{PlanFull(in), TaggedVolume(in)};
    const FullPlan& plan = out.plan;
    EXPECT_EQ(plan.target.size(), in.items.size());
    for (const FullMove& m : plan.moves) {
        EXPECT_TRUE(out.volume.apply(m));
        if (::testing::Test::HasFailure()) return out;
    }
    std::vector<std::int64_t> seen(in.items.size(), 0);
    for (const std::int64_t t : out.volume.tag)
        if (t >= 0) ++seen[static_cast<std::size_t>(t >> 32)];
    for (std::size_t i = 0; i < in.items.size(); ++i) {
        SCOPED_TRACE(in.items[i].path);
        EXPECT_EQ(seen[i], lengthOf(in.items[i])) << "every cluster of the item is still there, once";
        const std::int64_t t = plan.target[i];
        if (t < 0) continue;
        bool whole = true;
        for (std::int64_t v = 0; v < lengthOf(in.items[i]); ++v)
            whole = whole && out.volume.tag[static_cast<std::size_t>(t + v)] == tagOf(i, v);
        EXPECT_TRUE(whole) << "whole, in order, at its target " << t;
    }
    for (const LeftInPieces& left : plan.leftInPieces) {
        EXPECT_EQ(plan.target[left.item], -1);
        EXPECT_NE(left.reason.find("contiguous clusters, the largest free run is"), std::string::npos);
    }
    return out;
}

// Every item of the volume gets a place (no piece of it stays), and planning again moves nothing.
void expectAllPlacedAndSettled(const FullPlanInput& in, const Outcome& out) {
    for (std::size_t i = 0; i < in.items.size(); ++i) EXPECT_GE(out.plan.target[i], 0) << in.items[i].path;
    EXPECT_TRUE(out.plan.leftInPieces.empty());
    const FullPlan again = PlanFull(out.volume.reread(in));
    EXPECT_EQ(again.movedClusters(), 0) << "a second plan over the result moves nothing";
    EXPECT_EQ(again.misplacedClusters, 0);
}

TEST(FullPlan, RandomVolumesWithRoomEndPackedInOrderWithOneFreeRun) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const bool walkOrder = seed % 2 == 0;
        const FullPlanInput in = randomVolume(seed, {.freeShare = 0.1 + (seed % 7) * 0.2, .fixedBlocks = 0,
                                                     .reservedZone = false, .walkOrder = walkOrder});
        std::int64_t largest = 0, clusters = 0, freeClusters = 0;
        for (const FullItem& item : in.items) {
            largest = std::max(largest, lengthOf(item));
            clusters += lengthOf(item);
        }
        for (const ClusterSpan& r : in.freeRuns) freeClusters += r.count;
        if (freeClusters < largest) continue;  // the tight case has a test of its own
        const Outcome out = planAndApply(in);
        if (HasFatalFailure() || HasFailure()) return;
        expectAllPlacedAndSettled(in, out);
        EXPECT_EQ(out.volume.freeRunCount(), 1) << "the free space in one run";
        // The items in their planned order from the front, directories first.
        std::int64_t at = 0;
        for (std::size_t i = 0; i < in.items.size(); ++i) {
            EXPECT_EQ(out.plan.target[i], at);
            at += lengthOf(in.items[i]);
        }
        // Each cluster moves at most twice: out of the way once, then to its place.
        EXPECT_LE(out.plan.movedClusters(), 2 * out.plan.misplacedClusters);
        if (freeClusters >= clusters) {
            std::vector<std::int64_t> moved(in.items.size(), 0);
            for (const FullMove& m : out.plan.moves) moved[m.item] += m.count;
            for (std::size_t i = 0; i < in.items.size(); ++i) EXPECT_LE(moved[i], 2 * lengthOf(in.items[i]));
        }
        if (HasFailure()) return;
    }
}

TEST(FullPlan, FilesWrittenInOrderMoveLittleMoreThanTheirOwnSize) {
    std::int64_t moved = 0, misplaced = 0;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        const FullPlanInput in = randomVolume(seed, {.freeShare = 0.5, .fixedBlocks = 0, .reservedZone = false,
                                                     .walkOrder = true});
        const Outcome out = planAndApply(in);
        if (HasFailure()) return;
        moved += out.plan.movedClusters();
        misplaced += out.plan.misplacedClusters;
    }
    std::printf("moved %lld clusters for %lld misplaced\n", static_cast<long long>(moved),
                static_cast<long long>(misplaced));
    EXPECT_LE(static_cast<double>(moved), 1.5 * static_cast<double>(misplaced))
        << moved << " clusters moved for " << misplaced << " misplaced";
}

TEST(FullPlan, FixedStretchesAndTheReservedZoneAreWorkedAround) {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const FullPlanInput in = randomVolume(seed, {.freeShare = 0.05 + (seed % 9) * 0.15,
                                                     .fixedBlocks = static_cast<int>(seed % 5),
                                                     .reservedZone = seed % 3 == 0, .walkOrder = seed % 2 == 0});
        const Outcome out = planAndApply(in);
        if (HasFailure()) return;
        for (std::size_t i = 0; i < in.items.size(); ++i) {
            const std::int64_t t = out.plan.target[i];
            if (t < 0) continue;
            for (const ClusterSpan& r : in.reserved)
                EXPECT_FALSE(t < r.start + r.count && r.start < t + lengthOf(in.items[i])) << "no target in the zone";
        }
        // When nothing was left in pieces, a second plan moves nothing. (Otherwise it tries again,
        // and the room an item in pieces held may give the layout another shape.)
        if (out.plan.leftInPieces.empty()) {
            EXPECT_EQ(PlanFull(out.volume.reread(in)).movedClusters(), 0);
        }
        if (HasFailure()) return;
    }
}

TEST(FullPlan, ShadowCopySafeMovesKeepTheirAlignmentAndMoveWhole) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FullPlanInput in = randomVolume(seed, {.freeShare = 1.2, .fixedBlocks = 0, .reservedZone = false,
                                               .walkOrder = seed % 2 == 0});
        in.alignUnit = 4;
        in.minMoveClusters = 2;
        std::vector<std::int64_t> first(in.items.size());
        for (std::size_t i = 0; i < in.items.size(); ++i) first[i] = in.items[i].pieces.front().lcn;
        const Outcome out = planAndApply(in);
        if (HasFailure()) return;
        for (const FullMove& m : out.plan.moves) {
            EXPECT_EQ(m.vcn, 0);
            EXPECT_EQ(m.count, lengthOf(in.items[m.item]));
            EXPECT_GT(m.count, 2);
            EXPECT_EQ(((m.lcn - first[m.item]) % 4 + 4) % 4, 0) << "moved by a multiple of the unit";
        }
        for (std::size_t i = 0; i < in.items.size(); ++i) {
            if (lengthOf(in.items[i]) <= 2) {
                EXPECT_LT(out.plan.target[i], 0) << "too small to move aligned";
            }
        }
        if (HasFailure()) return;
    }
}

// Items the volume will move only whole (it refused to move a part of them) are only moved whole,
// and the plan still reaches every invariant.
TEST(FullPlan, ItemsMovedOnlyWholeAreNeverMovedInParts) {
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FullPlanInput in = randomVolume(seed, {.freeShare = 0.3 + (seed % 5) * 0.3, .fixedBlocks = 0,
                                               .reservedZone = false, .walkOrder = seed % 2 == 0});
        for (std::size_t i = 0; i < in.items.size(); i += 2) in.items[i].wholeMoves = true;
        const Outcome out = planAndApply(in);
        if (HasFailure()) return;
        for (const FullMove& m : out.plan.moves) {
            if (m.item % 2 != 0) continue;
            EXPECT_EQ(m.vcn, 0);
            EXPECT_EQ(m.count, lengthOf(in.items[m.item]));
        }
        if (std::all_of(out.plan.target.begin(), out.plan.target.end(), [](std::int64_t t) { return t >= 0; })) {
            EXPECT_EQ(out.volume.freeRunCount(), 1);
        }
        if (HasFailure()) return;
    }
}

// A volume with 310 free clusters and a file of 1,204 that lies in pieces among the others.
TEST(FullPlan, TooLittleRoomForTheLargestItemPacksTheRestAndSaysWhy) {
    FullPlanInput in;
    in.totalClusters = 2000;
    // big: 4 pieces of 301; small files a, b, c of 60 between them; free: 310 at the end.
    in.items.push_back({"C:\\a", false, {{0, 301, 60}}});
    in.items.push_back({"C:\\big", false, {{0, 0, 301}, {301, 361, 301}, {602, 722, 301}, {903, 1083, 301}}});
    in.items.push_back({"C:\\b", false, {{0, 662, 60}}});
    in.items.push_back({"C:\\c", false, {{0, 1023, 60}}});
    in.items.push_back({"C:\\d", false, {{0, 1384, 306}}});
    in.freeRuns = {{1690, 310}};
    const Outcome out = planAndApply(in);
    ASSERT_EQ(out.plan.leftInPieces.size(), 1u);
    EXPECT_EQ(in.items[out.plan.leftInPieces[0].item].path, "C:\\big");
    EXPECT_EQ(out.plan.leftInPieces[0].reason, "needs 1,204 contiguous clusters, the largest free run is 310");
    for (const std::size_t i : {0u, 2u, 3u, 4u}) EXPECT_GE(out.plan.target[i], 0) << in.items[i].path;
}

TEST(FullPlan, AnItemInPlaceIsNotMovedAndUnusableInputStays) {
    FullPlanInput in;
    in.totalClusters = 100;
    in.items.push_back({"C:\\dir", true, {{0, 0, 4}}});
    in.items.push_back({"C:\\in use", false, {{0, 10, 5}}, true});
    in.items.push_back({"C:\\on free clusters", false, {{0, 50, 5}}});
    in.items.push_back({"C:\\with a gap in its vcns", false, {{0, 60, 2}, {5, 70, 2}}});
    in.items.push_back({"C:\\empty", false, {}});
    in.items.push_back({"C:\\two pieces back to back", false, {{0, 4, 3}, {3, 7, 3}}});
    in.freeRuns = {{15, 40}, {55, 5}, {62, 8}, {72, 28}};
    const Outcome out = planAndApply(in);
    EXPECT_TRUE(out.plan.moves.empty());
    EXPECT_EQ(out.plan.misplacedClusters, 0);
    EXPECT_EQ(out.plan.target[0], 0);
    EXPECT_EQ(out.plan.target[5], 4);
    for (const std::size_t i : {1u, 2u, 3u, 4u}) EXPECT_EQ(out.plan.target[i], -1) << in.items[i].path;
}

// The moves run in waves: each move once, each item's moves in their plan's order, every move of a
// wave onto clusters free when the wave began (none a move of the same wave freed), and the same
// volume at the end as the plan's own order gives.
::testing::AssertionResult wavesHold(const FullPlanInput& in, const FullPlan& plan, std::size_t* waveCount = nullptr) {
    const std::vector<std::vector<std::size_t>> waves = MoveWaves(in, plan.moves);
    if (waveCount) *waveCount = waves.size();
    TaggedVolume inOrder(in), inWaves(in);
    for (const FullMove& m : plan.moves)
        if (auto r = inOrder.apply(m); !r) return r << " (in the plan's order)";
    std::vector<int> seen(plan.moves.size(), 0);
    std::vector<std::size_t> lastOfItem(in.items.size(), plan.moves.size());
    for (std::size_t w = 0; w < waves.size(); ++w) {
        if (waves[w].empty()) return ::testing::AssertionFailure() << "wave " << w << " is empty";
        std::vector<bool> usable(inWaves.tag.size());
        for (std::size_t c = 0; c < usable.size(); ++c) usable[c] = inWaves.tag[c] == kFreeTag;
        for (const std::size_t k : waves[w]) {
            if (k >= plan.moves.size() || seen[k]++ > 0)
                return ::testing::AssertionFailure() << "move " << k << " not in the plan or run twice";
            const FullMove& m = plan.moves[k];
            if (lastOfItem[m.item] != plan.moves.size() && lastOfItem[m.item] > k)
                return ::testing::AssertionFailure() << "move " << k << " of item " << m.item << " after its move "
                                                     << lastOfItem[m.item];
            lastOfItem[m.item] = k;
            for (std::int64_t c = m.lcn; c < m.lcn + m.count; ++c) {
                if (!usable[static_cast<std::size_t>(c)])
                    return ::testing::AssertionFailure() << "move " << k << " in wave " << w << " onto cluster " << c
                                                         << ", not free when the wave began or taken in it";
                usable[static_cast<std::size_t>(c)] = false;
            }
            if (auto r = inWaves.apply(m); !r) return r << " (move " << k << " in wave " << w << ")";
        }
    }
    for (std::size_t k = 0; k < seen.size(); ++k)
        if (seen[k] != 1) return ::testing::AssertionFailure() << "move " << k << " left out";
    if (inWaves.tag != inOrder.tag) return ::testing::AssertionFailure() << "another volume at the end";
    return ::testing::AssertionSuccess();
}

TEST(FullPlan, MovesInWavesReachTheSameVolumeOntoClustersFreeWhenTheirWaveBegan) {
    struct Case {
        const char* name;
        Shape shape;
        std::int64_t alignUnit;
        bool wholeMoves;
    };
    const Case cases[] = {
        {"room, shuffled", {0.8, 0, false, false}, 0, false},
        {"room, walk order", {0.5, 0, false, true}, 0, false},
        {"tight", {0.1, 0, false, true}, 0, false},
        {"fixed stretches and a zone", {0.4, 3, true, false}, 0, false},
        {"shadow-copy safe", {1.2, 0, false, true}, 4, false},
        {"whole moves only", {0.6, 0, false, false}, 0, true},
    };
    std::size_t moves = 0, waves = 0;
    for (const Case& c : cases) {
        for (std::uint32_t seed = 1; seed <= 150; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            FullPlanInput in = randomVolume(seed, c.shape);
            if (c.alignUnit > 0) {
                in.alignUnit = c.alignUnit;
                in.minMoveClusters = 2;
            }
            if (c.wholeMoves)
                for (std::size_t i = 0; i < in.items.size(); i += 2) in.items[i].wholeMoves = true;
            const FullPlan plan = PlanFull(in);
            std::size_t n = 0;
            ASSERT_TRUE(wavesHold(in, plan, &n));
            ASSERT_LE(n, plan.moves.size());
            moves += plan.moves.size();
            waves += n;
        }
    }
    std::printf("%zu moves in %zu waves\n", moves, waves);
    EXPECT_LT(waves, moves) << "waves take more than one move";
}

// An item's move that waits for the item's move before it keeps its target: a later move of
// another item onto the same clusters, free now but in the plan only once the first item moved
// on, waits too.
TEST(FullPlan, AMoveLeftForALaterWaveKeepsItsTarget) {
    FullPlanInput in;
    in.totalClusters = 8;
    // 0, 1 free; c at 2; 3, 4, 6 fixed; a at 5; b at 7.
    in.items.push_back({"C:\\c", false, {{0, 2, 1}}});
    in.items.push_back({"C:\\a", false, {{0, 5, 1}}});
    in.items.push_back({"C:\\b", false, {{0, 7, 1}}});
    in.freeRuns = {{0, 2}};
    FullPlan plan;
    plan.target = {0, 5, 1};
    plan.moves = {{0, 0, 1, 0},   // c to 0
                  {1, 0, 1, 2},   // a to where c was
                  {1, 0, 1, 1},   // a to 1, free from the start
                  {1, 0, 1, 5},   // a back to 5
                  {2, 0, 1, 1}};  // b to 1, which a left
    EXPECT_TRUE(wavesHold(in, plan));
    const std::vector<std::vector<std::size_t>> waves = MoveWaves(in, plan.moves);
    ASSERT_GE(waves.size(), 2u);
    EXPECT_EQ(waves[0], (std::vector<std::size_t>{0}));
    EXPECT_EQ(waves.back().back(), 4u) << "b moves last";
}

// Items lying one after the other, each planned nearer the front: the moves whose targets were
// free at the start share the first wave; the one whose target the first item holds comes next.
TEST(FullPlan, MovesOntoClustersFreeFromTheStartShareOneWave) {
    FullPlanInput in;
    in.totalClusters = 40;
    in.items.push_back({"C:\\x", false, {{0, 10, 5}}});
    in.items.push_back({"C:\\y", false, {{0, 20, 5}}});
    in.items.push_back({"C:\\z", false, {{0, 30, 5}}});
    in.freeRuns = {{0, 10}, {15, 5}, {25, 5}, {35, 5}};
    const FullPlan plan = PlanFull(in);
    ASSERT_TRUE(wavesHold(in, plan));
    ASSERT_EQ(plan.moves.size(), 3u);
    EXPECT_EQ(plan.target, (std::vector<std::int64_t>{0, 5, 10}));
    const std::vector<std::vector<std::size_t>> waves = MoveWaves(in, plan.moves);
    EXPECT_EQ(waves, (std::vector<std::vector<std::size_t>>{{0, 1}, {2}}));
}

// Pairs of items that stand in each other's target: one of each pair goes to scratch. The second
// pair's takes scratch that was free from the start, not the room the first pair's left when it
// went home, so both go out in one wave, both pairs' first items home in the next, and the rest
// in the third.
TEST(FullPlan, ScratchTakesRoomFreeFromTheStartBeforeRoomJustLeft) {
    FullPlanInput in;
    in.totalClusters = 40;
    in.items.push_back({"C:\\a1", false, {{0, 4, 4}}});
    in.items.push_back({"C:\\b1", false, {{0, 0, 4}}});
    in.items.push_back({"C:\\a2", false, {{0, 12, 4}}});
    in.items.push_back({"C:\\b2", false, {{0, 8, 4}}});
    in.freeRuns = {{16, 24}};
    const FullPlan plan = PlanFull(in);
    ASSERT_TRUE(wavesHold(in, plan));
    EXPECT_EQ(plan.target, (std::vector<std::int64_t>{0, 4, 8, 12}));
    const std::vector<FullMove> expected = {{1, 0, 4, 16}, {0, 0, 4, 0}, {1, 0, 4, 4},
                                            {3, 0, 4, 20}, {2, 0, 4, 8}, {3, 0, 4, 12}};
    ASSERT_EQ(plan.moves.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE("move " + std::to_string(k));
        EXPECT_EQ(plan.moves[k].item, expected[k].item);
        EXPECT_EQ(plan.moves[k].lcn, expected[k].lcn);
        EXPECT_EQ(plan.moves[k].count, expected[k].count);
    }
    EXPECT_EQ(MoveWaves(in, plan.moves), (std::vector<std::vector<std::size_t>>{{0, 3}, {1, 4}, {2, 5}}));
}

// A chain: a's place holds b, b's place holds c, c's place is free. Item by item, b would go to
// scratch to let a in and come back (8,000 clusters moved); wave by wave, c goes first, then b,
// then a, each straight to its place once (6,000 clusters, one wave more), which costs less.
TEST(FullPlan, AChainOfItemsGoesHomeWaveByWaveEachClusterOnce) {
    FullPlanInput in;
    in.totalClusters = 15000;
    in.items.push_back({"C:\\a", false, {{0, 10000, 2000}}});
    in.items.push_back({"C:\\b", false, {{0, 0, 2000}}});
    in.items.push_back({"C:\\c", false, {{0, 2000, 2000}}});
    in.freeRuns = {{4000, 6000}, {12000, 3000}};
    const FullPlan plan = PlanFull(in);
    ASSERT_TRUE(wavesHold(in, plan));
    EXPECT_EQ(plan.target, (std::vector<std::int64_t>{0, 2000, 4000}));
    EXPECT_EQ(plan.movedClusters(), 6000);
    EXPECT_EQ(plan.misplacedClusters, 6000);
    ASSERT_EQ(plan.moves.size(), 3u);
    EXPECT_EQ(plan.moves[0].item, 2u);
    EXPECT_EQ(plan.moves[1].item, 1u);
    EXPECT_EQ(plan.moves[2].item, 0u);
    EXPECT_EQ(plan.waves, (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));
    EXPECT_EQ(plan.waves, MoveWaves(in, plan.moves));
}

TEST(FullPlan, NumbersAreGroupedByThousands) {
    struct Case {
        std::int64_t n;
        const char* text;
    };
    for (const Case c : {Case{0, "0"}, Case{310, "310"}, Case{1204, "1,204"}, Case{999999, "999,999"},
                         Case{1000000, "1,000,000"}, Case{2147483647, "2,147,483,647"}})
        EXPECT_EQ(groupedNumber(c.n), c.text);
}

}  // namespace
}  // namespace tw::runs
