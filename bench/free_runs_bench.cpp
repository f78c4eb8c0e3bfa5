// The free-run scan over a 2^28-cluster bitmap (32 MiB) whose used and free stretches have
// geometric lengths of mean 64 clusters, against a pass that reads the same bytes once. The
// scan runs AppendFreeRuns over in-memory 4112-byte windows, exactly as ReadFreeRuns hands them
// over, so the volume's copy into the window is not part of either figure. Prints the ratio
// scan / baseline at the end, beside the floor that reading the bitmap and writing the list sets
// and the share of the edge search alone.
//
// Then the same bitmap on a memory volume behind the emulated personality, read as the movers
// read it: one plain read of every window through the bitmap call (SeamRead), ReadFreeRuns from
// scratch with a new list (ReadFreshList), and ReadFreeRuns with its kept list after one file of
// 20 clusters moved between two reads (ReadKept): from the middle of one free stretch to the
// middle of another, so that the run counts of two windows change, as a move usually does.
//
// The *Sparse benchmarks repeat the scans and the reads over a second geometry, stretches of
// mean 4096 clusters, as on a volume of ordinary files; their ratios are printed beside the
// first ones, against the same Baseline and SeamRead.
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
#include "platform/memory/memory_volume.h"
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

// Used and free stretches of geometric lengths of the given mean, used first.
Bitmap makeBitmap(double mean) {
    Bitmap out;
    out.windows.assign(kWindows * engine::kBitmapWindowBytes, 0);
    std::mt19937_64 rng(64);
    std::geometric_distribution<std::int64_t> length(1.0 / mean);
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
}

const Bitmap& bitmap() {
    static const Bitmap b = makeBitmap(64);
    return b;
}

// The second geometry: stretches of mean 4096 clusters, as on a volume of ordinary files.
const Bitmap& sparseBitmap() {
    static const Bitmap b = makeBitmap(4096);
    return b;
}

// fresh: a new list for every scan, as ReadFreeRuns hands over; otherwise the list's storage is
// kept from one scan to the next, so only the scan itself is measured.
void scan(benchmark::State& state, bool fresh, const Bitmap& b) {
    platform::emulated::NullHostServices host;
    platform::emulated::EmulatedApi api(host);
    testing::ScriptedToolkit tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    engine::Engine e{api, tk, vs, log, nullptr};
    std::size_t runs = 0;
    engine::FreeRunList list;
    for (auto _ : state) {
        if (fresh) engine::FreeRunList().swap(list);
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
    engine::FreeRunList list;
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

// Not a target either: the edge search alone over every window, no records made, for the share
// of the scan that is spent finding the changes.
void EdgeSearch(benchmark::State& state) {
    const Bitmap& b = bitmap();
    std::vector<std::uint16_t> edges(engine::kBitmapWindowClusters + engine::bits::kEdgeSlack);
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        std::uint64_t before = 1;
        for (std::size_t w = 0; w < kWindows; ++w) {
            const std::uint8_t* bits = b.windows.data() + w * engine::kBitmapWindowBytes + 16;
            found += engine::bits::findEdges(bits, engine::kBitmapWindowBytes - 16, engine::kBitmapWindowClusters,
                                             before, edges.data());
            before = bits[engine::kBitmapWindowBytes - 17] >> 7;
        }
        benchmark::DoNotOptimize(edges.data());
    }
    state.counters["edges"] = static_cast<double>(found);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.windows.size()));
}

void Scan(benchmark::State& state) {
    scan(state, false, bitmap());
}
void ScanFreshList(benchmark::State& state) {
    scan(state, true, bitmap());
}
void ScanSparse(benchmark::State& state) {
    scan(state, false, sparseBitmap());
}
void ScanFreshListSparse(benchmark::State& state) {
    scan(state, true, sparseBitmap());
}

// The bitmap on a memory volume, with one file of 20 clusters that moves between reads.
struct SeamVolume {
    platform::emulated::NullHostServices host;
    platform::emulated::EmulatedApi api{host};
    testing::ScriptedToolkit tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    engine::Engine e{api, tk, vs, log, nullptr};
    platform::emulated::MemoryVolume* volume = nullptr;
    platform::emulated::NodeId file = 0;
    std::int64_t places[2] = {-1, -1};
    int at = 0;

    explicit SeamVolume(const Bitmap& b) {
        platform::emulated::MemoryVolumeOptions options;
        options.fileSystem = "FAT32";
        options.totalClusters = kClusters;
        auto owned = std::make_unique<platform::emulated::MemoryVolume>(options);
        volume = owned.get();
        // The used stretches of the in-memory windows, and two free stretches of at least 40 with
        // a place for the file 10 clusters into each: the file splits the stretch it is in.
        auto used = [&](std::int64_t c) {
            const std::size_t w = static_cast<std::size_t>(c / engine::kBitmapWindowClusters);
            const std::int64_t bit = c % engine::kBitmapWindowClusters;
            return (b.windows[w * engine::kBitmapWindowBytes + 16 + bit / 8] >> (bit % 8)) & 1;
        };
        std::int64_t freeRun = 0;
        for (std::int64_t c = 0; c < kClusters;) {
            std::int64_t j = c;
            while (j < kClusters && used(j) == used(c)) ++j;
            if (used(c)) {
                owned->markUsed(c, j - c);
            } else if (j - c >= 40 && freeRun < 2 && c > kClusters / (3 - freeRun)) {
                places[freeRun++] = c + 10;
            }
            c = j;
        }
        file = owned->addFile("moving.bin", {{places[0], 20}});
        api.mount('C', std::move(owned));
        vs.DriveRoot = "C:\\";
        vs.VolumeHandle = engine::OpenVolume(e, "C:");
    }
    void moveFile() {
        at = 1 - at;
        volume->moveClusters(file, "", 0, 20, places[at]);
    }
};

SeamVolume& seamVolume() {
    static SeamVolume v(bitmap());
    return v;
}

SeamVolume& sparseSeamVolume() {
    static SeamVolume v(sparseBitmap());
    return v;
}

void SeamRead(benchmark::State& state) {
    SeamVolume& v = seamVolume();
    std::uint8_t in[8];
    std::uint8_t window[engine::kBitmapWindowBytes];
    for (auto _ : state) {
        for (std::int64_t start = 0; start < kClusters; start += engine::kBitmapWindowClusters) {
            platform::putLe64(in, static_cast<std::uint64_t>(start));
            platform::DWORD returned = 0;
            v.api.DeviceIoControl(v.vs.VolumeHandle, platform::FSCTL_GET_VOLUME_BITMAP, in, sizeof in, window,
                                  sizeof window, &returned);
            benchmark::DoNotOptimize(window);
        }
    }
}

void readFreshList(benchmark::State& state, SeamVolume& v) {
    std::size_t runs = 0;
    for (auto _ : state) {
        v.e.freeRuns = engine::Engine::makeFreeRunStore();
        std::int32_t total = 0;
        runs = engine::ReadFreeRuns(v.e, "C:", total).size();
    }
    state.counters["runs"] = static_cast<double>(runs);
}

void readKept(benchmark::State& state, SeamVolume& v) {
    std::int32_t total = 0;
    engine::ReadFreeRuns(v.e, "C:", total);
    std::size_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        v.moveFile();
        state.ResumeTiming();
        runs = engine::ReadFreeRuns(v.e, "C:", total).size();
    }
    // The kept list must be the one a scan from scratch gives.
    engine::Engine fresh{v.api, v.tk, v.vs, v.log, nullptr};
    std::int32_t freshTotal = 0;
    const engine::FreeRunList scratch = engine::ReadFreeRuns(fresh, "C:", freshTotal).list();
    if (scratch != engine::ReadFreeRuns(v.e, "C:", total)) state.SkipWithError("the kept list differs");
    state.counters["runs"] = static_cast<double>(runs);
}

void ReadFreshList(benchmark::State& state) {
    readFreshList(state, seamVolume());
}
void ReadKept(benchmark::State& state) {
    readKept(state, seamVolume());
}
void ReadFreshListSparse(benchmark::State& state) {
    readFreshList(state, sparseSeamVolume());
}
void ReadKeptSparse(benchmark::State& state) {
    readKept(state, sparseSeamVolume());
}

// Medians of five repetitions, so that a busy machine disturbs the ratio less.
BENCHMARK(Baseline)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ReadAndWrite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(EdgeSearch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(Scan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ScanFreshList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SeamRead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ReadFreshList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ReadKept)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ScanSparse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ScanFreshListSparse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ReadFreshListSparse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(ReadKeptSparse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
    sparseBitmap();
    seamVolume();
    sparseSeamVolume();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char* form = engine::bits::haveWideVectors()       ? "wide vectors"
                       : engine::bits::haveShortVectors()    ? "short vectors"
                       : engine::bits::haveBitInstructions() ? "bit instructions"
                                                             : "plain";
    const auto base = reporter.perIteration.find("Baseline");
    if (base != reporter.perIteration.end() && base->second > 0) {
        std::printf("\nMedians per pass; edge search in its %s form\n", form);
        std::printf("%-13s %7.2f ms   one read of the same %zu bytes\n", "Baseline", base->second,
                    bitmap().windows.size());
        for (const char* name : {"ReadAndWrite", "EdgeSearch", "Scan", "ScanFreshList"}) {
            const auto it = reporter.perIteration.find(name);
            if (it == reporter.perIteration.end()) continue;
            const std::string n = name;
            std::printf("%-13s %7.2f ms   ratio %s / Baseline = %.2f (%s)\n", name, it->second, name,
                        it->second / base->second,
                        n == "ReadAndWrite" ? "floor: the read plus the list written once"
                        : n == "EdgeSearch" ? "not a target: the changes found, no records made"
                                            : "target at most 2.0");
        }
    }
    const auto seam = reporter.perIteration.find("SeamRead");
    if (seam != reporter.perIteration.end() && seam->second > 0) {
        std::printf("\nThrough the bitmap call of a memory volume\n");
        std::printf("%-13s %7.2f ms   one plain read of every window\n", "SeamRead", seam->second);
        for (const char* name : {"ReadFreshList", "ReadKept"}) {
            const auto it = reporter.perIteration.find(name);
            if (it == reporter.perIteration.end()) continue;
            const bool kept = std::string(name) == "ReadKept";
            std::printf("%-13s %7.2f ms   ratio %s / SeamRead = %.2f (%s)\n", name, it->second, name,
                        it->second / seam->second,
                        kept ? "one file moved between reads, two run counts changed; target at most 1.3"
                             : "scan from scratch, new list; target at most 2.0");
        }
    }
    // The second geometry, beside the first: the same ratios over stretches of mean 4096.
    if (base != reporter.perIteration.end() && base->second > 0 && seam != reporter.perIteration.end() &&
        seam->second > 0) {
        std::printf("\nThe second geometry: stretches of mean 4096 clusters (%zu free runs)\n",
                    sparseBitmap().freeRuns);
        for (const char* name : {"ScanSparse", "ScanFreshListSparse", "ReadFreshListSparse", "ReadKeptSparse"}) {
            const auto it = reporter.perIteration.find(name);
            if (it == reporter.perIteration.end()) continue;
            const std::string n = name;
            const bool scan = n.rfind("Scan", 0) == 0;
            const double denominator = scan ? base->second : seam->second;
            std::printf("%-19s %7.2f ms   ratio %s / %s = %.2f (target at most %s)\n", name, it->second, name,
                        scan ? "Baseline" : "SeamRead", it->second / denominator,
                        n == "ReadKeptSparse" ? "1.3" : "2.0");
        }
    }
    benchmark::Shutdown();
    return 0;
}
