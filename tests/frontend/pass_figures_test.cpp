#include "frontend/pass_figures.h"

#include <gtest/gtest.h>

namespace {

using tw::analysis::StatisticsFigures;
using tw::frontend::PassFiguresText;

// The closing lines of a pass: the figures before beside those after; a count after the pass that
// was stopped says "stopped" where it has no figure, keeps the free space it always has, and does
// not claim what the pass made contiguous.
TEST(PassFigures, TheCountAfterThePassAndAStoppedOne) {
    const StatisticsFigures before{.files = 120, .directories = 7, .freeClusters = 900, .totalClusters = 2000,
                                   .fragmented = 12, .fragments = 40, .mostFragments = 9};
    StatisticsFigures now{.files = 120, .directories = 7, .freeClusters = 910, .totalClusters = 2000,
                          .fragmented = 0, .fragments = 0, .mostFragments = 0};
    tw::engine::MoveTally moved;
    moved.clusters = 300;
    moved.items = 12;
    EXPECT_EQ(PassFiguresText(before, now, moved, 12, 1.25),
              "figures             before         now\n"
              "files                  120         120\n"
              "dirs                     7           7\n"
              "free clusters          900         910\n"
              "fragmented              12           0\n"
              "fragments               40           0\n"
              "max/file                 9           0\n"
              "pass: 1.2 s, 300 clusters of 12 items moved, 12 items made contiguous\n");
    now.countStopped = true;
    EXPECT_EQ(PassFiguresText(before, now, moved, 0, 1.25),
              "figures             before         now\n"
              "files                  120     stopped\n"
              "dirs                     7     stopped\n"
              "free clusters          900         910\n"
              "fragmented              12     stopped\n"
              "fragments               40     stopped\n"
              "max/file                 9     stopped\n"
              "the count after the pass was stopped: only the free space is counted\n"
              "pass: 1.2 s, 300 clusters of 12 items moved\n");
}

}  // namespace
