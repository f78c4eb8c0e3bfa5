// A stream spread over several records whose record cannot hold the mapping a move gives it: the
// boundary between its records moves (the attribute list with it), through the journal, instead
// of the move being refused. Judged by ntfsinfo (the records' stretches, the runs), ntfscat (every
// file), ntfsfix and a fresh open.
#include <filesystem>
#include <regex>
#include <sstream>

#include "platform/ntfs/ntfs_image_writer.h"
#include "tests/ntfs/ntfs_fixture.h"
#include "tests/support/reordering_device.h"

namespace tw::testing {
namespace {

using namespace platform;
using platform::emulated::Extent;
using platform::emulated::NodeId;

// The stretches of a stream's $DATA records as ntfsinfo shows them: (first, last) VCN each.
std::vector<std::pair<std::int64_t, std::int64_t>> recordStretches(const std::string& image, const std::string& path) {
    const CommandResult r = runCommand({"ntfsinfo", "-v", "-F", path, image});
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    std::istringstream in(r.output);
    std::string line;
    bool data = false;
    static const std::regex lowest(R"(^\s*Lowest VCN\s+(\d+))"), highest(R"(^\s*Highest VCN:\s+(\d+))");
    while (std::getline(in, line)) {
        if (line.rfind("Dumping attribute ", 0) == 0) data = line.rfind("Dumping attribute $DATA ", 0) == 0;
        std::smatch m;
        if (data && std::regex_search(line, m, lowest)) out.push_back({std::stoll(m[1]), -1});
        if (data && !out.empty() && std::regex_search(line, m, highest)) out.back().second = std::stoll(m[1]);
    }
    return out;
}

constexpr const char* kSpread = "/spread.bin";

// A volume of 32 MiB whose file kSpread (and its neighbour /other.bin) was appended to in turn
// 1200 times, a cluster each time: its runs need more than one record, the first one full.
struct Spread {
    std::string image;
    std::map<std::string, std::string> content;
};

void makeSpread(const std::string& image, Spread* out) {
    std::string error;
    auto w = ntfs::NtfsImageWriter::format(image, 32u << 20, 4096, "SPREAD", &error);
    ASSERT_TRUE(w) << error;
    for (int i = 0; i < 1200; ++i) {
        const std::string a = patternContent(4096, 7 + i), b = patternContent(4096, 9000 + i);
        ASSERT_TRUE(w->append(kSpread, a)) << w->error();
        ASSERT_TRUE(w->append("/other.bin", b)) << w->error();
        out->content[kSpread] += a;
        out->content["/other.bin"] += b;
    }
    ASSERT_TRUE(w->close()) << w->error();
    out->image = image;
}

// What the attribute list says of a stream's $DATA records, (first VCN, record) each, and what
// the records say of themselves, both as ntfsinfo shows them: a checker holds the two together.
std::pair<std::vector<std::pair<std::int64_t, std::int64_t>>, std::vector<std::pair<std::int64_t, std::int64_t>>>
listedAndRecorded(const std::string& image, const std::string& path) {
    const CommandResult r = runCommand({"ntfsinfo", "-v", "-F", path, image});
    std::vector<std::pair<std::int64_t, std::int64_t>> listed, recorded;
    std::istringstream in(r.output);
    std::string line;
    bool dataEntry = false, dataRecord = false;
    std::int64_t start = -1, record = -1;
    static const std::regex type(R"(^\s*Attribute type:\s+0x([0-9a-f]+))"), starting(R"(^\s*Starting VCN:\s+(\d+))"),
        reference(R"(^\s*MFT reference:\s+(\d+))"), dumping(R"(^Dumping attribute \$DATA \(0x80\) from mft record (\d+))"),
        lowest(R"(^\s*Lowest VCN\s+(\d+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, type)) dataEntry = m[1] == "80";
        if (dataEntry && std::regex_search(line, m, starting)) start = std::stoll(m[1]);
        if (dataEntry && std::regex_search(line, m, reference)) listed.push_back({start, std::stoll(m[1])});
        if (line.rfind("Dumping attribute ", 0) == 0) {
            dataRecord = std::regex_search(line, m, dumping);
            record = dataRecord ? std::stoll(m[1]) : -1;
        }
        if (dataRecord && std::regex_search(line, m, lowest)) recorded.push_back({std::stoll(m[1]), record});
    }
    return {listed, recorded};
}

std::vector<std::pair<std::int64_t, std::int64_t>> runsOf(const std::vector<Extent>& extents) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Extent& e : extents) out.emplace_back(e.nextVcn, e.lcn);
    return out;
}

// The last free cluster below before.
std::int64_t freeClusterBelow(const ntfs::NtfsVolume& v, std::int64_t before) {
    for (std::int64_t lcn = before - 1; lcn >= 0; --lcn)
        if (!v.clusterInUse(lcn)) return lcn;
    return -1;
}

// Every second cluster of the first record's stretch (each a run of its own, a cluster or two
// from the one before) moved to the end of the volume: its run and the next one then take more
// bytes to say where they are, more than the full record has. after: the file's runs then.
void scatterFirstRecord(const std::string& image, std::int64_t lastVcn, std::vector<Extent>* after) {
    auto device = std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image));
    fat::MemoryBlockDevice* bytes = device.get();
    auto v = openNtfsBytes(std::move(device), false);
    ASSERT_TRUE(v);
    const NodeId node = *v->find(kSpread);
    std::int64_t below = v->totalClusters();
    int moves = 0;
    for (std::int64_t vcn = 1; vcn < lastVcn && moves < 40; vcn += 2, ++moves) {
        below = freeClusterBelow(*v, below);
        ASSERT_GE(below, 0);
        ASSERT_EQ(v->moveClusters(node, "", vcn, 1, below), ERROR_SUCCESS) << "move " << moves;
    }
    EXPECT_EQ(moves, 40);
    EXPECT_TRUE(v->hasJournal());
    *after = *v->extents(node, "");
    ASSERT_TRUE(v->close());
    writeBytesTo(image, bytes->bytes());
}

TEST(NtfsSpill, AMappingThatOutgrowsItsRecordMovesTheBoundaryToTheNextRecord) {
    TempDir dir;
    Spread spread;
    makeSpread(dir.file("spill.img"), &spread);
    if (HasFatalFailure()) return;
    const std::string& image = spread.image;
    const auto stretches = recordStretches(image, kSpread);
    ASSERT_GE(stretches.size(), 2u) << "the file spreads over several records";

    std::vector<Extent> after;
    scatterFirstRecord(image, stretches[0].second, &after);
    if (HasFatalFailure()) return;

    const auto moved = recordStretches(image, kSpread);
    ASSERT_EQ(moved.size(), stretches.size());
    EXPECT_LT(moved[0].second, stretches[0].second) << "the first record hands the end of its stretch on";
    for (std::size_t i = 1; i < moved.size(); ++i) EXPECT_EQ(moved[i].first, moved[i - 1].second + 1);
    EXPECT_EQ(moved.back().second, stretches.back().second);
    const auto [listed, recorded] = listedAndRecorded(image, kSpread);
    EXPECT_EQ(listed, recorded) << "the attribute list names each record by the stretch it maps";
    for (const auto& [path, content] : spread.content) {
        const CommandResult r = ntfsCat(image, path);
        EXPECT_TRUE(r.status == 0 && r.output == content) << path;
    }
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    EXPECT_EQ(runsOf(ntfsInfoRuns(image, kSpread)), runsOf(after)) << "ntfsinfo reads the runs the moves made";
    const auto reopened = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->damage().empty() && !reopened->dirty()) << reopened->damage();
}

// A cut at every write of a move that moves a boundary (after one that does not, which makes the
// journal), on a disk that writes back what came since its last flush in any order: after the
// next open, ntfsfix finds nothing, the reader no damage, and both files read back unchanged.
TEST(NtfsSpill, ACutAtAnyWriteOfAMoveAcrossRecordsLosesNothing) {
    TempDir dir;
    Spread spread;
    makeSpread(dir.file("cut.img"), &spread);
    if (HasFatalFailure()) return;
    const std::vector<std::uint8_t> pristine = readBytesOf(spread.image);
    const auto stretches = recordStretches(spread.image, kSpread);
    ASSERT_GE(stretches.size(), 2u);
    // The writes offered before the move across records, and in all.
    auto run = [&](long cut, long* before, long* offered) {
        auto memory = std::make_unique<fat::MemoryBlockDevice>(pristine);
        fat::MemoryBlockDevice* bytes = memory.get();
        auto device = std::make_unique<ReorderingDevice>(std::move(memory), cut);
        ReorderingDevice* disk = device.get();
        auto v = openNtfsBytes(std::move(device), false);
        EXPECT_TRUE(v);
        if (!v) return std::vector<std::uint8_t>{};
        const NodeId other = *v->find("/other.bin"), node = *v->find(kSpread);
        EXPECT_EQ(v->moveClusters(other, "", 1, 1, freeClusterBelow(*v, v->totalClusters())), ERROR_SUCCESS);
        *before = disk->writesOffered();
        EXPECT_EQ(v->moveClusters(node, "", 1, 1, freeClusterBelow(*v, v->totalClusters())), ERROR_SUCCESS);
        v->close();
        *offered = disk->writesOffered();
        return bytes->bytes();
    };
    long before = 0, offered = 0;
    const auto whole = run(-1, &before, &offered);
    ASSERT_LT(before, offered);
    // Without a cut the boundary did move.
    writeBytesTo(spread.image, whole);
    ASSERT_LT(recordStretches(spread.image, kSpread).at(0).second, stretches[0].second);
    for (long k = before + 1; k <= offered; ++k) {
        SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(offered));
        long b = 0, o = 0;
        auto left = run(k, &b, &o);
        {
            auto memory = std::make_unique<fat::MemoryBlockDevice>(left);
            fat::MemoryBlockDevice* held = memory.get();
            auto v = openNtfsBytes(std::move(memory), false);
            ASSERT_TRUE(v) << "the next open refused what the cut left";
            ASSERT_TRUE(v->close());
            left = held->bytes();
        }
        writeBytesTo(spread.image, left);
        std::string report;
        EXPECT_TRUE(ntfsfixClean(spread.image, &report)) << report;
        const auto reopened = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(left), true);
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->damage(), "");
        const auto [listed, recorded] = listedAndRecorded(spread.image, kSpread);
        EXPECT_EQ(listed, recorded) << "the attribute list names each record by the stretch it maps";
        for (const auto& [path, content] : spread.content) {
            const CommandResult r = ntfsCat(spread.image, path);
            EXPECT_TRUE(r.status == 0 && r.output == content) << path;
        }
        if (HasFailure()) return;
    }
}

// The built program's Full pass on that volume: the file ends in one piece (its records hand their
// stretches on while the pass splits and joins its runs), every file reads back, ntfsfix passes,
// and a second Full moves nothing.
TEST(NtfsSpill, FullLeavesAFileOfFullRecordsInOnePiece) {
    const std::string program = std::filesystem::absolute("app/tidewell").string();
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built at " << program;
    TempDir dir;
    Spread spread;
    makeSpread(dir.file("full.img"), &spread);
    if (HasFatalFailure()) return;
    const std::string& image = spread.image;
    std::vector<Extent> scattered;
    scatterFirstRecord(image, recordStretches(image, kSpread).at(0).second, &scattered);
    if (HasFatalFailure()) return;
    ASSERT_GT(ntfsInfoRuns(image, kSpread).size(), 100u);
    const CommandResult run = runCommand({program, "--console", "--volume", "C:=" + image, "/drv", "C:", "/full"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ntfsInfoRuns(image, kSpread).size(), 1u) << run.output;
    EXPECT_EQ(ntfsInfoRuns(image, "/other.bin").size(), 1u);
    for (const auto& [path, content] : spread.content) {
        const CommandResult r = ntfsCat(image, path);
        EXPECT_TRUE(r.status == 0 && r.output == content) << path;
    }
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    const CommandResult again = runCommand({program, "--console", "--volume", "C:=" + image, "/drv", "C:", "/full"});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_NE(again.output.find(", 0 clusters of 0 items moved"), std::string::npos) << again.output;
}

}  // namespace
}  // namespace tw::testing
