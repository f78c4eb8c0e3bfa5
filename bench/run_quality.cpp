// One pass of the program on a FAT image, in process, with the working window wired as the App
// wires it and a toolkit whose yields cost nothing: prints the clusters the pass moved, the number
// of moves, the pass's wall time and the time spent in move calls: a pass without the program's
// start and end around it, for profiling (bench/run_quality.sh times the program as users run it).
//
// Usage: bench_run_quality IMAGE d|o|c
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"
#include "runs/compact_run.h"
#include "runs/defrag_run.h"
#include "runs/optimize_run.h"
#include "tests/runs/run_fixture.h"

int main(int argc, char** argv) {
    using namespace tw;
    if (argc != 3 || std::string(argv[2]).find_first_not_of("doc") != std::string::npos ||
        std::string(argv[2]).size() != 1) {
        std::fprintf(stderr, "usage: %s IMAGE d|o|c\n", argv[0]);
        return 2;
    }
    std::string error;
    auto device = platform::fat::FileBlockDevice::open(argv[1], false, &error);
    if (!device) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    auto volume = platform::fat::FatVolume::open(std::move(device), false, &error);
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
        switch (argv[2][0]) {
            case 'd':
                runs::defrag(f.wb);
                break;
            case 'o':
                runs::optimizequick(f.wb);
                break;
            default:
                runs::compactquick(f.wb);
                break;
        }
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
