// A move walks an item's chain only as far as the range it moves, on from where the last move of
// the item left off, and the item's extents are kept in step with its moves instead of being read
// from the chain again: random moves of whole items and of pieces in every order give the extents
// that a fresh reading of the chains gives, a clean fsck.fat and every file as it was.
#include <random>

#include "tests/fat/fat_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::Extent;
using platform::emulated::NodeId;

std::string text(const std::vector<Extent>& extents) {
    std::string s;
    for (const Extent& x : extents) s += "{" + std::to_string(x.nextVcn) + "," + std::to_string(x.lcn) + "}";
    return s;
}

// The first start of count free clusters at or after from, going round the end; -1 when none.
std::int64_t freeRunFrom(const platform::fat::FatVolume& v, std::int64_t count, std::int64_t from) {
    const std::int64_t total = v.totalClusters();
    std::int64_t run = 0;
    for (std::int64_t k = 0; k < 2 * total; ++k) {
        const std::int64_t lcn = (from + k) % total;
        if (lcn == 0) run = 0;  // a run does not go round the end
        run = v.clusterInUse(lcn) ? 0 : run + 1;
        if (run == count) return lcn - count + 1;
    }
    return -1;
}

TEST_P(FatTest, MovesInAnyOrderKeepChainsAndExtentsTrue) {
    auto v = openImage();
    ASSERT_TRUE(v);
    v->setIdleCommit(std::chrono::milliseconds(0));
    std::vector<NodeId> items;
    for (const auto& [path, id] : walkTree(*v)) {
        const auto extents = v->extents(id, "");
        if (extents && !extents->empty()) items.push_back(id);
    }
    ASSERT_GE(items.size(), 4u);
    std::mt19937 rng(29);
    NodeId last = 0;
    std::int64_t lastEnd = 0;
    int pieces = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Half the time the next piece of the item moved last, as a piece-by-piece move goes on.
        const bool goOn = last != 0 && rng() % 2 == 0;
        const NodeId id = goOn ? last : items[rng() % items.size()];
        const std::int64_t length = v->extents(id, "")->back().nextVcn;
        const std::int64_t start =
            goOn && lastEnd < length ? lastEnd : static_cast<std::int64_t>(rng() % length);
        const std::int64_t count =
            1 + static_cast<std::int64_t>(rng() % std::min<std::int64_t>(6, length - start));
        const std::int64_t target =
            freeRunFrom(*v, count, static_cast<std::int64_t>(rng() % v->totalClusters()));
        ASSERT_GE(target, 0);
        ASSERT_EQ(v->moveClusters(id, "", start, count, target), platform::ERROR_SUCCESS);
        pieces += goOn;
        last = id;
        lastEnd = start + count;
        // What was kept in step with the move against what the chain gives, read afresh once
        // another item was asked for.
        const std::vector<Extent> kept = *v->extents(id, "");
        ASSERT_TRUE(v->extents(id == items[0] ? items[1] : items[0], ""));
        const std::vector<Extent> fresh = *v->extents(id, "");
        ASSERT_EQ(text(kept), text(fresh));
        ASSERT_EQ(fresh.back().nextVcn, length) << "no cluster gained or lost";
    }
    EXPECT_GT(pieces, 50);
    EXPECT_TRUE(v->close());
    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << report;
    EXPECT_TRUE(readTree(image) == pristineFixture(type()).tree);
}

}  // namespace
}  // namespace tw::testing
