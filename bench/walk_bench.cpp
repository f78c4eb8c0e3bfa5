// The directory walk over a memory volume of 1,000,000 files in 50,000 directories (a tree of
// 50 x 50 x 20 directories, 20 files in each leaf), 5% of the files in two extents: once outside classify
// mode, once in it. Prints files per second, the retrieval queries per item and the peak memory the walk adds
// on top of what was allocated before it (counted by this program's operator new).
//   bench_walk_bench [files]      (default 1000000; the directory count scales with it)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/walk.h"
#include "tests/engine/engine_fixture.h"

namespace {

// Heap accounting: every allocation carries its size in a 16-byte header.
std::size_t g_current = 0;
std::size_t g_peak = 0;

void* allocate(std::size_t n) {
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    g_current += n;
    if (g_current > g_peak) g_peak = g_current;
    return static_cast<char*>(p) + 16;
}
void release(void* p) {
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - 16;
    g_current -= *reinterpret_cast<std::size_t*>(base);
    std::free(base);
}

}  // namespace

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace {

using namespace tw;

struct Figures {
    double seconds = 0;
    std::size_t peakBytes = 0;
    int queries = 0;
    std::int32_t fragmented = 0;
};

Figures walkOnce(testing::EngineFixture& f, bool classify) {
    f.vs.ClassifyFiles = classify;
    f.vs.FileCount = f.vs.DirectoryCount = 0;
    f.vs.DirsToMove.clear();
    f.vs.MoveOutFiles.clear();
    f.vs.OptimizeFiles.clear();
    f.vs.PrefetchFiles.clear();
    f.vs.StreamPaths.clear();
    f.api.retrievalQueries = 0;
    const std::size_t base = g_current;
    g_peak = g_current;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> list;
    engine::WalkDirectory(f.e, "C:\\", list, true);
    const auto t1 = std::chrono::steady_clock::now();
    Figures out;
    out.seconds = std::chrono::duration<double>(t1 - t0).count();
    out.peakBytes = g_peak - base;
    out.queries = f.api.retrievalQueries;
    out.fragmented = f.vs.ScanCounters[2];
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
    const long perDirectory = 20;
    const long leaves = files / perDirectory;
    // Small fan-outs keep the memory volume's name lookups (linear in a directory) cheap.
    const long fanOut = 50;

    const auto b0 = std::chrono::steady_clock::now();
    testing::EngineFixture f(platform::emulated::MemoryVolumeOptions{
        .totalClusters = 4000000, .withMft = true, .mftRuns = {{3900000, 64}}});
    f.api.recordOpens = false;  // the fixture's record of opens would count as the walk's memory
    f.volume->setMftZone(1000000, 1200000);
    f.vs.MftZoneStart = 1000000;
    f.vs.MftZoneEnd = 1200000;
    f.vs.EndReserved = 100000;
    f.vs.OptimizeArea = 2000000;
    f.vs.PrefetchDir = "C:\\WINDOWS\\Prefetch";
    long made = 0;
    for (long leaf = 0; leaf < leaves; ++leaf) {
        const long a = leaf / (fanOut * 20), b = leaf / 20 % fanOut, c = leaf % 20;
        const std::string dir =
            "t" + std::to_string(a) + "\\m" + std::to_string(b) + "\\d" + std::to_string(c) + "\\";
        for (long i = 0; i < perDirectory && made < files; ++i, ++made) {
            const std::int64_t lcn = 100 + 3 * made;
            if (made % 20 == 7)  // 5% in two extents
                f.volume->addFile(dir + "f" + std::to_string(i), {{lcn, 1}, {lcn + 2, 1}});
            else
                f.volume->addFile(dir + "f" + std::to_string(i), {{lcn, 1}});
        }
    }
    const double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
    std::printf("memory volume: %ld files in %ld leaf directories, built in %.1f s\n", made, leaves, build);

    for (bool classify : {false, true}) {
        const Figures r = walkOnce(f, classify);
        const long items = f.vs.FileCount + f.vs.DirectoryCount;
        std::printf(
            "%-20s %8.2f s  %9.0f files/s  %.3f retrieval queries per item  fragmented %d  peak added %.1f "
            "MiB "
            "(%.0f bytes per fragmented item)\n",
            classify ? "classify mode:" : "outside classify:", r.seconds, f.vs.FileCount / r.seconds,
            static_cast<double>(r.queries) / static_cast<double>(items), r.fragmented,
            r.peakBytes / 1048576.0, r.fragmented ? static_cast<double>(r.peakBytes) / r.fragmented : 0.0);
        if (classify)
            std::printf("  candidates: DirsToMove %d, MoveOutFiles %d, OptimizeFiles %d\n",
                        f.vs.DirsToMoveCount, f.vs.MoveOutFilesCount, f.vs.OptimizeFilesCount);
    }
    return 0;
}
