// Measures the FAT backend on a real image through the emulated Win32 personality:
//   fat_walk walk IMAGE             directory walk with the first retrieval batch of every item
//   fat_walk move IMAGE PATH...     moves each file whole to free clusters at the end of the volume
//   fat_walk check IMAGE            the disk checker alone: boot sector, FAT, checker
// Prints "seconds <s>" (and what it did) for bench/fat_bench.sh to compare with fsck.fat and dd.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/api_walk.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/fat/fat_check.h"
#include "platform/fat/open_volume.h"
#include "platform/records.h"

namespace {

using namespace tw::platform;

using tw::bench::WalkCounts;
using tw::bench::since;
using tw::bench::walk;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s walk IMAGE | move IMAGE PATH... | check IMAGE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    if (mode == "check") {
        // What the backend holds before the checker runs: the geometry and the first FAT copy.
        auto device = fat::FileBlockDevice::open(argv[2], true, &error);
        std::uint8_t boot[fat::kBootSectorSize];
        if (!device || !device->read(0, boot, sizeof boot)) {
            std::fprintf(stderr, "cannot read %s %s\n", argv[2], error.c_str());
            return 1;
        }
        const auto geo = fat::parseBootSector(boot, device->size(), &error);
        if (!geo) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::vector<std::uint8_t> bytes(geo->fatBytes);
        if (!device->read(geo->fatOffset, bytes.data(), bytes.size())) return 1;
        const fat::FatTable table(geo->type, geo->bytesPerSector, geo->clusterCount, std::move(bytes));
        const fat::CheckReport report = fat::checkFatVolume(*device, *geo, table);
        std::printf("faults %llu lost %u free %u\nseconds %.6f\n",
                    static_cast<unsigned long long>(report.faultCount), report.lostClusters, report.freeClusters,
                    since(t0));
        return report.needsRepair() ? 3 : 0;
    }
    auto volume = fat::openFatVolume(argv[2], &error, {.readOnly = mode == "walk"});
    if (!volume) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (mode == "walk") {
        emulated::NullHostServices host;
        emulated::EmulatedApi api(host);
        api.mount('C', std::move(volume));
        WalkCounts counts;
        walk(api, "C:", &counts);
        api.unmountAll();
        std::printf("directories %ld files %ld fragmented %ld\nseconds %.6f\n", counts.directories,
                    counts.files, counts.fragmented, since(t0));
        return 0;
    }
    // Moves: each file whole to the highest free stretch that holds it.
    std::uint64_t bytes = 0;
    for (int i = 3; i < argc; ++i) {
        const auto node = volume->find(argv[i]);
        if (!node) {
            std::fprintf(stderr, "no such file: %s\n", argv[i]);
            return 1;
        }
        const auto n = static_cast<std::int64_t>(volume->chain(*node).size());
        std::int64_t run = 0, target = -1;
        for (std::int64_t lcn = volume->totalClusters() - 1; lcn >= 0 && target < 0; --lcn) {
            run = volume->clusterInUse(lcn) ? 0 : run + 1;
            if (run == n) target = lcn;
        }
        if (target < 0 || volume->moveClusters(*node, "", 0, n, target) != ERROR_SUCCESS) {
            std::fprintf(stderr, "move failed: %s\n", argv[i]);
            return 1;
        }
        bytes += std::uint64_t(n) * volume->sectorsPerCluster() * volume->bytesPerSector();
    }
    if (!volume->close()) return 1;
    std::printf("bytes %llu\nseconds %.6f\n", static_cast<unsigned long long>(bytes), since(t0));
    return 0;
}
