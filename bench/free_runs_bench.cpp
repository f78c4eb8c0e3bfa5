// The free-run scan over a 2^28-cluster bitmap (32 MiB) whose used and free stretches have
// geometric lengths of mean 64 clusters, against a pass that reads the same bytes once. The
// scan runs AppendFreeRuns over in-memory 4112-byte windows, exactly as ReadFreeRuns hands them
// over, so the volume's copy into the window is not part of either figure. Prints the ratio
// scan / baseline at the end, beside the floor that reading the bitmap and writing the list sets.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/bit_scan.h"
#include "engine/volume.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/records.h"
#include "tests/support/scripted_toolkit.h"

namespace {

using namespace tw;

constexpr std::int64_t kClusters = std::int64_t{1} << 28;
constexpr std::size_t kWindows = kClusters / engine::kBitmapWindowClusters;

struct Bitmap {
    std::vector<std::uint8_t> windows;  // kWindows windows of kBitmapWindowBytes each
    std::size_t freeRuns = 0;
};

const Bitmap& bitmap() {
    static const Bitmap b = [] {
        Bitmap out;
        out.windows.assign(kWindows * engine::kBitmapWindowBytes, 0);
        std::mt19937_64 rng(64);
        std::geometric_distribution<std::int64_t> length(1.0 / 64);
        bool used = true;
        std::int64_t c = 0;
        while (c < kClusters) {
            const std::int64_t n = std::min(kClusters - c, 1 + length(rng));
            if (!used) ++out.freeRuns;
            for (std::int64_t i = c; used && i < c + n; ++i) {
                const std::size_t w = static_cast<std::size_t>(i / engine::kBitmapWindowClusters);
                const std::int64_t bit = i % engine::kBitmapWindowClusters;
                out.windows[w * engine::kBitmapWindowBytes + 16 + bit / 8] |= 1 << (bit % 8);
            }
            c += n;
            used = !used;
        }
        for (std::size_t w = 0; w < kWindows; ++w) {
            std::uint8_t* h = out.windows.data() + w * engine::kBitmapWindowBytes;
            const std::int64_t start = static_cast<std::int64_t>(w) * engine::kBitmapWindowClusters;
            platform::putLe64(h, static_cast<std::uint64_t>(start));
            platform::putLe64(h + 8, static_cast<std::uint64_t>(kClusters - start));
        }
        return out;
    }();
    return b;
}

// fresh: a new list for every scan, as ReadFreeRuns hands over; otherwise the list's storage is
// kept from one scan to the next, so only the scan itself is measured.
void scan(benchmark::State& state, bool fresh) {
    const Bitmap& b = bitmap();
    platform::emulated::NullHostServices host;
    platform::emulated::EmulatedApi api(host);
    testing::ScriptedToolkit tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    engine::Engine e{api, tk, vs, log, nullptr};
    std::size_t runs = 0;
    std::vector<engine::FreeRun> list;
    for (auto _ : state) {
        if (fresh) std::vector<engine::FreeRun>().swap(list);
        list.assign(1, engine::FreeRun{});
        std::size_t k = 0;
        for (std::size_t w = 0; w < kWindows; ++w)
            engine::AppendFreeRuns(e, b.windows.data() + w * engine::kBitmapWindowBytes,
                                   engine::kBitmapWindowBytes, w + 1 == kWindows, list, k);
        runs = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    if (runs != b.freeRuns) state.SkipWithError("the scan found a different number of runs");
    state.counters["runs"] = static_cast<double>(runs);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.windows.size()));
}

// Reads every byte once: a sum of 64-bit words.
void Baseline(benchmark::State& state) {
    const Bitmap& b = bitmap();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        const std::uint8_t* p = b.windows.data();
        for (std::size_t i = 0; i + 8 <= b.windows.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            sum += w;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.windows.size()));
}

// Not a target, a floor: the same read plus the scan's output written once, window by window,
// into a list kept from pass to pass, as Scan keeps it. No scan can beat this on a machine
// whose memory traffic is the limit, since the 12-byte records of the runs add three quarters
// of the bitmap's size again.
void ReadAndWrite(benchmark::State& state) {
    const Bitmap& b = bitmap();
    const std::size_t perWindow = b.freeRuns / kWindows;
    std::vector<engine::FreeRun> list;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        const std::uint8_t* p = b.windows.data();
        list.clear();
        for (std::size_t w = 0; w < kWindows; ++w) {
            for (std::size_t i = 0; i + 8 <= engine::kBitmapWindowBytes; i += 8) {
                std::uint64_t x;
                std::memcpy(&x, p + w * engine::kBitmapWindowBytes + i, 8);
                sum += x;
            }
            list.resize(list.size() + perWindow + (w < b.freeRuns % kWindows ? 1 : 0));
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.windows.size()));
}

void Scan(benchmark::State& state) {
    scan(state, false);
}
void ScanFreshList(benchmark::State& state) {
    scan(state, true);
}

// Medians of five repetitions, so that a busy machine disturbs the ratio less.
BENCHMARK(Baseline)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ReadAndWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Scan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ScanFreshList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration, so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration)
                perIteration[r.run_name.function_name] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                perIteration[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bitmap();  // built once, outside the measurements
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* form = engine::bits::haveWideVectors()       ? "wide vectors"
                       : engine::bits::haveBitInstructions() ? "bit instructions"
                                                             : "plain";
    const auto base = reporter.perIteration.find("Baseline");
    if (base != reporter.perIteration.end() && base->second > 0) {
        std::printf("\nMedians per pass; edge search in its %s form\n", form);
        std::printf("%-13s %7.2f ms   one read of the same %zu bytes\n", "Baseline", base->second,
                    bitmap().windows.size());
        for (const char* name : {"ReadAndWrite", "Scan", "ScanFreshList"}) {
            const auto it = reporter.perIteration.find(name);
            if (it == reporter.perIteration.end()) continue;
            const bool floor = std::string(name) == "ReadAndWrite";
            std::printf("%-13s %7.2f ms   ratio %s / Baseline = %.2f (%s)\n", name, it->second, name,
                        it->second / base->second,
                        floor ? "floor: the read plus the list written once" : "target at most 2.0");
        }
    }
    benchmark::Shutdown();
    return 0;
}
