// The built program's Full pass on the standard NTFS image, held against the NTFS tools: ntfsfix
// passes, every file and stream reads back byte for byte through ntfscat, ntfsinfo shows every
// file that can move in one piece, and the volume's own bitmap (read with ntfscat) shows them
// packed from the front: no free run in front of a file could have held it, and the free space
// runs to the end of the volume. (What no pass moves, the metafiles in the middle of the volume
// and the attribute lists of the two large files, still splits the free space.) A second Full
// moves nothing.
#include <filesystem>

#include "platform/ntfs/ntfs_image_writer.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

std::string program() {
    return std::filesystem::absolute("app/tidewell").string();
}

std::int64_t figure(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + label.size()));
}

// Pieces of a stream as ntfsinfo gives its runs: runs that follow each other on the volume are one.
std::size_t pieces(const std::vector<platform::emulated::Extent>& runs) {
    std::size_t n = 0;
    std::int64_t vcn = 0, end = -2;
    for (const auto& r : runs) {
        if (r.lcn >= 0 && r.lcn != end) ++n;
        end = r.lcn >= 0 ? r.lcn + (r.nextVcn - vcn) : end;
        vcn = r.nextVcn;
    }
    return n;
}

// The free runs of an image's $Bitmap outside its MFT zone, (first cluster, length) each.
std::vector<std::pair<std::int64_t, std::int64_t>> freeOutsideZone(const std::string& image) {
    const std::string info = runCommand({"ntfsinfo", "-m", image}).output;
    const std::int64_t total = figure(info, "Volume Size in Clusters: ");
    const std::int64_t zoneStart = figure(info, "MFT Zone Start: "), zoneEnd = figure(info, "MFT Zone End: ");
    const CommandResult bitmap = ntfsCat(image, "/$Bitmap");
    std::vector<std::pair<std::int64_t, std::int64_t>> free;
    if (total <= 0 || bitmap.status != 0 || static_cast<std::int64_t>(bitmap.output.size()) * 8 < total) return free;
    bool open = false;
    for (std::int64_t c = 0; c < total; ++c) {
        const bool used = (static_cast<unsigned char>(bitmap.output[static_cast<std::size_t>(c / 8)]) >> (c % 8)) & 1;
        if (used || (zoneStart <= c && c < zoneEnd)) {
            open = false;
        } else if (open) {
            ++free.back().second;
        } else {
            free.push_back({c, 1});
            open = true;
        }
    }
    return free;
}

std::string moveLine(const std::string& output) {
    const auto at = output.find("pass: ");
    return at == std::string::npos ? std::string() : output.substr(at, output.find('\n', at) - at);
}

TEST(FullOnNtfs, EveryFileInOnePiecePackedFromTheFront) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("c.img");
    writeBytesTo(image, ntfsPristine().bytes);
    const CommandResult run = runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/full"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(firstChangedFile(image), "");
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;

    // The bitmap: the free runs outside the MFT zone.
    const std::string info = runCommand({"ntfsinfo", "-m", image}).output;
    const std::int64_t total = figure(info, "Volume Size in Clusters: ");
    ASSERT_GT(total, 0) << info;
    const std::vector<std::pair<std::int64_t, std::int64_t>> free = freeOutsideZone(image);
    ASSERT_FALSE(free.empty());
    EXPECT_EQ(free.back().first + free.back().second, total) << "the free space runs to the end";

    // Every file that can move is in one piece (the sparse file keeps its hole, the compressed one
    // its shape), and lies where no free run in front of it could have held it.
    auto expectPlaced = [&](const std::string& path, const std::vector<platform::emulated::Extent>& runs) {
        if (runs.empty()) return;  // resident
        ASSERT_EQ(pieces(runs), 1u) << path;
        const std::int64_t lcn = runs.front().lcn, length = runs.back().nextVcn;
        for (const auto& [start, count] : free) {
            if (start < lcn) {
                EXPECT_LT(count, length) << path << " at " << lcn << " would fit at " << start;
            }
        }
    };
    for (const auto& [path, content] : ntfsPristine().content) {
        if (path == kSparse || path == kCompressed || path.find(':') != std::string::npos) continue;
        expectPlaced(path, ntfsInfoRuns(image, path));
    }
    expectPlaced(kIndexed, ntfsInfoRuns(image, kIndexed, "$INDEX_ALLOCATION"));

    const CommandResult again = runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/full"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(moveLine(again.output).find(", 0 clusters of 0 items moved"), std::string::npos) << again.output;
}

// A volume whose free space outside the MFT zone lies in runs too short for the journal a pass
// makes (1 MiB), among the files Full packs: files of 100 clusters from the middle of the volume
// were moved into the zone, as many as leave it room for the journal. The journal goes there,
// out of the layout's way, so the pass plans once and leaves no hole where the journal was: the
// free space outside the zone ends as the layout leaves it, and a second Full moves nothing.
TEST(FullOnNtfs, TheJournalOfThePassLeavesNoHoleInTheLayout) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    constexpr int kFiles = 12;
    TempDir dir;
    const std::string image = dir.file("holes.img");
    std::map<std::string, std::string> content;
    {
        std::string error;
        auto w = platform::ntfs::NtfsImageWriter::format(image, 64u << 20, 4096, "HOLES", &error);
        ASSERT_TRUE(w) << error;
        auto put = [&](const std::string& path, const std::string& data) {
            ASSERT_TRUE(w->append(path, data)) << w->error();
            content[path] += data;
        };
        for (int i = 0; i < 2400; ++i) {
            put("/a.bin", patternContent(4096, 10 + i));
            put("/b.bin", patternContent(4096, 5000 + i));
            if (i % 200 == 100) put("/c" + std::to_string(i / 200) + ".bin", patternContent(100 * 4096, 90 + i));
        }
        ASSERT_TRUE(w->close());
    }
    // What is free outside the zone, less 150 clusters, taken by a filler.
    {
        std::int64_t free = 0;
        for (const auto& [start, count] : freeOutsideZone(image)) free += count;
        std::string error;
        auto w = platform::ntfs::NtfsImageWriter::open(image, &error);
        ASSERT_TRUE(w) << error;
        // In pieces of 64 clusters, as a file grows: the library then takes them in order.
        const std::string piece(64 * 4096, 'f');
        for (std::int64_t left = free - 150; left >= 64; left -= 64) {
            ASSERT_TRUE(w->append("/filler.bin", piece)) << w->error();
            content["/filler.bin"] += piece;
        }
        ASSERT_TRUE(w->close());
    }
    {
        auto device = std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image));
        auto* bytes = device.get();
        auto v = openNtfsBytes(std::move(device), false);
        ASSERT_TRUE(v);
        std::int64_t zoneStart = 0, zoneEnd = 0;
        ASSERT_TRUE(v->ntfsMftZone(&zoneStart, &zoneEnd));
        // The files go one after the other into the zone's largest free run, behind room for
        // $MFT to grow and in front of room for a journal.
        std::int64_t at = zoneStart, best = 0;
        for (std::int64_t c = zoneStart, run = 0; c < zoneEnd; ++c) {
            run = v->clusterInUse(c) ? 0 : run + 1;
            if (run > best) {
                best = run;
                at = c - run + 1;
            }
        }
        const std::int64_t holes = std::min<std::int64_t>(kFiles, (best - 200 - 256) / 100);
        ASSERT_GE(holes, 2) << "room in the zone for the files and a journal";
        at += 200;
        for (int i = 0; i < holes; ++i, at += 100) {
            const auto node = v->find("/c" + std::to_string(i) + ".bin");
            ASSERT_TRUE(node);
            ASSERT_EQ(v->moveClusters(*node, "", 0, 100, at), platform::ERROR_SUCCESS) << i;
        }
        ASSERT_TRUE(v->close());
        writeBytesTo(image, bytes->bytes());
    }
    const auto before = freeOutsideZone(image);
    for (const auto& [start, count] : before) ASSERT_LT(count, 256) << "a free run at " << start << " holds the journal";

    const CommandResult run = runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/full"});
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& [path, data] : content) {
        const CommandResult r = ntfsCat(image, path);
        EXPECT_TRUE(r.status == 0 && r.output == data) << path;
    }
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    const auto after = freeOutsideZone(image);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.size(), 1u) << "a hole at " << after.front().first << " of " << after.front().second << " clusters";
    EXPECT_EQ(after.back().first + after.back().second,
              figure(runCommand({"ntfsinfo", "-m", image}).output, "Volume Size in Clusters: "))
        << "the free space runs to the end";
    const CommandResult again = runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/full"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(moveLine(again.output).find(", 0 clusters of 0 items moved"), std::string::npos) << again.output;
}

}  // namespace
}  // namespace tw::testing
