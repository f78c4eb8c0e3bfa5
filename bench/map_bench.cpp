// The cluster map against the bytes it reads, and the analysis pass with its sort.
//   DrawVolumeMap over the bitmap of a volume of 2^31 - 1 clusters (256 MiB) versus one plain
//   read pass over the same bytes; the analysis pass over 200,000 fragmented files, and the
//   sort of a list of that size on its own (its share of the pass).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "analysis/analysis_pass.h"
#include "analysis/cluster_map.h"
#include "analysis/sort.h"
#include "engine/walk.h"
#include "tests/analysis/analysis_fixture.h"

namespace {

using tw::testing::AnalysisBench;

const tw::analysis::MapBitmap& bigBitmap() {
    static const tw::analysis::MapBitmap bitmap = [] {
        const std::int64_t n = 2147483647;
        tw::analysis::MapBitmap b;
        b.BitmapSize = n;
        b.bits.assign(static_cast<std::size_t>(n / 8 + 17), 0);
        // Runs of free, used and mixed bytes, as a used volume has.
        std::mt19937_64 random(5);
        std::size_t i = 0;
        while (i + 16 < static_cast<std::size_t>(n / 8)) {
            const std::size_t run = 1 + random() % 4096;
            const unsigned kind = random() % 3;
            for (std::size_t k = 0; k < run && i + 16 < static_cast<std::size_t>(n / 8); ++k, ++i)
                b.bits[i] = kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<std::uint8_t>(random());
        }
        return b;
    }();
    return bitmap;
}

tw::platform::emulated::MemoryVolumeOptions fatVolume(std::int64_t clusters) {
    tw::platform::emulated::MemoryVolumeOptions o;
    o.fileSystem = "FAT32";
    o.totalClusters = clusters;
    return o;
}

void BM_DrawVolumeMap(benchmark::State& state) {
    const auto& bitmap = bigBitmap();
    AnalysisBench b(fatVolume(1000));
    b.vs.FileSystemName = "FAT32";
    b.vs.MftZoneStart = 1;
    b.vs.MftZoneEnd = 0;
    for (auto _ : state) {
        tw::analysis::DrawVolumeMap(b.wb, bitmap);
        benchmark::DoNotOptimize(b.window.Picdepartvolume.columns().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bitmap.bits.size()));
}
BENCHMARK(BM_DrawVolumeMap)->Unit(benchmark::kMillisecond);

// The floor: every byte loaded once, eight at a time, and folded into a sum.
void BM_ReadPass(benchmark::State& state) {
    const auto& bitmap = bigBitmap();
    const std::uint8_t* p = bitmap.bits.data();
    const std::size_t n = bitmap.bits.size();
    for (auto _ : state) {
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            std::uint64_t w[4];
            std::memcpy(w, p + i, sizeof w);
            a += w[0];
            b ^= w[1];
            c += w[2];
            d ^= w[3];
        }
        for (; i < n; ++i) a += p[i];
        benchmark::DoNotOptimize(a + b + c + d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReadPass)->Unit(benchmark::kMillisecond);

constexpr int kFragmentedFiles = 200000;

// Count texts as the pass makes them: mostly two extents, some more.
tw::engine::FragmentedRows fragmentedRows() {
    tw::engine::FragmentedRows rows;
    std::mt19937 random(3);
    for (int i = 0; i < kFragmentedFiles; ++i) {
        rows.path.push_back("C:\\d" + std::to_string(i / 1000) + "\\f" + std::to_string(i));
        const int extents = random() % 4 == 0 ? 2 + static_cast<int>(random() % 40) : 2;
        rows.count.push_back(" " + std::to_string(extents));
    }
    rows.path.emplace_back();
    rows.count.emplace_back();
    return rows;
}

void BM_SortFragmentedList(benchmark::State& state) {
    const tw::engine::FragmentedRows original = fragmentedRows();
    std::mt19937 random(1);
    std::int64_t yields = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tw::engine::FragmentedRows rows = original;
        state.ResumeTiming();
        tw::analysis::Quicksort(rows, 0, static_cast<std::int32_t>(rows.size()) - 1, random,
                                [&] { ++yields; });
        benchmark::DoNotOptimize(rows.count.data());
    }
    state.counters["yields"] = static_cast<double>(yields) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SortFragmentedList)->Unit(benchmark::kMillisecond);

// A volume of 200,000 files in two to seven extents each, built once for the benchmarks below.
AnalysisBench& fragmentedVolume() {
    static std::unique_ptr<AnalysisBench> bench = [] {
        tw::platform::emulated::MemoryVolumeOptions o;
        o.totalClusters = 4000000;
        o.fileSystem = "NTFS";
        o.mftRuns = {{3900000, 64}};  // out of the way of the files
        auto b = std::make_unique<AnalysisBench>(o);
        b->vs.FileSystemName = "NTFS";
        std::mt19937 random(3);
        std::int64_t lcn = 10000;
        for (int i = 0; i < kFragmentedFiles; ++i) {
            const int extents = random() % 4 == 0 ? 2 + static_cast<int>(random() % 6) : 2;
            std::vector<tw::platform::emulated::Run> runs;
            for (int e = 0; e < extents; ++e) {
                runs.push_back({lcn, 2});
                lcn += 3;  // a free cluster between extents keeps them apart
            }
            // Small directories: the memory volume looks names up one by one.
            b->drive.volume->addFile("a" + std::to_string(i / 10000) + "\\b" + std::to_string(i / 100 % 100) +
                                         "\\f" + std::to_string(i) + ".dat",
                                     runs);
        }
        b->job.exclusion = "*.tmp; *.vhd";
        return b;
    }();
    return *bench;
}

// The walk and the layout reads alone (the engine and the memory volume's share of the pass).
void BM_ScanVolume(benchmark::State& state) {
    AnalysisBench& b = fragmentedVolume();
    for (auto _ : state) {
        b.vs.FileCount = b.vs.DirectoryCount = 0;
        const auto layouts = tw::engine::ScanVolume(b.engine, "C:\\", true);
        if (layouts.size() != kFragmentedFiles + 2u) state.SkipWithError("not every file found");
    }
}
BENCHMARK(BM_ScanVolume)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole pass: walk, layouts, fragment counts, marks, sort, statistics.
void BM_AnalysisPass(benchmark::State& state) {
    AnalysisBench& b = fragmentedVolume();
    for (auto _ : state) {
        b.vs.StopRequested = false;
        b.vs.FileCount = b.vs.DirectoryCount = 0;
        tw::analysis::AnalysisPass(b.wb);
        if (b.vs.FragmentedList.size() != kFragmentedFiles + 1u) state.SkipWithError("not every file listed");
    }
}
BENCHMARK(BM_AnalysisPass)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
