// The free-run scan: the word-at-a-time AppendFreeRuns against a bit-by-bit reference over many
// random bitmaps, the edge cases of the scan through a memory volume, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "engine/bit_scan.h"
#include "engine/volume.h"
#include "platform/records.h"
#include "tests/engine/engine_fixture.h"

namespace tw::engine {
// Readable failures.
inline std::ostream& operator<<(std::ostream& os, const FreeRun& r) {
    return os << "{" << r.Start << "," << r.StartHigh << "," << r.Length << "}";
}
}  // namespace tw::engine

namespace tw::testing {
namespace {

using engine::FreeRun;
using engine::FreeRunList;
using platform::emulated::MemoryVolumeOptions;

// The scan as the algorithm states it, one bit at a time, with the list grown 1000 slots at a
// time and trimmed after each window.
struct ReferenceScan {
    std::int32_t runLength = 0;
    std::int32_t cursor = 0;
    FreeRunList list = FreeRunList(1);

    void window(const std::uint8_t* w, bool last) {
        const std::int64_t start = platform::getLe64s(w);
        const std::int64_t size = platform::getLe64s(w + 8);
        if (start == 0) runLength = cursor = 0;
        std::size_t k = list.size() - 1;
        const std::int64_t bits = size / 8 < 4096 ? size : 32768;
        const std::int32_t high = static_cast<std::int32_t>(start >> 32);
        for (std::int64_t i = 0; i < bits; ++i) {
            if ((w[16 + i / 8] >> (i % 8)) & 1) {
                if (runLength != 0) {
                    list[k] = FreeRun{cursor, high, runLength};
                    cursor += runLength;
                    if (++k >= list.size()) list.resize(list.size() + 1000);
                }
                runLength = 0;
                cursor += 1;
            } else {
                ++runLength;
            }
        }
        list.resize(k + 1);
        if (!last) return;
        if (runLength == 0) {
            list.resize(k);
        } else {
            list[k] = FreeRun{cursor, high, runLength};
            cursor += runLength;
        }
    }
};

// Bits of a volume, set = in use: alternating stretches of geometric length, or independent
// bits, so both long runs and a salt of single clusters are met.
std::vector<bool> randomBitmap(std::mt19937_64& rng, std::int64_t clusters) {
    std::vector<bool> used(static_cast<std::size_t>(clusters));
    if (rng() % 4 == 0) {
        std::bernoulli_distribution bit(std::uniform_real_distribution<double>(0, 1)(rng));
        for (std::size_t i = 0; i < used.size(); ++i) used[i] = bit(rng);
        return used;
    }
    const double meanFree = std::uniform_real_distribution<double>(1, 3000)(rng);
    const double meanUsed = std::uniform_real_distribution<double>(1, 3000)(rng);
    bool inUse = rng() % 2;
    for (std::size_t i = 0; i < used.size();) {
        std::geometric_distribution<std::int64_t> len(1.0 / (inUse ? meanUsed : meanFree));
        const std::size_t n = std::min<std::size_t>(used.size() - i, 1 + len(rng));
        for (std::size_t j = 0; j < n; ++j) used[i + j] = inUse;
        i += n;
        inUse = !inUse;
    }
    return used;
}

// The windows a volume answers for these bits: 4112-byte buffers 32768 clusters apart.
std::vector<std::array<std::uint8_t, engine::kBitmapWindowBytes>> windowsOf(const std::vector<bool>& used) {
    const std::int64_t total = static_cast<std::int64_t>(used.size());
    std::vector<std::array<std::uint8_t, engine::kBitmapWindowBytes>> out;
    for (std::int64_t start = 0; start < total || start == 0; start += 32768) {
        auto& w = out.emplace_back();
        w.fill(0);
        platform::putLe64(w.data(), static_cast<std::uint64_t>(start));
        platform::putLe64(w.data() + 8, static_cast<std::uint64_t>(total - start));
        for (std::int64_t i = start; i < std::min(total, start + 32768); ++i)
            if (used[static_cast<std::size_t>(i)]) w[16 + (i - start) / 8] |= 1 << ((i - start) % 8);
        if (total == 0) break;
    }
    return out;
}

std::int64_t randomSize(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0:
            return 1 + rng() % 64;  // below a word, below a byte
        case 1:
            return 32768 * static_cast<std::int64_t>(1 + rng() % 4);  // the last window ends with the volume
        default:
            return 1 + rng() % (5 * 32768);
    }
}

TEST(FreeRunScan, WordScanGivesWhatTheBitScanGives) {
    std::mt19937_64 rng(20261218);
    EngineFixture f;
    for (int iteration = 0; iteration < 300; ++iteration) {
        const std::vector<bool> used = randomBitmap(rng, randomSize(rng));
        const auto windows = windowsOf(used);
        ReferenceScan ref;
        FreeRunList list(1);
        std::size_t k = 0;
        // Left over from an earlier scan: the first window resets them.
        f.vs.ScanCounters = {12345, 678, 9};
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const bool last = w + 1 == windows.size();
            ref.window(windows[w].data(), last);
            engine::AppendFreeRuns(f.e, windows[w].data(), windows[w].size(), last, list, k);
            ASSERT_EQ(list, ref.list)
                << "bitmap " << iteration << " of " << used.size() << " clusters, window " << w;
            ASSERT_EQ(f.vs.ScanCounters[0], ref.runLength);
            ASSERT_EQ(f.vs.ScanCounters[1], ref.cursor);
            ASSERT_EQ(k, last ? list.size() : list.size() - 1);
        }
        EXPECT_EQ(f.vs.ScanCounters[2], 9) << "the walk's counter is not the scan's";
    }
}

// A scan from scratch grows its list by the density of the windows it has seen, so the list is
// moved at most twice (at the first window and once the density is known), not at every
// doubling; a window whose header claims far more clusters than it holds reserves a bounded
// amount.
TEST(FreeRunScan, AScanFromScratchGrowsItsListOnce) {
    std::mt19937_64 rng(64);
    std::vector<bool> used(40 * 32768);
    bool inUse = true;
    std::geometric_distribution<std::int64_t> length(1.0 / 64);
    for (std::size_t i = 0; i < used.size();) {
        const std::size_t n = std::min<std::size_t>(used.size() - i, 1 + length(rng));
        for (std::size_t j = 0; j < n; ++j) used[i + j] = inUse;
        i += n;
        inUse = !inUse;
    }
    const auto windows = windowsOf(used);
    EngineFixture f;
    FreeRunList list(1);
    std::size_t k = 0;
    int moves = 0;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const FreeRun* before = list.data();
        engine::AppendFreeRuns(f.e, windows[w].data(), windows[w].size(), w + 1 == windows.size(), list, k);
        if (list.data() != before) ++moves;
    }
    EXPECT_GT(list.size(), 9000u);
    EXPECT_LE(moves, 2) << list.size() << " runs";
    EXPECT_LE(list.capacity(), list.size() * 3 / 2);

    // The second window says the volume has 2^40 clusters.
    auto lying = windows[1];
    platform::putLe64(lying.data() + 8, std::uint64_t{1} << 40);
    list.assign(1, FreeRun{});
    list.shrink_to_fit();
    k = 0;
    engine::AppendFreeRuns(f.e, windows[0].data(), windows[0].size(), false, list, k);
    engine::AppendFreeRuns(f.e, lying.data(), lying.size(), false, list, k);
    EXPECT_LE(list.capacity(), std::size_t{1} << 24);
}

// Every form of the edge search (plain, with the processor's bit instructions, with its wide
// vectors) gives every position where a bit differs from the one before it, and nothing past
// bitCount. Sizes reach past several eight-word steps, and now and then past the wide form's
// blocks of 64 steps; dense words take the vector forms' word-by-word paths, lone free clusters
// give words of each count of changes the vector paths lay out (and the wide form's crowded
// steps, five to eight changes in a word), and long quiet stretches the short form's skipping of
// steps without a change.
TEST(FreeRunScan, EveryEdgeSearchFindsEveryChange) {
    struct Form {
        const char* name;
        bool available;
        std::size_t (*search)(const std::uint8_t*, std::size_t, std::size_t, std::uint64_t, std::uint16_t*);
    };
    const Form forms[] = {
        {.name = "plain", .available = true, .search = engine::bits::edgesPlain},
        {.name = "bit instructions",
         .available = engine::bits::haveBitInstructions(),
         .search = engine::bits::edgesWithBitInstructions},
        {.name = "short vectors", .available = engine::bits::haveShortVectors(), .search = engine::bits::edgesShort},
        {.name = "wide", .available = engine::bits::haveWideVectors(), .search = engine::bits::edgesWide},
        {.name = "wide, dense", .available = engine::bits::haveWideVectors(), .search = engine::bits::edgesWideDense},
        {.name = "chosen", .available = true, .search = engine::bits::findEdges},
    };
    std::mt19937_64 rng(99);
    for (int iteration = 0; iteration < 400; ++iteration) {
        const std::size_t bytes = 1 + rng() % (iteration % 10 == 0 ? 9000 : 1200);
        std::vector<std::uint8_t> bitmap(bytes);
        const unsigned density = static_cast<unsigned>(rng() % 6);
        for (auto& b : bitmap) {
            if (density == 0)
                b = static_cast<std::uint8_t>(rng());
            else if (density == 5)  // a free cluster here and there: words of one to five changes and more
                b = rng() % 6 == 0 ? static_cast<std::uint8_t>(~(1u << (rng() % 8))) : 0xFF;
            else if (density == 3)  // a lone changing word now and then among quiet ones
                b = rng() % 40 == 0 ? static_cast<std::uint8_t>(rng()) : 0xFF;
            else if (density == 4)  // long quiet stretches: whole steps without a change
                b = rng() % 1500 == 0 ? static_cast<std::uint8_t>(rng()) : 0xFF;
            else
                b = rng() % 16 == 0 ? 0xF0 : (density == 1 ? 0 : 0xFF);
        }
        const std::size_t bitCount = rng() % 2 ? bytes * 8 : rng() % (bytes * 8 + 1);
        const std::uint64_t before = rng() % 2;
        std::vector<std::uint16_t> expected;
        for (std::size_t i = 0; i < bitCount; ++i) {
            const unsigned bit = (bitmap[i / 8] >> (i % 8)) & 1;
            const unsigned prev =
                i == 0 ? static_cast<unsigned>(before) : (bitmap[(i - 1) / 8] >> ((i - 1) % 8)) & 1;
            if (bit != prev) expected.push_back(static_cast<std::uint16_t>(i));
        }
        for (const Form& form : forms) {
            if (!form.available) continue;
            std::vector<std::uint16_t> found(bitCount + engine::bits::kEdgeSlack);
            found.resize(form.search(bitmap.data(), bytes, bitCount, before, found.data()));
            ASSERT_EQ(found, expected) << form.name << ", bitmap " << iteration << " of " << bytes
                                       << " bytes, " << bitCount << " bits";
        }
    }
}

// Every form of the run maker lays out one record for each edge pair, also over hundreds of pairs
// and counts that leave a partial step, and appending them puts them after what the list holds
// (its slots growing as the list grows), nothing for no pairs.
TEST(FreeRunScan, TheRunMakersAppendOneRecordForEachEdgePair) {
    struct Form {
        const char* name;
        bool available;
        void (*make)(FreeRun*, const std::uint16_t*, std::size_t, std::uint32_t, std::int32_t);
    };
    const Form forms[] = {
        {.name = "plain", .available = true, .make = engine::bits::runsPlain},
        {.name = "short vectors", .available = engine::bits::haveShortVectors(), .make = engine::bits::runsShort},
        {.name = "wide", .available = engine::bits::haveWideVectors(), .make = engine::bits::runsWide},
    };
    std::mt19937_64 rng(5);
    for (int iteration = 0; iteration < 200; ++iteration) {
        const std::size_t pairs = iteration % 4 == 0 ? rng() % 700 : rng() % 41;
        std::vector<std::uint16_t> edges(2 * pairs);
        std::uint16_t at = static_cast<std::uint16_t>(rng() % 100);
        for (auto& e : edges) e = at = static_cast<std::uint16_t>(at + 1 + rng() % (pairs > 40 ? 40 : 700));
        const std::uint32_t origin = static_cast<std::uint32_t>(rng());
        const std::int32_t high = static_cast<std::int32_t>(rng() % 3);
        FreeRunList expected(rng() % 3, FreeRun{-1, -1, -1});
        FreeRunList runs = expected;
        const std::size_t before = expected.size();
        for (std::size_t r = 0; r < pairs; ++r)
            expected.push_back({static_cast<std::int32_t>(origin + edges[2 * r]), high,
                                static_cast<std::int32_t>(edges[2 * r + 1] - edges[2 * r])});
        engine::bits::appendRuns(runs, edges.data(), pairs, origin, high);
        ASSERT_EQ(runs, expected) << pairs << " runs";
        for (const Form& form : forms) {
            if (!form.available) continue;
            // One record more than the pairs, which no form may write.
            std::vector<FreeRun> made(pairs + 1, FreeRun{-2, -2, -2});
            form.make(made.data(), edges.data(), pairs, origin, high);
            ASSERT_EQ(made.back(), (FreeRun{-2, -2, -2})) << form.name << ", " << pairs << " runs";
            made.pop_back();
            ASSERT_TRUE(std::equal(made.begin(), made.end(), expected.begin() + before, expected.end()))
                << form.name << ", " << pairs << " runs";
        }
    }
}

TEST(FreeRunScan, ReadFreeRunsThroughAVolumeMatchesTheReference) {
    std::mt19937_64 rng(7);
    for (int iteration = 0; iteration < 12; ++iteration) {
        const std::int64_t total = randomSize(rng);
        EngineFixture f(volumeOptions("FAT32", total));
        const std::vector<bool> used = randomBitmap(rng, total);
        for (std::int64_t i = 0; i < total;) {
            std::int64_t j = i;
            while (j < total && used[j] == used[i]) ++j;
            if (used[i]) f.volume->markUsed(i, j - i);
            i = j;
        }
        ReferenceScan ref;
        const auto windows = windowsOf(used);
        for (std::size_t w = 0; w < windows.size(); ++w)
            ref.window(windows[w].data(), w + 1 == windows.size());
        std::int32_t count = -1;
        const std::int64_t yieldsBefore = f.tk.yields();
        EXPECT_EQ(engine::ReadFreeRuns(f.e, "C:", count), ref.list) << total << " clusters";
        EXPECT_EQ(count, total);
        EXPECT_EQ(f.tk.yields() - yieldsBefore, static_cast<std::int64_t>(windows.size()))
            << "one yield a window";
    }
}

// The kept list: between reads a few files move (and clusters get used by others); every read
// gives exactly what a scan from scratch gives, with the same counters, and yields once a window.
// Windows whose runs outgrow their slots put them aside, so the runs are read in pieces.
TEST(FreeRunScan, AKeptListReadsAsAScanFromScratchOverRandomMoves) {
    std::mt19937_64 rng(18);
    bool pieced = false;
    for (int volumeNo = 0; volumeNo < 6; ++volumeNo) {
        const std::int64_t total = volumeNo == 0 ? 200 : 32768 * (1 + volumeNo % 3) + rng() % 40000;
        EngineFixture f(volumeOptions("FAT32", total));
        // Files of one to three pieces laid out with gaps between them.
        std::vector<platform::emulated::NodeId> files;
        for (std::int64_t at = 0, n = 0; at + 40 < total; ++n) {
            std::vector<platform::emulated::Run> runs;
            for (int piece = 0, pieces = 1 + static_cast<int>(rng() % 3); piece < pieces && at + 40 < total; ++piece) {
                const std::int64_t length = 1 + static_cast<std::int64_t>(rng() % 30);
                runs.push_back({at, length});
                at += length + static_cast<std::int64_t>(rng() % 8 == 0 ? rng() % 3000 : rng() % 6);
            }
            files.push_back(f.volume->addFile("f" + std::to_string(n), runs));
        }
        SCOPED_TRACE(std::to_string(total) + " clusters, " + std::to_string(files.size()) + " files");
        for (int step = 0; step < 120; ++step) {
            std::int32_t keptTotal = 0;
            const std::int64_t yieldsBefore = f.tk.yields();
            const engine::FreeRuns& kept = engine::ReadFreeRuns(f.e, "C:", keptTotal);
            const std::int64_t yields = f.tk.yields() - yieldsBefore;
            const auto counters = f.vs.ScanCounters;
            engine::Engine fresh{f.api, f.tk, f.vs, f.log, nullptr};
            std::int32_t freshTotal = 0;
            f.vs.ScanCounters = {4321, 765, 0};
            const FreeRunList scratch = engine::ReadFreeRuns(fresh, "C:", freshTotal).list();
            ASSERT_EQ(kept, scratch) << "step " << step;
            pieced = pieced || kept.pieces().size() > 1;
            ASSERT_EQ(keptTotal, freshTotal);
            ASSERT_EQ(counters[0], f.vs.ScanCounters[0]);
            ASSERT_EQ(counters[1], f.vs.ScanCounters[1]);
            ASSERT_EQ(yields, (total + 32767) / 32768) << "one yield a window";
            // One to three changes, and now and then many (so that the run counts of several
            // windows change in one read): a file (or its tail) moves into a free run, or clusters
            // that no file holds are taken.
            const int changes = step % 10 == 9 ? 40 : 1 + static_cast<int>(rng() % 3);
            for (int change = 0; change < changes; ++change) {
                if (rng() % 5 == 0 || scratch.empty()) {
                    const std::int64_t lcn = static_cast<std::int64_t>(rng() % total);
                    if (!f.volume->clusterInUse(lcn)) f.volume->markUsed(lcn, 1);
                    continue;
                }
                const auto node = files[rng() % files.size()];
                const auto runs = f.volume->runsOf(node);
                std::int64_t length = 0;
                for (const auto& r : runs) length += r.length;
                const std::int64_t vcn = rng() % 2 ? 0 : static_cast<std::int64_t>(rng() % length);
                const std::int64_t count = length - vcn;
                const auto fits = std::find_if(scratch.begin(), scratch.end(), [&](const FreeRun& r) {
                    return r.Length >= count && !(rng() % 3 == 0);
                });
                if (fits == scratch.end()) continue;
                const std::int64_t target = fits->Start + static_cast<std::int64_t>(rng() % (fits->Length - count + 1));
                bool free = true;  // the list is the one before this step's earlier changes
                for (std::int64_t c = target; c < target + count; ++c) free = free && !f.volume->clusterInUse(c);
                if (!free) continue;
                ASSERT_EQ(f.volume->moveClusters(node, "", vcn, count, target), platform::ERROR_SUCCESS);
            }
        }
    }
    EXPECT_TRUE(pieced) << "no read came in pieces";
}

TEST(FreeRunScan, EdgeCases) {
    struct Case {
        const char* name;
        std::int64_t clusters;
        std::vector<std::pair<std::int64_t, std::int64_t>> used;  // first cluster, count
        FreeRunList runs;
    };
    const Case cases[] = {
        {.name = "a run across the window boundary is one run",
         .clusters = 70000,
         .used = {{0, 32000}, {33000, 37000}},
         .runs = {{32000, 0, 1000}}},
        {.name = "a multiple of 32768 keeps its trailing run",
         .clusters = 65536,
         .used = {{0, 65000}},
         .runs = {{65000, 0, 536}}},
        {.name = "a volume ending with free clusters ends on its last cluster",
         .clusters = 40000,
         .used = {{0, 10}, {20, 39000}},
         .runs = {{10, 0, 10}, {39020, 0, 980}}},
        {.name = "no free cluster, no run", .clusters = 32768, .used = {{0, 32768}}, .runs = {}},
        {.name = "only the last cluster free",
         .clusters = 50000,
         .used = {{0, 49999}},
         .runs = {{49999, 0, 1}}},
        {.name = "fewer than 8 clusters: only those bits",
         .clusters = 5,
         .used = {{1, 2}},
         .runs = {{0, 0, 1}, {3, 0, 2}}},
        {.name = "least significant bit first (byte 0xFE)",
         .clusters = 16,
         .used = {{1, 7}},
         .runs = {{0, 0, 1}, {8, 0, 8}}},
        {.name = "all free", .clusters = 100000, .used = {}, .runs = {{0, 0, 100000}}},
    };
    for (const Case& c : cases) {
        EngineFixture f(volumeOptions("FAT32", c.clusters));
        for (auto [lcn, n] : c.used) f.volume->markUsed(lcn, n);
        std::int32_t total = 0;
        const FreeRunList runs = engine::ReadFreeRuns(f.e, "C:", total).list();
        EXPECT_EQ(runs, c.runs) << c.name;
        EXPECT_EQ(total, c.clusters) << c.name;
    }
}

TEST(FreeRunScan, FailuresEndTheScanWithTheRunsClosedSoFar) {
    using Call = platform::emulated::MemoryVolume::Call;
    struct Case {
        const char* name;
        std::int64_t clusters;
        int failingRead;  // 0: none
        bool closeVolume;
        FreeRunList runs;
        std::int32_t total;
    };
    // Free: 100..199 and 32700..32999 (across the first boundary) and 70000.. to the end.
    const Case cases[] = {
        {.name = "second window fails: the open run is dropped",
         .clusters = 80000,
         .failingRead = 2,
         .closeVolume = false,
         .runs = {{100, 0, 100}},
         .total = 80000},
        {.name = "first window fails: no list, total 0",
         .clusters = 80000,
         .failingRead = 1,
         .closeVolume = false,
         .runs = {},
         .total = 0},
        {.name = "third window fails",
         .clusters = 80000,
         .failingRead = 3,
         .closeVolume = false,
         .runs = {{100, 0, 100}, {32700, 0, 300}},
         .total = 80000},
        {.name = "invalid handle: empty, total unchanged",
         .clusters = 80000,
         .failingRead = 0,
         .closeVolume = true,
         .runs = {},
         .total = -7},
        {.name = "a volume of no clusters",
         .clusters = 0,
         .failingRead = 0,
         .closeVolume = false,
         .runs = {},
         .total = 0},
    };
    for (const Case& c : cases) {
        EngineFixture f(volumeOptions("FAT32", c.clusters));
        if (c.clusters > 0) {
            f.volume->markUsed(0, 100);
            f.volume->markUsed(200, 32500);
            f.volume->markUsed(33000, 37000);
        }
        if (c.failingRead) f.volume->failNth(Call::ReadBitmap, c.failingRead, platform::ERROR_READ_FAULT);
        if (c.closeVolume) {
            engine::CloseVolume(f.e, f.vs.VolumeHandle);
            f.vs.VolumeHandle = platform::INVALID_HANDLE_VALUE;
        }
        std::int32_t total = -7;
        EXPECT_EQ(engine::ReadFreeRuns(f.e, "C:", total), c.runs) << c.name;
        EXPECT_EQ(total, c.total) << c.name;
    }
}

// A kept read whose call fails part way, after the run counts of several windows changed, gives
// what a read from scratch with the same failure gives; the read after it is whole again.
TEST(FreeRunScan, AKeptReadThatFailsGivesTheRunsClosedSoFar) {
    using Call = platform::emulated::MemoryVolume::Call;
    for (int failingRead = 1; failingRead <= 5; ++failingRead) {
        EngineFixture f(volumeOptions("FAT32", 5 * 32768));
        for (std::int64_t at = 0; at < 5 * 32768; at += 1000) f.volume->markUsed(at, 600);
        std::int32_t total = 0;
        engine::ReadFreeRuns(f.e, "C:", total);
        engine::ReadFreeRuns(f.e, "C:", total);  // the second read keeps the windows
        // A cluster taken in the middle of a free run of each of the first four windows.
        for (std::int64_t w = 0; w < 4; ++w) f.volume->markUsed(w * 32768 + 5800, 1);
        f.volume->failNth(Call::ReadBitmap, failingRead, platform::ERROR_READ_FAULT);
        const FreeRunList kept = engine::ReadFreeRuns(f.e, "C:", total).list();
        engine::Engine fresh{f.api, f.tk, f.vs, f.log, nullptr};
        f.volume->failNth(Call::ReadBitmap, failingRead, platform::ERROR_READ_FAULT);
        EXPECT_EQ(kept, engine::ReadFreeRuns(fresh, "C:", total)) << "read " << failingRead << " fails";
        engine::Engine whole{f.api, f.tk, f.vs, f.log, nullptr};
        const FreeRunList scratch = engine::ReadFreeRuns(whole, "C:", total).list();
        EXPECT_EQ(engine::ReadFreeRuns(f.e, "C:", total), scratch) << "after read " << failingRead << " failed";
    }
}

// Another volume of more or fewer windows mounted in the place of the one read before: the kept
// read gives what a scan from scratch gives, also where it goes on from scratch past the kept
// read's last window.
TEST(FreeRunScan, AKeptReadOfAVolumeThatChangedSizeReadsAsAScanFromScratch) {
    std::mt19937_64 rng(31);
    EngineFixture f(volumeOptions("FAT32", 3 * 32768 + 500));
    auto fill = [&](platform::emulated::MemoryVolume& v, std::int64_t total) {
        for (std::int64_t at = static_cast<std::int64_t>(rng() % 50); at < total; at += 100 + rng() % 900)
            v.markUsed(at, std::min<std::int64_t>(total - at, 1 + static_cast<std::int64_t>(rng() % 80)));
    };
    fill(*f.volume, 3 * 32768 + 500);
    std::int32_t total = 0;
    engine::ReadFreeRuns(f.e, "C:", total);
    engine::ReadFreeRuns(f.e, "C:", total);  // the second read keeps the windows
    for (const std::int64_t clusters : {5 * 32768 + 77, 2 * 32768 + 3, 2 * 32768 + 3, 4 * 32768}) {
        auto v = std::make_unique<platform::emulated::MemoryVolume>(volumeOptions("FAT32", clusters));
        fill(*v, clusters);
        f.api.mount('C', std::move(v));
        f.vs.VolumeHandle = engine::OpenVolume(f.e, "C:");
        const engine::FreeRuns& kept = engine::ReadFreeRuns(f.e, "C:", total);
        EXPECT_EQ(total, clusters);
        engine::Engine fresh{f.api, f.tk, f.vs, f.log, nullptr};
        std::int32_t freshTotal = 0;
        EXPECT_EQ(kept, engine::ReadFreeRuns(fresh, "C:", freshTotal).list()) << clusters << " clusters";
    }
}

TEST(FreeRunScan, AVolumeThatAlwaysClaimsMoreDataStillEnds) {
    EngineFixture f(volumeOptions("FAT32", 40000));
    f.volume->markUsed(0, 39990);
    f.api.afterControl = [&](platform::DWORD code, platform::BOOL& ok, void*, platform::DWORD) {
        if (code != platform::FSCTL_GET_VOLUME_BITMAP) return;
        ok = platform::FALSE;
        f.api.SetLastError(platform::ERROR_MORE_DATA);
    };
    std::int32_t total = 0;
    EXPECT_EQ(engine::ReadFreeRuns(f.e, "C:", total), (FreeRunList{{39990, 0, 10}}));
    EXPECT_EQ(total, 40000);
}

TEST(FreeRunScan, AWindowIsNeverReadPastItsBuffer) {
    // The header claims a whole window of clusters, the buffer holds 3 bitmap bytes: only those
    // 24 clusters are examined (the heap checker sees any read beyond them).
    EngineFixture f;
    auto bytes = std::make_unique<std::uint8_t[]>(19);
    platform::putLe64(bytes.get(), 0);
    platform::putLe64(bytes.get() + 8, 1 << 20);
    bytes[16] = 0x0F;  // 0..3 in use
    bytes[17] = 0x00;
    bytes[18] = 0x80;  // 23 in use
    FreeRunList list(1);
    std::size_t k = 0;
    engine::AppendFreeRuns(f.e, bytes.get(), 19, true, list, k);
    EXPECT_EQ(list, (FreeRunList{{4, 0, 19}}));
}

TEST(FreeRunScan, RunsOfWindowsPast4GClustersCarryTheHighHalf) {
    EngineFixture f;
    f.vs.ScanCounters = {0, 0, 0};
    std::array<std::uint8_t, engine::kBitmapWindowBytes> w{};
    platform::putLe64(w.data(), 0x100000000ull);
    platform::putLe64(w.data() + 8, 100);
    w[16] = 0x01;  // first cluster used, 99 free
    FreeRunList list(1);
    std::size_t k = 0;
    engine::AppendFreeRuns(f.e, w.data(), w.size(), true, list, k);
    EXPECT_EQ(list, (FreeRunList{{1, 1, 99}}));
}

TEST(VolumeHandle, MftZoneOnlyFromAnNtfsVolume) {
    EngineFixture ntfs;
    ntfs.volume->setMftZone(5000, 9000);
    engine::ReadMftZone(ntfs.e, "C:");
    EXPECT_EQ(ntfs.vs.MftZoneStart, 5000);
    EXPECT_EQ(ntfs.vs.MftZoneEnd, 9000);

    EngineFixture fat(volumeOptions("FAT32"));
    fat.vs.MftZoneStart = 11;
    fat.vs.MftZoneEnd = 22;
    engine::ReadMftZone(fat.e, "C:");
    EXPECT_EQ(fat.vs.MftZoneStart, 11);
    EXPECT_EQ(fat.vs.MftZoneEnd, 22);
}

TEST(VolumeHandle, SectorReadsCloseTheirHandleOnEveryPath) {
    struct Case {
        const char* name;
        std::string device;
        std::uint64_t sector;
        std::int32_t count;
        bool failed;
        std::size_t bytes;
    };
    const Case cases[] = {
        {.name = "boot sector",
         .device = "\\\\.\\C:",
         .sector = 0,
         .count = 512,
         .failed = false,
         .bytes = 512},
        {.name = "no such drive",
         .device = "\\\\.\\Q:",
         .sector = 0,
         .count = 512,
         .failed = true,
         .bytes = 0},
        {.name = "past the end",
         .device = "\\\\.\\C:",
         .sector = 1ull << 40,
         .count = 512,
         .failed = true,
         .bytes = 0},
    };
    for (const Case& c : cases) {
        EngineFixture f;
        f.vs.VolumeDevicePath = c.device;
        f.vs.SectorIoFailed = !c.failed;
        engine::ReadVolumeSectors(f.e, c.sector, c.count);
        EXPECT_EQ(f.vs.SectorIoFailed, c.failed) << c.name;
        EXPECT_EQ(f.vs.SectorReadBuffer.size(), c.bytes) << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
    EngineFixture f;
    engine::ReadVolumeSectors(f.e, 0, 512);
    EXPECT_EQ(f.vs.SectorReadBuffer[510], 0x55);
    EXPECT_EQ(f.vs.SectorReadBuffer[511], 0xAA);
}

}  // namespace
}  // namespace tw::testing
