// The built program's Full pass on the standard NTFS image, held against the NTFS tools: ntfsfix
// passes, every file and stream reads back byte for byte through ntfscat, ntfsinfo shows every
// file that can move in one piece, and the volume's own bitmap (read with ntfscat) shows them
// packed from the front: no free run in front of a file could have held it, and the free space
// runs to the end of the volume. (What no pass moves, the metafiles in the middle of the volume
// and the attribute lists of the two large files, still splits the free space.) A second Full
// moves nothing.
#include <filesystem>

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
    const std::int64_t zoneStart = figure(info, "MFT Zone Start: "), zoneEnd = figure(info, "MFT Zone End: ");
    ASSERT_GT(total, 0) << info;
    const CommandResult bitmap = ntfsCat(image, "/$Bitmap");
    ASSERT_EQ(bitmap.status, 0) << bitmap.output;
    ASSERT_GE(static_cast<std::int64_t>(bitmap.output.size()) * 8, total);
    std::vector<std::pair<std::int64_t, std::int64_t>> free;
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

}  // namespace
}  // namespace tw::testing
