// Measures the NTFS backend on a real image through the emulated Win32 personality:
//   ntfs_walk make IMAGE FILES BIG_MIB  builds the image: mkntfs, then FILES small files in
//                                       directories of 1000 and four large files of BIG_MIB/4 MiB,
//                                       written through the NTFS library
//   ntfs_walk walk IMAGE                opens the volume and walks it with the first retrieval
//                                       batch of every item, as the engine's walk does
//   ntfs_walk move IMAGE PATH...        moves each file whole to free clusters at the end
// Prints "seconds <s>" (and what it did) for bench/ntfs_bench.sh to compare with ntfsls and dd.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/api_walk.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/ntfs/ntfs_image_writer.h"
#include "platform/ntfs/ntfs_volume.h"
#include "platform/ntfs/open_any_volume.h"
#include "platform/records.h"

namespace {

using namespace tw::platform;

using tw::bench::WalkCounts;
using tw::bench::since;
using tw::bench::walk;

int make(const std::string& image, long files, long bigMib) {
    std::string error;
    const std::uint64_t bytes = (static_cast<std::uint64_t>(bigMib) * 2 + 1024 + files / 200) << 20;
    auto w = ntfs::NtfsImageWriter::format(image, bytes, 4096, "BENCH", &error);
    if (!w) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string small(600, 's'), twoClusters(6000, 't');
    for (long i = 0; i < files; ++i) {
        const std::string dir = "/dir" + std::to_string(i / 1000);
        if (i % 1000 == 0 && !w->makeDirectory(dir)) break;
        // Most files are kept in their records; every tenth has clusters.
        if (!w->write(dir + "/file " + std::to_string(i) + ".bin", i % 10 == 0 ? twoClusters : small)) {
            std::fprintf(stderr, "%s\n", w->error().c_str());
            return 1;
        }
    }
    const std::string mib(1 << 20, 'b');
    for (int b = 1; b <= 4; ++b)
        for (long m = 0; m < bigMib / 4; ++m)
            if (!w->append("/big" + std::to_string(b) + ".dat", mib)) {
                std::fprintf(stderr, "%s\n", w->error().c_str());
                return 1;
            }
    return w->close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s make IMAGE FILES BIG_MIB | walk IMAGE | move IMAGE PATH...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "make") return argc == 5 ? make(argv[2], std::stol(argv[3]), std::stol(argv[4])) : 2;
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    fat::OpenOptions options;
    options.readOnly = mode == "walk";
    auto model = ntfs::openVolume(argv[2], &error, std::move(options));
    if (!model) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (mode == "walk") {
        const double opened = since(t0);
        emulated::NullHostServices host;
        emulated::EmulatedApi api(host);
        api.mount('C', std::move(model));
        WalkCounts counts;
        const auto walkStart = std::chrono::steady_clock::now();
        walk(api, "C:", &counts);
        const double walked = since(walkStart);
        const auto closeStart = std::chrono::steady_clock::now();
        api.unmountAll();
        const double closed = since(closeStart);
        std::printf("directories %ld files %ld fragmented %ld\nseconds %.6f\n", counts.directories, counts.files,
                    counts.fragmented, since(t0));
        std::printf("open %.6f walk %.6f close %.6f\n", opened, walked, closed);
        return 0;
    }
    auto* volume = dynamic_cast<ntfs::NtfsVolume*>(model.get());
    if (volume == nullptr) return 1;
    // The moves alone are timed (with the clean close): the open is the walk's figure.
    const auto moveStart = std::chrono::steady_clock::now();
    std::uint64_t bytes = 0;
    for (int i = 3; i < argc; ++i) {
        const auto node = volume->find(argv[i]);
        if (!node) {
            std::fprintf(stderr, "no such file: %s\n", argv[i]);
            return 1;
        }
        const auto extents = *volume->extents(*node, "");
        const std::int64_t n = extents.empty() ? 0 : extents.back().nextVcn;
        // Piece by piece into the largest free stretch, as the mover does when no stretch holds
        // the whole file.
        for (std::int64_t vcn = 0; vcn < n;) {
            std::int64_t best = -1, bestLength = 0, run = 0;
            for (std::int64_t lcn = volume->totalClusters() - 1; lcn >= 0; --lcn) {
                run = volume->clusterInUse(lcn) ? 0 : run + 1;
                if (run > bestLength) bestLength = run, best = lcn;
            }
            const std::int64_t count = std::min(bestLength, n - vcn);
            const DWORD r = count <= 0 ? ERROR_DISK_FULL : volume->moveClusters(*node, "", vcn, count, best);
            if (r != ERROR_SUCCESS) {
                std::fprintf(stderr, "move failed: %s (error %u, %lld clusters to %lld)\n", argv[i], r,
                             static_cast<long long>(count), static_cast<long long>(best));
                return 1;
            }
            if (vcn == 0)
                std::printf("moved %s from %lld to %lld\n", argv[i], static_cast<long long>(extents.front().lcn),
                            static_cast<long long>(best));
            vcn += count;
        }
        bytes += static_cast<std::uint64_t>(n) * volume->sectorsPerCluster() * volume->bytesPerSector();
    }
    if (!volume->close()) return 1;
    std::printf("bytes %llu\nseconds %.6f\n", static_cast<unsigned long long>(bytes), since(moveStart));
    return 0;
}
