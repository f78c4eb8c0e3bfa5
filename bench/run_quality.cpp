// One pass of the program on a FAT image, in process, with the working window wired as the App
// wires it and a toolkit whose yields cost nothing: prints the clusters the pass moved, the number
// of moves, the pass's wall time and the time spent in move calls: a pass without the program's
// start and end around it, for profiling (bench/run_quality.sh times the program as users run it).
//
// Usage: bench_run_quality IMAGE d|o|c|full|plan
//   plan: reads the image (read-only) as the Full pass reads it and prints its plan's figures
//   (items, clusters misplaced and moved, moves, through scratch, waves) and the planner's time;
//   with PLAN_WAVES set in the environment, every wave's moves and clusters too.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"
#include "runs/compact_run.h"
#include "runs/defrag_run.h"
#include "runs/full_plan.h"
#include "runs/full_run.h"
#include "runs/optimize_run.h"
#include "tests/runs/run_fixture.h"

namespace {

// The Full plan of the volume as it is, its figures printed; nothing is written.
void printPlan(tw::testing::RunFixture& f) {
    using namespace tw;
    const runs::FullPlanInput in = runs::ReadFullPlanInput(f.wb);
    const auto start = std::chrono::steady_clock::now();
    const runs::FullPlan plan = runs::PlanFull(in);
    const auto planned = std::chrono::steady_clock::now();
    const auto waves = runs::MoveWaves(in, plan.moves);
    const auto ordered = std::chrono::steady_clock::now();
    std::int64_t used = 0, scratchMoves = 0, scratchClusters = 0;
    for (const runs::FullItem& item : in.items)
        for (const runs::ItemPiece& p : item.pieces) used += p.count;
    for (const runs::FullMove& m : plan.moves) {
        const std::int64_t t = plan.target[m.item];
        if (t < 0 || m.lcn != t + m.vcn) {
            ++scratchMoves;
            scratchClusters += m.count;
        }
    }
    std::int64_t freeClusters = 0;
    for (const runs::ClusterSpan& r : in.freeRuns) freeClusters += r.count;
    std::size_t small = 0, largest = 0;
    for (const auto& w : waves) {
        small += w.size() <= 2;
        largest = std::max(largest, w.size());
    }
    std::printf("items: %zu\nclusters: %lld total, %lld used by items, %lld free\n", in.items.size(),
                static_cast<long long>(in.totalClusters), static_cast<long long>(used),
                static_cast<long long>(freeClusters));
    std::printf("misplaced clusters: %lld\nmoved clusters: %lld (%.3fx misplaced)\n",
                static_cast<long long>(plan.misplacedClusters), static_cast<long long>(plan.movedClusters()),
                plan.misplacedClusters > 0 ? double(plan.movedClusters()) / double(plan.misplacedClusters) : 0.0);
    std::printf("moves: %zu, of them to scratch: %lld (%lld clusters)\n", plan.moves.size(),
                static_cast<long long>(scratchMoves), static_cast<long long>(scratchClusters));
    std::printf("waves: %zu (largest %zu moves, %zu of 1 or 2 moves)\nleft in pieces: %zu\n", waves.size(), largest,
                small, plan.leftInPieces.size());
    if (std::getenv("PLAN_WAVES"))
        for (std::size_t w = 0; w < waves.size(); ++w) {
            std::int64_t c = 0, sc = 0;
            for (std::size_t k : waves[w]) {
                const runs::FullMove& m = plan.moves[k];
                c += m.count;
                if (plan.target[m.item] < 0 || m.lcn != plan.target[m.item] + m.vcn) sc += m.count;
            }
            std::printf("wave %zu: %zu moves, %lld clusters, %lld to scratch\n", w, waves[w].size(),
                        static_cast<long long>(c), static_cast<long long>(sc));
        }
    std::printf("plan seconds: %.3f\nwave seconds: %.3f\n", std::chrono::duration<double>(planned - start).count(),
                std::chrono::duration<double>(ordered - planned).count());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tw;
    const std::string pass = argc == 3 ? argv[2] : "";
    if (pass != "d" && pass != "o" && pass != "c" && pass != "full" && pass != "plan") {
        std::fprintf(stderr, "usage: %s IMAGE d|o|c|full|plan\n", argv[0]);
        return 2;
    }
    std::string error;
    auto device = platform::fat::FileBlockDevice::open(argv[1], pass == "plan", &error);
    if (!device) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    auto volume = platform::fat::FatVolume::open(std::move(device), pass == "plan", &error);
    if (!volume) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::int64_t moves = 0;
    auto userSeconds = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
    };
    platform::fat::FatVolume* fat = volume.get();
    {
        testing::RunFixture f(std::move(volume));
        const double userStart = userSeconds();
        const auto start = std::chrono::steady_clock::now();
        if (pass == "plan") {
            printPlan(f);
            return 0;
        }
        if (pass == "d")
            runs::defrag(f.wb);
        else if (pass == "o")
            runs::optimizequick(f.wb);
        else if (pass == "c")
            runs::compactquick(f.wb);
        else
            runs::fullquick(f.wb);
        // Everything the pass moved is on the disk before the clock stops.
        if (fat->settle() != platform::ERROR_SUCCESS) std::fprintf(stderr, "a write failed\n");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        const double user = userSeconds() - userStart;
        moves = static_cast<std::int64_t>(f.api.moved.size());
        std::printf("clusters moved: %lld\nfiles moved: %lld\nseconds: %.3f\nseconds in moves: %.3f\n",
                    static_cast<long long>(f.api.clustersMoved), static_cast<long long>(moves), took.count(),
                    f.api.moveTime.count());
        std::printf("user seconds: %.3f\n", user);
        std::printf("fragmented files seen by the analysis: %d\n",
                    static_cast<int>(f.vs.FragmentedList.size()) - 1);
    }
    return 0;
}
